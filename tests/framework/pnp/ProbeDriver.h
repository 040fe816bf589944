// The probe driver of the PnP device tests: each device a KPnpDevice with the default policies, attached to its
// PDO, whose handlers trace what reached them.
#pragma once

#include "wdm.h"

inline constexpr GUID GUID_DEVINTERFACE_FWPNPPROBE = {
    0x4B565046, 0x5050, 0x4E00, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}};

class KPnpDevice;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The probe device on top of a PDO's stack (its policy words may be changed between requests), or NULL.
KPnpDevice* probeOf(PDEVICE_OBJECT physicalDeviceObject);

// The probe device of a PDO's stack: its request count, open count and PnP state flags, or ~0 when none.
ULONG probeRequestCount(PDEVICE_OBJECT physicalDeviceObject);
ULONG probeOpenCount(PDEVICE_OBJECT physicalDeviceObject);
ULONG probePnpState(PDEVICE_OBJECT physicalDeviceObject);
ULONG probeHeldCount(PDEVICE_OBJECT physicalDeviceObject);

// The power notifications the probe device got since the last take, one bit each.
constexpr ULONG NoteSystemPowerDown = 0x1;
constexpr ULONG NoteSystemPowerUp = 0x2;
constexpr ULONG NoteDeviceSleep = 0x4;
constexpr ULONG NoteDevicePowerUp = 0x8;
ULONG probeTakePowerNotes(PDEVICE_OBJECT physicalDeviceObject);
// What the probe's QUERY_POWER handler answers from now on where the framework handles the minor (0: allows).
void probeAnswerQueryPower(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS status);

// A READ of this length waits in the probe's read queue, current until completed by the test.
constexpr ULONG QueuedReadLength = 16;
ULONG probeCompleteRead(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS status, ULONG_PTR information);
ULONG probeFlushReads(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS status);

// A READ of this length goes to the probe's StartIo through IoStartPacket (with a cancel routine) and stays the
// device's CurrentIrp until the test ends it: completed with status through the device, the next packet started.
// False when no start-I/O IRP is current.
constexpr ULONG StartIoReadLength = 12;
bool probeEndStartIo(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS status);

// From now on the probe's handler of this PnP minor answers status (a failure) without running the base handler,
// as a driver refusing the request; STATUS_SUCCESS ends the refusal.
void probeRefusePnp(PDEVICE_OBJECT physicalDeviceObject, UCHAR minor, NTSTATUS status);

// A CKernelPnpWatch on the probe's interface class whose owner traces "client arrived <name> irql N" and
// "client removed <name>".
NTSTATUS probeWatch(PDRIVER_OBJECT driverObject);
void probeUnwatch(bool destroy);
// From now on the watch's owner waits, after its arrival trace, until the gate is signalled and then traces
// "client arrival done"; NULL: it goes on at once.
void probeGateArrivals(PKEVENT gate);

// From now on the probe's CREATE handler traces "probe Create waits at the gate" and waits until the gate is
// signalled, with the device mutex held; NULL: it goes on at once.
void probeGateCreates(PKEVENT gate);
// From now on the probe driver holds each CREATE in its dispatch, with the device in hand before the device has
// seen it, tracing "probe driver holds a CREATE" and waiting until the gate is signalled; NULL: it goes on at once.
void probeGateCreateDispatch(PKEVENT gate);

// Devices added from now on are echo devices "\\Device\\FwEcho<unit>" (CKernelPnpDevice, per-open instances):
// what a file writes, it reads back; a read with nothing written waits.
void probeUseEchoDevices(bool echo);
