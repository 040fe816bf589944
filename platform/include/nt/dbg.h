// Debugger output of the kernel, and the C runtime's formatting calls that kernel code gets with it.
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "../wincrt.h"

extern "C" {

// One line per call, cut at 512 bytes. Wide conversions (%ws, %wZ, %S, %ls, %C, %wc) only at PASSIVE_LEVEL.
ULONG DbgPrint(PCSTR Format, ...);

} // extern "C"
