#include "InstanceProbe.h"

#include "CKernelPnpDevice.h"
#include "CKernelWorkThread.h"
#include "KDebugTrace.h"
#include "KMemory.h"

namespace {

const InstanceProbeBehaviour* g_behaviour = nullptr;
volatile LONG g_liveInstances = 0;
KEVENT g_closeKept;
class CProbeInstance* volatile g_keeper = nullptr;
PKEVENT g_removalGate = nullptr;
class CInstanceProbeDevice* volatile g_device = nullptr;
PKTHREAD volatile g_workerThread = nullptr;
volatile LONG g_deletedOnItsWorker = 0;

class CProbeInstance : public CDeviceInstance {
public:
  CProbeInstance() { InterlockedIncrement(&g_liveInstances); }

  NTSTATUS close(PIRP irp) override
  {
    NTSTATUS status = g_behaviour->closeStatus;
    if (status == STATUS_PENDING) {
      IoMarkIrpPending(irp);
      m_keptClose = irp;
      g_keeper = this;
      KeSetEvent(&g_closeKept, IO_NO_INCREMENT, FALSE);
    }
    return status;
  }

  // What a real instance does when the work its close waited for is over: completes the CLOSE, then says so.
  void finishClose()
  {
    m_keptClose->IoStatus.Information = 0;
    KPnpDevice::completeRequest(m_keptClose, STATUS_SUCCESS);
    m_keptClose = nullptr;
    setCloseDone();
  }

protected:
  ~CProbeInstance() override { InterlockedDecrement(&g_liveInstances); }

private:
  PIRP m_keptClose = nullptr;
};

class CProbeInterface : public CDeviceInterface {
public:
  bool usesDeviceInstances() override { return true; }
  CDeviceInstance* createDeviceInstance(NTSTATUS* status) override
  {
    CDeviceInstance* instance = new (NonPagedPool) CProbeInstance;
    *status = instance != nullptr ? g_behaviour->createStatus : STATUS_INSUFFICIENT_RESOURCES;
    return instance;
  }
};

// With a worker thread of its own, as a driver's device has, which the test may have complete the kept CLOSE.
class CInstanceProbeDevice : public CKernelPnpDevice {
public:
  CInstanceProbeDevice(PDEVICE_OBJECT pdo, ULONG unit)
      : CKernelPnpDevice(pdo, unit, u"FwInstance", nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN)
  {
    m_finishClose = m_worker.addSemaphore(this, finishCloseOnWorker, 1);
    m_worker.startThread();
    g_device = this;
    // The worker of an earlier device is gone, and a thread made later may sit at its address.
    g_workerThread = nullptr;
    InterlockedExchange(&g_deletedOnItsWorker, 0);
  }
  ~CInstanceProbeDevice() override
  {
    InterlockedExchange(&g_deletedOnItsWorker, g_workerThread == KeGetCurrentThread() ? 1 : 0);
    g_device = nullptr;
    m_worker.stopThread();
  }
  void finishCloseOnItsWorker() { m_worker.releaseSemaphore(m_finishClose); }
  CDeviceInterface* createDeviceInterface(NTSTATUS* status) override
  {
    CDeviceInterface* deviceInterface = new (NonPagedPool) CProbeInterface;
    *status = deviceInterface != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return deviceInterface;
  }
  NTSTATUS OnRemoveDevice(PIRP irp) override
  {
    if (PKEVENT gate = g_removalGate) {
      dbPrint(dbInfo, "instance probe removal waits at the gate");
      KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
    }
    return CKernelPnpDevice::OnRemoveDevice(irp);
  }

private:
  static VOID finishCloseOnWorker(PVOID)
  {
    g_workerThread = KeGetCurrentThread();
    instanceProbeFinishClose();
  }

  CKernelWorkThread m_worker;
  PRKSEMAPHORE m_finishClose = nullptr;
};

} // namespace

void probeUseInstanceDevices(const InstanceProbeBehaviour* behaviour)
{
  g_behaviour = behaviour;
  g_keeper = nullptr;
  KeInitializeEvent(&g_closeKept, NotificationEvent, FALSE);
}

const InstanceProbeBehaviour* instanceProbeBehaviour()
{
  return g_behaviour;
}

KDevice* newInstanceProbeDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status)
{
  KDevice* device = new (NonPagedPool) CInstanceProbeDevice(physicalDeviceObject, unit);
  *status = device != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  return device;
}

LONG instanceProbeLiveInstances()
{
  return InterlockedCompareExchange(&g_liveInstances, 0, 0);
}

bool instanceProbeWaitKeptClose(ULONG milliseconds)
{
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return KeWaitForSingleObject(&g_closeKept, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

void instanceProbeFinishCloseOnItsWorker()
{
  if (CInstanceProbeDevice* device = g_device) {
    device->finishCloseOnItsWorker();
  }
}

bool instanceProbeDeletedOnItsWorker()
{
  return InterlockedCompareExchange(&g_deletedOnItsWorker, 0, 0) != 0;
}

void instanceProbeGateRemoval(PKEVENT gate)
{
  g_removalGate = gate;
}

void instanceProbeFinishClose()
{
  CProbeInstance* keeper = g_keeper;
  g_keeper = nullptr;
  if (keeper != nullptr) {
    keeper->finishClose();
  }
}
