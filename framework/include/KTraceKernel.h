// Trace entry points and small helpers that need the kernel's types.
#pragma once

#include "KDebugTrace.h"
#include "wdm.h"

// Starts the driver's trace: the global trace object named traceName, the pool tag set. The path is not used.
void dbInit(PUNICODE_STRING registryPath, const char* traceName);
// ">> major detail address" for an IRP entering the driver.
void dbTraceIrp(KDebugTrace* trace, PIRP irp);
// The system-to-device power mapping and the wake states of a capabilities record (commonMask bit 0x1).
void dbDeviceCapabilities(PDEVICE_CAPABILITIES capabilities, const char* title);

// Whether the running system is at least the given NTDDI version.
bool isNtDdiVersionAvailable(ULONG version);
KIRQL getCurrentIrql();
