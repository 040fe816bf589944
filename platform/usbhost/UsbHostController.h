// The USB host substitute: a host controller with a root hub of ports that device models plug into.
//
// Plugging enumerates the device over endpoint 0 (reset, SET_ADDRESS, device and configuration descriptors, the
// serial number string) and reports a PDO with the hardware IDs "USB\VID_xxxx&PID_yyyy&REV_zzzz" and
// "USB\VID_xxxx&PID_yyyy" and compatible IDs from the class. The PDO takes IRP_MJ_INTERNAL_DEVICE_CONTROL with
// the USB internal IOCTLs; every URB is carried to the model on the host controller's thread and completed there
// at DISPATCH_LEVEL. A device that leaves the cable, or whose port is cycled, is a surprise removal of its PDO; a
// cycled port enumerates again with a new PDO.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wdm.h>

#include "UsbDeviceModel.h"
#include "UsbPcapWriter.h"

class CUsbHostDevice;
class CUsbHostController;

// What the bus tells Plug and Play about an enumerated device.
struct USB_CHILD_DESCRIPTION {
  ULONG Port = 0;
  ULONG Generation = 0; // enumerations of this port so far, this one included
  USHORT VendorId = 0;
  USHORT ProductId = 0;
  USHORT Revision = 0;
  std::u16string DeviceId;   // "VID_0BAF&PID_0021"
  std::u16string InstanceId; // the serial number, or without one by port: the same at every enumeration
  std::vector<std::u16string> HardwareIds;
  std::vector<std::u16string> CompatibleIds;
  std::u16string Description;
};

using USB_PDO_DISPATCH = std::function<NTSTATUS(PDEVICE_OBJECT PhysicalDeviceObject, PIRP Irp)>;

// Who makes PDOs. Without one the bus makes them itself (for tests that drive the PDO directly): such a PDO
// answers QUERY_ID, QUERY_CAPABILITIES and power IRPs itself and stays until the controller shuts down.
class IUsbBusPnp {
public:
  virtual ~IUsbBusPnp() = default;
  // Called on the hub's thread, never on the host controller's. Dispatch takes every IRP that is not PnP or power.
  virtual NTSTATUS CreateChild(const USB_CHILD_DESCRIPTION& Child, USB_PDO_DISPATCH Dispatch,
                               PDEVICE_OBJECT* PhysicalDeviceObject) = 0;
  // The device is gone (unplugged or port cycled): a surprise removal. The bus fails every later request itself.
  virtual VOID ChildRemoved(PDEVICE_OBJECT PhysicalDeviceObject) = 0;
};

// Port as tests and `simpc status` see it.
enum class USB_PORT_STATE : UCHAR {
  Empty,
  Enumerating,
  Enumerated, // a PDO is reported
  Failed,     // the device did not answer its enumeration
};
const char* UsbPortStateName(USB_PORT_STATE State);

#define USB_ROOT_HUB_PORTS 8

using USB_HOST_LOG = std::function<void(const std::string& Line)>;

// A fault of the host controller's side, for what no device can cause: a status the controller reports itself
// (BAD_START_FRAME, DEVICE_GONE, a transaction error) or a transfer it never finishes.
struct USB_HOST_FAULT {
  UCHAR EndpointAddress = 0;                        // 0: requests on the default pipe
  int Request = -1;                                 // default pipe: bRequest to match, -1 any
  ULONG Skip = 0;                                   // matching transfers that pass first
  ULONG Count = 1;                                  // matching transfers it hits, 0 for all that follow
  USBD_STATUS Status = USBD_STATUS_BAD_START_FRAME; // completes the transfer without reaching the device
  // The transfer is never finished, whatever abort or cancel ask; only the device's removal ends it.
  bool NeverComplete = false;
};

class CUsbHostController {
public:
  CUsbHostController();
  ~CUsbHostController();
  CUsbHostController(const CUsbHostController&) = delete;
  CUsbHostController& operator=(const CUsbHostController&) = delete;

  // Starts the host controller's and the hub's threads; the bus driver object is made here when no PnP binding is
  // set. Shutdown takes every device off its port and deletes the PDOs the bus made.
  NTSTATUS Start(IUsbBusPnp* Pnp = NULL);
  VOID Shutdown();

