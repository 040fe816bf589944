// The verifier's stop: a bug-check line naming the rule and the module, then the PC stops (see ke_control.h
// for the hook tests use). Every kernel source that checks a rule reports through here.
#pragma once

#include <string>

#include <nt/ke.h>
#include <nt/ex.h>

// Bug checks only the kernel raises.
#define KERNEL_APC_PENDING_DURING_EXIT 0x00000020
#define DRIVER_POWER_STATE_FAILURE 0x0000009F
#define DRIVER_POWER_STATE_FAILURE_BLOCKED_IRP 0x3 // its first parameter: a device held a power IRP too long
#define SYSTEM_EXIT_OWNED_MUTEX 0x00000039
#define SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION 0x000000C1
#define THREAD_TERMINATE_HELD_MUTEX 0x4000008A

// Return address of the exported call being checked: the driver that made it.
#define KI_CALLER() __builtin_return_address(0)

// Caller is an address inside the offending image; the module is named from it.
void VfStop(ULONG Code, const void* Caller, const char* Rule, ULONG_PTR P1 = 0, ULONG_PTR P2 = 0, ULONG_PTR P3 = 0,
            ULONG_PTR P4 = 0);
void VfStopModule(ULONG Code, const std::string& Module, const char* Rule, ULONG_PTR P1 = 0, ULONG_PTR P2 = 0,
                  ULONG_PTR P3 = 0, ULONG_PTR P4 = 0);
