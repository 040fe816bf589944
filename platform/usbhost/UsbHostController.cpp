/*
 * Plays a USB root hub and its host controller for device models. Plugging, cycling and unplugging
 * become work items on the hub thread, which alone enumerates and removes devices; a second thread
 * runs the controller's queue, so the hub thread can block on a control transfer while completions
 * go on. A successful enumeration ends in a PDO, made either by the supplied PnP interface or by
 * the bus's own driver. m_Lock guards the queues and the port entries, and calls into a model are
 * made without it. Removed devices are retired and freed at shutdown.
 */
#include "UsbHostController.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "UsbHostDevice.h"
#include "UsbUrbFunctions.h"
#include "io_manager.h"
#include "ldr_loader.h"

namespace {

constexpr ULONG PoolTagUsbHub = 0x48425355; // "USBH"
// Bounds each control transfer of an enumeration, not the enumeration as a whole, since a model
// may leave a transfer pending forever.
constexpr std::chrono::seconds EnumerationTimeout(5);

// Device extension of a PDO the bus makes itself.
struct USB_OWN_PDO_EXTENSION {
  // Not owned: the port entry and then m_Retired keep the device alive until Shutdown has deleted
  // the PDO.
  CUsbHostDevice* Device;
  // Owned by the extension and deleted in Shutdown; NULL until Enumerate has filled it in.
  USB_CHILD_DESCRIPTION* Child;
};

// Four upper-case digits with leading zeros, so 0xAB becomes "00AB". The terminator is not copied.
std::u16string Hex4(USHORT Value)
{
  char Text[8];
  snprintf(Text, sizeof(Text), "%04X", Value);
  return std::u16string(Text, Text + 4);
}

std::u16string Hex2(UCHAR Value)
{
  char Text[4];
  snprintf(Text, sizeof(Text), "%02x", Value);
  return std::u16string(Text, Text + 2);
}

std::u16string Decimal(ULONG Value)
{
  std::string Text = std::to_string(Value);
  return std::u16string(Text.begin(), Text.end());
}

// Every string gets a terminator and the list one more: "AB" and "C" become A B 0 C 0 0, six
// characters or twelve bytes. An empty list still yields one terminator, so the result is never
// empty.
std::vector<UCHAR> MultiString(const std::vector<std::u16string>& Strings)
{
  std::u16string Joined;
  for (const std::u16string& String : Strings) {
    Joined += String;
    Joined.push_back(u'\0');
  }
  Joined.push_back(u'\0');
  const UCHAR* Bytes = (const UCHAR*)Joined.data();
  return std::vector<UCHAR>(Bytes, Bytes + Joined.size() * sizeof(char16_t));
}

std::vector<UCHAR> WideString(const std::u16string& String)
{
  std::u16string Terminated = String;
  Terminated.push_back(u'\0');
  const UCHAR* Bytes = (const UCHAR*)Terminated.data();
  return std::vector<UCHAR>(Bytes, Bytes + Terminated.size() * sizeof(char16_t));
}

// The copy belongs to whoever receives it, as an answer to IRP_MN_QUERY_ID must; NULL when the
// pool has no room.
PWCHAR PoolCopy(const std::vector<UCHAR>& Bytes)
{
  PWCHAR Copy = (PWCHAR)ExAllocatePoolWithTag(PagedPool, Bytes.size(), PoolTagUsbHub);
  if (Copy != NULL) {
    memcpy(Copy, Bytes.data(), Bytes.size());
  }
  return Copy;
}

// Nothing is left to do here, because Shutdown deletes the driver's PDOs before it unloads the
// driver.
VOID NTAPI BusDriverUnload(PDRIVER_OBJECT DriverObject)
{
  UNREFERENCED_PARAMETER(DriverObject);
}

} // namespace

const char* UsbPortStateName(USB_PORT_STATE State)
{
  switch (State) {
  case USB_PORT_STATE::Empty:
    return "Empty";
  case USB_PORT_STATE::Enumerating:
    return "Enumerating";
  case USB_PORT_STATE::Enumerated:
    return "Enumerated";
  case USB_PORT_STATE::Failed:
    return "Failed";
  }
  return "Unknown";
}

CUsbHostController::CUsbHostController()
{
  // A root hub has its ports from the start; the table never changes, so any thread may index it.
  for (ULONG Number = 1; Number <= USB_ROOT_HUB_PORTS; Number++) {
    // Each port is allocated on its own so that its address stays fixed; models keep it as their
    // IUsbPortEvents.
    auto Port = std::make_unique<PORT>();
    Port->Controller = this;
    Port->Number = Number;
    m_Ports.push_back(std::move(Port));
  }
}

