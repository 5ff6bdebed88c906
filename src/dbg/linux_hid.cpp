// HID interfaces on Linux: hidraw nodes found through libudev, with the strings and ids of
// their USB device and the report lengths from their report descriptor; exchanges are reads
// and writes on the node.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "dbg/hid_report_descriptor.h"
#include "dbg/linux_lock.h"
#include "dbg/linux_platform.h"
#include "dbg/usb_descriptors.h"

namespace {

struct udev_deleter {
  void operator()(udev *u) const { udev_unref(u); }
  void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
  void operator()(udev_device *d) const { udev_device_unref(d); }
};
using udev_ptr = std::unique_ptr<udev, udev_deleter>;
using udev_enumerate_ptr = std::unique_ptr<udev_enumerate, udev_deleter>;
using udev_device_ptr = std::unique_ptr<udev_device, udev_deleter>;

// The open hidraw node; closed when the process ends if nobody closed it.
struct hid_node_t {
  int fd = -1;
  ~hid_node_t() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};
hid_node_t g_hid;

// A USB string attribute of the device: nothing when the device has no such string.
platform_string_t usb_string_attribute(udev_device *usb, const char *name) {
  const char *value = udev_device_get_sysattr_value(usb, name);
  if (value == nullptr) return std::nullopt;
  return usb_utf8_to_utf16(value);
}

int32_t hex_attribute(udev_device *usb, const char *name) {
  const char *value = udev_device_get_sysattr_value(usb, name);
  return value != nullptr ? static_cast<int32_t>(strtol(value, nullptr, 16)) : 0;
}

// The report lengths from the HID device's report descriptor; zero when it cannot be read.
// False for a keyboard or mouse: the system keeps those for its own input and does not let
// programs open them on other systems, so they are not listed here either, whatever the
// product string of their USB device says (a probe's composite device may hold one).
bool read_report_lengths(udev_device *hid, platform_hid_t &out) {
  std::ifstream file(std::string(udev_device_get_syspath(hid)) + "/report_descriptor", std::ios::binary);
  if (!file) return true;
  std::vector<uint8_t> descriptor{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::optional<hid_report_lengths_t> lengths = hid_report_lengths(descriptor);
  if (!lengths) return true;
  out.input_report_length = lengths->input_length;
  out.output_report_length = lengths->output_length;
  return !lengths->keyboard_or_mouse;
}

}  // namespace

bool platform_hid_list(std::vector<platform_hid_t> &out) {
  out.clear();
  // Without the hidraw class (no such driver, no sysfs) there is nothing to list.
  if (access("/sys/class/hidraw", F_OK) != 0) return true;

  udev_ptr context(udev_new());
  if (!context) return false;
  udev_enumerate_ptr enumerate(udev_enumerate_new(context.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return false;

  udev_list_entry *entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    udev_device_ptr node(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!node) continue;
    const char *devnode = udev_device_get_devnode(node.get());
    // The parents belong to the node's record and are released with it.
    udev_device *hid = udev_device_get_parent_with_subsystem_devtype(node.get(), "hid", nullptr);
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(node.get(), "usb", "usb_device");
    if (devnode == nullptr || hid == nullptr || usb == nullptr) continue;  // not a USB HID interface

    platform_hid_t item;
    item.path = devnode;
    item.manufacturer = usb_string_attribute(usb, "manufacturer");
    item.product = usb_string_attribute(usb, "product");
    item.serial = usb_string_attribute(usb, "serial");
    item.vid = hex_attribute(usb, "idVendor");
    item.pid = hex_attribute(usb, "idProduct");
    if (!read_report_lengths(hid, item)) continue;
    out.push_back(std::move(item));
  }
  return true;
}

platform_open_result_t platform_hid_open(const std::string &path, platform_error_t &err, bool hold) {
  platform_close();
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    err = linux_errno_error(errno);
    return PLATFORM_OPEN_FAILED;
  }
  // Another run on this probe keeps it: a second one would interleave its reports with the
  // first's. A node that takes no locks at all is used unlocked, as it always could be.
  if (hold && linux_lock_exclusive(fd) == LINUX_LOCK_BUSY) {
    err = linux_errno_error(EWOULDBLOCK);
    close(fd);
    return PLATFORM_OPEN_BUSY;
  }
  g_hid.fd = fd;
  return PLATFORM_OPEN_OK;
}

bool linux_hid_is_open() { return g_hid.fd >= 0; }

int linux_hid_write(const uint8_t *data, int length) {
  if (length < 0) return -1;
  ssize_t n;
  do {
    n = write(g_hid.fd, data, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int linux_hid_read(uint8_t *data, int length, int timeout_ms) {
  if (length < 0) return -1;
  uint64_t deadline = platform_time_us() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000u;
  for (;;) {
    uint64_t now = platform_time_us();
    int wait_ms = now < deadline ? static_cast<int>((deadline - now + 999) / 1000) : 0;
    pollfd pfd{g_hid.fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (pfd.revents & POLLIN) == 0) return -1;  // failure, time out, or gone

    ssize_t n = read(g_hid.fd, data, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

void linux_hid_close() { g_hid.reset(); }
