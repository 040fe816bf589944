// An in-process driver behind "\\.\GATETEST" for the gate's tests with the real kernel: direct I/O reads and
// writes on a loopback of each open (a write completes the open's oldest pending read or waits for its next
// read), reads that pend with a cancel routine, IOCTL_GATETEST_REVERSE buffered, and a cleanup that flushes the
// file's pending reads.
#pragma once

#include <string>
#include <vector>

#include <wdm.h>

#include "Journal.h"

#define IOCTL_GATETEST_REVERSE 0x80012004UL
// Out-direct: the output buffer, described by an MDL, is filled with input[0] + i for its whole length.
#define IOCTL_GATETEST_FILL_DIRECT 0x8001202AUL
// The open's cleanup will pend for a while and complete from another thread, as kvcapi's does.
#define IOCTL_GATETEST_PEND_CLEANUP 0x80012008UL

// Creates the driver, its device and its link; the journal gets "create 64" (or 32), "read pending", "cancel",
// "cleanup" and "close".
NTSTATUS GateTestDriverLoad(CJournal* journal);
VOID GateTestDriverUnload();
