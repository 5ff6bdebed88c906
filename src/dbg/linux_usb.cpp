// USB devices on Linux through libusb-1.0: listing with the descriptors in their standard byte
// layout and the interface strings from sysfs, string descriptors, and bulk exchanges on one
// claimed interface.
#include <dirent.h>
#include <unistd.h>

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "dbg/linux_platform.h"
#include "dbg/usb_descriptors.h"

namespace {

// Language of the string descriptors read: US English.
constexpr uint16_t STRING_LANGUAGE = 0x0409;
// The largest string descriptor there is (bLength is one byte).
constexpr int STRING_DESCRIPTOR_MAX = 255;
// A probe that accepts no packet for this long is gone; reads take the caller's time limit.
constexpr unsigned WRITE_TIMEOUT_MS = 5000;

struct libusb_deleter {
  void operator()(libusb_context *c) const { libusb_exit(c); }
  void operator()(libusb_device_handle *h) const { libusb_close(h); }
  void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};
using context_ptr = std::unique_ptr<libusb_context, libusb_deleter>;
using handle_ptr = std::unique_ptr<libusb_device_handle, libusb_deleter>;
using config_ptr = std::unique_ptr<libusb_config_descriptor, libusb_deleter>;

struct device_list_t {
  libusb_device **devices = nullptr;
  ssize_t count = 0;
  ~device_list_t() {
    if (devices) libusb_free_device_list(devices, 1);
  }
};

// The libusb context, made on first use; nothing when this machine has no USB to offer.
context_ptr g_context;
bool g_context_failed = false;

// The device opened for exchanges, with its claimed interface. Declared after the context so
// that it is released before the context when the process ends.
struct bulk_device_t {
  handle_ptr handle;
  int interface_number = -1;
  unsigned char ep_out = 0;
  unsigned char ep_in = 0;
  ~bulk_device_t() { reset(); }
  void reset() {
    if (handle && interface_number >= 0) libusb_release_interface(handle.get(), interface_number);
    interface_number = -1;
    handle.reset();
  }
};
bulk_device_t g_bulk;

libusb_context *context() {
  if (!g_context && !g_context_failed) {
    libusb_context *c = nullptr;
    if (libusb_init(&c) == 0) g_context.reset(c);
    else g_context_failed = true;
  }
  return g_context.get();
}

platform_error_t usb_error(int code) {
  platform_error_t err;
  err.permission = code == LIBUSB_ERROR_ACCESS;
  err.reason = libusb_strerror(code);
  return err;
}

std::string device_path(libusb_device *device) {
  char path[32];
  snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
           libusb_get_device_address(device));
  return path;
}

