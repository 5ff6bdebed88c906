// The virtual probe: its USB descriptors, the framing of the bench's platform layer, and the
// CMSIS-DAP command processor's answers.
#include <gtest/gtest.h>

#include "bench.h"
#include "bench_stats.h"
#include "chips/generic.h"
#include "platform/platform.h"
#include "sim_time.h"
#include "usb_descriptors.h"

namespace {

using bytes = std::vector<uint8_t>;

uint16_t u16_at(const bytes &d, size_t offset) { return static_cast<uint16_t>(d[offset] | d[offset + 1] << 8); }

// The descriptors of one type in a configuration descriptor, in order.
std::vector<bytes> descriptors_of_type(const bytes &config, uint8_t type) {
  std::vector<bytes> out;
  for (size_t pos = 0; pos < config.size(); pos += config[pos]) {
    if (config[pos] < 2 || pos + config[pos] > config.size()) {
      ADD_FAILURE() << "broken descriptor chain at " << pos;
      break;
    }
    if (config[pos + 1] == type) out.emplace_back(config.begin() + pos, config.begin() + pos + config[pos]);
  }
  return out;
}

std::u16string string_units(const bytes &d) {
  std::u16string s;
  for (size_t i = 2; i + 1 < d.size(); i += 2) s += static_cast<char16_t>(u16_at(d, i));
  return s;
}

class SimProbe : public ::testing::Test {
 protected:
  void SetUp() override { sim::bench::get().clear(); }
  void TearDown() override {
    platform_close();
    sim::bench::get().clear();
  }
};

// ---- Descriptors -------------------------------------------------------------------------

TEST_F(SimProbe, DescriptorsParseBackToTheConfiguration) {
  struct row {
    bool hid, bulk;
    int packet_size;
  };
  for (row r : {row{true, false, 64}, row{false, true, 512}, row{true, true, 1024}}) {
    SCOPED_TRACE(testing::Message() << "hid " << r.hid << " bulk " << r.bulk << " size " << r.packet_size);
    sim::probe_config c;
    c.hid = r.hid;
    c.bulk = r.bulk;
    c.packet_size = r.packet_size;
    c.vid = 0x1234;
    c.pid = 0xABCD;
    c.serial = std::nullopt;

    bytes dev = sim::usb_device_descriptor(c);
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[0], 18);
    EXPECT_EQ(dev[1], 1);
    EXPECT_EQ(u16_at(dev, 8), 0x1234);
    EXPECT_EQ(u16_at(dev, 10), 0xABCD);
    ASSERT_NE(dev[14], 0);
    ASSERT_NE(dev[15], 0);
    EXPECT_EQ(dev[16], 0);  // no serial number string
    EXPECT_EQ(string_units(*sim::usb_string_descriptor(c, dev[14])), u"Virtual Devices");
    EXPECT_EQ(string_units(*sim::usb_string_descriptor(c, dev[15])), u"Virtual CMSIS-DAP");
    EXPECT_EQ(*sim::usb_string_descriptor(c, 0), (bytes{4, 3, 0x09, 0x04}));
    EXPECT_FALSE(sim::usb_string_descriptor(c, 3));
    EXPECT_FALSE(sim::usb_string_descriptor(c, 9));

    bytes cfg = sim::usb_config_descriptor(c);
    EXPECT_EQ(u16_at(cfg, 2), cfg.size());
    auto interfaces = descriptors_of_type(cfg, 4);
    ASSERT_EQ(interfaces.size(), static_cast<size_t>(r.hid + r.bulk));
    EXPECT_EQ(cfg[4], interfaces.size());
    auto endpoints = descriptors_of_type(cfg, 5);
    ASSERT_EQ(endpoints.size(), 2 * interfaces.size());
    for (const bytes &ep : endpoints) EXPECT_EQ(u16_at(ep, 4), r.packet_size);

    auto bulk = sim::usb_find_bulk_interface(cfg);
    ASSERT_EQ(bulk.has_value(), r.bulk);
    if (r.bulk) {
      // The vendor interface comes first, its OUT endpoint before its IN endpoint.
      EXPECT_EQ(interfaces[0][5], 0xFF);
      EXPECT_EQ(endpoints[0][2], 0x01);
      EXPECT_EQ(endpoints[0][3], 2);
      EXPECT_EQ(endpoints[1][2], 0x81);
      EXPECT_EQ(endpoints[1][3], 2);
      EXPECT_EQ(bulk->number, interfaces[0][2]);
      EXPECT_EQ(bulk->in_packet_size, r.packet_size);
      EXPECT_EQ(string_units(*sim::usb_string_descriptor(c, interfaces[0][8])), u"Virtual CMSIS-DAP v2");
    }
    auto hid = descriptors_of_type(cfg, 0x21);
    ASSERT_EQ(hid.size(), r.hid ? 1u : 0u);
    if (r.hid) {
      EXPECT_EQ(interfaces.back()[5], 3);
      EXPECT_EQ(u16_at(hid[0], 7), sim::usb_hid_report_descriptor(c).size());
    }
  }
}

// The report descriptor's Report Count items (Input first, then Output) give the report sizes.
TEST_F(SimProbe, HidReportDescriptorGivesTheReportLengths) {
  sim::probe_config c;
  c.packet_size = 512;
  c.hid_output_report_length = 65;
  bytes d = sim::usb_hid_report_descriptor(c);
  std::vector<int> counts;
  for (size_t i = 0; i + 2 < d.size(); i++) {
    if (d[i] == 0x96) counts.push_back(u16_at(d, i + 1));
  }
  EXPECT_EQ(counts, (std::vector<int>{512, 64}));
  EXPECT_EQ(sim::usb_hid_input_report_length(c), 513);
  EXPECT_EQ(sim::usb_hid_output_report_length(c), 65);
}