CUsbHostController::~CUsbHostController()
{
  Shutdown();
}

// ---- threads ----------------------------------------------------------------------------------------------------

NTSTATUS CUsbHostController::Start(IUsbBusPnp* Pnp)
{
  if (m_Started) {
    return STATUS_SUCCESS;
  }
  m_Pnp = Pnp;
  // Without a PnP interface the bus needs a driver object of its own to create PDOs on.
  if (m_Pnp == NULL) {
    NTSTATUS Status = KvCreateDriver(u"usbhub", BusDriverEntry, &m_BusDriver);
    if (!NT_SUCCESS(Status)) {
      return Status;
    }
  }
  // Shutdown leaves this set, and both post functions drop work while it is; clearing it lets the
  // controller start again.
  m_Stopping = false;
  m_HcThread = std::thread([this] { HostControllerThread(); });
  m_HubThread = std::thread([this] { HubThread(); });
  m_Started = true;
  return STATUS_SUCCESS;
}

// Not to be called from the hub or controller thread: it waits for both to become idle and then
// joins them.
VOID CUsbHostController::Shutdown()
{
  if (!m_Started) {
    return;
  }
  // Removal goes through the hub queue so that it follows any enumeration already under way. It
  // must finish before m_Stopping is set, because later work is dropped.
  for (auto& Port : m_Ports) {
    ULONG Number = Port->Number;
    PostToHub([this, Number] { RemoveDevice(Number, true); });
  }
  WaitForHubIdle();
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Changed under the lock so that a thread between testing its condition and going to sleep
    // can't miss the wake-up.
    m_Stopping = true;
  }
  m_Wake.notify_all();
  m_HubThread.join();
  m_HcThread.join();
  m_Started = false;
  m_Capture.Close();

  // PDOs go first, then their driver, then the retired devices: each extension holds a plain
  // pointer to its device, and the driver must outlive its device objects.
  for (PDEVICE_OBJECT Pdo : m_OwnPdos) {
    auto* Extension = (USB_OWN_PDO_EXTENSION*)Pdo->DeviceExtension;
    delete Extension->Child;
    IoDeleteDevice(Pdo);
  }
  m_OwnPdos.clear();
  if (m_BusDriver != NULL) {
    KvUnloadDriver(m_BusDriver);
    m_BusDriver = NULL;
  }
  m_Retired.clear();
  for (auto& Port : m_Ports) {
    Port->Device.reset();
  }
}

VOID CUsbHostController::PostToHostController(std::function<void()> Work)
{
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (m_Stopping) {
      return; // a model's answer after shutdown: nobody waits for it
    }
    m_HcQueue.push_back(std::move(Work));
  }
  m_Wake.notify_all();
}

VOID CUsbHostController::PostToHub(std::function<void()> Work)
{
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (m_Stopping) {
      return;
    }
    m_HubQueue.push_back(std::move(Work));
  }
  m_Wake.notify_all();
}

bool CUsbHostController::IsHostControllerThread() const
{
  return std::this_thread::get_id() == m_HcThreadId;
}

VOID CUsbHostController::HostControllerThread()
{
  m_HcThreadId = std::this_thread::get_id();
  std::unique_lock<std::mutex> Lock(m_Lock);
  for (;;) {
    m_Wake.wait(Lock, [this] { return m_Stopping || !m_HcQueue.empty(); });
    // An empty queue after the wait means stopping. Work queued before the stop is still run, as
    // this test comes after the wait and not m_Stopping itself.
    if (m_HcQueue.empty()) {
      return;
    }
    std::function<void()> Work = std::move(m_HcQueue.front());
    m_HcQueue.pop_front();
    m_HcBusy = true;
    // The work runs unlocked because it may post more work or take m_Lock itself.
    Lock.unlock();
    Work();
    // Destroys what the work captured while the lock is free and the thread still counts as busy,
    // so whoever waits for idle finds those references released.
    Work = nullptr;
    Lock.lock();
    m_HcBusy = false;
    // WaitForHubIdle watches both queues, so this thread signals it too.
    m_HubIdle.notify_all();
  }
}

VOID CUsbHostController::HubThread()
{
  std::unique_lock<std::mutex> Lock(m_Lock);
  for (;;) {
    m_Wake.wait(Lock, [this] { return m_Stopping || !m_HubQueue.empty(); });
    if (m_HubQueue.empty()) {
      return;
    }
    std::function<void()> Work = std::move(m_HubQueue.front());
    m_HubQueue.pop_front();
    m_HubBusy = true;
    Lock.unlock();
    Work();
    Work = nullptr;
    Lock.lock();
    m_HubBusy = false;
    m_HubIdle.notify_all();
  }
}

