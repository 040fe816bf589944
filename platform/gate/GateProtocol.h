// The user/kernel gate: the protocol between a user-mode process and the PC that hosts the kernel.
// A Unix stream socket in the machine folder carries frames; every field is fixed-width and little-endian, so a
// 32-bit process speaks exactly as a 64-bit one (as WOW64 does). No pointer ever crosses the gate.
//
// Frame: u32 magic, u16 version, u16 type, u32 payload length, u32 sequence, then the payload.
// Requests (client to PC) carry the client's sequence; every reply repeats it with the type's reply bit set.
// A reply payload starts with i32 status, u32 flags, u64 information. An I/O request whose IRP pends first gets a
// reply with GATE_REPLY_PENDING, then its final reply when the IRP completes.
#pragma once

#include <wintypes.h>

#define KV_GATE_MAGIC 0x5447564BUL // "KVGT"
#define KV_GATE_VERSION 1
#define KV_GATE_HEADER_SIZE 16
#define KV_GATE_REPLY_HEADER_SIZE 16
#define KV_GATE_MAX_TRANSFER (1024UL * 1024UL)
#define KV_GATE_MAX_NAME_BYTES 2048UL
#define KV_GATE_MAX_IDS 64UL
#define KV_GATE_MAX_PAYLOAD (KV_GATE_MAX_TRANSFER + 2 * KV_GATE_MAX_NAME_BYTES + 64)
#define KV_GATE_SOCKET_NAME "gate"
// The PC's boot on the host's monotonic clock in ns, as text: GetTickCount of every process counts from it, read
// before the first tick is answered, so that a process's ticks never jump.
#define KV_GATE_BOOT_FILE_NAME "boottime"

#define GATE_REPLY_BIT 0x8000
#define GATE_REPLY_PENDING 0x00000001UL
#define GATE_HELLO_32BIT 0x00000001UL
// GateDevEvent's targets: whom the event is for, and what follows its code and answer number.
#define GATE_TARGET_INTERFACE 5UL // DBT_DEVTYP_DEVICEINTERFACE: the interface class, its symbolic link
#define GATE_TARGET_HANDLE 6UL    // DBT_DEVTYP_HANDLE: u32 the process's registration of the handle
#define GATE_TARGET_POWER 0x218UL // WM_POWERBROADCAST to every top-level window: nothing
// GateDevEvent's events: the WM_DEVICECHANGE or WM_POWERBROADCAST codes the windows get.
#define GATE_EVENT_INTERFACE_ARRIVAL 0x8000UL   // DBT_DEVICEARRIVAL
#define GATE_EVENT_QUERY_REMOVE 0x8001UL        // DBT_DEVICEQUERYREMOVE, answered
#define GATE_EVENT_QUERY_REMOVE_FAILED 0x8002UL // DBT_DEVICEQUERYREMOVEFAILED
#define GATE_EVENT_REMOVE_PENDING 0x8003UL      // DBT_DEVICEREMOVEPENDING
#define GATE_EVENT_REMOVE_COMPLETE 0x8004UL     // DBT_DEVICEREMOVECOMPLETE
#define GATE_EVENT_INTERFACE_REMOVAL GATE_EVENT_REMOVE_COMPLETE
#define GATE_EVENT_SUSPEND 0x0004UL          // PBT_APMSUSPEND, answered
#define GATE_EVENT_RESUME_SUSPEND 0x0007UL   // PBT_APMRESUMESUSPEND
#define GATE_EVENT_RESUME_AUTOMATIC 0x0012UL // PBT_APMRESUMEAUTOMATIC

enum GATE_MESSAGE_TYPE : USHORT {
  GateHello = 1,
  GateCreate = 2,
  GateClose = 3,
  GateRead = 4,
  GateWrite = 5,
  GateDeviceControl = 6,
  GateCancel = 7,
  GateRegOpenKey = 16,
  GateRegCreateKey = 17,
  GateRegCloseKey = 18,
  GateRegQueryValue = 19,
  GateRegSetValue = 20,
  GateRegDeleteValue = 21,
  GateRegDeleteKey = 22,
  GateRegEnumKey = 23,
  GateRegEnumValue = 24,
  GateEnumInterfaces = 32,
  GateDebugPrint = 33, // no reply
  GateRestart = 34,    // ExitWindowsEx: the PC restarts once the asking process has ended
  // Files in use: a process tells the PC the host paths of its image and loaded modules (the whole list each
  // time, zero-ended texts), and asks whether a file (its host path) is the image or a module of a process of the
  // PC or the image of a loaded driver: reply information 1.
  GateModules = 35,
  GateFileInUse = 36,
  // The service control manager. Handles are the process's own; a failure is answered with
  // STATUS_UNSUCCESSFUL and the Win32 error in the reply's information.
  GateSvcOpenManager = 40,
  GateSvcOpenService = 41,
  GateSvcCreateService = 42,
  GateSvcDeleteService = 43,
  GateSvcQueryStatus = 44, // reply: the nine fields of SERVICE_STATUS_PROCESS
  GateSvcControl = 45,     // reply: the status, also when the control is refused
  GateSvcStart = 46,
  GateSvcEnumerate = 47, // reply: u32 count, then per service its name, display name and status
  GateSvcClose = 48,
  // The device installer's reach into the PnP manager.
  GateDevPresent = 56,  // reply: u32 count, then the instance paths of the devnodes there now
  GateDevRegister = 57, // a root device with its Enum key and a devnode without driver
  GateDevRemove = 58,   // reply information: 1 when the devnode stays until the next boot
  GateDevStart = 59,    // the devnode takes the driver its Enum key now names and starts
  // Device notifications of user32. A process registers the interface classes and device handles its windows
  // asked for, and its top-level windows for the power broadcasts, and keeps one GateDevEvent pending, which the PC
  // completes with the next event for it, in the order the PC raised them; the process sends the next one once it
  // has delivered the event. An event that asks carries a nonzero answer number, which GateDevEventAnswer repeats
  // with what the windows answered; the PC waits for the answers, bounded.
  GateNotifyRegister = 64,    // the interface class
  GateNotifyUnregister = 65,  // the interface class
  GateDevEvent = 66,          // reply: u32 target (GATE_TARGET_...), u32 event (GATE_EVENT_...), u32 answer number
  GateNotifyPower = 67,       // the process has top-level windows
  GateNotifyHandle = 68,      // u32 file handle, u32 registration (the process's number for it)
  GateNotifyHandleClose = 69, // u32 registration
  GateDevEventAnswer = 70,    // u32 answer number, u32 granted (1) or refused (0)
};

const char* GateMessageTypeName(USHORT type);
bool GateIsRequestType(USHORT type);

// Registry value types and the largest value the gate carries.
#define KV_GATE_MAX_VALUE_BYTES (64UL * 1024UL)
