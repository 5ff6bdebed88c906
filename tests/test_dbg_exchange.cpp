// The open transport: opening a probe, and one command exchange over HID or bulk with its
// echo check and its failures.
#include <functional>
#include <optional>
#include <string>

#include "bench_fixture.h"
#include "sim_time.h"

namespace {

// Failures in the code under test end the process, so the tests run those calls inside EXPECT_EXIT
// or EXPECT_DEATH, whose child process takes the exit. The virtual bench is set up in the parent
// beforehand, and the child starts with that setup.
class DbgExchange : public bench_test {};

// A row as discovery would fill it for probe 0 of the bench, sized by hand.
debugger_t bench_row(int hid_report_size, int bulk_packet_size) {
  debugger_t d{};
  d.product = const_cast<char *>("Virtual CMSIS-DAP");
  // Both versions are offered, so one row serves either transport; the version passed to dbg_open
  // picks which.
  d.versions = DBG_CMSIS_DAP_V1 | DBG_CMSIS_DAP_V2;
  d.hid_path = const_cast<char *>("sim:hid:0");
  d.hid_report_size = hid_report_size;
  d.bulk_path = const_cast<char *>("sim:usb:0");
  d.bulk_packet_size = bulk_packet_size;
  d.bulk_ep_out = 0x01;
  d.bulk_ep_in = 0x81;
  return d;
}

// stderr_text is the closing part of the expected pattern; the test puts the matching warning in
// front of it.
struct open_case {
  const char *name;
  sim::probe_config config;
  int version;
  const char *stderr_text;
};

TEST_F(DbgExchange, OpenFailuresNameTheTransport) {
  sim::probe_config locked;
  locked.bulk = true;
  locked.unopenable = true;
  sim::probe_config held;
  held.bulk = true;
  held.held = true;
  // The leading ^ here and the closing $ in the table make the two lines the whole of stderr, so
  // an extra message fails the case.
  const char *in_use = "^Warning: the debugger 'Virtual CMSIS-DAP' is in use by another program\n";
  const char *hint =
      "^Warning: cannot open the debugger 'Virtual CMSIS-DAP': Permission denied; install the udev rules for "
      "CMSIS-DAP probes \\(60-vorn-cmsis-dap.rules; see 'man vorn'\\)\n";
  const open_case cases[] = {
      {"hid without permission", locked, DBG_CMSIS_DAP_V1, "Error: \\[hid\\] CreateFile\\(\\) failed\n$"},
      {"bulk without permission", locked, DBG_CMSIS_DAP_V2, "Error: \\[bulk\\] CreateFile\\(\\) failed\n$"},
      {"bulk held by another program", held, DBG_CMSIS_DAP_V2, "Error: \\[bulk\\] WinUsb_Initialize\\(\\) failed\n$"},
      {"hid held by another program", held, DBG_CMSIS_DAP_V1, "Error: \\[hid\\] CreateFile\\(\\) failed\n$"},
  };
  for (const open_case &c : cases) {
    // The row's paths name probe 0, so the previous case's probe has to go before this one is
    // added.
    sim::bench::get().clear();
    sim::bench::get().add_probe(c.config);
    debugger_t row = bench_row(64, 64);
    std::string expected = std::string(c.config.unopenable ? hint : in_use) + c.stderr_text;
    EXPECT_EXIT(dbg_open(&row, c.version), ::testing::ExitedWithCode(1), expected) << c.name;
  }
}

TEST_F(DbgExchange, PacketSizeIsThatOfTheOpenTransport) {
  sim::probe_config both = config(512);
  both.bulk = true;
  open_probe(both, false);
  EXPECT_EQ(dbg_get_packet_size(), 512);
  open_probe(both, true);
  EXPECT_EQ(dbg_get_packet_size(), 512);
}

TEST_F(DbgExchange, ResponseComesBackWithoutItsEcho) {
  for (bool bulk : {false, true}) {
    sim::probe &p = open_probe(config(64, bulk), bulk);
    // The first byte repeats the command 0x00 and so passes the echo check; the four after it are
    // the payload.
    p.intercept = [](const bytes_t &) -> std::optional<bytes_t> { return bytes_t{0x00, 0x03, 'a', 'b', 'c'}; };
    uint8_t buf[64] = {0x00, 0x02};
    // The filler shows which bytes the call overwrote.
    memset(buf + 2, 0xAA, sizeof(buf) - 2);
    // The capacity is 3 and the request length 2. The result counts the answer without its echo,
    // not the bytes copied: over bulk 5 - 1 = 4, over HID 64 - 1 = 63. Both exceed the capacity,
    // so buf[3] must keep its 0xAA.
    int n = dbg_dap_cmd(buf, 3, 2);
    // Bulk delivers what the probe sent; HID always a whole report.
    EXPECT_EQ(n, bulk ? 4 : 63);
    EXPECT_EQ(bytes_t(buf, buf + 4), (bytes_t{0x03, 'a', 'b', 0xAA})) << "at most the capacity is copied";
    EXPECT_EQ(requests_of(p), (std::vector<bytes_t>{{0x00, 0x02}}));
  }
}

// The row holds the sizes the host works with, which may differ from the probe's own. An answer of
// nullopt leaves the probe without an intercept, whereas an empty bytes_t is an answer of zero
// length.
struct exchange_case {
  const char *name;
  bool bulk;
  debugger_t row;
  std::optional<bytes_t> answer;
  int request_length;
  const char *message;
};

TEST_F(DbgExchange, ExchangeFailuresEndTheRun) {
  // In the last case the row claims 1024 bytes so that a request of 100 passes dbg_dap_cmd's own
  // length assertion and reaches the write, which then fails.
  const exchange_case cases[] = {
      {"wrong echo over hid", false, bench_row(64, 64), bytes_t{0x99, 0x00}, 3,
       "invalid response received: request = 0x01, response = 0x99"},
      {"wrong echo over bulk", true, bench_row(64, 64), bytes_t{0x81, 0x00}, 3,
       "invalid response received: request = 0x01, response = 0x81"},
      {"empty bulk answer", true, bench_row(64, 64), bytes_t{}, 3, "WinUsb_ReadPipe\\(\\) failed"},
      {"report the probe does not take", false, bench_row(512, 64), std::nullopt, 3, "WriteFile\\(\\) failed"},
      {"bulk transfer the probe does not take", true, bench_row(64, 1024), std::nullopt, 100,
       "WinUsb_WritePipe\\(\\) failed"},
  };
  for (const exchange_case &c : cases) {
    sim::bench::get().clear();
    sim::probe_config cfg;
    cfg.bulk = true;
    sim::probe &p = sim::bench::get().add_probe(cfg);
    std::optional<bytes_t> answer = c.answer;
    if (answer) p.intercept = [answer](const bytes_t &) { return answer; };
    debugger_t row = c.row;
    // Opening belongs to the child run too, so the parent never holds the mismatched transport
    // open.
    auto exchange = [&row, &c] {
      dbg_open(&row, c.bulk ? DBG_CMSIS_DAP_V2 : DBG_CMSIS_DAP_V1);
      uint8_t buf[1024] = {0x01, 0x00, 0x01};  // DAP_HostStatus, then padding for the oversized case
      dbg_dap_cmd(buf, 3, c.request_length);
    };
    EXPECT_EXIT(exchange(), ::testing::ExitedWithCode(1), std::string("^Error: ") + c.message + "\n$") << c.name;
  }
}

TEST_F(DbgExchange, InjectedWrongEchoEndsTheRun) {
  // Unlike the cases above, the probe is opened in the parent and the fault set afterwards, so it
  // strikes the first command dap_connect sends.
  sim::probe &p = open_probe(config());
  p.faults.wrong_echo = 1;
  EXPECT_EXIT(dap_connect(1), ::testing::ExitedWithCode(1),
              "^Error: invalid response received: request = 0x02, response = 0x42\n$");
}

// A full 1 KB packet of reads at 100 kHz keeps the wire busy for about 117 ms: well inside the
// exchange's limit, which a probe at a slow clock must be given.
TEST_F(DbgExchange, AFullPacketAtASlowClockIsAnsweredWithinTheLimit) {
  sim::probe &p = open_probe(config(1024, true), true);
  attach_ram_chip(p);
  dap_connect(1);
  dap_swj_clock(100000);
  dap_reset_link();
  fill_ram_pattern();
  // The answer's command byte, two count bytes and status byte take 4 of the 1024, leaving 1020
  // for data.
  std::vector<uint8_t> data(1020);  // 255 words: as many as one 1 KB answer carries
  uint64_t start = sim::now_us();
  dap_read_block(RAM_BASE, data.data(), static_cast<int>(data.size()));
  // 255 reads of 46 clock cycles at 10 us a cycle make 117300 us. No upper bound is needed:
  // running past the limit would have ended the process before this line.
  EXPECT_GE(sim::now_us() - start, 115000u);
  // The pattern is the low byte of the offset, so it wraps: byte 256 is 0 again.
  for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(data[i], static_cast<uint8_t>(i)) << i;
}

// A probe that has stopped answering, one whose answer comes after the read's limit, and one
// unplugged in mid-run: the run ends with the transport's error.
TEST_F(DbgExchange, SilentLateAndUnpluggedProbesEndTheRun) {
  struct row {
    const char *name;
    bool bulk;
    std::function<void(sim::probe &)> fault;
    const char *message;
  };
  const row rows[] = {
      {"silent over hid", false, [](sim::probe &p) { p.faults.silent = true; }, "ReadFile\\(\\) failed"},
      {"silent over bulk", true, [](sim::probe &p) { p.faults.silent = true; }, "WinUsb_ReadPipe\\(\\) failed"},
      {"answer after the limit", true, [](sim::probe &p) { p.config.latency_us = 30000001; },
       "WinUsb_ReadPipe\\(\\) failed"},
      {"unplugged over hid", false, [](sim::probe &p) { p.faults.unplugged = true; }, "WriteFile\\(\\) failed"},
      {"unplugged over bulk", true, [](sim::probe &p) { p.faults.unplugged = true; },
       "WinUsb_WritePipe\\(\\) failed"},
  };
  for (const row &r : rows) {
    sim::probe &p = open_probe(config(64, r.bulk), r.bulk);
    // The fault comes after the open, which has to succeed for the exchange to be what fails. An
    // unplugged probe fails the write; a silent or late one takes the request and fails the read.
    r.fault(p);
    uint8_t buf[64] = {0x01, 0x00, 0x01};
    EXPECT_EXIT(dbg_dap_cmd(buf, 3, 3), ::testing::ExitedWithCode(1), std::string("^Error: ") + r.message + "\n$")
        << r.name;
  }
  // Just inside the limit the answer is taken.
  sim::probe &p = open_probe(config(64, true), true);
  // The limit is inclusive: 30000000 us passes here, while one microsecond more fails in the table
  // above.
  p.config.latency_us = 30000000;
  uint8_t buf[64] = {0x01, 0x00, 0x01};
  // The bulk answer is the echo and one status byte, so 1 is left.
  EXPECT_EQ(dbg_dap_cmd(buf, 3, 3), 1);
}

TEST_F(DbgExchange, RequestLongerThanAPacketIsAnAssertion) {
  open_probe(config());
  // The buffer really holds 65 bytes, so the length is wrong against the packet size alone.
  uint8_t buf[65] = {0x00};
  EXPECT_DEATH(dbg_dap_cmd(buf, 1, 65), "req_size >= 1 && req_size <= dbg_get_packet_size\\(\\)");
}

}  // namespace
