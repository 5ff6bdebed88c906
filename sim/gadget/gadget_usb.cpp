/*
 * Builds a composite USB device out of configfs directories and attribute files, hands it to a USB
 * device controller, and takes it apart again. create() fills a usb_gadget step by step: identity,
 * functions, links into the one configuration, and last the controller name that makes the device
 * appear to the host. The paths and open files kept in that struct carry the packets later and are
 * what destroy() works from. wait_enumerated() looks from the host side instead, polling sysfs
 * until the device and its hidraw nodes are there.
 */
#include "gadget_usb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "usb_descriptors.h"

namespace gadget {

namespace {

constexpr const char *GADGET_ROOT = "/sys/kernel/config/usb_gadget";
constexpr uint16_t LANGUAGE_US_ENGLISH = 0x0409;
// A bulk endpoint carries 64 bytes per packet at full speed, 512 at high speed.
constexpr int FULL_SPEED_BULK_PACKET = 64;
constexpr int HIGH_SPEED_BULK_PACKET = 512;
// The boot keyboard's 8-byte input report (modifiers, reserved, six key codes) and 1-byte LED
// output report, as the HID specification's appendix gives them.
constexpr uint8_t KEYBOARD_REPORT_DESCRIPTOR[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
constexpr int KEYBOARD_REPORT_LENGTH = 8;

// Reports errno as it stands, so a caller whose failure is not a system call's sets errno first,
// as open_hidg() does with ENODEV.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The whole value goes out in one write, since configfs treats each write to an attribute as a
// complete value; a short write counts as failure. Without O_CREAT the attribute must already
// exist, made by the kernel along with its directory.
void write_file(const std::string &path, const void *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  ssize_t n = write(fd, data, size);
  // close() may change errno, and fail() must report the write's error.
  int saved = errno;
  close(fd);
  errno = saved;
  if (n != static_cast<ssize_t>(size)) fail("write " + path);
}

void write_text(const std::string &path, const std::string &text) { write_file(path, text.data(), text.size()); }

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + path);
}

// A file that cannot be opened reads as an empty line, which callers take as a missing attribute.
std::string read_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The entries of a directory but . and ..; empty when it cannot be read.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return out;
  while (dirent *e = readdir(d.get())) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  return out;
}

// The mask keeps the text at six characters and its terminator, within the buffer: 0x12 gives
// "0x0012".
std::string hex4(unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "0x%04x", value & 0xFFFFu);
  return text;
}