// Waits for both queues and both running items together, since work on one thread may post to the
// other. Called from either thread it would wait for its own item to end. It returns at once when
// the controller is stopping.
VOID CUsbHostController::WaitForHubIdle()
{
  std::unique_lock<std::mutex> Lock(m_Lock);
  m_HubIdle.wait(Lock,
                 [this] { return m_Stopping || (m_HubQueue.empty() && !m_HubBusy && m_HcQueue.empty() && !m_HcBusy); });
}

VOID CUsbHostController::SetLog(USB_HOST_LOG Log)
{
  std::lock_guard<std::mutex> Guard(m_LogLock);
  m_Log = std::move(Log);
}

VOID CUsbHostController::Log(const std::string& Line)
{
  // The callback runs with m_LogLock held, so it must not call Log or SetLog.
  std::lock_guard<std::mutex> Guard(m_LogLock);
  if (m_Log) {
    m_Log(Line);
  }
}

bool CUsbHostController::StartCapture(const std::string& Path)
{
  return m_Capture.Open(Path);
}

VOID CUsbHostController::StopCapture()
{
  m_Capture.Close();
}

// ---- ports ------------------------------------------------------------------------------------------------------

VOID CUsbHostController::PORT::OnDeviceDetached()
{
  Controller->DeviceDetached(Number);
}

VOID CUsbHostController::DeviceDetached(ULONG Port)
{
  // Queued rather than done here, because removal calls back into the model that is reporting the
  // detach. False, since a device that has left the cable needs no final reset.
  PostToHub([this, Port] { RemoveDevice(Port, false); });
}

VOID CUsbHostController::SetPortState(PORT& Port, USB_PORT_STATE State)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  // A repeated state writes no log line, as when an empty port is removed again at shutdown.
  if (Port.State == State) {
    return;
  }
  std::string Line = "usb: port " + std::to_string(Port.Number) + " " + UsbPortStateName(Port.State) + " -> " +
                     UsbPortStateName(State);
  Port.State = State;
  // Taken inside m_Lock; nothing may take the two in the opposite order. The callback runs under
  // both here, so it can't ask for a port's state either. Logging under m_Lock keeps the lines in
  // the order of the changes.
  std::lock_guard<std::mutex> LogGuard(m_LogLock);
  if (m_Log) {
    m_Log(Line);
  }
}

// Blocks until the enumeration has finished and returns its status, so it must not be called from
// the hub thread. Wanted 0 takes the first free port.
NTSTATUS CUsbHostController::PlugDevice(IUsbDeviceModel* Model, ULONG* PortNumber, ULONG Wanted)
{
  if (!m_Started || Model == NULL) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (Wanted > m_Ports.size()) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG Number = 0;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    for (auto& Port : m_Ports) {
      if ((Wanted == 0 || Port->Number == Wanted) && Port->Model == NULL &&
          Port->State != USB_PORT_STATE::Enumerating) {
        Number = Port->Number;
        // Setting the model reserves the port before the lock is released, so two callers can't
        // get the same one. A failed enumeration leaves it set: the port stays taken until the
        // device is unplugged.
        Port->Model = Model;
        break;
      }
    }
  }
  // Ports count from 1, so 0 means none was found.
  if (Number == 0) {
    return Wanted != 0 ? STATUS_DEVICE_BUSY : STATUS_INSUFFICIENT_RESOURCES; // the port or every port is taken
  }
  // Filled in before the enumeration, so the caller knows which port to unplug even if that fails.
  if (PortNumber != NULL) {
    *PortNumber = Number;
  }
  Model->AttachPort(m_Ports[Number - 1].get());
  std::promise<NTSTATUS> Result;
  PostToHub([this, Number, &Result] { Result.set_value(Enumerate(Number)); });
  return Result.get_future().get();
}

VOID CUsbHostController::UnplugDevice(ULONG Port)
{
  PostToHub([this, Port] { RemoveDevice(Port, true); });
  WaitForHubIdle();
}