TEST_F(SimProbe, OverriddenDescriptorsAreUsedAsGiven) {
  sim::probe_config c;
  c.device_descriptor = {18, 1, 0xAA};
  c.config_descriptor = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
  EXPECT_EQ(sim::usb_device_descriptor(c), c.device_descriptor);
  EXPECT_EQ(sim::usb_config_descriptor(c), c.config_descriptor);
}

// ---- Listing and opening -----------------------------------------------------------------

TEST_F(SimProbe, ListingShowsEveryProbeAndFailsWhenTheSystemCannotList) {
  sim::probe_config both;
  both.bulk = true;
  both.packet_size = 512;
  sim::probe_config bulk_only;
  bulk_only.hid = false;
  bulk_only.bulk = true;
  bulk_only.interface_string = std::nullopt;
  sim::bench::get().add_probe(both);
  sim::bench::get().add_probe(bulk_only);

  std::vector<platform_hid_t> hid;
  ASSERT_TRUE(platform_hid_list(hid));
  ASSERT_EQ(hid.size(), 1u);
  EXPECT_EQ(hid[0].path, "sim:hid:0");
  EXPECT_EQ(hid[0].input_report_length, 513);
  EXPECT_EQ(hid[0].product, std::u16string(u"Virtual CMSIS-DAP"));

  std::vector<platform_usb_t> usb;
  ASSERT_TRUE(platform_usb_list(usb));
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(usb[1].path, "sim:usb:1");
  EXPECT_EQ(usb[0].interface_names, (std::vector<std::pair<int, std::string>>{{0, "Virtual CMSIS-DAP v2"}}));
  EXPECT_TRUE(usb[1].interface_names.empty());

  std::vector<std::optional<bytes>> strings;
  platform_error_t err;
  ASSERT_TRUE(platform_usb_read_strings("sim:usb:0", {3, 7}, strings, err));
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(string_units(*strings[0]), u"VB0001");
  EXPECT_FALSE(strings[1]);

  sim::bench::get().usb_listable = false;
  sim::bench::get().hid_listable = false;
  EXPECT_FALSE(platform_usb_list(usb));
  EXPECT_FALSE(platform_hid_list(hid));
}

TEST_F(SimProbe, OpeningRefusesWhatTheSystemWould) {
  sim::probe_config c;
  c.bulk = true;
  sim::probe &p = sim::bench::get().add_probe(c);
  platform_error_t err;

  EXPECT_EQ(platform_bulk_open("sim:usb:0", 1, 0x01, 0x81, err), PLATFORM_CLAIM_FAILED);  // not the v2 interface
  EXPECT_EQ(platform_bulk_open("sim:usb:0", 0, 0x02, 0x81, err), PLATFORM_OPEN_FAILED);   // wrong endpoint
  EXPECT_EQ(platform_hid_open("sim:hid:1", err), PLATFORM_OPEN_FAILED);                   // no such probe
  EXPECT_EQ(sim::bench::get().opened, nullptr);

  p.config.held = true;
  EXPECT_EQ(platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err), PLATFORM_OPEN_BUSY);
  EXPECT_EQ(platform_hid_open("sim:hid:0", err), PLATFORM_OPEN_BUSY);
  EXPECT_EQ(sim::bench::get().opened, nullptr);
  // Discovery only opens it, without asking the holder for it.
  EXPECT_EQ(platform_hid_open("sim:hid:0", err, false), PLATFORM_OPEN_OK);
  platform_close();
  p.config.unopenable = true;
  err = {};
  EXPECT_EQ(platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err), PLATFORM_OPEN_FAILED);
  EXPECT_TRUE(err.permission);
  EXPECT_EQ(err.reason, "Permission denied");
  err = {};
  EXPECT_EQ(platform_hid_open("sim:hid:0", err), PLATFORM_OPEN_FAILED);
  EXPECT_TRUE(err.permission);
  std::vector<std::optional<bytes>> strings;
  EXPECT_FALSE(platform_usb_read_strings("sim:usb:0", {1}, strings, err));

  p.config.held = false;
  p.config.unopenable = false;
  EXPECT_EQ(platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err), PLATFORM_OPEN_OK);
  EXPECT_EQ(sim::bench::get().opened, &p);
  EXPECT_TRUE(sim::bench::get().opened_bulk);
}

// ---- Framing -----------------------------------------------------------------------------

TEST_F(SimProbe, HidFramingTakesWholeReportsWithReportIdZero) {
  sim::probe &p = sim::bench::get().add_probe({});
  platform_error_t err;
  ASSERT_EQ(platform_hid_open("sim:hid:0", err), PLATFORM_OPEN_OK);

  bytes report(65, 0xFF);
  report[0] = 0;
  report[1] = 0x11;  // DAP_SWJ_Clock 16 MHz
  report[2] = 0x00;
  report[3] = 0x24;
  report[4] = 0xF4;
  report[5] = 0x00;
  EXPECT_EQ(platform_write(report.data(), 64), -1);  // short of a whole report
  bytes longer(66, 0xFF);
  longer[0] = 0;
  EXPECT_EQ(platform_write(longer.data(), 66), -1);
  report[0] = 1;
  EXPECT_EQ(platform_write(report.data(), 65), -1);  // report ID other than 0
  EXPECT_TRUE(p.transcript.empty());

  report[0] = 0;
  ASSERT_EQ(platform_write(report.data(), 65), 65);
  ASSERT_EQ(p.transcript.size(), 1u);
  EXPECT_EQ(p.transcript[0].request, (bytes{0x11, 0x00, 0x24, 0xF4, 0x00}));  // no ID, no padding
  EXPECT_EQ(p.clock_hz(), 16000000u);

  bytes in(65, 0xEE);
  ASSERT_EQ(platform_read(in.data(), 65, 100), 64);  // one report, no report-ID byte
  EXPECT_EQ(in[0], 0x11);
  EXPECT_EQ(in[1], 0x00);
  for (size_t i = 2; i < 64; i++) ASSERT_EQ(in[i], 0) << i;
  EXPECT_EQ(in[64], 0xEE);
  EXPECT_EQ(platform_read(in.data(), 65, 100), -1);  // nothing pending
}

