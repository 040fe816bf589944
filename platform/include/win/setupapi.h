// setupapi's device installer and cfgmgr32's device IDs. The device tree is the PC's: the Enum keys of its
// registry, the driver and class keys under Control\Class, and the PnP manager's devnodes (present devices). A
// set's elements keep their index for the set's life, also once their device is removed. As on Windows, the
// structures are packed to one byte in a 32-bit process.
#pragma once

#include "winbase.h"
#include "winuser.h"

#if defined(__x86_64__)
#pragma pack(push, 8)
#else
#pragma pack(push, 1)
#endif

typedef PVOID HDEVINFO;
typedef DWORD DEVINST;
typedef DWORD* PDEVINST;
typedef DWORD CONFIGRET;
typedef PVOID HMACHINE;
typedef UINT DI_FUNCTION;

#define SP_MAX_MACHINENAME_LENGTH 263
#define LINE_LEN 256

// Errors of the INF reader and the device installer (customer bit and error severity set).
#define ERROR_EXPECTED_SECTION_NAME 0xE0000000UL
#define ERROR_BAD_SECTION_NAME_LINE 0xE0000001UL
#define ERROR_SECTION_NAME_TOO_LONG 0xE0000002UL
#define ERROR_GENERAL_SYNTAX 0xE0000003UL
#define ERROR_WRONG_INF_STYLE 0xE0000100UL
#define ERROR_SECTION_NOT_FOUND 0xE0000101UL
#define ERROR_LINE_NOT_FOUND 0xE0000102UL
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200UL
#define ERROR_CLASS_MISMATCH 0xE0000201UL
#define ERROR_INVALID_DEVINST_NAME 0xE0000205UL
#define ERROR_INVALID_CLASS 0xE0000206UL
#define ERROR_DEVINST_ALREADY_EXISTS 0xE0000207UL
#define ERROR_DEVINFO_NOT_REGISTERED 0xE0000208UL
#define ERROR_INVALID_REG_PROPERTY 0xE0000209UL
#define ERROR_NO_SUCH_DEVINST 0xE000020BUL
#define ERROR_INVALID_CLASS_INSTALLER 0xE000020DUL
#define ERROR_DI_DO_DEFAULT 0xE000020EUL
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215UL

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define DICD_GENERATE_ID 0x00000001
#define DICD_INHERIT_CLASSDRVS 0x00000002

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009

#define DIF_SELECTDEVICE 0x00000001
#define DIF_INSTALLDEVICE 0x00000002
#define DIF_REMOVE 0x00000005
#define DIF_INSTALLDEVICEFILES 0x00000015
#define DIF_SELECTBESTCOMPATDRV 0x00000017
#define DIF_ALLOW_INSTALL 0x00000018
#define DIF_REGISTERDEVICE 0x00000019
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL 0x0000001E
#define DIF_INSTALLINTERFACES 0x00000020
#define DIF_REGISTER_COINSTALLERS 0x00000022

#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100

#define DI_REMOVEDEVICE_GLOBAL 0x00000001
#define DI_REMOVEDEVICE_CONFIGSPECIFIC 0x00000002

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_BUFFER_SMALL 0x0000001A

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVINFO_LIST_DETAIL_DATA_A {
  DWORD cbSize;
  GUID ClassGuid;
  HANDLE RemoteMachineHandle;
  CHAR RemoteMachineName[SP_MAX_MACHINENAME_LENGTH];
} SP_DEVINFO_LIST_DETAIL_DATA_A, *PSP_DEVINFO_LIST_DETAIL_DATA_A;

typedef struct _SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_REMOVEDEVICE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD Scope;
  DWORD HwProfile;
} SP_REMOVEDEVICE_PARAMS, *PSP_REMOVEDEVICE_PARAMS;

typedef UINT(CALLBACK* PSP_FILE_CALLBACK_A)(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2);

typedef struct _SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PSP_FILE_CALLBACK_A InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

#pragma pack(pop)

// The entry a class installer exports (named by Installer32 of its class key, "file,export").
typedef DWORD(CALLBACK* PCLASS_INSTALLER)(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData);

WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent,
                                                  DWORD Flags, HDEVINFO DeviceInfoSet, LPCSTR MachineName,
                                                  PVOID Reserved);
WINBASEAPI BOOL WINAPI SetupDiGetINFClassA(LPCSTR InfName, GUID* ClassGuid, LPSTR ClassName, DWORD ClassNameSize,
                                           PDWORD RequiredSize);
WINBASEAPI HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInfoListDetailA(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVINFO_LIST_DETAIL_DATA_A DeviceInfoSetDetailData);
WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                             PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
WINBASEAPI BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, PDWORD PropertyRegDataType,
                                                         PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                         PDWORD RequiredSize);
WINBASEAPI BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, const BYTE* PropertyBuffer,
                                                         DWORD PropertyBufferSize);
WINBASEAPI BOOL WINAPI SetupDiCreateDeviceInfoA(HDEVINFO DeviceInfoSet, LPCSTR DeviceName, const GUID* ClassGuid,
                                                LPCSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                                                PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                     DWORD ClassInstallParamsSize);
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                      PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
WINBASEAPI BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL WINAPI SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI CONFIGRET WINAPI CM_Get_Device_ID_ExA(DEVINST dnDevInst, PCHAR Buffer, ULONG BufferLen, ULONG ulFlags,
                                                 HMACHINE hMachine);
