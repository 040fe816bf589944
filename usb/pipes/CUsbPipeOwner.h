// What the pipes and requests of an adapter need of the device interface that owns them.
#pragma once

#include "wdm.h"

class KUsbLowerDevice;
class CUsbControlPipe;

class CUsbPipeOwner {
public:
  CUsbPipeOwner() : m_deviceGone(0), m_portCycleClaimed(0) {}
  virtual ~CUsbPipeOwner() = default;

  CUsbPipeOwner(const CUsbPipeOwner&) = delete;
  CUsbPipeOwner& operator=(const CUsbPipeOwner&) = delete;

  virtual KUsbLowerDevice* usbLowerDevice() = 0;
  // The device object the pipes' work items run for.
  virtual PDEVICE_OBJECT usbDeviceObject() = 0;
  // The worker that runs what must happen at PASSIVE_LEVEL (vendor requests, the port cycle).
  virtual CUsbControlPipe* usbControlPipe() = 0;
  // Stop or remove pending, removed, surprise-removed, or the interface going away.
  virtual bool isDeviceGoingAway() = 0;

  // A device that stopped answering is gone as well: nothing is submitted to it any more.
  bool isGoingAway() { return isDeviceGoingAway() || isDeviceGone(); }
  bool isDeviceGone() const { return __atomic_load_n(&m_deviceGone, __ATOMIC_ACQUIRE) != 0; }
  // True for the one caller that marks it first.
  bool markDeviceGone() { return InterlockedExchange(&m_deviceGone, 1) == 0; }

  // One port cycle per enumeration of the device: true for the caller that may send it.
  bool claimPortCycle() { return InterlockedExchange(&m_portCycleClaimed, 1) == 0; }

private:
  volatile LONG m_deviceGone;
  volatile LONG m_portCycleClaimed;
};
