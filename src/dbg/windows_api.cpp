// The system's Win32 calls for the Windows platform.
#include "dbg/windows_api.h"

// Entries are matched to the fields of windows_api_t by position, so both orders must change
// together: swapping two of the same signature, such as HidD_GetProductString and
// HidD_GetManufacturerString, still compiles but calls the wrong function.
const windows_api_t WINDOWS_SYSTEM_API = {
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiDestroyDeviceInfoList,
    HidD_GetHidGuid,
    HidD_GetProductString,
    HidD_GetManufacturerString,
    HidD_GetSerialNumberString,
    HidD_GetAttributes,
    HidD_GetPreparsedData,
    HidD_FreePreparsedData,
    HidP_GetCaps,
    HidD_SetNumInputBuffers,
    WinUsb_Initialize,
    WinUsb_Free,
    WinUsb_GetAssociatedInterface,
    WinUsb_QueryInterfaceSettings,
    WinUsb_GetDescriptor,
    WinUsb_SetPipePolicy,
    WinUsb_WritePipe,
    WinUsb_ReadPipe,
    CreateFileA,
    CloseHandle,
    WriteFile,
    ReadFile,
    WaitForSingleObject,
    CancelIoEx,
    GetOverlappedResult,
};

// A copy, so replacing entries here leaves the constant intact for restoring; it stays below the
// constant because initialisation within a source file runs in order of definition.
windows_api_t g_windows_api = WINDOWS_SYSTEM_API;
