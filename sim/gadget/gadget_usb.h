// The Linux USB gadget side of the bench: a composite gadget in configfs per bench probe, with
// a HID function (CMSIS-DAP v1, /dev/hidgN), a FunctionFS function (CMSIS-DAP v2, a vendor
// interface with a bulk OUT and a bulk IN endpoint) and, beside them, functions that are not
// the probe (a CDC ACM serial port, a HID keyboard).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe.h"

namespace gadget {

struct extras {
  bool acm = false;        // a CDC ACM serial port beside the DAP interfaces
  bool hid_other = false;  // a HID boot keyboard beside the DAP interfaces
};

// One probe's gadget while it exists: its configfs directory, the UDC it is bound to, and the
// files its packets go through (-1 when the probe does not offer the transport).
struct usb_gadget {
  std::string dir;
  std::string udc;
  std::string ffs_mount;
  std::vector<std::string> functions;  // function directories, in configuration order
  int hid_fd = -1;
  int ffs_ep0 = -1;
  int ffs_out = -1;
  int ffs_in = -1;
};

// Creates the gadget of probe number index and binds it to the UDC; throws std::runtime_error
// with the reason when the kernel refuses.
void create(usb_gadget &g, const sim::probe_config &config, int index, const std::string &udc, const extras &x);
// Unbinds the gadget from its UDC: the host sees the device unplugged.
void unbind(usb_gadget &g);
// Unbinds and removes everything create() made.
void destroy(usb_gadget &g);
// The UDCs of this machine, sorted by name.
std::vector<std::string> list_udcs();
// Waits (bounded) until the host side has enumerated the gadget: the device with the serial
// number is configured and every HID interface of it has its hidraw node.
bool wait_enumerated(const sim::probe_config &config, int timeout_ms);

}  // namespace gadget