  // Plugs the model into the first free port (or into port Wanted, STATUS_DEVICE_BUSY when that one is taken) and
  // enumerates it; returns when its PDO is reported (with a PnP binding: when its devnode has started) or the
  // enumeration failed. The model must outlive its time on the port. Neither this nor UnplugDevice may be called on
  // the PnP thread, which the hub's thread waits for.
  NTSTATUS PlugDevice(IUsbDeviceModel* Model, ULONG* Port, ULONG Wanted = 0);
  // Pulls the device off the port (as the model's own detach does) and waits for its removal to be reported.
  VOID UnplugDevice(ULONG Port);
  // Waits until the hub has handled every port event so far (detach, cycle and the enumeration that follows).
  VOID WaitForHubIdle();

  USB_PORT_STATE PortState(ULONG Port);
  PDEVICE_OBJECT PhysicalDevice(ULONG Port); // of the current enumeration, NULL when none
  ULONG Generation(ULONG Port);
  // Transfers of the port's current device that the model has or that wait for it.
  ULONG PendingTransfers(ULONG Port);
  // The address given at enumeration and the configuration value in force (0 when not configured).
  UCHAR DeviceAddress(ULONG Port);
  UCHAR ConfigurationValue(ULONG Port);

  // Faults of the port's transfers, from now on and through later enumerations. Clearing them lets the held
  // transfers go on: cancelled when a cancel came while they were held, else to the device.
  VOID AddFault(ULONG Port, const USB_HOST_FAULT& Fault);
  VOID ClearFaults(ULONG Port);

  // Capture of every URB from now on, in the USBPcap format.
  bool StartCapture(const std::string& Path);
  VOID StopCapture();
  VOID SetLog(USB_HOST_LOG Log);

  // ---- for the devices of this controller ----
  VOID PostToHostController(std::function<void()> Work);
  VOID PostToHub(std::function<void()> Work);
  bool IsHostControllerThread() const;
  CUsbPcapWriter& Capture() { return m_Capture; }
  VOID Log(const std::string& Line);
  VOID RequestCycle(ULONG Port, ULONG Generation);
  VOID DeviceDetached(ULONG Port);
  // The fault that hits this transfer, when one does.
  bool MatchFault(ULONG Port, UCHAR EndpointAddress, const USB_DEFAULT_PIPE_SETUP_PACKET* Setup, USB_HOST_FAULT* Fault);

private:
  struct PORT : public IUsbPortEvents {
    CUsbHostController* Controller = NULL;
    ULONG Number = 0;
    IUsbDeviceModel* Model = NULL;
    USB_PORT_STATE State = USB_PORT_STATE::Empty;
    ULONG Generation = 0;
    std::shared_ptr<CUsbHostDevice> Device;
    struct FAULT_STATE {
      USB_HOST_FAULT Fault;
      ULONG Seen = 0;
      ULONG Hit = 0;
    };
    std::vector<FAULT_STATE> Faults; // under m_FaultLock
    void OnDeviceDetached() override;
  };

  VOID HostControllerThread();
  VOID HubThread();
  VOID SetPortState(PORT& Port, USB_PORT_STATE State);
  NTSTATUS Enumerate(ULONG Port);
  VOID RemoveDevice(ULONG Port, bool DetachModel);
  NTSTATUS CreateOwnPdo(const std::shared_ptr<CUsbHostDevice>& Device, PDEVICE_OBJECT* Pdo);
  // The device on Port now, kept alive past the lock; none on an empty port or one the controller does not have.
  std::shared_ptr<CUsbHostDevice> DeviceOn(ULONG Port);

  static NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
  static NTSTATUS NTAPI OwnPdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

  std::mutex m_Lock;
  std::condition_variable m_Wake;
  std::deque<std::function<void()>> m_HcQueue;
  std::deque<std::function<void()>> m_HubQueue;
  bool m_HubBusy = false;
  bool m_HcBusy = false;
  std::condition_variable m_HubIdle;
  bool m_Stopping = false;
  bool m_Started = false;
  std::thread m_HcThread;
  std::thread m_HubThread;
  std::thread::id m_HcThreadId;

  IUsbBusPnp* m_Pnp = NULL;
  PDRIVER_OBJECT m_BusDriver = NULL;
  std::vector<std::unique_ptr<PORT>> m_Ports;
  // Devices of past enumerations: their PDOs may still take IRPs, which fail as the device is gone.
  std::vector<std::shared_ptr<CUsbHostDevice>> m_Retired;
  std::vector<PDEVICE_OBJECT> m_OwnPdos;
  UCHAR m_NextAddress = 1;

  std::mutex m_FaultLock;
  CUsbPcapWriter m_Capture;
  std::mutex m_LogLock;
  USB_HOST_LOG m_Log;
};
