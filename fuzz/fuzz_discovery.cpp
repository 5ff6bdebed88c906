// Discovery on devices the input makes up: HID interfaces with their strings and report
// lengths, USB devices with their device and configuration descriptors, interface names and
// string descriptors as raw bytes. A run that comes through it has only sound rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "console.h"
#include "dbg/dbg.h"
#include "dbg/usb_descriptors.h"
#include "fuzz_harness.h"
#include "fuzz_platform.h"

namespace {

constexpr int MAX_DEBUGGERS = 20;
constexpr int MAX_DEVICES = 4;
constexpr size_t MAX_DESCRIPTOR = 512;

// Up to 40 arbitrary units, unpaired surrogates and control characters included, or 49 with the
// nine-character mark in front. The loop stops when the input is used up, so a short input gives a
// short string.
std::u16string units(FuzzedDataProvider &in) {
  std::u16string s;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 40);
  // Now and then the mark of a probe, so that the walk goes on past the product string.
  if (in.ConsumeBool()) s = u"CMSIS-DAP";
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; i++) s.push_back(in.ConsumeIntegral<char16_t>());
  return s;
}

platform_string_t maybe_units(FuzzedDataProvider &in) {
  if (in.ConsumeBool()) return std::nullopt;
  return units(in);
}

// OK stands twice in the list, so a pick is OK two times in five.
platform_open_result_t open_result(FuzzedDataProvider &in) {
  constexpr platform_open_result_t results[] = {PLATFORM_OPEN_OK, PLATFORM_OPEN_OK, PLATFORM_OPEN_FAILED,
                                                PLATFORM_CLAIM_FAILED, PLATFORM_OPEN_BUSY};
  return in.PickValueInArray(results);
}

// 65, 513 and 1025 are each one more than a size that valid_size takes, the extra byte being the
// report ID; 129, 0 and 1 lead to no such size. The other half of the draws can be any 32-bit
// value, negative ones included.
int32_t report_length(FuzzedDataProvider &in) {
  constexpr int32_t lengths[] = {65, 513, 1025, 129, 0, 1};
  return in.ConsumeBool() ? in.PickValueInArray(lengths) : in.ConsumeIntegral<int32_t>();
}

// A null pointer fails, so a row must carry text even where the device gave no string. Bytes from
// 0x80 up fail whether char is signed (they are negative, below 0x20) or unsigned (above 0x7E).
bool printable_text(const char *s) {
  if (s == nullptr) return false;
  size_t n = strlen(s);
  if (n > 255) return false;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < 0x20 || s[i] > 0x7E) return false;
  }
  return true;
}

bool valid_size(int32_t size) { return size == 64 || size == 512 || size == 1024; }

// The fields of a transport are checked only when its bit is set in versions. A row with neither
// bit, or with any further bit, fails.
void check_row(const debugger_t &row) {
  FUZZ_EXPECT(printable_text(row.serial));
  FUZZ_EXPECT(printable_text(row.manufacturer));
  FUZZ_EXPECT(printable_text(row.product));
  FUZZ_EXPECT(row.versions == DBG_CMSIS_DAP_V1 || row.versions == DBG_CMSIS_DAP_V2 ||
              row.versions == (DBG_CMSIS_DAP_V1 | DBG_CMSIS_DAP_V2));
  if (row.versions & DBG_CMSIS_DAP_V1) {
    FUZZ_EXPECT(row.hid_path != nullptr);
    FUZZ_EXPECT(valid_size(row.hid_report_size));
  }
  if (row.versions & DBG_CMSIS_DAP_V2) {
    FUZZ_EXPECT(row.bulk_path != nullptr);
    FUZZ_EXPECT(valid_size(row.bulk_packet_size));
    // Bit 7 of a USB endpoint address gives the direction: 0x81 passes as the IN endpoint and 0x01
    // as the OUT endpoint.
    FUZZ_EXPECT((row.bulk_ep_in & 0x80) != 0);
    FUZZ_EXPECT((row.bulk_ep_out & 0x80) == 0);
  }
}

// Goes through the whole array and not just the counted rows, because a run that ended by throwing
// leaves count at -1 when some rows may already hold strings.
void free_rows(std::array<debugger_t, MAX_DEBUGGERS> &rows) {
  for (debugger_t &row : rows) {
    for (char *s : {row.serial, row.manufacturer, row.product, row.hid_path, row.bulk_path}) buf_free(s);
  }
}

}  // namespace

