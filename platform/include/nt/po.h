// Power manager: power IRPs a driver requests, passes down and finishes, and the device power state it reports.
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "io.h"

typedef VOID(NTAPI REQUEST_POWER_COMPLETE)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                           PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

extern "C" {

// Builds a power IRP (SET_POWER, QUERY_POWER or WAIT_WAKE) for the stack of the PDO and sends it to the top;
// answers STATUS_PENDING. CompletionFunction runs (up to DISPATCH_LEVEL) when the IRP has finished, after which
// the IRP is gone. For WAIT_WAKE, *Irp is the IRP, which stays pending until it is cancelled or the device wakes.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
// IoCallDriver for power IRPs: one SET_POWER or QUERY_POWER of each kind (system, device) in progress per device;
// a second waits until the first one's driver calls PoStartNextPowerIrp. Devices with DO_POWER_PAGABLE get
// their power IRPs at PASSIVE_LEVEL.
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Every driver that gets a power IRP calls this before it completes the IRP or passes it down.
VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
// Records the device's new power state; answers the previous one.
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);

} // extern "C"