// Returns without waiting. Generation names the device the caller means: of two requests queued
// for generation 3, the first enumerates again and makes it 4, and the second then finds a
// mismatch and does nothing.
VOID CUsbHostController::RequestCycle(ULONG Port, ULONG Generation)
{
  PostToHub([this, Port, Generation] {
    PORT& Entry = *m_Ports[Port - 1];
    IUsbDeviceModel* Model;
    {
      std::lock_guard<std::mutex> Guard(m_Lock);
      if (Entry.Model == NULL || Entry.Generation != Generation || Entry.Device == NULL) {
        return; // an earlier cycle or a removal came first
      }
      // Kept because RemoveDevice clears the entry's model, and Enumerate refuses a port without
      // one.
      Model = Entry.Model;
    }
    Log("usb: port " + std::to_string(Port) + " cycled");
    RemoveDevice(Port, false);
    {
      std::lock_guard<std::mutex> Guard(m_Lock);
      Entry.Model = Model;
    }
    Enumerate(Port);
  });
}

// Hub thread: the device of the port is gone; with DetachModel the model also leaves the port.
VOID CUsbHostController::RemoveDevice(ULONG Port, bool DetachModel)
{
  if (Port == 0 || Port > m_Ports.size()) {
    return;
  }
  PORT& Entry = *m_Ports[Port - 1];
  std::shared_ptr<CUsbHostDevice> Device;
  IUsbDeviceModel* Model;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Device and model are taken out under the lock and used after it is released. A second
    // removal finds both empty and only confirms the state.
    Device = std::move(Entry.Device);
    Model = Entry.Model;
    Entry.Model = NULL;
  }
  if (Model != NULL) {
    Model->AttachPort(NULL);
    if (DetachModel && Model->IsConnected()) {
      Model->PortReset(); // ends what the model still holds of this host
    }
  }
  if (Device != NULL) {
    Device->OnGone();
    // A PDO of the bus's own has nobody to tell; it stays in m_OwnPdos until Shutdown.
    if (m_Pnp != NULL && Device->PhysicalDevice() != NULL) {
      m_Pnp->ChildRemoved(Device->PhysicalDevice());
    }
    std::lock_guard<std::mutex> Guard(m_Lock);
    // The device outlives its removal because a PDO can still send it requests; Shutdown frees it.
    m_Retired.push_back(Device);
  }
  SetPortState(Entry, USB_PORT_STATE::Empty);
}

