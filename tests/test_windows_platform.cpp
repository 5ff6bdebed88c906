// The Windows platform against a fake of the Win32 calls: discovery through SetupAPI, the HID
// class driver and WinUSB with the shared transport rules above it, the exclusive HID open,
// overlapped reads that time out and are cancelled, the WinUSB interface and pipe policies, the
// clock, and files and standard output byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "console.h"
#include "dbg/dbg.h"
#include "platform/platform.h"
#include "run_program.h"
#include "temp_file.h"
#include "windows_fake.h"

namespace {

constexpr int MAX_DEBUGGERS = 20;

std::vector<uint8_t> string_descriptor(const std::u16string &text) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  for (char16_t unit : text) d.insert(d.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
  return d;
}

std::vector<uint8_t> device_descriptor(uint16_t vid, uint16_t pid) {
  return {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8),
          static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

struct interface_t {
  uint8_t number;
  uint8_t interface_class;
  uint8_t string_index;
  uint8_t ep_out, ep_in;
  uint16_t out_size, in_size;
};

// A configuration of the interfaces, each with a bulk OUT and a bulk IN endpoint.
std::vector<uint8_t> config(const std::vector<interface_t> &interfaces) {
  std::vector<uint8_t> d = {0x09, 0x02, 0, 0, static_cast<uint8_t>(interfaces.size()), 0x01, 0x00, 0x80, 0x32};
  for (const interface_t &i : interfaces) {
    d.insert(d.end(), {0x09, 0x04, i.number, 0x00, 0x02, i.interface_class, 0x00, 0x00, i.string_index});
    d.insert(d.end(), {0x07, 0x05, i.ep_out, 0x02, static_cast<uint8_t>(i.out_size),
                       static_cast<uint8_t>(i.out_size >> 8), 0x00});
    d.insert(d.end(), {0x07, 0x05, i.ep_in, 0x02, static_cast<uint8_t>(i.in_size),
                       static_cast<uint8_t>(i.in_size >> 8), 0x00});
  }
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

// A CMSIS-DAP v2 probe whose WinUSB function is its interface 0 alone.
fake_bulk_device_t bulk_probe(const std::string &path, uint16_t packet = 512) {
  fake_bulk_device_t d;
  d.path = path;
  d.device_descriptor = device_descriptor(0x1234, 0x5678);
  d.config = config({{0, 0xFF, 4, 0x01, 0x81, packet, packet}});
  d.strings = {{1, string_descriptor(u"Fake Maker")},
               {2, string_descriptor(u"Fake CMSIS-DAP")},
               {3, string_descriptor(u"F0001")},
               {4, string_descriptor(u"Fake CMSIS-DAP v2")}};
  return d;
}

fake_hid_device_t hid_probe(const std::string &path) {
  fake_hid_device_t d;
  d.path = path;
  return d;
}

class WindowsPlatform : public testing::Test {
 protected:
  void TearDown() override { dbg_close(); }

  int enumerate() { return dbg_enumerate(rows.data(), MAX_DEBUGGERS); }

  fake_windows_t fake;
  fake_windows_scope scope{fake};
  std::array<debugger_t, MAX_DEBUGGERS> rows{};
};

TEST_F(WindowsPlatform, ListsProbesFromBothClassesAndMergesTheirTransports) {
  fake_hid_device_t other = hid_probe("\\\\?\\hid#other");
  other.product = u"Some Gamepad";
  fake_hid_device_t keyboard = hid_probe("\\\\?\\hid#keyboard");
  keyboard.usage_page = 0x01;
  keyboard.usage = 0x06;
  fake_hid_device_t gone = hid_probe("\\\\?\\hid#gone");
  gone.open_error = ERROR_FILE_NOT_FOUND;
  fake_hid_device_t held = hid_probe("\\\\?\\hid#held");
  held.serial = u"H\u00e90002";
  held.input_length = held.output_length = 1025;
  held.held_by_other = true;
  fake.hids = {other, keyboard, hid_probe("\\\\?\\hid#probe"), gone, held};
  fake_bulk_device_t taken = bulk_probe("\\\\?\\usb#taken");
  taken.open_error = ERROR_ACCESS_DENIED;
  fake.bulks = {bulk_probe("\\\\?\\usb#probe"), taken};

  ASSERT_EQ(enumerate(), 2);
  const debugger_t &both = rows[0];
  EXPECT_EQ(both.versions, DBG_CMSIS_DAP_V1 | DBG_CMSIS_DAP_V2);
  EXPECT_STREQ(both.hid_path, "\\\\?\\hid#probe");
  EXPECT_STREQ(both.bulk_path, "\\\\?\\usb#probe");
  EXPECT_STREQ(both.product, "Fake CMSIS-DAP");  // the bulk interface's strings
  EXPECT_STREQ(both.manufacturer, "Fake Maker");
  EXPECT_STREQ(both.serial, "F0001");
  EXPECT_EQ(both.vid, 0x1234);
  EXPECT_EQ(both.pid, 0x5678);
  EXPECT_EQ(both.hid_report_size, 64);
  EXPECT_EQ(both.bulk_packet_size, 512);
  EXPECT_EQ(both.bulk_ep_out, 0x01);
  EXPECT_EQ(both.bulk_ep_in, 0x81);
  EXPECT_EQ(both.bulk_interface, 0);
  // Held by another run: listed all the same, without disturbing the holder.
  EXPECT_EQ(rows[1].versions, DBG_CMSIS_DAP_V1);
  EXPECT_STREQ(rows[1].serial, "H?0002");
  EXPECT_EQ(rows[1].hid_report_size, 1024);

  for (const fake_open_t &open : fake.opens) {
    // Listing asks for no access at all; only discovery's check asks for reading and writing,
    // shared, and nothing in discovery is opened for exchanges.
    EXPECT_NE(open.share, 0u) << open.path;
    if (open.path.find("hid#") != std::string::npos) {
      EXPECT_EQ(open.flags, 0u) << open.path;
    }
  }
  for (USHORT language : fake.string_languages) EXPECT_EQ(language, 0x0409);
  EXPECT_EQ(fake.open_files, 0);
  EXPECT_EQ(fake.open_winusb, 0);
}

TEST_F(WindowsPlatform, EachBulkPathYieldsTheInterfaceItReaches) {
  // One composite device with two CMSIS-DAP v2 interfaces, each a WinUSB function of its own
  // with a path of its own; the first function also holds an associated interface.
  fake_bulk_device_t first = bulk_probe("\\\\?\\usb#dual&mi_01");
  first.config = config({{0, 0x03, 0, 0x05, 0x85, 64, 64},
                         {1, 0xFF, 4, 0x01, 0x81, 512, 512},
                         {2, 0xFF, 0, 0x03, 0x83, 512, 512},
                         {3, 0xFF, 5, 0x02, 0x82, 64, 64}});
  first.strings[3] = string_descriptor(u"D0001");
  first.strings[5] = string_descriptor(u"Second CMSIS-DAP v2");
  first.first_interface = 1;
  first.associated = {2};
  fake_bulk_device_t second = first;
  second.path = "\\\\?\\usb#dual&mi_03";
  second.first_interface = 3;
  second.associated = {};
  fake.bulks = {first, second};

  ASSERT_EQ(enumerate(), 2);
  EXPECT_EQ(rows[0].bulk_interface, 1);
  EXPECT_EQ(rows[0].bulk_packet_size, 512);
  EXPECT_EQ(rows[0].bulk_ep_in, 0x81);
  EXPECT_EQ(rows[1].bulk_interface, 3);
  EXPECT_EQ(rows[1].bulk_packet_size, 64);
  EXPECT_EQ(rows[1].bulk_ep_in, 0x82);
}

TEST_F(WindowsPlatform, ReportLengthsGiveTheReportSize) {
  const struct {
    USHORT input, output;
    int32_t size;
  } accepted[] = {{65, 65, 64}, {513, 513, 512}, {1025, 1025, 1024}};
  for (const auto &c : accepted) {
    fake_hid_device_t d = hid_probe("\\\\?\\hid#probe");
    d.input_length = c.input;
    d.output_length = c.output;
    fake.hids = {d};
    rows = {};
    ASSERT_EQ(enumerate(), 1);
    EXPECT_EQ(rows[0].hid_report_size, c.size);
  }
  fake_hid_device_t odd = hid_probe("\\\\?\\hid#probe");
  odd.input_length = odd.output_length = 129;
  fake.hids = {odd};
  EXPECT_EXIT(enumerate(), ::testing::ExitedWithCode(1), "unsupported endpoint size 128");
}

TEST_F(WindowsPlatform, FailingCallsEndDiscoveryWithTheirMessages) {
  fake.hid_class_fails = true;
  EXPECT_EXIT(enumerate(), ::testing::ExitedWithCode(1), "Error: .hid. SetupDiGetClassDevs.. failed");
  fake.hid_class_fails = false;
  fake.bulk_class_fails = true;
  EXPECT_EXIT(enumerate(), ::testing::ExitedWithCode(1), "Error: .bulk. SetupDiGetClassDevs.. failed");
  fake.bulk_class_fails = false;
  fake_bulk_device_t no_serial = bulk_probe("\\\\?\\usb#probe");
  no_serial.strings.erase(3);
  fake.bulks = {no_serial};
  EXPECT_EXIT(enumerate(), ::testing::ExitedWithCode(1), "Error: .bulk. WinUsb_GetDescriptor.STRING. failed");
  fake_bulk_device_t no_config = bulk_probe("\\\\?\\usb#probe");
  no_config.config.clear();
  fake.bulks = {no_config};
  EXPECT_EXIT(enumerate(), ::testing::ExitedWithCode(1), "Error: incomplete configuration descriptor");
}

TEST_F(WindowsPlatform, HidExchangeHoldsTheProbeAndSendsWholeReports) {
  fake.hids = {hid_probe("\\\\?\\hid#probe")};
  ASSERT_EQ(enumerate(), 1);
  fake.reports = {std::vector<uint8_t>(65, 0xEE)};  // left by an earlier run
  fake.opens.clear();
  dbg_open(&rows[0], DBG_CMSIS_DAP_V1);
  ASSERT_EQ(fake.opens.size(), 1u);
  EXPECT_EQ(fake.opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(fake.opens[0].share, 0u);  // held for this run alone
  EXPECT_EQ(fake.opens[0].flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
  EXPECT_GE(fake.input_buffers, 256u);
  EXPECT_TRUE(fake.reports.empty());  // the stale answer was dropped at open
  EXPECT_EQ(fake.waits.back(), 0u);   // without waiting for more

  std::vector<uint8_t> answer(65, 0);
  answer[1] = 0x00;  // DAP_Info
  answer[2] = 0x02;
  answer[3] = 0x40;
  answer[4] = 0x00;
  fake.reports = {answer};
  uint8_t buffer[64] = {0x00, 0xFF, 0x12};
  EXPECT_EQ(dbg_dap_cmd(buffer, 3, 3), 63);
  std::vector<uint8_t> report(65, 0xFF);
  report[0] = 0x00;  // report ID
  report[1] = 0x00;
  report[2] = 0xFF;
  report[3] = 0x12;
  ASSERT_EQ(fake.written.size(), 1u);
  EXPECT_EQ(fake.written[0], report);
  EXPECT_EQ(buffer[0], 0x02);
  EXPECT_EQ(buffer[1], 0x40);
  EXPECT_EQ(buffer[2], 0x00);
  EXPECT_EQ(fake.waits_on_live_reads, 0);
  dbg_close();
  EXPECT_EQ(fake.open_files, 0);
}

TEST_F(WindowsPlatform, HidProbeHeldByAnotherRunIsLeftAlone) {
  fake_hid_device_t held = hid_probe("\\\\?\\hid#probe");
  held.held_by_other = true;
  fake.hids = {held};
  ASSERT_EQ(enumerate(), 1);
  EXPECT_EXIT(dbg_open(&rows[0], DBG_CMSIS_DAP_V1), ::testing::ExitedWithCode(1),
              "Warning: the debugger 'Fake CMSIS-DAP' is in use by another program\nError: .hid. CreateFile.. failed\n$");
}

TEST_F(WindowsPlatform, ReadThatTimesOutIsCancelledAndItsEndAwaited) {
  fake.hids = {hid_probe("\\\\?\\hid#probe")};
  platform_error_t err;
  ASSERT_EQ(platform_hid_open("\\\\?\\hid#probe", err, true), PLATFORM_OPEN_OK);
  uint8_t data[64];

  // Nothing comes: the read waits its time, is cancelled, and returns only once the system has
  // given the buffer back.
  EXPECT_EQ(platform_read(data, 64, 30), -1);
  EXPECT_EQ(fake.waits.back(), 30u);
  EXPECT_EQ(fake.cancels, 1);
  EXPECT_EQ(fake.waits_for_cancelled, 1);

  // A report that comes while the read waits is taken; one that completes the read while it is
  // being cancelled counts as well.
  std::vector<uint8_t> late(65, 0x11);
  fake.reports_during_wait = {late};
  EXPECT_EQ(platform_read(data, 64, 30), 64);
  EXPECT_EQ(data[0], 0x11);
  std::vector<uint8_t> racing(65, 0x22);
  fake.reports_during_cancel = {racing};
  EXPECT_EQ(platform_read(data, 64, 30), 64);
  EXPECT_EQ(data[63], 0x22);
  EXPECT_EQ(fake.cancels, 2);
  EXPECT_EQ(fake.waits_for_cancelled, 1);
  EXPECT_EQ(fake.waits_on_live_reads, 0);

  // A write the device refuses fails.
  fake.write_fails = true;
  std::vector<uint8_t> report(65, 0xFF);
  EXPECT_EQ(platform_write(report.data(), 65), -1);
  platform_close();
  EXPECT_EQ(fake.open_files, 0);
}

TEST_F(WindowsPlatform, BulkExchangeUsesTheProbesInterfaceAndPipePolicies) {
  fake_bulk_device_t probe = bulk_probe("\\\\?\\usb#probe");
  // The probe's interface is the second of its WinUSB function.
  probe.config = config({{0, 0xFF, 0, 0x03, 0x83, 64, 64}, {1, 0xFF, 4, 0x02, 0x82, 64, 64}});
  probe.first_interface = 0;
  probe.associated = {1};
  fake.bulks = {probe};
  ASSERT_EQ(enumerate(), 1);
  ASSERT_EQ(rows[0].bulk_interface, 1);
  fake.bulk_answers = {{0xEE, 0x00}};  // left by an earlier run
  dbg_open(&rows[0], DBG_CMSIS_DAP_V2);
  EXPECT_TRUE(fake.bulk_answers.empty());
  EXPECT_EQ(fake.opens.back().flags & FILE_FLAG_OVERLAPPED, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));

  bool short_packet_terminate_off = false, ignore_short_off = false, raw_io_off = false, write_timeout = false;
  for (const fake_policy_t &p : fake.policies) {
    short_packet_terminate_off |= p.pipe == 0x02 && p.policy == SHORT_PACKET_TERMINATE && p.value == 0;
    ignore_short_off |= p.pipe == 0x82 && p.policy == IGNORE_SHORT_PACKETS && p.value == 0;
    raw_io_off |= p.pipe == 0x82 && p.policy == RAW_IO && p.value == 0;
    write_timeout |= p.pipe == 0x02 && p.policy == PIPE_TRANSFER_TIMEOUT && p.value > 0;
    EXPECT_NE(p.pipe, 0x03);  // the other interface's pipes are not touched
  }
  EXPECT_TRUE(short_packet_terminate_off && ignore_short_off && raw_io_off && write_timeout);
  ASSERT_FALSE(fake.read_timeouts.empty());
  EXPECT_GT(fake.read_timeouts.back(), 0u);  // 0 would be no limit at all

  fake.bulk_answers = {{0x00, 0x03, 'a', 'b', 'c'}};
  uint8_t buffer[64] = {0x00, 0x02};
  EXPECT_EQ(dbg_dap_cmd(buffer, 8, 2), 4);
  EXPECT_EQ(fake.bulk_written.back(), (std::vector<uint8_t>{0x00, 0x02}));
  EXPECT_EQ(buffer[0], 0x03);
  EXPECT_EQ(buffer[3], 'c');
  EXPECT_GE(fake.read_timeouts.back(), 1000u);  // an answer's whole time limit

  fake.bulk_short_write = 1;
  EXPECT_EXIT(dbg_dap_cmd(buffer, 8, 2), ::testing::ExitedWithCode(1), "Error: WinUsb_WritePipe.. failed\n$");
  fake.bulk_short_write = 0;
  EXPECT_EXIT(dbg_dap_cmd(buffer, 8, 2), ::testing::ExitedWithCode(1), "Error: WinUsb_ReadPipe.. failed\n$");
  dbg_close();
  EXPECT_EQ(fake.open_files, 0);
  EXPECT_EQ(fake.open_winusb, 0);
}

TEST_F(WindowsPlatform, BulkOpenFailuresNameTheirCause) {
  fake.bulks = {bulk_probe("\\\\?\\usb#probe")};
  ASSERT_EQ(enumerate(), 1);
  fake.bulks[0].open_error = ERROR_ACCESS_DENIED;  // another program has it
  EXPECT_EXIT(dbg_open(&rows[0], DBG_CMSIS_DAP_V2), ::testing::ExitedWithCode(1),
              "in use by another program\nError: .bulk. WinUsb_Initialize.. failed\n$");
  fake.bulks[0].open_error = ERROR_FILE_NOT_FOUND;  // unplugged
  EXPECT_EXIT(dbg_open(&rows[0], DBG_CMSIS_DAP_V2), ::testing::ExitedWithCode(1),
              "^Error: .bulk. CreateFile.. failed\n$");
  fake.bulks[0].open_error = 0;
  fake.bulks[0].initialize_fails = true;
  EXPECT_EXIT(dbg_open(&rows[0], DBG_CMSIS_DAP_V2), ::testing::ExitedWithCode(1),
              "^Error: .bulk. WinUsb_Initialize.. failed\n$");
}

TEST(WindowsTime, ClockIsMonotonicAndSleepsAreNotCutToTheTick) {
  uint64_t start = platform_time_us();
  for (int i = 0; i < 5; i++) sleep_ms(2);
  uint64_t elapsed = platform_time_us() - start;
  EXPECT_GE(elapsed, 10000u);
  // Far less than five ticks of the default 15.6 ms timer: the finer period is in force.
  EXPECT_LT(elapsed, 60000u);
}

TEST(WindowsFiles, FilesAndStandardOutputAreByteForByte) {
  const std::string bytes("line\r\nend\x1a\nafter\n", 19);
  std::string path = write_temp_file("binary.bin", "");
  save_file(path.c_str(), reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(read_file(path), bytes);
  uint8_t buffer[64] = {};
  EXPECT_EQ(load_file(path.c_str(), buffer, sizeof(buffer)), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), bytes.size()), bytes);
  remove(path.c_str());

  program_result_t r = run_in_child([] {
    message("one\ntwo\n");
    warning("three");
  });
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(r.err, "Warning: three\n");
}

}  // namespace
