// What a process that hosts the real kernel gives the gate server: the kernel's debug log for the processes'
// OutputDebugString lines, and the kernel's boot for their GetTickCount.
#pragma once

#include <string>

#include <wintypes.h>

#include "GateServer.h"

// The settings a process hosting the kernel gives its gate: the machine folder, the kernel's debug log, its boot
// and its registry store.
GATE_SERVER_CONFIG GateKernelHostConfig(const std::string& machineFolder);

// Into the kernel's debug log, beside the drivers' DbgPrint lines, as a kernel debugger shows both
// (GATE_SERVER_CONFIG::DebugPrint).
VOID GateDebugPrintToKernelLog(ULONG processId, const std::string& line);

// The kernel's boot on the host's monotonic clock (GATE_SERVER_CONFIG::BootMonotonicNanoseconds).
ULONGLONG GateKernelBootMonotonicNanoseconds();

// Connects the kernel's interface arrivals and removals, its devnodes' removals and the system's sleep and wake to
// the server's device events (NULL disconnects them, before the server stops).
VOID GateKernelHostBroadcast(CGateServer* server);
