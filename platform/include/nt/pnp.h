// Plug and Play: device interfaces, PnP notifications and the device state a driver reports.
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "rtl.h"
#include "io.h"

// ---- notification events -------------------------------------------------------------------------------------

inline constexpr GUID GUID_HWPROFILE_QUERY_CHANGE = {
    0xcb3a4001, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_HWPROFILE_CHANGE_CANCELLED = {
    0xcb3a4002, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_HWPROFILE_CHANGE_COMPLETE = {
    0xcb3a4003, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xcb3a4004, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xcb3a4005, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_TARGET_DEVICE_QUERY_REMOVE = {
    0xcb3a4006, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED = {
    0xcb3a4007, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {
    0xcb3a4008, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};

#ifndef IsEqualGUID
#define IsEqualGUID(rguid1, rguid2) (__builtin_memcmp(&(rguid1), &(rguid2), sizeof(GUID)) == 0)
#endif

typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
  EventCategoryReserved = 0,
  EventCategoryHardwareProfileChange = 1,
  EventCategoryDeviceInterfaceChange = 2,
  EventCategoryTargetDeviceChange = 3,
} IO_NOTIFICATION_EVENT_CATEGORY;

#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

typedef struct _PLUGPLAY_NOTIFICATION_HEADER {
  USHORT Version;
  USHORT Size;
  GUID Event;
} PLUGPLAY_NOTIFICATION_HEADER, *PPLUGPLAY_NOTIFICATION_HEADER;

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;
  GUID InterfaceClassGuid;
  PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef struct _TARGET_DEVICE_REMOVAL_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;
  PFILE_OBJECT FileObject;
} TARGET_DEVICE_REMOVAL_NOTIFICATION, *PTARGET_DEVICE_REMOVAL_NOTIFICATION;

typedef NTSTATUS(NTAPI DRIVER_NOTIFICATION_CALLBACK_ROUTINE)(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

// ---- device state --------------------------------------------------------------------------------------------

typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;

#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

extern "C" {

// The name is "\??\<instance path with # for \>#{class}[\reference]", the same for the same PDO, class and
// reference at every call and every boot; the caller frees it with RtlFreeUnicodeString. The interface starts
// disabled.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enabling makes the name openable and reports GUID_DEVICE_INTERFACE_ARRIVAL to the watchers of the class,
// disabling reports GUID_DEVICE_INTERFACE_REMOVAL; both in the caller's thread before the call returns.
// Enabling an enabled interface answers STATUS_OBJECT_NAME_EXISTS, disabling a disabled one
// STATUS_OBJECT_NAME_NOT_FOUND; neither reports anything.
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// A REG_MULTI_SZ list from paged pool (freed with ExFreePool) of the class's enabled interfaces, of one PDO when
// one is given.
NTSTATUS NTAPI IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                                     PWSTR* SymbolicLinkList);

// Interface classes report arrivals and removals, from the PnP thread once the operation that changed the
// interface (the publisher's START, say) is over; with PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES
// every enabled interface of the class arrives first, before the call returns. Target devices (EventCategoryData
// is the FILE_OBJECT) report GUID_TARGET_DEVICE_QUERY_REMOVE before the query IRP (a failing callback vetoes the
// removal), GUID_TARGET_DEVICE_REMOVE_CANCELLED and GUID_TARGET_DEVICE_REMOVE_COMPLETE. Callbacks run at
// PASSIVE_LEVEL and may unregister or register from inside.
NTSTATUS NTAPI IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                              PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                              PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                              PVOID* NotificationEntry);
// No later event takes the entry; a delivery that already took it may still call it after this returns.
NTSTATUS NTAPI IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
// No callback of the entry runs after this returns (one running on another thread is waited for); works from
// inside the entry's own callback.
NTSTATUS NTAPI IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);

// Asks the PnP manager to send IRP_MN_QUERY_PNP_DEVICE_STATE to the device's stack again.
VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

} // extern "C"
