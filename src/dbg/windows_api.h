// The Win32 calls under the Windows platform, as one record of function pointers: the system's
// own by default, a fake's in the tests of the platform (tests/windows_fake.h), where there is
// no device to find.
#pragma once

// clang-format off: windows.h must come before the headers that build on it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
// The HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
#include <winusb.h>
// clang-format on

struct windows_api_t {
  // SetupAPI: the present interfaces of a device interface class.
  HDEVINFO(WINAPI *SetupDiGetClassDevsA)(const GUID *, PCSTR, HWND, DWORD);
  BOOL(WINAPI *SetupDiEnumDeviceInterfaces)(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD,
                                            PSP_DEVICE_INTERFACE_DATA);
  BOOL(WINAPI *SetupDiGetDeviceInterfaceDetailA)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                                 PSP_DEVINFO_DATA);
  BOOL(WINAPI *SetupDiDestroyDeviceInfoList)(HDEVINFO);

  // The HID class driver.
  void(NTAPI *HidD_GetHidGuid)(LPGUID);
  BOOLEAN(NTAPI *HidD_GetProductString)(HANDLE, PVOID, ULONG);
  BOOLEAN(NTAPI *HidD_GetManufacturerString)(HANDLE, PVOID, ULONG);
  BOOLEAN(NTAPI *HidD_GetSerialNumberString)(HANDLE, PVOID, ULONG);
  BOOLEAN(NTAPI *HidD_GetAttributes)(HANDLE, PHIDD_ATTRIBUTES);
  BOOLEAN(NTAPI *HidD_GetPreparsedData)(HANDLE, PHIDP_PREPARSED_DATA *);
  BOOLEAN(NTAPI *HidD_FreePreparsedData)(PHIDP_PREPARSED_DATA);
  NTSTATUS(NTAPI *HidP_GetCaps)(PHIDP_PREPARSED_DATA, PHIDP_CAPS);
  BOOLEAN(NTAPI *HidD_SetNumInputBuffers)(HANDLE, ULONG);

  // WinUSB.
  BOOL(WINAPI *WinUsb_Initialize)(HANDLE, PWINUSB_INTERFACE_HANDLE);
  BOOL(WINAPI *WinUsb_Free)(WINUSB_INTERFACE_HANDLE);
  BOOL(WINAPI *WinUsb_GetAssociatedInterface)(WINUSB_INTERFACE_HANDLE, UCHAR, PWINUSB_INTERFACE_HANDLE);
  BOOL(WINAPI *WinUsb_QueryInterfaceSettings)(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR);
  BOOL(WINAPI *WinUsb_GetDescriptor)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG);
  BOOL(WINAPI *WinUsb_SetPipePolicy)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
  BOOL(WINAPI *WinUsb_WritePipe)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  BOOL(WINAPI *WinUsb_ReadPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);

  // Device file handles, with overlapped reads and writes and their waits.
  HANDLE(WINAPI *CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI *CloseHandle)(HANDLE);
  BOOL(WINAPI *WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI *ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  DWORD(WINAPI *WaitForSingleObject)(HANDLE, DWORD);
  BOOL(WINAPI *CancelIoEx)(HANDLE, LPOVERLAPPED);
  BOOL(WINAPI *GetOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
};

// The calls the platform makes. Starts as the system's.
extern windows_api_t g_windows_api;
// The system's calls, for a test to put back.
extern const windows_api_t WINDOWS_SYSTEM_API;