// Hub thread: reset, address, descriptors, then the PDO.
NTSTATUS CUsbHostController::Enumerate(ULONG Port)
{
  PORT& Entry = *m_Ports[Port - 1];
  IUsbDeviceModel* Model;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    Model = Entry.Model;
  }
  // A removal queued earlier may have emptied the port.
  if (Model == NULL) {
    return STATUS_NO_SUCH_DEVICE;
  }
  SetPortState(Entry, USB_PORT_STATE::Enumerating);
  ULONG Generation;
  UCHAR Address;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Each attempt gets a new number, failed ones included, which outdates requests made for the
    // device before it.
    Generation = ++Entry.Generation;
    Address = m_NextAddress;
    // Runs 1 to 127 and then back to 1: after 126 comes 127, then 1. Address 0 is left out because
    // it belongs to a device that has just been reset.
    m_NextAddress = m_NextAddress >= 127 ? 1 : (UCHAR)(m_NextAddress + 1);
  }
  auto Device = std::make_shared<CUsbHostDevice>(this, Model, Port, Generation);
  // Needed again after a cycle, where RemoveDevice detached the model from the port.
  Model->AttachPort(&Entry);
  // The reset puts the device at address 0, where it must be to accept SET_ADDRESS.
  Model->PortReset();
  Device->OnPortReset();

  // Turns an asynchronous control transfer into a blocking call. This works on the hub thread
  // because completions are queued for the controller's thread.
  auto Control = [&Device](const USB_DEFAULT_PIPE_SETUP_PACKET& Packet, std::vector<UCHAR>* Data) -> USBD_STATUS {
    // Shared with the completion, which may still arrive after the wait has timed out and this
    // call has returned.
    auto Done = std::make_shared<std::promise<std::pair<USBD_STATUS, std::vector<UCHAR>>>>();
    auto Future = Done->get_future();
    Device->SubmitInternalControl(Packet, {}, [Done](USBD_STATUS Status, const std::vector<UCHAR>& In) {
      Done->set_value({Status, In});
    });
    if (Future.wait_for(EnumerationTimeout) != std::future_status::ready) {
      Device->OnGone();
      return USBD_STATUS_TIMEOUT;
    }
    auto Result = Future.get();
    if (Data != NULL) {
      *Data = std::move(Result.second);
    }
    return Result.first;
  };

  std::vector<UCHAR> Bytes;
  // Each step runs only if the one before succeeded, so the first error reaches the common failure
  // branch below unchanged.
  USBD_STATUS Status = Control(MakeSetup(0, USB_REQUEST_SET_ADDRESS, Address, 0, 0), NULL);
  if (Status == USBD_STATUS_SUCCESS) {
    Status = Control(MakeSetup(0x80, USB_REQUEST_GET_DESCRIPTOR,
                               USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
                               sizeof(USB_DEVICE_DESCRIPTOR)),
                     &Bytes);
  }
  // A short answer is turned into an error, so the copy below never reads past the received bytes.
  if (Status == USBD_STATUS_SUCCESS && Bytes.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
    Status = USBD_STATUS_ERROR_SHORT_TRANSFER;
  }
  if (Status == USBD_STATUS_SUCCESS) {
    memcpy(&Device->m_DeviceDescriptor, Bytes.data(), sizeof(USB_DEVICE_DESCRIPTOR));
    Status = Control(MakeSetup(0x80, USB_REQUEST_GET_DESCRIPTOR,
                               USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0,
                               sizeof(USB_CONFIGURATION_DESCRIPTOR)),
                     &Bytes);
  }
  if (Status == USBD_STATUS_SUCCESS && Bytes.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    // The header is read first to learn the full size, stored low byte first: 0x29 0x01 gives
    // 0x0129, or 297 bytes. The second read then asks for the header, interfaces and endpoints
    // together.
    USHORT Total = (USHORT)(Bytes[2] | Bytes[3] << 8);
    if (Total > sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
        Control(MakeSetup(0x80, USB_REQUEST_GET_DESCRIPTOR,
                          USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0, Total),
                &Bytes) == USBD_STATUS_SUCCESS) {
      Device->m_ConfigurationDescriptor = Bytes;
    } else {
      Device->m_ConfigurationDescriptor = Bytes;
    }
  }
  if (Status != USBD_STATUS_SUCCESS) {
    char Text[16];
    snprintf(Text, sizeof(Text), "%08X", (ULONG)Status);
    Log("usb: port " + std::to_string(Port) + " enumeration failed, USBD status " + Text);
    Device->OnGone();
    {
      // Entry.Device was never set, so observers see no device on a failed port.
      std::lock_guard<std::mutex> Guard(m_Lock);
      m_Retired.push_back(Device);
    }
    SetPortState(Entry, USB_PORT_STATE::Failed);
    return STATUS_UNSUCCESSFUL;
  }

  // A device with a serial number is the same device on any port, as on Windows; the serial must be plain
  // printable characters to name an instance.
  std::u16string Serial;
  if (Device->m_DeviceDescriptor.iSerialNumber != 0 &&
      Control(MakeSetup(0x80, USB_REQUEST_GET_DESCRIPTOR,
                        USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_STRING_DESCRIPTOR_TYPE,
                                                           Device->m_DeviceDescriptor.iSerialNumber),
                        0x0409, 255),
              &Bytes) == USBD_STATUS_SUCCESS &&
      Bytes.size() >= 4 && Bytes[1] == USB_STRING_DESCRIPTOR_TYPE) {
    // Byte 0 is the descriptor's own length; the smaller of it and the received size is used. With
    // 10, the loop reads characters at offsets 2, 4, 6 and 8, and an odd last byte is left out.
    size_t Length = std::min<size_t>(Bytes[0], Bytes.size());
    for (size_t Offset = 2; Offset + 1 < Length; Offset += 2) {
      char16_t Character = (char16_t)(Bytes[Offset] | Bytes[Offset + 1] << 8);
      if (Character <= 0x20 || Character >= 0x7F || Character == u',' || Character == u'\\') {
        // One unsuitable character discards the whole serial: "AB 1" is not shortened to "AB",
        // which could match another device, but gives way to the port-based instance id.
        Serial.clear();
        break;
      }
      Serial.push_back(Character);
    }
  }

  // Identity.
  const USB_DEVICE_DESCRIPTOR& Descriptor = Device->m_DeviceDescriptor;
  USB_CHILD_DESCRIPTION Child;
  Child.Port = Port;
  Child.Generation = Generation;
  Child.VendorId = Descriptor.idVendor;
  Child.ProductId = Descriptor.idProduct;
  Child.Revision = Descriptor.bcdDevice;
  Child.DeviceId = u"VID_" + Hex4(Descriptor.idVendor) + u"&PID_" + Hex4(Descriptor.idProduct);
  // Without a serial the identity follows the port: port 3 gives "5&1&0&3", and the same device
  // elsewhere becomes a new instance.
  Child.InstanceId = !Serial.empty() ? Serial : u"5&1&0&" + Decimal(Port);
  // The most specific id comes first, so a driver for this exact revision is preferred to one for
  // the product.
  Child.HardwareIds.push_back(u"USB\\" + Child.DeviceId + u"&REV_" + Hex4(Descriptor.bcdDevice));
  Child.HardwareIds.push_back(u"USB\\" + Child.DeviceId);
  UCHAR Class = Descriptor.bDeviceClass;
  UCHAR SubClass = Descriptor.bDeviceSubClass;
  UCHAR Protocol = Descriptor.bDeviceProtocol;
  // Class 0 in the device descriptor means that the interfaces declare their own.
  if (Class == 0) {
    // The class is the first interface's (a single-function device).
    const std::vector<UCHAR>& Configuration = Device->m_ConfigurationDescriptor;
    size_t Offset = 0;
    // Every descriptor starts with its length and type. A length below 2 would keep the walk from
    // getting past the header, and one beyond the buffer would read outside it; either ends the
    // search with class 0.
    while (Offset + 2 <= Configuration.size() && Configuration[Offset] >= 2 &&
           Offset + Configuration[Offset] <= Configuration.size()) {
      if (Configuration[Offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
          Configuration[Offset] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
        Class = Configuration[Offset + 5];
        SubClass = Configuration[Offset + 6];
        Protocol = Configuration[Offset + 7];
        break;
      }
      // Steps from one descriptor to the next: a 9-byte configuration header puts the following
      // descriptor at offset 9.
      Offset += Configuration[Offset];
    }
  }
  std::u16string ClassId = u"USB\\Class_" + Hex2(Class);
  // Class 3, subclass 1, protocol 1 gives "USB\Class_03&SubClass_01&Prot_01", followed by the same
  // id without the protocol and then by the class alone, from best match to weakest.
  Child.CompatibleIds.push_back(ClassId + u"&SubClass_" + Hex2(SubClass) + u"&Prot_" + Hex2(Protocol));
  Child.CompatibleIds.push_back(ClassId + u"&SubClass_" + Hex2(SubClass));
  Child.CompatibleIds.push_back(ClassId);
  Child.Description = u"USB device " + Child.DeviceId;

  PDEVICE_OBJECT Pdo = NULL;
  NTSTATUS Result;
  if (m_Pnp != NULL) {
    // The callback holds this reference, so the device lives at least as long as the PnP side can
    // dispatch to it.
    std::shared_ptr<CUsbHostDevice> Keep = Device;
    Result = m_Pnp->CreateChild(
        Child, [Keep](PDEVICE_OBJECT DeviceObject, PIRP Irp) { return Keep->Dispatch(DeviceObject, Irp); }, &Pdo);
  } else {
    Result = CreateOwnPdo(Device, &Pdo);
    if (NT_SUCCESS(Result)) {
      auto* Extension = (USB_OWN_PDO_EXTENSION*)Pdo->DeviceExtension;
      // A copy on the heap, since Child is local and the PDO answers id queries long after this
      // call.
      Extension->Child = new USB_CHILD_DESCRIPTION(Child);
      std::vector<UCHAR> Ids = MultiString(Child.HardwareIds);
      KvIoSetDeviceProperty(Pdo, DevicePropertyHardwareID, Ids.data(), (ULONG)Ids.size());
      Ids = MultiString(Child.CompatibleIds);
      KvIoSetDeviceProperty(Pdo, DevicePropertyCompatibleIDs, Ids.data(), (ULONG)Ids.size());
      std::vector<UCHAR> Text = WideString(Child.Description);
      KvIoSetDeviceProperty(Pdo, DevicePropertyDeviceDescription, Text.data(), (ULONG)Text.size());
      KvIoSetDeviceProperty(Pdo, DevicePropertyAddress, &Port, sizeof(Port));
    }
  }
  // Success without a PDO counts as failure too, and is reported as STATUS_UNSUCCESSFUL.
  if (!NT_SUCCESS(Result) || Pdo == NULL) {
    Device->OnGone();
    {
      std::lock_guard<std::mutex> Guard(m_Lock);
      m_Retired.push_back(Device);
    }
    SetPortState(Entry, USB_PORT_STATE::Failed);
    return NT_SUCCESS(Result) ? STATUS_UNSUCCESSFUL : Result;
  }
  // Set before the device is put in the port entry, so PhysicalDevice never finds a device without
  // its PDO.
  Device->SetPhysicalDevice(Pdo);
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    Entry.Device = Device;
  }
  // Comes last: whoever sees Enumerated can already get the device.
  SetPortState(Entry, USB_PORT_STATE::Enumerated);
  return STATUS_SUCCESS;
}

