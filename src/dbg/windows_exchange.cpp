// Device interfaces and packet exchange on Windows: the SetupAPI walk both transports use, the
// system's error texts, and each exchange call handed to the transport that is open.
#include <string>

#include "dbg/windows_platform.h"

bool windows_interface_paths(const GUID &guid, std::vector<std::string> &paths) {
  paths.clear();
  HDEVINFO set = g_windows_api.SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  for (DWORD index = 0;; index++) {
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof(entry);
    if (!g_windows_api.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &entry)) break;

    // The first call tells the size of the detail record, the second fills it.
    DWORD size = 0;
    g_windows_api.SetupDiGetDeviceInterfaceDetailA(set, &entry, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    std::vector<char> storage(size + 1, 0);
    auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!g_windows_api.SetupDiGetDeviceInterfaceDetailA(set, &entry, detail, size, nullptr, nullptr)) continue;
    paths.emplace_back(detail->DevicePath);
  }
  g_windows_api.SetupDiDestroyDeviceInfoList(set);
  return true;
}

platform_error_t windows_error(DWORD code) {
  platform_error_t err;
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof(text), nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) n--;
  err.reason = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  // Windows has no device permissions to set up for a probe: no hint about them applies.
  err.permission = false;
  return err;
}

int platform_write(const uint8_t *data, int length) {
  if (windows_hid_is_open()) return windows_hid_write(data, length);
  if (windows_usb_is_open()) return windows_usb_write(data, length);
  return -1;
}

int platform_read(uint8_t *data, int length, int timeout_ms) {
  if (windows_hid_is_open()) return windows_hid_read(data, length, timeout_ms);
  if (windows_usb_is_open()) return windows_usb_read(data, length, timeout_ms);
  return -1;
}

void platform_close() {
  windows_hid_close();
  windows_usb_close();
}