// Fills g_fuzz with devices, tries the string helpers on the bytes left over, then enumerates and
// checks the rows. The device lists are only appended to, so they must be empty on entry; the
// reset at the end sees to that for the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The listing fails for one value in sixteen, so most inputs get as far as the devices.
  g_fuzz.hid_listable = in.ConsumeIntegralInRange(0, 15) != 0;
  g_fuzz.usb_listable = in.ConsumeIntegralInRange(0, 15) != 0;

  int hids = in.ConsumeIntegralInRange(0, MAX_DEVICES);
  for (int i = 0; i < hids; i++) {
    fuzz_hid_device_t d;
    d.hid.path = "fuzz:hid:" + std::to_string(i);
    d.hid.manufacturer = maybe_units(in);
    d.hid.product = maybe_units(in);
    d.hid.serial = maybe_units(in);
    // Three values each for vid and pid make devices with equal IDs common.
    d.hid.vid = in.ConsumeIntegralInRange(0, 2);
    d.hid.pid = in.ConsumeIntegralInRange(0, 2);
    d.hid.input_report_length = report_length(in);
    d.hid.output_report_length = in.ConsumeBool() ? d.hid.input_report_length : report_length(in);
    d.open_result = open_result(in);
    g_fuzz.hids.push_back(std::move(d));
  }

  int usbs = in.ConsumeIntegralInRange(0, MAX_DEVICES);
  for (int i = 0; i < usbs; i++) {
    fuzz_usb_device_t d;
    d.device.path = "fuzz:usb:" + std::to_string(i);
    // A USB device descriptor has 18 bytes, so 0 to 20 covers truncated, exact and overlong ones.
    d.device.device_descriptor = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20));
    d.device.config_descriptor = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, MAX_DESCRIPTOR));
    int names = in.ConsumeIntegralInRange(0, 2);
    for (int k = 0; k < names; k++)
      d.device.interface_names.emplace_back(in.ConsumeIntegralInRange(0, 3), in.ConsumeRandomLengthString(40));
    int strings = in.ConsumeIntegralInRange(0, 4);
    for (int k = 0; k < strings; k++) {
      if (in.ConsumeIntegralInRange(0, 7) == 0) d.strings.emplace_back(std::nullopt);
      else d.strings.emplace_back(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 255)));
    }
    // Half the draws are OK outright and two fifths of the rest are too, seven in ten altogether.
    d.open_result = in.ConsumeBool() ? PLATFORM_OPEN_OK : open_result(in);
    g_fuzz.usbs.push_back(std::move(d));
  }
  // Up to eight devices can be listed, so a small capacity, 0 included, tests that enumeration
  // stops at the caller's limit.
  int capacity = in.ConsumeIntegralInRange(0, MAX_DEBUGGERS);

  // The string handling of discovery on the rest of the input as it stands.
  std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  std::u16string text_units;
  // Two header bytes come before the 16-bit units, and an odd last byte is dropped: 7 bytes give
  // (7 - 2) / 2 = 2 units.
  if (usb_string_descriptor_units(rest, text_units)) FUZZ_EXPECT(text_units.size() == (rest.size() - 2) / 2);
  std::u16string converted =
      usb_utf8_to_utf16(std::string_view(reinterpret_cast<const char *>(rest.data()), rest.size()));
  // UTF-16 never needs more units than UTF-8 has bytes: one byte gives one unit, four bytes give
  // two.
  FUZZ_EXPECT(converted.size() <= rest.size());

  std::array<debugger_t, MAX_DEBUGGERS> rows{};
  int count = -1;
  if (fuzz_run([&] { count = dbg_enumerate(rows.data(), capacity); })) {
    FUZZ_EXPECT(count >= 0 && count <= capacity);
    for (int i = 0; i < count; i++) check_row(rows[static_cast<size_t>(i)]);
    // The array has MAX_DEBUGGERS slots whatever the capacity, so a row written past the count
    // shows up here as a nonzero versions.
    for (int i = count; i < MAX_DEBUGGERS; i++) FUZZ_EXPECT(rows[static_cast<size_t>(i)].versions == 0);
  }
  free_rows(rows);
  fuzz_reset_state();
  return 0;
}
