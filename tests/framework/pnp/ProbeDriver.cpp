/*
 * Implements a test PnP driver whose devices log, hold, refuse or delay the requests the framework
 * hands them, plus free functions through which a test steers them. CProbeDriver picks the kind of
 * device to create. A CProbeDevice attaches to the PDO in init and wraps the framework's handlers
 * so their results can be traced or replaced. The free functions find the device again from its
 * PDO through probeOf, while gates, echo mode and the interface watcher are file globals that
 * apply to the whole driver. Settings stay in force until the test changes them.
 */
#include "ProbeDriver.h"

#include "CKPnpDriver.h"
#include "CKernelPnpWatch.h"
#include "CRequestQueue.h"
#include "EchoDevice.h"
#include "InstanceProbe.h"
#include "KDebugTrace.h"
#include "KMemory.h"
#include "KPnpDevice.h"
#include "KUstring.h"

namespace {

// Null means no waiting. The events belong to whoever sets them and must outlive any thread still
// waiting on them.
PKEVENT g_createGate = nullptr;
PKEVENT g_arrivalGate = nullptr;
PKEVENT g_createDispatchGate = nullptr;

class CProbeDevice : public KPnpDevice {
public:
  CProbeDevice(PDEVICE_OBJECT pdo, PCWSTR name)
      : KPnpDevice(pdo, name, FILE_DEVICE_UNKNOWN, name, FILE_DEVICE_SECURE_OPEN, DO_DIRECT_IO)
  {
    // Reads stay current until the test completes them.
    m_reads.setDispatchProc(this, [](PVOID, PIRP) { return STATUS_PENDING; });
  }

  CRequestQueue& Reads() { return m_reads; }

  // Removal detaches and forgets the lower device; the owner frees it.
  ~CProbeDevice() override { delete m_lower; }

