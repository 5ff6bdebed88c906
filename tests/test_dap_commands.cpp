// Probe commands outside the transfer queue: their exact requests, their answer tests and the
// link settings they keep.
#include <functional>
#include <optional>
#include <string>

#include "bench_fixture.h"
#include "sim_time.h"

namespace {

class DapCommands : public bench_test {};

struct command_case {
  const char *name;
  std::function<void()> call;
  // In sending order; a reset pulse takes two requests, so one call may list more than one.
  std::vector<bytes_t> requests;
};

TEST_F(DapCommands, RequestsAreByteExact) {
  // Multi-byte values travel low byte first: 16000000 is 0x00F42400 and goes out as 00 24 F4 00,
  // and 128 as 80 00. In the pin requests the second byte holds the levels and the third selects
  // the pins to change: bit 0 SWCLK, bit 1 SWDIO, bit 7 nRESET. A pulse with the lines high
  // therefore sends 0x03 and then 0x83, both under mask 0x83.
  const command_case cases[] = {
      {"led on", [] { dap_led(0, 1); }, {{0x01, 0x00, 0x01}}},
      {"connect swd", [] { dap_connect(1); }, {{0x02, 0x01}}},
      {"connect jtag", [] { dap_connect(2); }, {{0x02, 0x02}}},
      {"disconnect", [] { dap_disconnect(); }, {{0x03}}},
      {"transfer configure", [] { dap_transfer_configure(0, 0x8000, 128); }, {{0x04, 0x00, 0x00, 0x80, 0x80, 0x00}}},
      {"reset target", [] { dap_reset_target(); }, {{0x0A}}},
      {"clock 16 MHz", [] { dap_swj_clock(16000000); }, {{0x11, 0x00, 0x24, 0xF4, 0x00}}},
      {"swd configure", [] { dap_swd_configure(0); }, {{0x13, 0x00}}},
      {"reset released", [] { dap_reset_pin(1); }, {{0x10, 0x80, 0x80, 0, 0, 0, 0}}},
      {"reset driven", [] { dap_reset_pin(0); }, {{0x10, 0x00, 0x80, 0, 0, 0, 0}}},
      {"reset pulse, lines high", [] { dap_reset_target_hw(1); },
       {{0x10, 0x03, 0x83, 0, 0, 0, 0}, {0x10, 0x83, 0x83, 0, 0, 0, 0}}},
      {"reset pulse, lines low", [] { dap_reset_target_hw(0); },
       {{0x10, 0x00, 0x83, 0, 0, 0, 0}, {0x10, 0x80, 0x83, 0, 0, 0, 0}}},
      {"info", [] { uint8_t buf[64]; dap_info(DAP_INFO_FW_VER, buf, sizeof(buf)); }, {{0x00, 0x04}}},
  };
  sim::probe &p = open_probe(config());
  for (const command_case &c : cases) {
    // One probe serves every row, so the requests of opening it and of earlier rows must go first.
    p.transcript.clear();
    c.call();
    EXPECT_EQ(requests_of(p), c.requests) << c.name;
  }
}

TEST_F(DapCommands, ResetPulseHoldsEachLevelTenMilliseconds) {
  sim::probe &p = open_probe(config());
  std::vector<uint64_t> sent_at;
  // Only notes the time of each request; returning nullopt leaves the answer to the simulated
  // probe, which still moves its pins.
  p.intercept = [&](const bytes_t &) -> std::optional<bytes_t> {
    sent_at.push_back(sim::now_us());
    return std::nullopt;
  };
  uint64_t start = sim::now_us();
  dap_reset_target_hw(0);
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(sent_at.size(), 2u);
  EXPECT_GE(sent_at[1] - sent_at[0], 10000u);
  // The call must also wait after releasing reset, not just between the two requests.
  EXPECT_GE(sim::now_us() - sent_at[1], 10000u);
  EXPECT_LT(sim::now_us() - start, 30000u);
  EXPECT_TRUE(p.nreset_high());
  EXPECT_FALSE(p.swclk_high());
  EXPECT_FALSE(p.swdio_high());
}

TEST_F(DapCommands, ConnectStoresTheInterfaceAndDisconnectAlwaysClearsIt) {
  sim::probe &p = open_probe(config());
  dap_connect(1);
  EXPECT_EQ(dap_interface, 1);
  EXPECT_TRUE(p.connected_swd());

  // Anything but SWD asks for port 2 and is kept as given.
  p.intercept = [](const bytes_t &r) -> std::optional<bytes_t> {
    if (r[0] == 0x02) return bytes_t{0x02, 0x02};
    // The call must return and clear the interface even on this error status, unlike the commands
    // in the failure table below.
    if (r[0] == 0x03) return bytes_t{0x03, 0xFF};  // DAP_ERROR
    return std::nullopt;
  };
  dap_connect(0);
  EXPECT_EQ(dap_interface, 0);
  EXPECT_EQ(p.transcript.back().request, (bytes_t{0x02, 0x02}));
  // Leaves a nonzero interface behind; after the connect with 0, the check that disconnect clears
  // it would prove nothing.
  dap_connect(2);
  EXPECT_EQ(dap_interface, 2);
  dap_disconnect();
  EXPECT_EQ(dap_interface, 0);
}

struct failure_case {
  const char *name;
  std::function<void()> call;
  bytes_t answer;  // the probe's answer, echoed command ID first
  // Without the "Error: " prefix and the newline, which the expected pattern adds.
  const char *message;
};

// Each status command ends the run with its own message on a failing status and on an answer
// that stops after the echoed command ID (a bulk probe can answer that short; without the check
// a stale byte of the request would be taken for the status).
TEST_F(DapCommands, FailingOrMissingStatusEndsTheRun) {
  // The connect rows show that its status is a port number: 0 is a refusal, and port 1 in answer
  // to a request for 2 fails too.
  const failure_case cases[] = {
      {"led error", [] { dap_led(0, 1); }, {0x01, 0xFF}, "DAP_LED failed"},
      {"led short", [] { dap_led(0, 0); }, {0x01}, "DAP_LED failed"},
      {"connect refused", [] { dap_connect(1); }, {0x02, 0x00}, "DAP_CONNECT failed"},
      {"connect other port", [] { dap_connect(2); }, {0x02, 0x01}, "DAP_CONNECT failed"},
      {"connect short", [] { dap_connect(2); }, {0x02}, "DAP_CONNECT failed"},
      {"transfer configure error", [] { dap_transfer_configure(0, 0x8000, 128); }, {0x04, 0xFF},
       "TRANSFER_CONFIGURE failed"},
      {"transfer configure short", [] { dap_transfer_configure(0, 0, 0); }, {0x04}, "TRANSFER_CONFIGURE failed"},
      {"reset target error", [] { dap_reset_target(); }, {0x0A, 0xFF, 0x00}, "RESET_TARGET failed"},
      {"reset target short", [] { dap_reset_target(); }, {0x0A}, "RESET_TARGET failed"},
      {"clock error", [] { dap_swj_clock(1000000); }, {0x11, 0xFF}, "SWJ_CLOCK failed"},
      {"clock short", [] { dap_swj_clock(1000000); }, {0x11}, "SWJ_CLOCK failed"},
      {"swd configure error", [] { dap_swd_configure(0); }, {0x13, 0xFF}, "SWD_CONFIGURE failed"},
      {"swd configure short", [] { dap_swd_configure(0); }, {0x13}, "SWD_CONFIGURE failed"},
  };
  for (const failure_case &c : cases) {
    sim::probe &p = open_probe(config(64, true), true);
    bytes_t answer = c.answer;
    // Installed after the open, so the open's own commands get normal answers. The answer is
    // captured by value, so the probe keeps its own copy.
    p.intercept = [answer](const bytes_t &) -> std::optional<bytes_t> { return answer; };
    // The call exits in a child process, so the loop goes on; the anchors demand that the message
    // is all it writes to stderr.
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), std::string("^Error: ") + c.message + "\n$") << c.name;
  }
}