// ---- the bus's own PDOs -----------------------------------------------------------------------------------------

NTSTATUS CUsbHostController::CreateOwnPdo(const std::shared_ptr<CUsbHostDevice>& Device, PDEVICE_OBJECT* Pdo)
{
  // Shared by all controllers in the process, so two of them don't produce the same PDO name.
  static std::atomic<ULONG> Sequence{0};
  std::string Name = "\\Device\\USBPDO-" + std::to_string(Sequence++);
  std::u16string WideName(Name.begin(), Name.end());
  UNICODE_STRING DeviceName;
  RtlInitUnicodeString(&DeviceName, WideName.c_str());
  NTSTATUS Status = IoCreateDevice(m_BusDriver, sizeof(USB_OWN_PDO_EXTENSION), &DeviceName, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, Pdo);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  auto* Extension = (USB_OWN_PDO_EXTENSION*)(*Pdo)->DeviceExtension;
  Extension->Device = Device.get();
  // OwnPdoDispatch allows for NULL until Enumerate has stored the description.
  Extension->Child = NULL;
  (*Pdo)->Flags |= DO_POWER_PAGABLE;
  (*Pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard<std::mutex> Guard(m_Lock);
  m_OwnPdos.push_back(*Pdo);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI CUsbHostController::BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  // One routine receives every major function and sorts them itself.
  for (PDRIVER_DISPATCH& Entry : DriverObject->MajorFunction) {
    Entry = OwnPdoDispatch;
  }
  DriverObject->DriverUnload = BusDriverUnload;
  return STATUS_SUCCESS;
}

// PnP and power as a bus answers them for its child; everything else goes to the device.
NTSTATUS NTAPI CUsbHostController::OwnPdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  auto* Extension = (USB_OWN_PDO_EXTENSION*)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  // Starts from the status already in the request, so a minor function not handled below is
  // completed with it unchanged, as PnP expects of a bus driver.
  NTSTATUS Status = Irp->IoStatus.Status;

  if (Stack->MajorFunction == IRP_MJ_POWER) {
    PoStartNextPowerIrp(Irp);
    if (Stack->MinorFunction == IRP_MN_SET_POWER || Stack->MinorFunction == IRP_MN_QUERY_POWER) {
      Status = STATUS_SUCCESS;
    } else if (Stack->MinorFunction == IRP_MN_WAIT_WAKE) {
      Status = STATUS_NOT_SUPPORTED;
    }
    Irp->IoStatus.Status = Status;
    // The request may be gone after completion, so the status is returned from the local variable.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
  }
  if (Stack->MajorFunction != IRP_MJ_PNP) {
    // The device takes over the request here, including its completion.
    return Extension->Device->Dispatch(DeviceObject, Irp);
  }

  const USB_CHILD_DESCRIPTION* Child = Extension->Child;
  switch (Stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_SURPRISE_REMOVAL:
  // Removal frees nothing here: PDO and extension stay until Shutdown, so later requests still
  // find them.
  case IRP_MN_REMOVE_DEVICE:
    Status = STATUS_SUCCESS;
    break;
  case IRP_MN_QUERY_ID: {
    if (Child == NULL) {
      break;
    }
    std::vector<UCHAR> Bytes;
    switch (Stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      Bytes = WideString(u"USB\\" + Child->DeviceId);
      break;
    case BusQueryHardwareIDs:
      Bytes = MultiString(Child->HardwareIds);
      break;
    case BusQueryCompatibleIDs:
      Bytes = MultiString(Child->CompatibleIds);
      break;
    case BusQueryInstanceID:
      Bytes = WideString(Child->InstanceId);
      break;
    default:
      break;
    }
    // Empty means an id type not handled above; the request then keeps its earlier status.
    if (!Bytes.empty()) {
      PWCHAR Copy = PoolCopy(Bytes);
      Status = Copy != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      Irp->IoStatus.Information = (ULONG_PTR)Copy;
    }
    break;
  }
  case IRP_MN_QUERY_CAPABILITIES: {
    PDEVICE_CAPABILITIES Capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    Capabilities->Removable = 1;
    Capabilities->SurpriseRemovalOK = 1;
    // The bus address of a USB child is its port number, not the address given by SET_ADDRESS.
    Capabilities->Address = Child != NULL ? Child->Port : 0;
    Capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every sleeping state, hibernation and shutdown map to D3; only the working state keeps the
    // device at D0.
    for (int State = PowerSystemSleeping1; State < PowerSystemMaximum; State++) {
      Capabilities->DeviceState[State] = PowerDeviceD3;
    }
    Status = STATUS_SUCCESS;
    break;
  }
  default:
    break;
  }
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// ---- faults -----------------------------------------------------------------------------------------------------

VOID CUsbHostController::AddFault(ULONG Port, const USB_HOST_FAULT& Fault)
{
  std::lock_guard<std::mutex> Guard(m_FaultLock);
  if (Port != 0 && Port <= m_Ports.size()) {
    // Both counters start at zero. Rules are kept in the order they were added, and MatchFault
    // takes the first that applies.
    m_Ports[Port - 1]->Faults.push_back({Fault, 0, 0});
  }
}

VOID CUsbHostController::ClearFaults(ULONG Port)
{
  if (Port == 0 || Port > m_Ports.size()) {
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(m_FaultLock);
    m_Ports[Port - 1]->Faults.clear();
  }
  // Done after m_FaultLock is released, so the device can carry on with held transfers and ask
  // MatchFault again.
  const std::shared_ptr<CUsbHostDevice> Device = DeviceOn(Port);
  if (Device != NULL) {
    Device->ReleaseHeld();
  }
}

// Decides whether a transfer is to fail and counts it. With Skip 2 and Count 1, the first two
// matching transfers pass, the third is hit, and later ones pass because the rule is spent.
bool CUsbHostController::MatchFault(ULONG Port, UCHAR EndpointAddress, const USB_DEFAULT_PIPE_SETUP_PACKET* Setup,
                                    USB_HOST_FAULT* Fault)
{
  std::lock_guard<std::mutex> Guard(m_FaultLock);
  if (Port == 0 || Port > m_Ports.size()) {
    return false;
  }
  for (auto& State : m_Ports[Port - 1]->Faults) {
    const USB_HOST_FAULT& Rule = State.Fault;
    // A setup packet means endpoint 0, whatever address was passed.
    UCHAR Endpoint = Setup != NULL ? 0 : EndpointAddress;
    if (Rule.EndpointAddress != Endpoint) {
      continue;
    }
    // Request -1 stands for any control request.
    if (Setup != NULL && Rule.Request != -1 && Rule.Request != Setup->bRequest) {
      continue;
    }
    // Count 0 never runs out. A spent rule is passed over, so a later rule for the same endpoint
    // can take effect.
    if (Rule.Count != 0 && State.Hit >= Rule.Count) {
      continue;
    }
    // A skipped transfer is still offered to the following rules, whereas a hit ends the search
    // and isn't counted by them.
    if (State.Seen++ < Rule.Skip) {
      continue;
    }
    State.Hit++;
    *Fault = Rule;
    return true;
  }
  return false;
}

// ---- observation ------------------------------------------------------------------------------------------------

USB_PORT_STATE CUsbHostController::PortState(ULONG Port)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return Port == 0 || Port > m_Ports.size() ? USB_PORT_STATE::Empty : m_Ports[Port - 1]->State;
}