  // Ownership moves to m_lower only once the attach has succeeded. On failure the local object is
  // freed and m_lower stays null, so the destructor has nothing left to delete.
  NTSTATUS init(PUNICODE_STRING, CKPnpDriver*) override
  {
    auto* lower = new (NonPagedPool) KAttachedLowerDevice;
    if (lower == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = lower->Attach(this, PhysicalDeviceObject());
    if (!NT_SUCCESS(status)) {
      delete lower;
      return status;
    }
    m_lower = lower;
    setLowerDevice(lower);
    // This slot belongs to the driver object, so all its devices share it. It must be set before
    // the first IoStartPacket, which calls through it.
    DeviceObject()->DriverObject->DriverStartIo = startIo;
    setDefaultPnpPolicies();
    setDefaultPowerPolicies(false);
    setDevicePowerState(PowerDeviceD0);
    registerDeviceInterface(&GUID_DEVINTERFACE_FWPNPPROBE, nullptr);
    return STATUS_SUCCESS;
  }

  NTSTATUS Create(PIRP irp) override
  {
    // The gate is read once into a local, so clearing the global between the test and the wait
    // cannot turn the pointer null. The wait has no timeout and ends only when the event is
    // signalled.
    if (PKEVENT gate = g_createGate) {
      dbPrint(dbInfo, "probe Create waits at the gate");
      KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
    }
    return note("Create", irp, STATUS_SUCCESS);
  }
  NTSTATUS Close(PIRP irp) override { return note("Close", irp, STATUS_SUCCESS); }
  NTSTATUS Cleanup(PIRP irp) override { return note("Cleanup", irp, STATUS_SUCCESS); }
  // The requested length selects the path: QueuedReadLength parks the IRP in m_reads,
  // StartIoReadLength sends it through the system's start-I/O queue, and any other length
  // completes at once with zero bytes.
  NTSTATUS Read(PIRP irp) override
  {
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (length == QueuedReadLength) {
      return m_reads.QueueIrp(irp);
    }
    if (length == StartIoReadLength) {
      // The IRP must be marked pending before it is queued, because a cancel or endStartIo may
      // complete it before IoStartPacket returns. The mark also obliges this path to return
      // STATUS_PENDING.
      IoMarkIrpPending(irp);
      IoStartPacket(DeviceObject(), irp, nullptr, startIoCancel);
      return STATUS_PENDING;
    }
    return note("Read", irp, STATUS_SUCCESS);
  }

  // Ends the current start-I/O read unless a cancel got there first. Clearing the cancel routine
  // under the cancel lock decides the race: a non-null old routine means this call owns the IRP,
  // while null means startIoCancel completes it. Returns false in that case and when no IRP is
  // current.
  bool endStartIo(NTSTATUS status)
  {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP current = DeviceObject()->CurrentIrp;
    bool taken = current != nullptr && IoSetCancelRoutine(current, nullptr) != nullptr;
    IoReleaseCancelSpinLock(irql);
    if (taken) {
      finishStartIo(DeviceObject(), current, status);
    }
    return taken;
  }

  NTSTATUS OnStartDevice(PIRP irp) override
  {
    return handle("OnStartDevice", irp, [&] { return KPnpDevice::OnStartDevice(irp); });
  }
  NTSTATUS OnStopDevice(PIRP irp) override
  {
    return handle("OnStopDevice", irp, [&] { return KPnpDevice::OnStopDevice(irp); });
  }
  NTSTATUS OnQueryStopDevice(PIRP irp) override
  {
    return handle("OnQueryStopDevice", irp, [&] { return KPnpDevice::OnQueryStopDevice(irp); });
  }
  NTSTATUS OnCancelStopDevice(PIRP irp) override
  {
    return handle("OnCancelStopDevice", irp, [&] { return KPnpDevice::OnCancelStopDevice(irp); });
  }
  NTSTATUS OnQueryRemoveDevice(PIRP irp) override
  {
    return handle("OnQueryRemoveDevice", irp, [&] { return KPnpDevice::OnQueryRemoveDevice(irp); });
  }
  NTSTATUS OnCancelRemoveDevice(PIRP irp) override
  {
    return handle("OnCancelRemoveDevice", irp, [&] { return KPnpDevice::OnCancelRemoveDevice(irp); });
  }
  NTSTATUS OnRemoveDevice(PIRP irp) override
  {
    return handle("OnRemoveDevice", irp, [&] { return KPnpDevice::OnRemoveDevice(irp); });
  }
  NTSTATUS OnQueryPnpDeviceState(PIRP irp) override
  {
    return handle("OnQueryPnpDeviceState", irp, [&] { return KPnpDevice::OnQueryPnpDeviceState(irp); });
  }
  NTSTATUS OnSurpriseRemoval(PIRP irp) override
  {
    return handle("OnSurpriseRemoval", irp, [&] { return KPnpDevice::OnSurpriseRemoval(irp); });
  }

  // Arms one refusal at a time, and a later call replaces it. Passing STATUS_SUCCESS turns refusal
  // off.
  void refusePnp(UCHAR minor, NTSTATUS status)
  {
    m_refusedMinor = minor;
    m_refusal = status;
  }

  NTSTATUS OnSystemPowerDown(PIRP irp) override
  {
    // Noted before the base handler runs, so the note is recorded whatever the base handler
    // returns.
    notePower(NoteSystemPowerDown);
    return KPnpDevice::OnSystemPowerDown(irp);
  }
  NTSTATUS OnSystemPowerUp(PIRP irp) override
  {
    notePower(NoteSystemPowerUp);
    return KPnpDevice::OnSystemPowerUp(irp);
  }
  NTSTATUS OnDeviceSleep(PIRP irp) override
  {
    notePower(NoteDeviceSleep);
    return KPnpDevice::OnDeviceSleep(irp);
  }
  NTSTATUS OnDevicePowerUp(PIRP irp) override
  {
    notePower(NoteDevicePowerUp);
    return KPnpDevice::OnDevicePowerUp(irp);
  }
  NTSTATUS OnQueryPower(PIRP irp) override
  {
    // The base handler always runs first, and the test's answer replaces only an exact
    // STATUS_SUCCESS. Any other status from the base is returned unchanged.
    NTSTATUS status = KPnpDevice::OnQueryPower(irp);
    return status == STATUS_SUCCESS ? m_queryPowerAnswer : status;
  }

  // Reading and clearing are one atomic step, so a note set by another thread lands either in this
  // result or in the next one. Repeated notes of one kind merge into the same bits and are not
  // counted.
  ULONG takePowerNotes() { return static_cast<ULONG>(InterlockedExchange(&m_powerNotes, 0)); }
  void answerQueryPower(NTSTATUS status) { m_queryPowerAnswer = status; }

  NTSTATUS DefaultPnP(PIRP irp) override
  {
    // The status is read before the IRP goes down, since the IRP may already be completed and
    // freed when callLower returns.
    if (*pCommonMask & DBG_INFO) {
      dbPrint(dbInfo, "probe DefaultPnP %X, irp %X at entry", IoGetCurrentIrpStackLocation(irp)->MinorFunction,
              irp->IoStatus.Status);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return callLower(irp);
  }

  NTSTATUS DefaultPower(PIRP irp) override
  {
    // Must come before the IRP is passed on, while the current stack location is still this
    // device's.
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    return poCallLower(irp);
  }

private:
  // The start-I/O IRP stays current: the test or a cancel ends it.
  static VOID NTAPI startIo(PDEVICE_OBJECT, PIRP) {}

  static VOID NTAPI startIoCancel(PDEVICE_OBJECT deviceObject, PIRP irp)
  {
    // The I/O manager enters a cancel routine with the cancel spin lock held, so it is released
    // here, at the IRQL saved in the IRP, before anything is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    finishStartIo(deviceObject, irp, STATUS_CANCELLED);
  }

  // As a driver's DPC ends its current IRP.
  static void finishStartIo(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS status)
  {
    KIRQL irql;
    // IoStartNextPacket must be called at DISPATCH_LEVEL. It runs before the completion so that
    // CurrentIrp no longer points to this IRP once it is completed.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoStartNextPacket(deviceObject, TRUE);
    irp->IoStatus.Information = 0;
    completeRequest(irp, status);
    KeLowerIrql(irql);
  }

  // Owned here, although the base class also uses it through setLowerDevice.
  KAttachedLowerDevice* m_lower = nullptr;
  CRequestQueue m_reads;
  LONG volatile m_powerNotes = 0;
  NTSTATUS m_queryPowerAnswer = STATUS_SUCCESS;

  void notePower(ULONG powerNote) { InterlockedOr(&m_powerNotes, static_cast<LONG>(powerNote)); }

  // Completes the IRP with no bytes transferred, so callers must not touch it afterwards.
  NTSTATUS note(const char* what, PIRP irp, NTSTATUS status)
  {
    if (*pCommonMask & DBG_INFO) {
      dbPrint(dbInfo, "probe %s", what);
    }
    irp->IoStatus.Information = 0;
    return complete(irp, status);
  }

  // The line tells the handler's result and the IRP's status when the handler got it: the sender's
  // STATUS_NOT_SUPPORTED while nothing below has answered yet, the lower stack's answer when the framework passed
  // the IRP down and waited first. The base handler may pass the IRP on, so its status is read before.
  template <typename BaseHandler>
  NTSTATUS handle(const char* what, PIRP irp, BaseHandler base)
  {
    NTSTATUS atEntry = irp->IoStatus.Status;
    // m_refusal is the switch, not the minor code: 0 is a real minor, IRP_MN_START_DEVICE, so the
    // initial m_refusedMinor of 0 could not mean "none".
    bool refused = m_refusal != STATUS_SUCCESS && IoGetCurrentIrpStackLocation(irp)->MinorFunction == m_refusedMinor;
    NTSTATUS status = refused ? m_refusal : base();
    if (*pCommonMask & DBG_INFO) {
      dbPrint(dbInfo, "probe %s %X, irp %X at entry", what, status, atEntry);
    }
    return status;
  }

  // The PnP minor whose handler refuses with m_refusal instead of running the base handler; the framework then
  // finishes the IRP as its policy words say for a failed handler.
  UCHAR m_refusedMinor = 0;
  NTSTATUS m_refusal = STATUS_SUCCESS;
};

// Read when a device is created, so a change leaves existing devices as they are.
bool g_echo = false;

class CProbeDriver : public CKPnpDriver {
public:
  // An instance probe behaviour takes precedence over echo mode, and a CProbeDevice is made only
  // when neither is set. A null return comes with the failure status in *status.
  KDevice* createDevice(PDEVICE_OBJECT pdo, ULONG unit, NTSTATUS* status) override
  {
    if (instanceProbeBehaviour() != nullptr) {
      return newInstanceProbeDevice(pdo, unit, status);
    }
    if (g_echo) {
      return newEchoDevice(pdo, unit, &GUID_DEVINTERFACE_FWPNPPROBE, EchoRemoval::AllowedWhileOpen, status);
    }
    KUnitName name(deviceName(), unit);
    if (!name.IsValid()) {
      *status = STATUS_INSUFFICIENT_RESOURCES;
      return nullptr;
    }
    KDevice* device = new (NonPagedPool) CProbeDevice(pdo, name.Text());
    *status = device != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return device;
  }

  // Holds a CREATE before the base dispatch sees it, whereas g_createGate holds it later, inside
  // the device's own Create. Other major functions pass straight through.
  NTSTATUS dispatch(KDevice* device, PIRP irp) override
  {
    if (PKEVENT gate = g_createDispatchGate;
        gate != nullptr && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
      dbPrint(dbInfo, "probe driver holds a CREATE");
      KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
    }
    return CKPnpDriver::dispatch(device, irp);
  }

  PCWSTR deviceName() override { return u"FwPnpProbe"; }
  const char* driverName() override { return "fwpnp"; }
};

} // namespace

// Takes the top of the stack above the PDO, and returns null when nothing is attached or the top
// has no extension. The extension is a void pointer, so it is cast to KDevice first and then down.
// Nothing checks the type or takes a reference: the caller must know that a framework device is on
// top and keep it there.
KPnpDevice* probeOf(PDEVICE_OBJECT pdo)
{
  PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
  if (top == nullptr || top == pdo || top->DeviceExtension == nullptr) {
    return nullptr;
  }
  return static_cast<KPnpDevice*>(static_cast<KDevice*>(top->DeviceExtension));
}

void newDriverObject()
{
  new (NonPagedPool) CProbeDriver;
}

// Returns 0xFFFFFFFF when there is no device, so that a missing device differs from a count of 0.
ULONG probeRequestCount(PDEVICE_OBJECT pdo)
{
  KPnpDevice* device = probeOf(pdo);
  return device != nullptr ? device->RequestCount() : ~0u;
}

ULONG probeOpenCount(PDEVICE_OBJECT pdo)
{
  KPnpDevice* device = probeOf(pdo);
  return device != nullptr ? device->OpenCount() : ~0u;
}

ULONG probePnpState(PDEVICE_OBJECT pdo)
{
  KPnpDevice* device = probeOf(pdo);
  return device != nullptr ? device->PnpState() : ~0u;
}

ULONG probeHeldCount(PDEVICE_OBJECT pdo)
{
  KPnpDevice* device = probeOf(pdo);
  return device != nullptr ? device->HeldCount() : ~0u;
}

ULONG probeTakePowerNotes(PDEVICE_OBJECT pdo)
{
  // The cast holds only for a device made as CProbeDevice, not for an echo or instance probe
  // device. The same goes for the other functions below that cast this way. A null pointer stays
  // null through it.
  auto* device = static_cast<CProbeDevice*>(probeOf(pdo));
  return device != nullptr ? device->takePowerNotes() : ~0u;
}

void probeAnswerQueryPower(PDEVICE_OBJECT pdo, NTSTATUS status)
{
  if (auto* device = static_cast<CProbeDevice*>(probeOf(pdo))) {
    device->answerQueryPower(status);
  }
}

ULONG probeCompleteRead(PDEVICE_OBJECT pdo, NTSTATUS status, ULONG_PTR information)
{
  auto* device = static_cast<CProbeDevice*>(probeOf(pdo));
  return device != nullptr ? device->Reads().completeCurrent(status, information) : STATUS_NO_SUCH_DEVICE;
}

void probeRefusePnp(PDEVICE_OBJECT pdo, UCHAR minor, NTSTATUS status)
{
  if (auto* device = static_cast<CProbeDevice*>(probeOf(pdo))) {
    device->refusePnp(minor, status);
  }
}

// False means either that there is no device or that there was no current IRP left to end.
bool probeEndStartIo(PDEVICE_OBJECT pdo, NTSTATUS status)
{
  auto* device = static_cast<CProbeDevice*>(probeOf(pdo));
  return device != nullptr && device->endStartIo(status);
}

ULONG probeFlushReads(PDEVICE_OBJECT pdo, NTSTATUS status)
{
  auto* device = static_cast<CProbeDevice*>(probeOf(pdo));
  return device != nullptr ? device->Reads().flush(status) : ~0u;
}

namespace {

// The owner of a watcher: says what reached it, and on which kind of thread.
class CProbeWatchClient : public CPnpWatchClient {
public:
  void onDeviceRemoved(PCWSTR name) override
  {
    dbPrint(dbInfo, "client removed <%ws>", name != nullptr ? name : u"NULL");
  }
  void onDeviceArrived(PCWSTR name) override
  {
    dbPrint(dbInfo, "client arrived <%ws> irql %d", name, KeGetCurrentIrql());
    // Blocks the notifying thread inside the callback, so a test can act while an arrival is still
    // being delivered.
    if (PKEVENT gate = g_arrivalGate) {
      KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
      dbPrint(dbInfo, "client arrival done");
    }
  }
};

CProbeWatchClient g_client;
CKernelPnpWatch* g_watch = nullptr;

} // namespace

// Creates the watcher on first use and reuses it afterwards, also after a failed watchInterface or
// after probeUnwatch(false).
NTSTATUS probeWatch(PDRIVER_OBJECT driverObject)
{
  if (g_watch == nullptr) {
    g_watch = new (NonPagedPool) CKernelPnpWatch;
    if (g_watch == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return g_watch->watchInterface(driverObject, &GUID_DEVINTERFACE_FWPNPPROBE, &g_client);
}

void probeUnwatch(bool destroy)
{
  if (g_watch == nullptr) {
    return;
  }
  // The watcher is stopped before it may be deleted. Without destroy it stays allocated, so
  // probeWatch can start the same object again.
  g_watch->stop();
  if (destroy) {
    delete g_watch;
    g_watch = nullptr;
  }
}

// Null lifts the gate for later creates only. A thread already waiting holds its own copy of the
// pointer and still needs the event signalled.
void probeGateCreates(PKEVENT gate)
{
  g_createGate = gate;
}

void probeGateArrivals(PKEVENT gate)
{
  g_arrivalGate = gate;
}

void probeGateCreateDispatch(PKEVENT gate)
{
  g_createDispatchGate = gate;
}

void probeUseEchoDevices(bool echo)
{
  g_echo = echo;
}
