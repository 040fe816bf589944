// OutputDebugString lines of the PC's processes into the kernel's debug log, beside the drivers' DbgPrint lines,
// as a kernel debugger shows both. A host sets it as GATE_SERVER_CONFIG::DebugPrint.
#pragma once

#include <string>

#include <wintypes.h>

VOID GateDebugPrintToKernelLog(ULONG processId, const std::string& line);
