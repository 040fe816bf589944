// The CAPI 2.0 functions of capi2064 and capi2032, as a CAPI application calls them. GetProcAddress finds them by
// name, and by the ordinal given with each.
#pragma once

#include <windows.h>

#define CAPI20_EXPORT extern "C" __attribute__((visibility("default")))

CAPI20_EXPORT DWORD APIENTRY CAPI_REGISTER(DWORD MessageBufferSize, DWORD maxLogicalConnection, DWORD maxBDataBlocks,
                                           DWORD maxBDataLen, DWORD* pApplID);                       // 1
CAPI20_EXPORT DWORD APIENTRY CAPI_RELEASE(DWORD ApplID);                                             // 2
CAPI20_EXPORT DWORD APIENTRY CAPI_PUT_MESSAGE(DWORD ApplID, LPVOID pCAPIMessage);                    // 3
CAPI20_EXPORT DWORD APIENTRY CAPI_GET_MESSAGE(DWORD ApplID, LPVOID* ppCAPIMessage);                  // 4
CAPI20_EXPORT DWORD APIENTRY CAPI_WAIT_FOR_SIGNAL(DWORD ApplID);                                     // 5
CAPI20_EXPORT DWORD APIENTRY CAPI_GET_MANUFACTURER(char* szBuffer);                                  // 6
CAPI20_EXPORT DWORD APIENTRY CAPI_GET_VERSION(DWORD* pCAPIMajor, DWORD* pCAPIMinor, DWORD* pManufacturerMajor,
                                              DWORD* pManufacturerMinor);                             // 7
CAPI20_EXPORT DWORD APIENTRY CAPI_GET_SERIAL_NUMBER(char* szBuffer);                                 // 8
CAPI20_EXPORT DWORD APIENTRY CAPI_GET_PROFILE(LPVOID pBuffer, DWORD CtrlNr);                         // 9
CAPI20_EXPORT DWORD APIENTRY CAPI_INSTALLED(VOID);                                                   // 10
// debugCaptureOutput is ordinal 99.

typedef DWORD(APIENTRY* CAPI_REGISTER_ROUTINE)(DWORD, DWORD, DWORD, DWORD, DWORD*);
typedef DWORD(APIENTRY* CAPI_RELEASE_ROUTINE)(DWORD);
typedef DWORD(APIENTRY* CAPI_PUT_MESSAGE_ROUTINE)(DWORD, LPVOID);
typedef DWORD(APIENTRY* CAPI_GET_MESSAGE_ROUTINE)(DWORD, LPVOID*);
typedef DWORD(APIENTRY* CAPI_WAIT_FOR_SIGNAL_ROUTINE)(DWORD);
typedef DWORD(APIENTRY* CAPI_GET_MANUFACTURER_ROUTINE)(char*);
typedef DWORD(APIENTRY* CAPI_GET_VERSION_ROUTINE)(DWORD*, DWORD*, DWORD*, DWORD*);
typedef DWORD(APIENTRY* CAPI_GET_SERIAL_NUMBER_ROUTINE)(char*);
typedef DWORD(APIENTRY* CAPI_GET_PROFILE_ROUTINE)(LPVOID, DWORD);
typedef DWORD(APIENTRY* CAPI_INSTALLED_ROUTINE)(VOID);
