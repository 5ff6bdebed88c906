// Finding the attached CMSIS-DAP probes: HID interfaces (v1) and vendor bulk interfaces (v2),
// one row per probe with both transports merged. Only the platform interface is called here.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "dbg/dbg.h"
#include "dbg/usb_descriptors.h"
#include "platform/platform.h"

namespace {

// What marks a HID product string or a bulk interface string as a CMSIS-DAP probe's.
constexpr std::string_view CMSIS_DAP_MARK = "CMSIS-DAP";
// The text of a string the device has but which holds no characters.
constexpr std::string_view UNKNOWN_STRING = "<unknown>";
// A row's strings are cut to this many characters.
constexpr size_t MAX_STRING_LENGTH = 255;

// Vendor and product ids already named in a warning during this enumeration, so a probe whose
// HID and bulk interfaces both refuse to open is reported once.
std::vector<std::pair<int32_t, int32_t>> g_warned_ids;

// The rows' strings are copies that live until the process ends; a row that merges a probe's
// HID and bulk interfaces drops its HID copies without freeing them.
char *copy_string(std::string_view text) {
  char *copy = static_cast<char *>(buf_alloc(static_cast<int32_t>(text.size() + 1)));
  memcpy(copy, text.data(), text.size());
  return copy;  // zero-filled: terminated
}

bool is_cmsis_dap(std::string_view text) { return text.find(CMSIS_DAP_MARK) != std::string_view::npos; }

// A USB string as a row holds it, alike for both transports: printable ASCII kept, every other
// UTF-16 unit one "?", "<unknown>" for a string without characters.
std::string string_text(const std::u16string &units) {
  if (units.empty()) return std::string(UNKNOWN_STRING);
  std::string text;
  for (char16_t unit : units) {
    if (text.size() == MAX_STRING_LENGTH) break;
    text.push_back(unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '?');
  }
  return text;
}

// A string the device does not have is "".
std::string string_text(const platform_string_t &units) { return units ? string_text(*units) : std::string(); }

// A report's payload: its length without the report-ID byte. A direction without reports (or
// a length no device has) has none, shown as -1.
int32_t report_payload(int32_t length) { return length > 0 ? length - 1 : -1; }

void check_packet_sizes(const char *transport, int32_t in, int32_t out) {
  if (in != out) error_exit("[%s] input and output endpoint sizes do not match (%d and %d)", transport, in, out);
  if (in != 64 && in != 512 && in != 1024)
    error_exit("[%s] unsupported endpoint size %d (must be 64, 512 or 1024)", transport, in);
}

void warn_unopenable(const std::string &name, int32_t vid, int32_t pid, const platform_error_t &err) {
  for (const auto &ids : g_warned_ids) {
    if (ids.first == vid && ids.second == pid) return;
  }
  g_warned_ids.emplace_back(vid, pid);
  if (err.permission) {
    warning("cannot open CMSIS-DAP debugger '%s' (%04x:%04x): %s; install the udev rules (60-vorn-cmsis-dap.rules; see 'man vorn')",
            name.c_str(), vid, pid, err.reason.c_str());
  } else {
    warning("cannot open CMSIS-DAP debugger '%s' (%04x:%04x): %s", name.c_str(), vid, pid, err.reason.c_str());
  }
}

int hid_walk(debugger_t *debuggers, int size) {
  std::vector<platform_hid_t> hids;
  check(platform_hid_list(hids), "[hid] SetupDiGetClassDevs() failed");
  if (size <= 0) return 0;

  int count = 0;
  for (const platform_hid_t &hid : hids) {
    std::string product = string_text(hid.product);
    if (!is_cmsis_dap(product)) continue;

    // Opened only to learn that it can be, without holding it: a probe the user may not use is
    // not listed; one that another program holds is listed and that program goes on undisturbed.
    platform_error_t err;
    if (platform_hid_open(hid.path, err, false) != PLATFORM_OPEN_OK) {
      warn_unopenable(product, hid.vid, hid.pid, err);
      continue;
    }
    platform_close();

    debugger_t &row = debuggers[count];
    row.hid_path = copy_string(hid.path);
    row.product = copy_string(product);
    row.manufacturer = copy_string(string_text(hid.manufacturer));
    row.serial = copy_string(string_text(hid.serial));
    row.vid = hid.vid;
    row.pid = hid.pid;
    int32_t input = report_payload(hid.input_report_length);
    check_packet_sizes("hid", input, report_payload(hid.output_report_length));
    row.versions = DBG_CMSIS_DAP_V1;
    row.hid_report_size = input;
    count++;
    if (count == size) break;
  }
  return count;
}

// The string descriptors read from one device, by index.
struct device_strings_t {
  std::vector<uint8_t> indices;
  std::vector<std::optional<std::vector<uint8_t>>> descriptors;