PDEVICE_OBJECT CUsbHostController::PhysicalDevice(ULONG Port)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  if (Port == 0 || Port > m_Ports.size() || m_Ports[Port - 1]->Device == NULL) {
    return NULL;
  }
  return m_Ports[Port - 1]->Device->PhysicalDevice();
}

// The returned reference keeps the device usable after the lock is released, even if it is
// unplugged meanwhile; NULL for an empty, failed or unknown port.
std::shared_ptr<CUsbHostDevice> CUsbHostController::DeviceOn(ULONG Port)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return Port == 0 || Port > m_Ports.size() ? nullptr : m_Ports[Port - 1]->Device;
}

// Removal doesn't reset the number, so it still names the last enumeration on an empty port.
ULONG CUsbHostController::Generation(ULONG Port)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return Port == 0 || Port > m_Ports.size() ? 0 : m_Ports[Port - 1]->Generation;
}

ULONG CUsbHostController::PendingTransfers(ULONG Port)
{
  const std::shared_ptr<CUsbHostDevice> Device = DeviceOn(Port);
  return Device != NULL ? Device->PendingTransfers() : 0;
}

UCHAR CUsbHostController::DeviceAddress(ULONG Port)
{
  // 0 means no device, as Enumerate never assigns that address.
  const std::shared_ptr<CUsbHostDevice> Device = DeviceOn(Port);
  return Device != NULL ? Device->Address() : 0;
}

UCHAR CUsbHostController::ConfigurationValue(ULONG Port)
{
  // 0 is also what USB uses for a device that is not configured, so it doesn't tell an empty port
  // from an unconfigured device.
  const std::shared_ptr<CUsbHostDevice> Device = DeviceOn(Port);
  return Device != NULL ? Device->ConfigurationValue() : 0;
}
