// Instance probe devices: "\Device\FwInstance<unit>", framework PnP devices with one CDeviceInstance per open file
// whose CREATE and CLOSE answers a test chooses, and which count their live instances. The probe driver adds them
// while a behaviour is set.
#pragma once

#include "wdm.h"

class KDevice;

struct InstanceProbeBehaviour {
  // What the instance factory answers together with the instance it made.
  NTSTATUS createStatus = STATUS_SUCCESS;
  // What an instance's close answers; STATUS_PENDING keeps the CLOSE until instanceProbeFinishClose.
  NTSTATUS closeStatus = STATUS_SUCCESS;
};

// Devices added from now on are instance probe devices with this behaviour; NULL: probe devices again.
void probeUseInstanceDevices(const InstanceProbeBehaviour* behaviour);
const InstanceProbeBehaviour* instanceProbeBehaviour();
KDevice* newInstanceProbeDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status);

// Instances made and not yet deleted.
LONG instanceProbeLiveInstances();
// Waits at most the given time for an instance to keep its CLOSE; false when none did.
bool instanceProbeWaitKeptClose(ULONG milliseconds);
// The instance that keeps its CLOSE completes it through the PnP device, then marks its close done.
void instanceProbeFinishClose();
// The same, done by the worker thread of the instance probe device, which the device's destructor stops.
void instanceProbeFinishCloseOnItsWorker();
// Whether the last instance probe device deleted was deleted on its own worker thread.
bool instanceProbeDeletedOnItsWorker();
// From now on the instance probe device's REMOVE_DEVICE handler traces "instance probe removal waits at the gate"
// and waits until the gate is signalled; NULL: it goes on at once.
void instanceProbeGateRemoval(PKEVENT gate);
