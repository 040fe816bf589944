// Module table of the kernel loader: which loaded image an address belongs to, so that pool accounting, DbgPrint
// capture and bug checks can name the driver responsible.
#pragma once

#include "wintypes.h"

extern "C" {

// Name of the driver image ("kvusb", "kvtestdrv") that contains the address, or NULL when the address lies in no
// driver image (the kernel itself, the hosting program). The pointer stays valid for the life of the process, also
// after the image is unloaded, and equal names give equal pointers, so it can serve as an accounting key.
const char* KvModuleNameOfAddress(const void* address);

// Name of the driver image of the caller's caller: the module that called the kernel routine using it.
#define KvModuleNameOfCaller() KvModuleNameOfAddress(__builtin_return_address(0))

} // extern "C"