  const std::optional<std::vector<uint8_t>> *find(uint8_t index) const {
    for (size_t i = 0; i < indices.size(); i++) {
      if (indices[i] == index) return &descriptors[i];
    }
    return nullptr;
  }
};

void add_index(std::vector<uint8_t> &indices, uint8_t index) {
  if (index == 0) return;  // no such string: never requested
  for (uint8_t i : indices) {
    if (i == index) return;
  }
  indices.push_back(index);
}

// One of the device's strings for its row; its absence or a malformed answer ends the run.
std::string device_string(const device_strings_t &strings, uint8_t index) {
  if (index == 0) return std::string();
  const std::optional<std::vector<uint8_t>> *descriptor = strings.find(index);
  check(descriptor != nullptr && descriptor->has_value(), "[bulk] WinUsb_GetDescriptor(STRING) failed");
  std::u16string units;
  check(usb_string_descriptor_units(**descriptor, units), "invalid string descriptor response");
  return string_text(units);
}

// True when the interface's string (read leniently: an unreadable one is no CMSIS-DAP mark)
// marks it as a CMSIS-DAP v2 interface.
bool is_cmsis_dap_interface(const device_strings_t &strings, const usb_interface_t &interface) {
  const std::optional<std::vector<uint8_t>> *descriptor = strings.find(interface.i_interface);
  if (descriptor == nullptr || !descriptor->has_value()) return false;
  std::u16string units;
  return usb_string_descriptor_units(**descriptor, units) && is_cmsis_dap(string_text(units));
}

void warn_unopenable_bulk(const platform_usb_t &device, const usb_device_info_t &info,
                          const std::vector<usb_interface_t> &candidates, const platform_error_t &err) {
  for (const usb_interface_t &interface : candidates) {
    for (const auto &[number, name] : device.interface_names) {
      if (number == interface.number && is_cmsis_dap(name)) {
        warn_unopenable(name, info.vid, info.pid, err);
        return;
      }
    }
  }
}

int find_merge_row(const debugger_t *debuggers, int count, int32_t vid, int32_t pid, const std::string &serial,
                   const std::string &manufacturer) {
  for (int i = 0; i < count; i++) {
    const debugger_t &row = debuggers[i];
    // A row that has its bulk interface already belongs to another probe.
    if (row.versions & DBG_CMSIS_DAP_V2) continue;
    if (row.vid == vid && row.pid == pid && serial == row.serial && manufacturer == row.manufacturer) return i;
  }
  return -1;
}

// Examines one USB device; a CMSIS-DAP v2 probe fills or completes a row.
void bulk_examine(const platform_usb_t &device, debugger_t *debuggers, int &count) {
  std::optional<usb_device_info_t> info = usb_parse_device_descriptor(device.device_descriptor);
  check(info.has_value(), "incomplete control transfer");

  std::vector<usb_interface_t> interfaces;
  usb_config_status_t status = usb_parse_config_descriptor(device.config_descriptor, interfaces);
  check(status != USB_CONFIG_INCOMPLETE, "incomplete configuration descriptor");
  check(status != USB_CONFIG_INVALID, "invalid configuration descriptor");

  std::vector<usb_interface_t> candidates;
  for (const usb_interface_t &interface : interfaces) {
    if (usb_is_vendor_bulk_interface(interface)) candidates.push_back(interface);
  }
  // Only an interface string can mark one as CMSIS-DAP: without any, nothing is read.
  bool named = false;
  for (const usb_interface_t &interface : candidates) named = named || interface.i_interface != 0;
  if (!named) return;

  device_strings_t strings;
  for (const usb_interface_t &interface : candidates) add_index(strings.indices, interface.i_interface);
  add_index(strings.indices, info->i_serial);
  add_index(strings.indices, info->i_manufacturer);
  add_index(strings.indices, info->i_product);
  platform_error_t err;
  if (!platform_usb_read_strings(device.path, strings.indices, strings.descriptors, err)) {
    warn_unopenable_bulk(device, *info, candidates, err);
    return;
  }
  check(strings.descriptors.size() == strings.indices.size(), "[bulk] WinUsb_GetDescriptor(STRING) failed");

  const usb_interface_t *dap = nullptr;
  for (const usb_interface_t &interface : candidates) {
    if (is_cmsis_dap_interface(strings, interface)) {
      dap = &interface;
      break;
    }
  }
  if (dap == nullptr) return;

  usb_endpoint_t ep_out{};
  usb_endpoint_t ep_in{};
  check(usb_cmsis_dap_endpoints(*dap, ep_out, ep_in), "invalid configuration descriptor");
  check_packet_sizes("bulk", ep_in.max_packet_size, ep_out.max_packet_size);

  std::string serial = device_string(strings, info->i_serial);
  std::string manufacturer = device_string(strings, info->i_manufacturer);
  std::string product = device_string(strings, info->i_product);

  int index = find_merge_row(debuggers, count, info->vid, info->pid, serial, manufacturer);
  if (index < 0) index = count++;

  debugger_t &row = debuggers[index];
  row.versions |= DBG_CMSIS_DAP_V2;
  row.bulk_path = copy_string(device.path);
  row.serial = copy_string(serial);
  row.manufacturer = copy_string(manufacturer);
  row.product = copy_string(product);
  row.vid = info->vid;
  row.pid = info->pid;
  row.bulk_packet_size = ep_in.max_packet_size;
  row.bulk_ep_out = ep_out.address;
  row.bulk_ep_in = ep_in.address;
  row.bulk_interface = dap->number;
}

}  // namespace

int dbg_enumerate(debugger_t *debuggers, int size) {
  g_warned_ids.clear();
  int count = hid_walk(debuggers, size);

  std::vector<platform_usb_t> devices;
  check(platform_usb_list(devices), "[bulk] SetupDiGetClassDevs() failed");
  if (count >= size) return count;

  for (const platform_usb_t &device : devices) {
    bulk_examine(device, debuggers, count);
    if (count >= size) break;
  }
  return count;
}

// Builds with LeakSanitizer check every run for leaks at exit; the probe descriptions above are
// kept on purpose and are not reported.
extern "C" const char *__lsan_default_suppressions() { return "leak:copy_string\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