TEST_F(SimProbe, BulkFramingCarriesTheCommandAsWritten) {
  sim::probe_config c;
  c.hid = false;
  c.bulk = true;
  sim::probe &p = sim::bench::get().add_probe(c);
  platform_error_t err;
  ASSERT_EQ(platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err), PLATFORM_OPEN_OK);

  bytes too_long(65, 0);
  EXPECT_EQ(platform_write(too_long.data(), 65), -1);  // beyond the endpoint's packet
  bytes cmd = {0x00, 0xFF};                            // DAP_Info packet size
  ASSERT_EQ(platform_write(cmd.data(), 2), 2);
  uint8_t in[64];
  ASSERT_EQ(platform_read(in, 64, 100), 4);
  EXPECT_EQ(bytes(in, in + 4), (bytes{0x00, 0x02, 0x40, 0x00}));
  EXPECT_EQ(p.transcript.at(0).request, cmd);
  EXPECT_EQ(platform_read(in, 64, 100), -1);
}

TEST_F(SimProbe, EveryExchangeCostsTheProbesLatency) {
  struct row {
    bool bulk;
    uint64_t latency_us, expected_us;
  };
  for (row r : {row{false, 0, 2000}, row{true, 0, 250}, row{true, 50, 50}}) {
    sim::bench::get().clear();
    sim::probe_config c;
    c.bulk = r.bulk;
    c.latency_us = r.latency_us;
    sim::bench::get().add_probe(c);
    platform_error_t err;
    ASSERT_EQ(r.bulk ? platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err) : platform_hid_open("sim:hid:0", err),
              PLATFORM_OPEN_OK);
    bytes cmd(r.bulk ? 1 : 65, 0xFF);
    cmd[0] = r.bulk ? 0x03 : 0x00;
    if (!r.bulk) cmd[1] = 0x03;
    uint64_t start = sim::now_us();
    ASSERT_GT(platform_write(cmd.data(), static_cast<int>(cmd.size())), 0);
    uint8_t in[64];
    ASSERT_GT(platform_read(in, 64, 100), 0);
    EXPECT_EQ(sim::now_us() - start, r.expected_us);
  }
}

// The answer is ready after the wire time of the command and the USB's share: a read with a
// shorter limit fails (and the late answer is still there for the next read); a read for which
// nothing comes waits its whole limit.
TEST_F(SimProbe, AReadFailsWhenTheAnswerComesAfterItsLimit) {
  sim::probe_config c;
  c.hid = false;
  c.bulk = true;
  sim::bench::get().add_probe(c);
  platform_error_t err;
  ASSERT_EQ(platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err), PLATFORM_OPEN_OK);
  uint8_t in[64];
  auto exchange = [&in](bytes cmd) {
    EXPECT_EQ(platform_write(cmd.data(), static_cast<int>(cmd.size())), static_cast<int>(cmd.size()));
    return platform_read(in, 64, 1000);
  };
  ASSERT_EQ(exchange({0x02, 0x01}), 2);              // DAP_Connect SWD
  ASSERT_EQ(exchange({0x11, 0xE8, 0x03, 0, 0}), 2);  // DAP_SWJ_Clock 1 kHz

  bytes sequence = {0x12, 0x00};  // DAP_SWJ_Sequence of 256 cycles: 256 ms on the wire
  sequence.resize(2 + 32, 0xFF);
  uint64_t start = sim::now_us();
  ASSERT_EQ(platform_write(sequence.data(), static_cast<int>(sequence.size())), 34);
  EXPECT_EQ(sim::now_us() - start, 256000u);  // the probe has run it; the answer is on its way
  EXPECT_EQ(sim::stats().wire_us, 256000u);
  EXPECT_EQ(platform_read(in, 64, 256), -1);
  EXPECT_EQ(sim::now_us() - start, 256000u);
  EXPECT_EQ(platform_read(in, 64, 1000), 2);
  EXPECT_EQ(bytes(in, in + 2), (bytes{0x12, 0x00}));

  ASSERT_EQ(platform_write(sequence.data(), static_cast<int>(sequence.size())), 34);
  EXPECT_EQ(platform_read(in, 64, 257), 2);

  start = sim::now_us();
  EXPECT_EQ(platform_read(in, 64, 100), -1);
  EXPECT_EQ(sim::now_us() - start, 100000u);
}

// ---- Command processor -------------------------------------------------------------------

