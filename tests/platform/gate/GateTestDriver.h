// The driver behind "\\.\GATETEST" for the gate's tests: direct I/O reads and writes on a loopback of each open (a
// write completes the open's oldest pending read or waits for its next read), reads that pend with a cancel
// routine, IOCTL_GATETEST_REVERSE buffered, and a cleanup that flushes the file's pending reads.
// One source serves two hosts: a test process that builds it in (GateTestDriverHost.cpp, reporting into a
// CJournal), and the driver image kvgatetest that a running PC loads (reporting through DbgPrint).
#pragma once

#include <wdm.h>

#define IOCTL_GATETEST_REVERSE 0x80012004UL
// Out-direct: the output buffer, described by an MDL, is filled with input[0] + i for its whole length.
#define IOCTL_GATETEST_FILL_DIRECT 0x8001202AUL
// The open's cleanup will pend for a while and complete from a work item, as kvcapi's does.
#define IOCTL_GATETEST_PEND_CLEANUP 0x80012008UL

// What the driver saw, for the open of the process that made it: "create 64" (or "create 32"), "read pending",
// "cancel" (its cancel routine ran), "flush" (its cleanup ended a read still pending), "cleanup", "cleanup
// completed" and "close". Each host defines where it goes; it may be called at
// DISPATCH_LEVEL.
VOID GateTestReport(ULONG ProcessId, const char* Event);

// The driver's DriverEntry: its device "\Device\GateTest" and the link "\??\GATETEST"; its DriverUnload deletes
// both.
NTSTATUS GateTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The in-process host: the driver made in the test process, reporting into the journal (GateTestDriverHost.cpp).
class CJournal;
NTSTATUS GateTestDriverLoad(CJournal* journal);
VOID GateTestDriverUnload();