void put_u16(std::vector<uint8_t> &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_extra(std::vector<uint8_t> &out, const unsigned char *extra, int length) {
  if (extra != nullptr && length > 0) out.insert(out.end(), extra, extra + length);
}

std::vector<uint8_t> device_descriptor_bytes(const libusb_device_descriptor &d) {
  std::vector<uint8_t> out{d.bLength, d.bDescriptorType};
  put_u16(out, d.bcdUSB);
  out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
  put_u16(out, d.idVendor);
  put_u16(out, d.idProduct);
  put_u16(out, d.bcdDevice);
  out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
  return out;
}

// libusb's parsed configuration written back in the standard layout: the configuration, then
// each interface setting followed by its endpoints, each with the class-specific descriptors
// that came after it.
std::vector<uint8_t> config_descriptor_bytes(const libusb_config_descriptor &c) {
  std::vector<uint8_t> out{9, LIBUSB_DT_CONFIG, 0, 0, c.bNumInterfaces, c.bConfigurationValue,
                           c.iConfiguration, c.bmAttributes, c.MaxPower};
  put_extra(out, c.extra, c.extra_length);
  for (int i = 0; i < c.bNumInterfaces; i++) {
    const libusb_interface &interface = c.interface[i];
    for (int a = 0; a < interface.num_altsetting; a++) {
      const libusb_interface_descriptor &s = interface.altsetting[a];
      out.insert(out.end(), {9, LIBUSB_DT_INTERFACE, s.bInterfaceNumber, s.bAlternateSetting, s.bNumEndpoints,
                             s.bInterfaceClass, s.bInterfaceSubClass, s.bInterfaceProtocol, s.iInterface});
      put_extra(out, s.extra, s.extra_length);
      for (int e = 0; e < s.bNumEndpoints; e++) {
        const libusb_endpoint_descriptor &ep = s.endpoint[e];
        bool audio = ep.bLength >= 9;  // audio endpoints carry bRefresh and bSynchAddress
        out.insert(out.end(), {static_cast<uint8_t>(audio ? 9 : 7), LIBUSB_DT_ENDPOINT, ep.bEndpointAddress,
                               ep.bmAttributes});
        put_u16(out, ep.wMaxPacketSize);
        out.push_back(ep.bInterval);
        if (audio) out.insert(out.end(), {ep.bRefresh, ep.bSynchAddress});
        put_extra(out, ep.extra, ep.extra_length);
      }
    }
  }
  uint16_t total = static_cast<uint16_t>(out.size());
  out[2] = static_cast<uint8_t>(total);
  out[3] = static_cast<uint8_t>(total >> 8);
  return out;
}

std::string read_line(const std::string &file_name) {
  std::ifstream file(file_name);
  std::string line;
  std::getline(file, line);
  return line;
}

// The interface strings the kernel read when the device was configured: the "interface"
// attribute of each interface directory (<device>:<configuration>.<interface>) in sysfs.
std::vector<std::pair<int, std::string>> interface_names(libusb_device *device) {
  uint8_t ports[8];
  int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string name;
  if (depth <= 0) {
    name = "usb" + std::to_string(libusb_get_bus_number(device));  // a root hub
  } else {
    name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; i++) {
      // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict inside the standard
      // library for "literal" + std::string here.
      if (i) name += '.';
      name += std::to_string(ports[i]);
    }
  }

  std::vector<std::pair<int, std::string>> names;
  std::string dir_name = "/sys/bus/usb/devices/" + name;
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(dir_name.c_str()), closedir);
  if (!dir) return names;
  std::string prefix = (depth <= 0 ? std::to_string(libusb_get_bus_number(device)) + "-0" : name) + ":";
  while (dirent *entry = readdir(dir.get())) {
    std::string entry_name = entry->d_name;
    if (entry_name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string base = dir_name + "/" + entry_name + "/";
    if (access((base + "interface").c_str(), R_OK) != 0) continue;
    std::string number = read_line(base + "bInterfaceNumber");
    if (number.empty()) continue;
    names.emplace_back(static_cast<int>(strtol(number.c_str(), nullptr, 16)), read_line(base + "interface"));
  }
  return names;
}

// The device at a path made by device_path(), from a fresh device list.
libusb_device_handle *open_device(const std::string &path, platform_error_t &err) {
  libusb_context *ctx = context();
  if (ctx == nullptr) {
    err.reason = "USB is not available";
    return nullptr;
  }
  device_list_t list;
  list.count = libusb_get_device_list(ctx, &list.devices);
  if (list.count < 0) {
    err = usb_error(static_cast<int>(list.count));
    return nullptr;
  }
  for (ssize_t i = 0; i < list.count; i++) {
    if (device_path(list.devices[i]) != path) continue;
    libusb_device_handle *handle = nullptr;
    int r = libusb_open(list.devices[i], &handle);
    if (r != 0) {
      err = usb_error(r);
      return nullptr;
    }
    return handle;
  }
  err = usb_error(LIBUSB_ERROR_NO_DEVICE);
  return nullptr;
}

}  // namespace