struct info_case {
  const char *name;
  int packet_size;
  bool bulk;
  bytes_t answer;   // after the echoed ID: the length byte and what follows
  int size;         // room given to dap_info
  int expected;     // bytes copied
  bool terminated;  // a 0 written after them
};

TEST_F(DapCommands, InfoCopiesAtMostTheRoomAndTheBytesReceived) {
  bytes_t full(256);
  full[0] = 255;
  for (int i = 1; i < 256; i++) full[i] = static_cast<uint8_t>('A' + i % 26);
  bytes_t ten = {10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The expected count is the smallest of the length byte, the room and the bytes received: a
  // length of 20 with three bytes behind it gives 3. A terminating 0 follows only where room is
  // left, so 10 bytes into 4 gives 4 and no 0.
  const info_case cases[] = {
      {"255 bytes into 256", 512, false, full, 256, 255, true},
      {"10 bytes into 4", 64, false, ten, 4, 4, false},
      {"unknown id", 64, false, {0}, 16, 0, true},
      {"length beyond the answer", 64, true, {20, 'a', 'b', 'c'}, 64, 3, true},
      {"no length byte", 64, true, {}, 64, 0, true},
  };
  for (const info_case &c : cases) {
    sim::probe &p = open_probe(config(c.packet_size, c.bulk), c.bulk);
    bytes_t answer = c.answer;
    answer.insert(answer.begin(), 0x00);  // the echoed DAP_Info ID
    p.intercept = [answer](const bytes_t &) -> std::optional<bytes_t> { return answer; };
    uint8_t buf[300];
    // A filler other than 0 tells a written terminator from an untouched byte.
    memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(dap_info(DAP_INFO_PRODUCT, buf, c.size), c.expected) << c.name;
    for (int i = 0; i < c.expected; i++) ASSERT_EQ(buf[i], c.answer[1 + i]) << c.name << " byte " << i;
    // In the row with 4 bytes of room this is the first byte past it, so it also catches a write
    // beyond the given size.
    EXPECT_EQ(buf[c.expected], c.terminated ? 0x00 : 0xAA) << c.name;
  }
}

TEST_F(DapCommands, InfoReadsTheProbesStrings) {
  sim::probe_config c = config();
  c.info_firmware = "2.1.0";
  open_probe(c);
  char buf[256];
  int n = dap_info(DAP_INFO_FW_VER, reinterpret_cast<uint8_t *>(buf), sizeof(buf));
  EXPECT_STREQ(buf, "2.1.0");
  EXPECT_EQ(n, 6);  // the probe counts the string's terminating zero
}

}  // namespace
