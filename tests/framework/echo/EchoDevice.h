// The echo device: a CKernelPnpDevice with one CDeviceInstance per open file; what a file writes, the same file
// reads back, and a read with nothing written waits. The probe driver's echo mode and the fwecho driver image
// both serve it.
#pragma once

#include "KDevice.h"
#include "wdm.h"

// Whether QUERY_REMOVE waits for the device's files: a device that refuses removal while a file is open answers
// STATUS_DEVICE_BUSY until its clients have closed.
enum class EchoRemoval { AllowedWhileOpen, RefusedWhileOpen };

// "\Device\FwEcho<unit>" with its link "\??\FwEcho<unit>", registering an interface of the given class.
KDevice* newEchoDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, const GUID* interfaceClass, EchoRemoval removal,
                       NTSTATUS* status);