TEST_F(SimProbe, InfoAnswersInTheFirmwaresFormat) {
  sim::probe_config c;
  c.info_firmware = "2.1.1";
  c.info_serial = "";
  c.capabilities = 0x13;
  c.capabilities_length = 2;
  c.packet_size = 512;
  sim::probe p(c);
  struct row {
    uint8_t id;
    bytes answer;
  };
  for (const row &r : {
           row{0x01, {0x00, 16, 'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'D', 'e', 'v', 'i', 'c', 'e', 's', 0}},
           row{0x04, {0x00, 6, '2', '.', '1', '.', '1', 0}},
           row{0x03, {0x00, 0}},  // no serial: not available
           row{0xF0, {0x00, 2, 0x13, 0x00}},
           row{0xFE, {0x00, 1, 0x01}},  // packet count
           row{0xFF, {0x00, 2, 0x00, 0x02}},  // packet size
           row{0x42, {0x00, 0}},
       }) {
    EXPECT_EQ(p.process({0x00, r.id}), r.answer) << "id " << int(r.id);
  }
}

TEST_F(SimProbe, ConnectGrantsOnlyTheCapablePorts) {
  struct row {
    uint8_t capabilities, port, answer;
    bool swd, jtag;
  };
  for (row r : {row{0x01, 0, 1, true, false}, row{0x01, 1, 1, true, false}, row{0x01, 2, 0, false, false},
                row{0x02, 2, 2, false, true}, row{0x02, 1, 0, false, false}, row{0x03, 3, 0, false, false}}) {
    sim::probe_config c;
    c.capabilities = r.capabilities;
    sim::probe p(c);
    EXPECT_EQ(p.process({0x02, r.port}), (bytes{0x02, r.answer}))
        << "capabilities " << int(r.capabilities) << " port " << int(r.port);
    EXPECT_EQ(p.connected_swd(), r.swd);
    EXPECT_EQ(p.connected_jtag(), r.jtag);
  }
  sim::probe p({});
  p.process({0x02, 0x01});
  EXPECT_EQ(p.process({0x03}), (bytes{0x03, 0x00}));
  EXPECT_FALSE(p.connected_swd());
}

TEST_F(SimProbe, SettingCommandsAnswerTheirStatus) {
  sim::probe p({});
  struct row {
    bytes request, answer;
  };
  for (const row &r : {
           row{{0x01, 0x00, 0x01}, {0x01, 0x00}},                    // connect LED on
           row{{0x01, 0x07, 0x01}, {0x01, 0xFF}},                    // no such LED
           row{{0x04, 0x00, 0x00, 0x80, 0x80, 0x00}, {0x04, 0x00}},  // 32768 WAIT retries, 128 match retries
           row{{0x0A}, {0x0A, 0x00, 0x00}},                          // no target-specific reset sequence
           row{{0x11, 0x00, 0x00, 0x00, 0x00}, {0x11, 0xFF}},        // 0 Hz is refused
           row{{0x11, 0x40, 0x42, 0x0F, 0x00}, {0x11, 0x00}},
           row{{0x13, 0x00}, {0x13, 0x00}},
           row{{0x15, 0x02, 0x04, 0x05}, {0x15, 0x00}},
           row{{0x16, 0x00}, {0x16, 0xFF}},  // not connected to JTAG
           row{{0x19, 0x00}, {0xFF}},        // a command this firmware lacks (DAP_SWO_Transport)
       }) {
    EXPECT_EQ(p.process(r.request), r.answer) << "command " << int(r.request[0]);
  }
  EXPECT_EQ(p.led_connect(), 1);
  EXPECT_EQ(p.clock_hz(), 1000000u);
}

TEST_F(SimProbe, PinsKeepTheirLevelsAndReportThem) {
  sim::probe p({});
  // nRESET low with SWCLK and SWDIO high, then released.
  EXPECT_EQ(p.process({0x10, 0x03, 0x83, 0, 0, 0, 0}), (bytes{0x10, 0x2F}));
  EXPECT_FALSE(p.nreset_high());
  EXPECT_TRUE(p.swclk_high());
  EXPECT_EQ(p.process({0x10, 0x00, 0x03, 0, 0, 0, 0}), (bytes{0x10, 0x2C}));  // unselected nRESET stays low
  EXPECT_FALSE(p.swdio_high());
  EXPECT_EQ(p.process({0x10, 0x80, 0x80, 0, 0, 0, 0}), (bytes{0x10, 0xAC}));
  EXPECT_TRUE(p.nreset_high());
}

TEST_F(SimProbe, MalformedCommandsAreRefusedWithoutReadingPastThem) {
  sim::probe p({});
  struct row {
    bytes request, answer;
  };
  for (const row &r : {
           row{{}, {0xFF}},
           row{{0x00}, {0x00, 0x00}},
           row{{0x01, 0x00}, {0x01, 0xFF}},
           row{{0x04, 0x00, 0x00, 0x80}, {0x04, 0xFF}},
           row{{0x05, 0x00, 0x02, 0x0D, 0x01, 0x02}, {0x05, 0x00, 0x08}},  // write data cut short
           row{{0x05, 0x00, 0x02, 0x02}, {0x05, 0x00, 0x08}},              // second request missing
           row{{0x10, 0x80, 0x80, 0x00}, {0x10, 0xFF}},
           row{{0x11, 0x00, 0x24}, {0x11, 0xFF}},
           row{{0x12, 0x10, 0xFF}, {0x12, 0xFF}},  // 16 bits announced, 8 given
           row{{0x12, 0x00, 0xFF, 0xFF}, {0x12, 0xFF}},  // 0 means 256 bits
           row{{0x1D, 0x02, 0x08, 0x99}, {0x1D, 0xFF}},
           row{{0x14, 0x01, 0x00, 0xFF}, {0x14, 0xFF}},  // 64 cycles need 8 TDI bytes
           row{{0x15, 0x03, 0x04}, {0x15, 0xFF}},
           row{{0x16}, {0x16, 0xFF}},
       }) {
    // Each request fills its allocation exactly, so the sanitizer catches a read past it.
    EXPECT_EQ(p.process(r.request), r.answer) << "command " << (r.request.empty() ? -1 : int(r.request[0]));
  }
}

// ---- Packet buffer ---------------------------------------------------------------------

// Writes a command as the transport frames it on the opened probe: a whole report on HID.
int write_command(bool bulk, bytes cmd) {
  if (!bulk) {
    cmd.insert(cmd.begin(), 0x00);  // report ID
    cmd.resize(65, 0xFF);
  }
  return platform_write(cmd.data(), static_cast<int>(cmd.size()));
}

sim::probe &open_buffered(bool bulk, int packet_count) {
  sim::probe_config c;
  c.hid = !bulk;
  c.bulk = bulk;
  c.packet_count = packet_count;
  sim::probe &p = sim::bench::get().add_probe(c);
  platform_error_t err;
  EXPECT_EQ(bulk ? platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err) : platform_hid_open("sim:hid:0", err),
            PLATFORM_OPEN_OK);
  return p;
}

// DAP_SWJ_Sequence of 256 cycles: 256 us on the wire at the firmware's 1 MHz.
bytes sequence_of(uint8_t level) {
  // Built at its full length at once: g++ 12 -O3 takes a resize of the two-byte list for a
  // copy out of bounds (-Warray-bounds).
  bytes cmd(2 + 32, level);
  cmd[0] = 0x12;
  cmd[1] = 0x00;
  return cmd;
}

// Two packets written before either answer is read run in order, the second as soon as the
// first is done (bulk) or once its report has gone out a frame after the first (HID, one
// report per 1 ms frame each way); each answer reaches the host a round trip (two frames) after
// its command ends.
// Virtual time shows the probe's work, which runs ahead of the host until it reads the answers.
TEST_F(SimProbe, PacketsInFlightOverlapTheirRoundTrips) {
  struct row {
    bool bulk;
    uint64_t first_us, second_us;  // virtual time once each answer has been read
  };
  for (row r : {row{true, 512, 512 + 250}, row{false, 256 + 2000, 1000 + 256 + 2000}}) {
    SCOPED_TRACE(r.bulk ? "bulk" : "hid");
    sim::bench::get().clear();
    sim::probe &p = open_buffered(r.bulk, 2);
    uint64_t start = sim::now_us();
    ASSERT_GT(write_command(r.bulk, sequence_of(0xFF)), 0);
    ASSERT_GT(write_command(r.bulk, sequence_of(0x00)), 0);
    uint8_t in[64];
    ASSERT_GT(platform_read(in, 64, 100), 0);
    EXPECT_EQ(sim::now_us() - start, r.first_us);
    ASSERT_GT(platform_read(in, 64, 100), 0);
    EXPECT_EQ(sim::now_us() - start, r.second_us);
    ASSERT_EQ(p.transcript.size(), 2u);
    EXPECT_EQ(p.transcript[0].request, sequence_of(0xFF));
    EXPECT_EQ(p.transcript[1].request, sequence_of(0x00));
    EXPECT_EQ(p.most_outstanding, 2u);
  }
}

// A full buffer NAKs the next OUT packet. On HID the kernel takes every input report, so room
// frees when the answer has gone and the write waits for that; on bulk the answer stays in the
// probe until the host reads it, so the write is never taken.
TEST_F(SimProbe, AnOutPacketBeyondTheBufferWaitsForRoom) {
  uint8_t in[64];
  {
    SCOPED_TRACE("hid");
    sim::probe &p = open_buffered(false, 1);
    uint64_t start = sim::now_us();
    ASSERT_EQ(write_command(false, sequence_of(0xFF)), 65);
    ASSERT_EQ(write_command(false, sequence_of(0x00)), 65);
    EXPECT_EQ(sim::now_us() - start, 2256u + 256u);  // sent when the first answer had left, then run
    EXPECT_EQ(p.transcript.size(), 2u);
    ASSERT_GT(platform_read(in, 64, 100), 0);
    ASSERT_GT(platform_read(in, 64, 100), 0);
    EXPECT_EQ(sim::now_us() - start, 2256u + 256u + 2000u);
  }
  platform_close();
  sim::bench::get().clear();
  {
    SCOPED_TRACE("bulk");
    sim::probe &p = open_buffered(true, 1);
    ASSERT_EQ(write_command(true, sequence_of(0xFF)), 34);
    EXPECT_EQ(write_command(true, sequence_of(0x00)), -1);
    EXPECT_EQ(p.transcript.size(), 1u);
    ASSERT_EQ(platform_read(in, 64, 100), 2);
    EXPECT_EQ(write_command(true, sequence_of(0x00)), 34);
    EXPECT_EQ(p.transcript.size(), 2u);
  }
}

// Answers the host did not read stay in the probe when it is closed, for the next opening.
TEST_F(SimProbe, UnreadAnswersOutliveClosing) {
  sim::probe &p = open_buffered(true, 4);
  ASSERT_EQ(write_command(true, {0x00, 0xFE}), 2);
  platform_close();
  EXPECT_EQ(p.answers.size(), 1u);
  platform_error_t err;
  ASSERT_EQ(platform_bulk_open("sim:usb:0", 0, 0x01, 0x81, err), PLATFORM_OPEN_OK);
  uint8_t in[64];
  ASSERT_EQ(platform_read(in, 64, 100), 3);
  EXPECT_EQ(bytes(in, in + 3), (bytes{0x00, 0x01, 0x04}));
}

TEST_F(SimProbe, AnswerFaultsAndInterceptsShapeWhatIsSent) {
  sim::probe p({});
  p.faults.wrong_echo = 1;
  EXPECT_EQ(p.process({0x03}), (bytes{0x43, 0x00}));
  EXPECT_EQ(p.process({0x03}), (bytes{0x03, 0x00}));
  p.faults.short_answer = 1;
  EXPECT_EQ(p.process({0x11, 0x00, 0x24, 0xF4, 0x00}), (bytes{0x11}));
  EXPECT_EQ(p.process({0x00, 0xFE}), (bytes{0x00, 0x01, 0x01}));

  p.intercept = [](const bytes &request) -> std::optional<bytes> {
    if (request[0] == 0x02) return bytes{0x02, 0x00};
    return std::nullopt;
  };
  EXPECT_EQ(p.process({0x02, 0x01}), (bytes{0x02, 0x00}));
  EXPECT_FALSE(p.connected_swd());  // the processor never saw it
  EXPECT_EQ(p.process({0x03}), (bytes{0x03, 0x00}));

  ASSERT_EQ(p.transcript.size(), 6u);
  EXPECT_EQ(p.transcript[0].response, (bytes{0x43, 0x00}));
  EXPECT_EQ(p.transcript[4].request, (bytes{0x02, 0x01}));
  EXPECT_EQ(p.transcript[4].response, (bytes{0x02, 0x00}));
}

TEST_F(SimProbe, AnswersNeverOutgrowOnePacket) {
  sim::probe_config c;
  c.info_product = std::string(100, 'x');
  sim::probe p(c);
  bytes a = p.process({0x00, 0x02});
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a[1], 62);
  EXPECT_EQ(a[63], 0);  // cut to fit, still terminated
  // Eight 64-cycle input sequences capture more than one packet holds.
  bytes seq = {0x1D, 8, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  EXPECT_EQ(p.process(seq).size(), 64u);
}

// ---- DAP_Transfer over SWD ---------------------------------------------------------------

constexpr uint32_t DPV1_ID = 0x0BC11477;
constexpr uint32_t DPV2_ID = 0x0BC12477;

bytes le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A DAP_Transfer command from (request byte, word) pairs; reads carry no word.
bytes transfer(std::initializer_list<std::pair<uint8_t, uint32_t>> requests) {
  bytes out = {0x05, 0x00, static_cast<uint8_t>(requests.size())};
  for (auto [request, word] : requests) {
    out.push_back(request);
    if (!(request & 0x02) || (request & 0x10)) {
      bytes w = le(word);
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  return out;
}

// The expected answer: count, response, then the words read.
bytes answer(uint8_t count, uint8_t response, std::initializer_list<uint32_t> words = {}) {
  bytes out = {0x05, count, response};
  for (uint32_t w : words) {
    bytes b = le(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

constexpr uint8_t DP_W_ABORT = 0x00, DP_R_DPIDR = 0x02, DP_W_CTRL = 0x04, DP_R_CTRL = 0x06, DP_W_SELECT = 0x08;
constexpr uint8_t AP_W_CSW = 0x01, AP_W_TAR = 0x05, AP_W_DRW = 0x0D, AP_R_DRW = 0x0F;
constexpr uint32_t RAM = sim::generic_chip::RAM_BASE;

class SimProbeSwd : public SimProbe {
 protected:
  void SetUp() override {
    SimProbe::SetUp();
    p = &sim::bench::get().add_probe({});
    chip = static_cast<sim::generic_chip *>(&p->attach(make_chip(DPV1_ID)));
  }

  static std::unique_ptr<sim::chip> make_chip(uint32_t dpidr, bool multidrop = false, uint32_t instance = 0) {
    return std::make_unique<sim::generic_chip>(sim::chip_params{{"dpidr", std::to_string(dpidr)},
                                                                {"targetid", "0x01002927"},
                                                                {"instance", std::to_string(instance)},
                                                                {"multidrop", multidrop ? "1" : "0"},
                                                                {"ram_kb", "4"}});
  }

  // Connect, configure and bring a DPv1 link up as the engine does, with the debug port powered.
  void link_up(uint16_t wait_retries = 0x8000) {
    ASSERT_EQ(p->process({0x02, 0x01}), (bytes{0x02, 0x01}));
    ASSERT_EQ(p->process({0x04, 0x00, uint8_t(wait_retries), uint8_t(wait_retries >> 8), 0x80, 0x00}),
              (bytes{0x04, 0x00}));
    bytes seq = {0x12, 136, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9E, 0xE7,
                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    ASSERT_EQ(p->process(seq), (bytes{0x12, 0x00}));
    ASSERT_EQ(p->process(transfer({{DP_R_DPIDR, 0}})), answer(1, 1, {DPV1_ID}));
    ASSERT_EQ(p->process(transfer({{DP_W_ABORT, 0x1E}, {DP_W_SELECT, 0}, {DP_W_CTRL, 0x50000F00}})), answer(3, 1));
  }

  sim::probe *p = nullptr;
  sim::generic_chip *chip = nullptr;
};

TEST_F(SimProbeSwd, PostedApReadsAnswerTheirOwnValuesInOrder) {
  link_up();
  for (uint32_t i = 0; i < 4; i++) sim::store_le(chip->ram, 4 * i, 4, 0x11111111u * (i + 1));
  // Consecutive AP reads, a DP read between AP reads, and a write right after an AP read: the
  // firmware collects every posted value (with the next AP read or an RDBUFF read).
  EXPECT_EQ(p->process(transfer({{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM}, {AP_R_DRW, 0}, {AP_R_DRW, 0},
                                 {DP_R_DPIDR, 0}, {AP_R_DRW, 0}, {AP_W_DRW, 0xCAFEF00D}, {AP_R_DRW, 0}})),
            answer(8, 1, {0x11111111, 0x22222222, DPV1_ID, 0x33333333, 0x00000000}));
  EXPECT_EQ(sim::load_le(chip->ram, 12, 4), 0xCAFEF00Du);
  EXPECT_EQ(p->process(transfer({{AP_W_TAR, RAM + 8}, {AP_R_DRW, 0}})), answer(2, 1, {0x33333333}));
}

// At the default 1 MHz a cycle is a microsecond: an OK transfer clocks 46 (request, turnaround,
// ACK, 33 data bits, turnaround), a WAIT 13 (request, turnaround, ACK, turnaround).
TEST_F(SimProbeSwd, WaitRetriesAbsorbWaitsAndEachRetryCostsItsBits) {
  constexpr uint64_t OK_US = 46, WAIT_US = 13;
  struct row {
    uint16_t retries;
    int waits;
    int stalls;
    bytes expected;
  };
  for (const row &r : {row{8, 8, 0, answer(1, 1, {DPV1_ID})}, row{8, 9, 0, answer(0, 2)},
                       row{0, 1, 0, answer(0, 2)}, row{8, 0, 1, answer(0, 2)}, row{0x8000, 0, 1, answer(0, 2)}}) {
    SCOPED_TRACE(testing::Message() << r.retries << " retries, " << r.waits << " waits, " << r.stalls << " stalls");
    SetUp();
    link_up(r.retries);
    p->faults.wait = r.waits;
    p->faults.stall = r.stalls;
    uint64_t start = sim::now_us();
    uint64_t wait_before = sim::stats().wait_retry_us;
    EXPECT_EQ(p->process(transfer({{DP_R_DPIDR, 0}})), r.expected);
    bool ok = r.expected[2] == 1;
    uint64_t waits = r.stalls ? r.retries + 1u : static_cast<uint64_t>(std::min(r.waits, r.retries + 1));
    EXPECT_EQ(sim::now_us() - start, sim::USB_HID_ROUND_TRIP_US + waits * WAIT_US + (ok ? OK_US : 0));
    EXPECT_EQ(sim::stats().wait_retry_us - wait_before, waits * WAIT_US);
    EXPECT_EQ(p->faults.wait, std::max(0, r.waits - r.retries - 1));
    EXPECT_EQ(p->faults.stall, 0);
  }
}

TEST_F(SimProbeSwd, TransfersStopAtTheFirstAckThatIsNotOk) {
  struct row {
    const char *what;
    sim::probe_faults faults;
    bytes expected;
  };
  const bytes request = transfer({{DP_R_DPIDR, 0}, {DP_W_SELECT, 0}, {DP_R_CTRL, 0}});
  for (const row &r : {row{"fault", {0, 1, 0, 0, 0}, answer(0, 4)}, row{"no ack", {0, 0, 1, 0, 0}, answer(0, 7)},
                       row{"none", {}, answer(3, 1, {DPV1_ID, 0xF0000F00})}}) {
    SCOPED_TRACE(r.what);
    SetUp();
    link_up();
    p->faults = r.faults;
    EXPECT_EQ(p->process(request), r.expected);
  }
  // A fault part-way: the reads before it are answered, the count shows where it stopped.
  SetUp();
  link_up();
  EXPECT_EQ(p->process(transfer({{AP_W_CSW, 0xA3000012}, {AP_W_TAR, 0x10000000}, {DP_R_DPIDR, 0}, {AP_R_DRW, 0}})),
            answer(3, 4, {DPV1_ID}));
  // An injected FAULT is the port's own, as after a real one: its sticky error makes every AP
  // access fault until ABORT clears it.
  SetUp();
  link_up();
  p->faults.fault = 1;
  EXPECT_EQ(p->process(transfer({{AP_W_CSW, 0xA3000012}})), answer(0, 4));
  EXPECT_EQ(p->process(transfer({{AP_W_CSW, 0xA3000012}})), answer(0, 4));
  EXPECT_EQ(p->process(transfer({{DP_W_ABORT, 0x1E}, {AP_W_CSW, 0xA3000012}})), answer(2, 1));
}

TEST_F(SimProbeSwd, NothingAnswersWithoutTheLinkOrTheSwdPort) {
  EXPECT_EQ(p->process(transfer({{DP_R_DPIDR, 0}})), answer(0, 0));  // no port: nothing is clocked
  ASSERT_EQ(p->process({0x02, 0x01}), (bytes{0x02, 0x01}));
  EXPECT_EQ(p->process(transfer({{DP_R_DPIDR, 0}})), answer(0, 7));  // the link is still down
  ASSERT_EQ(p->process({0x02, 0x02}), (bytes{0x02, 0x02}));
  EXPECT_EQ(p->process(transfer({{DP_R_DPIDR, 0}})), answer(0, 7));
}

TEST_F(SimProbeSwd, ValueMatchReadsRetryUntilTheMaskedValueMatches) {
  link_up();
  ASSERT_EQ(p->process({0x04, 0x00, 0x00, 0x80, 0x03, 0x00}), (bytes{0x04, 0x00}));  // 3 match retries
  // Match mask then a DPIDR read matched against the version field only.
  EXPECT_EQ(p->process(transfer({{0x20 | DP_W_ABORT, 0x0000F000}, {0x10 | DP_R_DPIDR, 0x00001000}})), answer(2, 1));
  uint64_t start = sim::now_us();
  EXPECT_EQ(p->process(transfer({{0x10 | DP_R_DPIDR, 0x00002000}})), answer(0, 0x11));
  uint64_t mismatch = sim::now_us() - start;
  start = sim::now_us();
  p->process(transfer({{DP_R_DPIDR, 0}}));
  EXPECT_GT(mismatch, sim::now_us() - start);  // four reads against one
}

TEST_F(SimProbeSwd, ResetPinReachesTheChips) {
  ASSERT_EQ(p->process({0x02, 0x01}), (bytes{0x02, 0x01}));
  p->process({0x10, 0x00, 0x80, 0, 0, 0, 0});
  EXPECT_TRUE(chip->core.in_reset());
  p->process({0x10, 0x80, 0x80, 0, 0, 0, 0});
  EXPECT_FALSE(chip->core.in_reset());
  p->process({0x10, 0x00, 0x80, 0, 0, 0, 0});
  p->process({0x03});  // disconnecting releases the line
  EXPECT_FALSE(chip->core.in_reset());
}

TEST_F(SimProbeSwd, SwdSequenceSelectsOneTargetOfAMultiDropBus) {
  sim::bench::get().clear();
  p = &sim::bench::get().add_probe({});
  p->attach(make_chip(DPV2_ID, true, 0));
  p->attach(make_chip(DPV2_ID, true, 1));
  ASSERT_EQ(p->process({0x02, 0x01}), (bytes{0x02, 0x01}));
  bytes wake = {0x12, 200, 0xFF, 0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD, 0xE3,
                0xA2, 0x0E, 0xBC, 0x19, 0xA0, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F};
  ASSERT_EQ(p->process(wake), (bytes{0x12, 0x00}));
  // TARGETSEL of instance 1 (0x11002927, nine bits set: parity 1).
  bytes select = {0x1D, 5, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x08, 0x99, 0x85,
                  0x21, 0x27, 0x29, 0x00, 0x11, 0x01, 0x02, 0x00};
  bytes a = p->process(select);
  ASSERT_EQ(a.size(), 3u);  // status and the one byte captured by the input sequence
  EXPECT_EQ(a[1], 0x00);
  EXPECT_EQ(p->wire().selected(), p->chips()[1]);
  EXPECT_EQ(p->process(transfer({{DP_R_DPIDR, 0}})), answer(1, 1, {DPV2_ID}));
}

}  // namespace

// ---- Commands other hosts send ------------------------------------------------------------

namespace {

// A DAP_TransferBlock command: count transfers of one request byte, with the words of a write.
bytes transfer_block(uint8_t request, uint16_t count, std::initializer_list<uint32_t> words = {}) {
  bytes out = {0x06, 0x00, uint8_t(count), uint8_t(count >> 8), request};
  for (uint32_t w : words) {
    bytes b = le(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

bytes block_answer(uint16_t count, uint8_t response, std::initializer_list<uint32_t> words = {}) {
  bytes out = {0x06, uint8_t(count), uint8_t(count >> 8), response};
  for (uint32_t w : words) {
    bytes b = le(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace

TEST_F(SimProbeSwd, TransferBlockMovesWordsAndStopsAtTheFirstFault) {
  link_up();
  ASSERT_EQ(p->process(transfer({{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM + 0x10}})), answer(2, 1));
  EXPECT_EQ(p->process(transfer_block(AP_W_DRW, 3, {0x11111111, 0x22222222, 0x33333333})), block_answer(3, 1));
  EXPECT_EQ(sim::load_le(chip->ram, 0x18, 4), 0x33333333u);
  ASSERT_EQ(p->process(transfer({{AP_W_TAR, RAM + 0x10}})), answer(1, 1));
  // Posted reads: each word is the memory's own, in order.
  EXPECT_EQ(p->process(transfer_block(AP_R_DRW, 3)), block_answer(3, 1, {0x11111111, 0x22222222, 0x33333333}));
  // DP reads are not posted.
  EXPECT_EQ(p->process(transfer_block(DP_R_DPIDR, 2)), block_answer(2, 1, {DPV1_ID, DPV1_ID}));
  // A fault ends the block: an unmapped address answers FAULT with no words, and the block
  // after it faults on the sticky error.
  ASSERT_EQ(p->process(transfer({{AP_W_TAR, 0x10000000}})), answer(1, 1));
  EXPECT_EQ(p->process(transfer_block(AP_R_DRW, 4)), block_answer(0, 4));
  EXPECT_EQ(p->process(transfer_block(AP_W_DRW, 2, {1, 2})), block_answer(0, 4));
}

TEST_F(SimProbeSwd, WriteAbortDelayAndTransferAbort) {
  link_up();
  // A fault leaves the sticky error: AP accesses fault until DAP_WriteABORT clears it.
  ASSERT_EQ(p->process(transfer({{AP_W_CSW, 0xA3000012}, {AP_W_TAR, 0x10000000}, {AP_R_DRW, 0}})), answer(2, 4));
  ASSERT_EQ(p->process(transfer({{AP_W_TAR, RAM}})), answer(0, 4));
  EXPECT_EQ(p->process({0x08, 0x00, 0x1E, 0x00, 0x00, 0x00}), (bytes{0x08, 0x00}));
  EXPECT_EQ(p->process(transfer({{AP_W_TAR, RAM}})), answer(1, 1));

  uint64_t start = sim::now_us();
  EXPECT_EQ(p->process({0x09, 0xE8, 0x03}), (bytes{0x09, 0x00}));  // 1000 us
  EXPECT_GE(sim::now_us() - start, 1000u + 1000u);                   // the delay and the exchange
  // DAP_TransferAbort has no answer of its own.
  EXPECT_TRUE(p->process({0x07}).empty());
  // Without the SWD port there is no ABORT register to write.
  ASSERT_EQ(p->process({0x03}), (bytes{0x03, 0x00}));
  EXPECT_EQ(p->process({0x08, 0x00, 0x1E, 0x00, 0x00, 0x00}), (bytes{0x08, 0xFF}));
}