bool platform_usb_list(std::vector<platform_usb_t> &out) {
  out.clear();
  // A machine without USB (no usbfs, no sysfs bus) has no devices, as has one where libusb
  // finds no USB to initialise on.
  if (access("/sys/bus/usb", F_OK) != 0 && access("/dev/bus/usb", F_OK) != 0) return true;
  libusb_context *ctx = context();
  if (ctx == nullptr) return true;

  device_list_t list;
  list.count = libusb_get_device_list(ctx, &list.devices);
  if (list.count < 0) return false;

  for (ssize_t i = 0; i < list.count; i++) {
    libusb_device *device = list.devices[i];
    libusb_device_descriptor device_descriptor{};
    if (libusb_get_device_descriptor(device, &device_descriptor) != 0) continue;
    libusb_config_descriptor *raw_config = nullptr;
    // An unconfigured device, or one whose descriptors libusb refuses, has nothing to offer.
    if (libusb_get_active_config_descriptor(device, &raw_config) != 0) continue;
    config_ptr config(raw_config);

    platform_usb_t item;
    item.path = device_path(device);
    item.device_descriptor = device_descriptor_bytes(device_descriptor);
    item.config_descriptor = config_descriptor_bytes(*config);
    item.interface_names = interface_names(device);
    out.push_back(std::move(item));
  }
  return true;
}

bool platform_usb_read_strings(const std::string &path, const std::vector<uint8_t> &indices,
                               std::vector<std::optional<std::vector<uint8_t>>> &out, platform_error_t &err) {
  out.clear();
  handle_ptr handle(open_device(path, err));
  if (!handle) return false;
  for (uint8_t index : indices) {
    unsigned char buffer[STRING_DESCRIPTOR_MAX];
    int n = libusb_get_string_descriptor(handle.get(), index, STRING_LANGUAGE, buffer, sizeof buffer);
    if (n < 0) out.emplace_back(std::nullopt);
    else out.emplace_back(std::vector<uint8_t>(buffer, buffer + n));
  }
  return true;
}

platform_open_result_t platform_bulk_open(const std::string &path, int interface_number, int ep_out, int ep_in,
                                          platform_error_t &err) {
  platform_close();
  handle_ptr handle(open_device(path, err));
  if (!handle) return PLATFORM_OPEN_FAILED;

  // A kernel driver bound to the interface is set aside while it is claimed and given back when
  // it is released; where the system cannot do that, claiming tells.
  libusb_set_auto_detach_kernel_driver(handle.get(), 1);
  int r = libusb_claim_interface(handle.get(), interface_number);
  if (r != 0) {
    err = usb_error(r);
    return r == LIBUSB_ERROR_BUSY ? PLATFORM_OPEN_BUSY : PLATFORM_CLAIM_FAILED;
  }
  g_bulk.handle = std::move(handle);
  g_bulk.interface_number = interface_number;
  g_bulk.ep_out = static_cast<unsigned char>(ep_out);
  g_bulk.ep_in = static_cast<unsigned char>(ep_in);
  return PLATFORM_OPEN_OK;
}

bool linux_usb_is_open() { return g_bulk.handle != nullptr; }

int linux_usb_write(const uint8_t *data, int length) {
  int transferred = 0;
  int r = libusb_bulk_transfer(g_bulk.handle.get(), g_bulk.ep_out, const_cast<uint8_t *>(data), length,
                               &transferred, WRITE_TIMEOUT_MS);
  return r == 0 ? transferred : -1;
}

int linux_usb_read(uint8_t *data, int length, int timeout_ms) {
  int transferred = 0;
  // libusb takes 0 as no limit: the shortest wait it has stands in for none.
  unsigned timeout = timeout_ms > 0 ? static_cast<unsigned>(timeout_ms) : 1u;
  int r = libusb_bulk_transfer(g_bulk.handle.get(), g_bulk.ep_in, data, length, &transferred, timeout);
  return r == 0 ? transferred : -1;
}

void linux_usb_close() { g_bulk.reset(); }
