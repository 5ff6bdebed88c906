// Packet exchange on Linux: each call goes to the transport that is open, if any.
#include <cerrno>
#include <cstring>

#include "dbg/linux_platform.h"

platform_error_t linux_errno_error(int error) {
  platform_error_t err;
  err.permission = error == EACCES || error == EPERM;
  err.reason = strerror(error);
  return err;
}

int platform_write(const uint8_t *data, int length) {
  if (linux_hid_is_open()) return linux_hid_write(data, length);
  if (linux_usb_is_open()) return linux_usb_write(data, length);
  return -1;
}

int platform_read(uint8_t *data, int length, int timeout_ms) {
  if (linux_hid_is_open()) return linux_hid_read(data, length, timeout_ms);
  if (linux_usb_is_open()) return linux_usb_read(data, length, timeout_ms);
  return -1;
}

void platform_close() {
  linux_hid_close();
  linux_usb_close();
}
