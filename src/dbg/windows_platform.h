// The Windows transports behind the platform's exchange calls: the open HID handle or the open
// WinUSB interface. windows_exchange.cpp hands each call to the one that is open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbg/windows_api.h"
#include "platform/platform.h"

// A device file handle, closed when it goes out of scope.
struct windows_handle_t {
  HANDLE handle = INVALID_HANDLE_VALUE;
  windows_handle_t() = default;
  explicit windows_handle_t(HANDLE h) : handle(h) {}
  ~windows_handle_t() { reset(); }
  windows_handle_t(const windows_handle_t &) = delete;
  windows_handle_t &operator=(const windows_handle_t &) = delete;
  bool valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
  void reset() {
    if (valid()) g_windows_api.CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
};

// The device paths of the present interfaces of a device interface class. False when the
// system cannot list the class at all (SetupDiGetClassDevs failed). An interface whose path
// cannot be had (it went away during the walk) is left out.
bool windows_interface_paths(const GUID &guid, std::vector<std::string> &paths);

// The system's text for an error code, without its line end.
platform_error_t windows_error(DWORD code);

bool windows_hid_is_open();
int windows_hid_write(const uint8_t *data, int length);
int windows_hid_read(uint8_t *data, int length, int timeout_ms);
void windows_hid_close();

bool windows_usb_is_open();
int windows_usb_write(const uint8_t *data, int length);
int windows_usb_read(uint8_t *data, int length, int timeout_ms);
void windows_usb_close();
