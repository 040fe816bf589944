// kvapi: raw channels on the adapters' transfer streams, adapter and power events, and the drivers' trace
// settings. Included by kvapi itself, by the Java bridge and by the tests.
#pragma once

#include <windows.h>

// Callbacks are plain C functions; the exports are WINAPI.
typedef void (*kvChannelCallback)(void* userData, int event, int channelId, void* data, SIZE_T length);
typedef void (*kvEventCallback)(void* userData, int event, int channelId, void* data, SIZE_T length);
typedef void (*kvEnumCallback)(void* context, const char* deviceName);
typedef void (*kvEnumCallbackEx)(void* context, const char* deviceName, const char* productString);

// Events.
constexpr int KV_EVENT_DATA = 1;       // channel: one received block, header included, valid during the call
constexpr int KV_EVENT_WRITE_DONE = 2; // channel: the caller's buffer of a kvWrite is free again; length 0
constexpr int KV_EVENT_REMOVED = 3;    // event: an adapter interface was removed
constexpr int KV_EVENT_ARRIVED = 4;    // event: an adapter interface arrived
constexpr int KV_EVENT_SUSPEND = 5;    // event: the system suspends
constexpr int KV_EVENT_RESUME = 6;     // event: the system resumed, or a suspend request failed

// Properties of kvGetProperty.
constexpr int KV_PROPERTY_MAX_TRANSFER_SIZE = 1; // int: the largest block, header included
constexpr int KV_PROPERTY_HEADER_SIZE = 2;       // int
constexpr int KV_PROPERTY_PRODUCT_STRING = 3;    // the adapter's device name string

// Result codes beyond the Win32 errors of failed calls and requests, which are passed on.
constexpr DWORD KV_SUCCESS = ERROR_SUCCESS;
constexpr DWORD KV_ERROR_DEVICE = ERROR_FILE_NOT_FOUND;
constexpr DWORD KV_ERROR_HANDLE = ERROR_INVALID_HANDLE;
constexpr DWORD KV_ERROR_MEMORY = ERROR_NOT_ENOUGH_MEMORY; // also: no free write node
constexpr DWORD KV_ERROR_TOO_LONG = ERROR_BUFFER_OVERFLOW;
constexpr DWORD KV_ERROR_EXCEPTION = ERROR_EXCEPTION_IN_SERVICE;
constexpr DWORD KV_ERROR_PROPERTY = 1608; // ERROR_UNKNOWN_PROPERTY
constexpr DWORD KV_ERROR_CLOSING = ERROR_INVALID_STATE;
constexpr DWORD KV_ERROR_POINTER = static_cast<DWORD>(E_POINTER);

// The adapter family's third interface class, which kvapi watches beside the adapter's own.
inline constexpr GUID GUID_DEVINTERFACE_KVUSB2 = {
    0x4B565533, 0x8F2E, 0x4C1D, {0x9A, 0x6B, 0x21, 0x7C, 0x05, 0xE4, 0x3D, 0x88}};

#define KVAPI_EXPORT extern "C" __attribute__((visibility("default")))

KVAPI_EXPORT DWORD WINAPI kvOpen(HANDLE* channel, int* headerSize, const char* deviceName, int channelId,
                                 kvChannelCallback callback, void* userData);
KVAPI_EXPORT DWORD WINAPI kvClose(HANDLE channel);
KVAPI_EXPORT DWORD WINAPI kvWrite(HANDLE channel, void* data, DWORD length, DWORD flags);
KVAPI_EXPORT DWORD WINAPI kvEnumAdapter(void* context, kvEnumCallback callback);
KVAPI_EXPORT DWORD WINAPI kvSetProperty(HANDLE channel, int id, const void* data, DWORD length);
KVAPI_EXPORT DWORD WINAPI kvGetProperty(HANDLE channel, int id, void* data, int* length);
KVAPI_EXPORT DWORD WINAPI kvEnumAdapterEx(void* context, kvEnumCallbackEx callback);
KVAPI_EXPORT DWORD WINAPI kvGetTraceSetting(DWORD* usbCommon, DWORD* usbOwn, DWORD* capiCommon, DWORD* capiOwn,
                                            DWORD* mpaCommon, DWORD* mpaOwn);
KVAPI_EXPORT DWORD WINAPI kvSetTraceSetting(DWORD usbCommon, DWORD usbOwn, DWORD capiCommon, DWORD capiOwn,
                                            DWORD mpaCommon, DWORD mpaOwn);
KVAPI_EXPORT DWORD WINAPI kvInit(kvEventCallback callback, void* userData, int enableDeviceEvents);
KVAPI_EXPORT DWORD WINAPI kvDone(void);

// Pointer types for callers that bind kvapi at run time.
typedef DWORD(WINAPI* PFN_kvOpen)(HANDLE*, int*, const char*, int, kvChannelCallback, void*);
typedef DWORD(WINAPI* PFN_kvClose)(HANDLE);
typedef DWORD(WINAPI* PFN_kvWrite)(HANDLE, void*, DWORD, DWORD);
typedef DWORD(WINAPI* PFN_kvEnumAdapter)(void*, kvEnumCallback);
typedef DWORD(WINAPI* PFN_kvSetProperty)(HANDLE, int, const void*, DWORD);
typedef DWORD(WINAPI* PFN_kvGetProperty)(HANDLE, int, void*, int*);
typedef DWORD(WINAPI* PFN_kvEnumAdapterEx)(void*, kvEnumCallbackEx);
typedef DWORD(WINAPI* PFN_kvGetTraceSetting)(DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*);
typedef DWORD(WINAPI* PFN_kvSetTraceSetting)(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD);
typedef DWORD(WINAPI* PFN_kvInit)(kvEventCallback, void*, int);
typedef DWORD(WINAPI* PFN_kvDone)(void);