// Low byte first, as USB descriptors need on a host of either byte order: 512 becomes 0x00, 0x02.
void put_u16(std::vector<uint8_t> &out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The vendor interface (class 0xFF) with its bulk OUT endpoint listed before its bulk IN one,
// as CMSIS-DAP v2 firmware presents it; its interface string is the function's string 1.
void put_bulk_interface(std::vector<uint8_t> &out, int packet_size) {
  // Interface 0, alternate setting 0, with two endpoints. FunctionFS replaces the interface number
  // and endpoint addresses with real ones when the gadget is bound.
  out.insert(out.end(), {9, 4, 0, 0, 2, 0xFF, 0, 0, 1});
  out.insert(out.end(), {7, 5, 0x01, 0x02});
  put_u16(out, static_cast<unsigned>(packet_size));
  out.push_back(0);
  out.insert(out.end(), {7, 5, 0x81, 0x02});
  put_u16(out, static_cast<unsigned>(packet_size));
  out.push_back(0);
}

// FunctionFS descriptors (version 2 layout): full-speed and high-speed sets, each one
// interface and two endpoints.
std::vector<uint8_t> ffs_descriptors() {
  std::vector<uint8_t> fs, hs;
  put_bulk_interface(fs, FULL_SPEED_BULK_PACKET);
  put_bulk_interface(hs, HIGH_SPEED_BULK_PACKET);
  std::vector<uint8_t> out;
  put_u32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  put_u32(out, 0);  // length, below
  put_u32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  // Descriptors in the full-speed set, then in the high-speed set: one interface and two endpoints
  // each.
  put_u32(out, 3);
  put_u32(out, 3);
  out.insert(out.end(), fs.begin(), fs.end());
  out.insert(out.end(), hs.begin(), hs.end());
  uint32_t length = static_cast<uint32_t>(out.size());
  // The length covers the header too, so it is patched in once the size is known. Five header
  // words take 20 bytes and each set 9 + 7 + 7 = 23, so bytes 4 to 7 hold 66.
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

// One string in one language, as string 1 of the interface descriptor. A 9-character string gives
// 16 header bytes, 2 for the language, 9 and a terminating zero: a length of 28.
std::vector<uint8_t> ffs_strings(const std::string &interface_string) {
  std::vector<uint8_t> out;
  put_u32(out, FUNCTIONFS_STRINGS_MAGIC);
  put_u32(out, 0);
  put_u32(out, 1);  // strings per language
  put_u32(out, 1);  // languages
  put_u16(out, LANGUAGE_US_ENGLISH);
  out.insert(out.end(), interface_string.begin(), interface_string.end());
  out.push_back(0);
  uint32_t length = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

// The attributes are set before create() links the function into the configuration, because the
// kernel refuses to change them afterwards. The new directory ends up last in g.functions, where
// create() picks it up.
void make_hid_function(usb_gadget &g, const std::string &name, int protocol, int subclass, int report_length,
                       const std::vector<uint8_t> &report_descriptor) {
  std::string dir = g.dir + "/functions/hid." + name;
  make_dir(dir);
  write_text(dir + "/protocol", std::to_string(protocol));
  write_text(dir + "/subclass", std::to_string(subclass));
  write_text(dir + "/report_length", std::to_string(report_length));
  write_file(dir + "/report_desc", report_descriptor.data(), report_descriptor.size());
  g.functions.push_back(dir);
}

// The /dev/hidgN node of a HID function: the one whose device number the function's dev
// attribute ("major:minor") names.
int open_hidg(const std::string &function_dir) {
  std::string dev = read_line(function_dir + "/dev");
  unsigned major_number = 0, minor_number = 0;
  if (sscanf(dev.c_str(), "%u:%u", &major_number, &minor_number) != 2) {
    errno = ENODEV;
    fail("read " + function_dir + "/dev");
  }
  // The N in hidgN depends on which HID functions already exist, so the node is matched by number:
  // "236:1" finds the node with major 236 and minor 1, whatever its name.
  dev_t wanted = makedev(major_number, minor_number);
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/dev"), closedir);
  if (!d) fail("opendir /dev");
  while (dirent *e = readdir(d.get())) {
    std::string path = std::string("/dev/") + e->d_name;
    struct stat st {};
    if (strncmp(e->d_name, "hidg", 4) == 0 && stat(path.c_str(), &st) == 0 && st.st_rdev == wanted) {
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) fail("open " + path);
      return fd;
    }
  }
  errno = ENOENT;
  fail("no /dev/hidg node for " + function_dir);
}

}  // namespace

std::vector<std::string> list_udcs() {
  std::vector<std::string> out = entries("/sys/class/udc");
  std::sort(out.begin(), out.end());
  return out;
}

void create(usb_gadget &g, const sim::probe_config &config, int index, const std::string &udc, const extras &x) {
  // Bulk endpoints have one packet size per speed: 64 bytes at full speed, 512 at high speed.
  const bool high_speed = read_line("/sys/class/udc/" + udc + "/maximum_speed") != "full-speed";
  // Anything but "full-speed" counts as high speed, an unreadable attribute included.
  const int bulk_packet = high_speed ? HIGH_SPEED_BULK_PACKET : FULL_SPEED_BULK_PACKET;
  // Checked before anything is made, so a refusal leaves no directories behind. A probe without
  // the bulk interface may have any packet size here.
  if (config.bulk && config.packet_size != bulk_packet) {
    errno = EINVAL;
    fail(std::string("a bulk interface on this ") + (high_speed ? "high" : "full") + "-speed controller has " +
         std::to_string(bulk_packet) + "-byte packets, not " + std::to_string(config.packet_size));
  }
  // Set before the first directory is made: destroy() does nothing while dir is empty, so a
  // create() that throws later can still be cleaned up through g.
  g.dir = std::string(GADGET_ROOT) + "/vorn" + std::to_string(index);
  g.udc = udc;
  make_dir(g.dir);
  write_text(g.dir + "/idVendor", hex4(config.vid));
  write_text(g.dir + "/idProduct", hex4(config.pid));
  write_text(g.dir + "/bcdDevice", "0x0100");
  write_text(g.dir + "/bcdUSB", "0x0200");
  make_dir(g.dir + "/strings/0x409");
  if (config.manufacturer) write_text(g.dir + "/strings/0x409/manufacturer", sim::utf16_to_utf8(*config.manufacturer));
  if (config.product) write_text(g.dir + "/strings/0x409/product", sim::utf16_to_utf8(*config.product));
  if (config.serial) write_text(g.dir + "/strings/0x409/serialnumber", sim::utf16_to_utf8(*config.serial));
  make_dir(g.dir + "/configs/c.1");
  write_text(g.dir + "/configs/c.1/MaxPower", "100");

  // The other functions first, so that the DAP interfaces are not the device's first ones.
  if (x.acm) {
    // The part before the dot selects the kernel's function driver, the part after it names the
    // instance.
    make_dir(g.dir + "/functions/acm.serial");
    g.functions.push_back(g.dir + "/functions/acm.serial");
  }
  std::string keyboard_dir, dap_hid_dir;
  if (x.hid_other) {
    make_hid_function(g, "keyboard", 1, 1, KEYBOARD_REPORT_LENGTH,
                      std::vector<uint8_t>(std::begin(KEYBOARD_REPORT_DESCRIPTOR), std::end(KEYBOARD_REPORT_DESCRIPTOR)));
    keyboard_dir = g.functions.back();
  }
  if (config.hid) {
    make_hid_function(g, "dap", 0, 0, config.packet_size, sim::usb_hid_report_descriptor(config));
    dap_hid_dir = g.functions.back();
  }
  if (config.bulk) {
    // The mount source must equal the instance name after "ffs.": probe 2 has functions/ffs.vorn2,
    // mounted from "vorn2" at /run/ffs-vorn2. The function directory comes first, because making
    // it registers that name with FunctionFS.
    std::string instance = "vorn" + std::to_string(index);
    std::string dir = g.dir + "/functions/ffs." + instance;
    make_dir(dir);
    g.functions.push_back(dir);
    g.ffs_mount = "/run/ffs-" + instance;
    make_dir(g.ffs_mount);
    if (mount(instance.c_str(), g.ffs_mount.c_str(), "functionfs", 0, nullptr) != 0) fail("mount functionfs");
    g.ffs_ep0 = open((g.ffs_mount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (g.ffs_ep0 < 0) fail("open ep0");
    std::vector<uint8_t> d = ffs_descriptors();
    // FunctionFS expects the descriptors first and the strings second; the endpoint files opened
    // below appear only after both.
    if (write(g.ffs_ep0, d.data(), d.size()) != static_cast<ssize_t>(d.size())) fail("write FunctionFS descriptors");
    std::string interface_string = config.interface_string ? sim::utf16_to_utf8(*config.interface_string) : "";
    std::vector<uint8_t> s = ffs_strings(interface_string);
    if (write(g.ffs_ep0, s.data(), s.size()) != static_cast<ssize_t>(s.size())) fail("write FunctionFS strings");
    // Endpoint files are numbered by their order in the descriptors, so ep1 is the bulk OUT
    // endpoint, read here, and ep2 the bulk IN endpoint, written here. Swapping them in
    // put_bulk_interface() would swap these too.
    g.ffs_out = open((g.ffs_mount + "/ep1").c_str(), O_RDONLY | O_CLOEXEC);
    g.ffs_in = open((g.ffs_mount + "/ep2").c_str(), O_WRONLY | O_CLOEXEC);
    if (g.ffs_out < 0 || g.ffs_in < 0) fail("open FunctionFS endpoints");
  }
  // The order of linking sets the order of the interfaces: serial port, keyboard, DAP HID, DAP
  // bulk. Each link takes the last part of its path, so .../functions/hid.dap is linked as
  // configs/c.1/hid.dap.
  for (size_t i = 0; i < g.functions.size(); i++) {
    std::string link = g.dir + "/configs/c.1/" + g.functions[i].substr(g.functions[i].rfind('/') + 1);
    if (symlink(g.functions[i].c_str(), link.c_str()) != 0) fail("link " + link);
  }
  // Binding comes after every link and after the FunctionFS setup, since the host may enumerate
  // the device from here on.
  write_text(g.dir + "/UDC", udc);
  // The hidg node is created when the gadget is bound, so it cannot be opened earlier.
  if (config.hid) g.hid_fd = open_hidg(dap_hid_dir);
}

// configfs strips the newline, and the empty name that is left detaches the controller. g stays as
// it was, so destroy() can still follow.
void unbind(usb_gadget &g) {
  if (g.dir.empty()) return;
  int fd = open((g.dir + "/UDC").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // An unbound gadget refuses the empty name; nothing else to do then.
  ssize_t ignored = write(fd, "\n", 1);
  (void)ignored;
  close(fd);
}

// Failures are ignored, so one step that cannot be done does not stop the rest. A gadget never
// created, or already destroyed, is left alone.
void destroy(usb_gadget &g) {
  if (g.dir.empty()) return;
  unbind(g);
  // Open endpoint files would keep the FunctionFS mount busy and make the umount below fail.
  for (int *fd : {&g.hid_fd, &g.ffs_out, &g.ffs_in, &g.ffs_ep0}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // configfs refuses to remove a function or a configuration while a link joins them, so the links
  // go first.
  for (const std::string &f : g.functions) unlink((g.dir + "/configs/c.1/" + f.substr(f.rfind('/') + 1)).c_str());
  rmdir((g.dir + "/configs/c.1/strings/0x409").c_str());
  rmdir((g.dir + "/configs/c.1").c_str());
  if (!g.ffs_mount.empty()) {
    umount(g.ffs_mount.c_str());
    rmdir(g.ffs_mount.c_str());
  }
  for (const std::string &f : g.functions) rmdir(f.c_str());
  rmdir((g.dir + "/strings/0x409").c_str());
  rmdir(g.dir.c_str());
  g = usb_gadget{};
}

namespace {

// The host has configured the device at dev and bound a hidraw node to each HID interface.
bool configured_with_hidraw(const std::string &dev) {
  // The attribute reads empty until the host has chosen a configuration.
  if (read_line(dev + "/bConfigurationValue").empty()) return false;
  int interfaces = 0;
  for (const std::string &name : entries(dev)) {
    if (name.find(':') == std::string::npos) continue;  // not an interface of this device
    interfaces++;
    std::string interface_dir = dev + "/" + name;
    if (read_line(interface_dir + "/bInterfaceClass") != "03") continue;
    bool found = false;
    for (const std::string &hid : entries(interface_dir)) {
      // HID device directories start with the bus number, as in 0003:1234:5678.0001; the hidraw
      // entry appears once the driver has bound.
      found = found || (hid[0] == '0' && access((interface_dir + "/" + hid + "/hidraw").c_str(), F_OK) == 0);
    }
    if (!found) return false;
  }
  // A device can be configured a moment before its interfaces show up, and with none seen there is
  // nothing to confirm.
  return interfaces > 0;
}

}  // namespace

// Scans at least once, even with a timeout of 0, and can overrun the deadline by one pause and one
// scan.
bool wait_enumerated(const sim::probe_config &config, int timeout_ms) {
  std::string serial = config.serial ? sim::utf16_to_utf8(*config.serial) : "";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    for (const std::string &name : entries("/sys/bus/usb/devices")) {
      std::string dev = "/sys/bus/usb/devices/" + name;
      // sysfs shows the ids as four hex digits without a prefix, so 0x0d28 is compared as "0d28".
      // Names with a colon are interfaces, not devices.
      if (name.find(':') != std::string::npos || read_line(dev + "/idVendor") != hex4(config.vid).substr(2) ||
          read_line(dev + "/idProduct") != hex4(config.pid).substr(2) || read_line(dev + "/serial") != serial)
        continue;
      if (configured_with_hidraw(dev)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace gadget
