// One enumeration of a device on a port: its chapter 9 state, its pipes, and the URBs it carries to the model.
//
// Every pipe (the default pipe included) has a queue of transfers of which only the head is with the model, so
// that completions come in submission order per pipe. All calls into the model and all IRP completions happen
// on the host controller's thread; the device lock is never held across either.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>
#include <usb.h>

#include "UsbDeviceModel.h"

class CUsbHostController;

// USB 2.0, 9.1: the states of a device on the cable, as traced.
enum class USB_DEVICE_STATE : UCHAR {
  Attached,
  Default, // reset, address 0
  Addressed,
  Configured,
  Gone, // unplugged, or its port cycled: every request fails
};
const char* UsbDeviceStateName(USB_DEVICE_STATE State);

struct USB_HOST_TRANSFER;
struct URB_FUNCTION_ROW;

struct USB_HOST_PIPE {
  UCHAR EndpointAddress = 0;
  USBD_PIPE_TYPE PipeType = UsbdPipeTypeControl;
  USHORT MaximumPacketSize = 0;
  ULONG MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  UCHAR Interval = 0;
  bool Valid = true;   // false once another configuration replaced it
  bool Halted = false; // after a stall or a transaction error, until a pipe reset
  bool Active = false; // the head transfer is with the model
  bool Held = false;   // the head transfer is held by a never-complete fault
  std::deque<USB_HOST_TRANSFER*> Queue;
  std::vector<USB_HOST_TRANSFER*> AbortWaiters; // ABORT_PIPE URBs waiting until the pipe has drained
};

// An internal transfer's end: USBD status, and for IN the bytes received.
using USB_INTERNAL_DONE = std::function<void(USBD_STATUS Status, const std::vector<UCHAR>& Data)>;

class CUsbHostDevice : public std::enable_shared_from_this<CUsbHostDevice> {
public:
  CUsbHostDevice(CUsbHostController* Controller, IUsbDeviceModel* Model, ULONG Port, ULONG Generation);
  ~CUsbHostDevice();
  CUsbHostDevice(const CUsbHostDevice&) = delete;
  CUsbHostDevice& operator=(const CUsbHostDevice&) = delete;

  // ---- events of the device's life (hub thread) ----
  VOID OnPortReset();
  VOID OnAddressAssigned(UCHAR Address);
  // The device left: everything pending completes with USBD_STATUS_DEVICE_GONE, later requests fail at once.
  VOID OnGone();
  VOID OnControllerShutdown();
  // Transfers held by a never-complete fault go on: to the device, or cancelled when a cancel came meanwhile.
  VOID ReleaseHeld();

  // A control transfer of the bus itself on the default pipe (enumeration), from any thread but the host
  // controller's.
  VOID SubmitInternalControl(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
                             USB_INTERNAL_DONE Done);

  // IRPs of the PDO other than PnP and power.
  NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

  VOID SetPhysicalDevice(PDEVICE_OBJECT Pdo) { m_Pdo = Pdo; }
  PDEVICE_OBJECT PhysicalDevice() const { return m_Pdo; }
  ULONG Port() const { return m_Port; }
  ULONG Generation() const { return m_Generation; }
  USB_DEVICE_STATE State();
  UCHAR Address();
  UCHAR ConfigurationValue();
  ULONG PendingTransfers();

  // Descriptors read at enumeration.
  USB_DEVICE_DESCRIPTOR m_DeviceDescriptor = {};
  std::vector<UCHAR> m_ConfigurationDescriptor;

private:
  NTSTATUS SubmitUrb(PIRP Irp, PURB Urb);
  NTSTATUS QueueTransfer(USB_HOST_TRANSFER* Transfer);
  NTSTATUS CompleteAtOnce(PIRP Irp, PURB Urb, NTSTATUS Status, USBD_STATUS UsbdStatus);
  bool BuildControl(PURB Urb, const URB_FUNCTION_ROW& Row, USB_HOST_TRANSFER* Transfer);
  // USBD_STATUS_SUCCESS, or why the URB's configuration cannot be selected.
  USBD_STATUS BuildSelectConfiguration(PURB Urb, USB_HOST_TRANSFER* Transfer);
  USB_HOST_PIPE* LookupPipe(USBD_PIPE_HANDLE Handle);
  PUCHAR SystemBuffer(PVOID Buffer, PMDL Mdl, ULONG Length);

  // Host controller thread.
  VOID Kick(USB_HOST_PIPE* Pipe);
  VOID OnModelDone(USB_HOST_PIPE* Pipe, ULONGLONG Id, USB_MODEL_RESULT Result);
  VOID OnCancel(ULONGLONG Id);
  VOID OnAbortPipe(USB_HOST_PIPE* Pipe);
  VOID OnResetPort(PIRP Irp);
  VOID Finish(USB_HOST_TRANSFER* Transfer);
  VOID CompleteIrp(USB_HOST_TRANSFER* Transfer);
  VOID FailQueued(USB_HOST_PIPE* Pipe, USBD_STATUS UsbdStatus, std::vector<USB_HOST_TRANSFER*>& Done);
  VOID ReleaseAbortWaiters(USB_HOST_PIPE* Pipe, std::vector<USB_HOST_TRANSFER*>& Done);
  VOID FinishAll(std::vector<USB_HOST_TRANSFER*>& Done);
  USB_HOST_TRANSFER* FindTransfer(ULONGLONG Id, USB_HOST_PIPE** Pipe);
  std::vector<USB_HOST_PIPE*> AllPipes();

  VOID CaptureSubmit(const USB_HOST_TRANSFER& Transfer);
  VOID CaptureCompletion(const USB_HOST_TRANSFER& Transfer);
  VOID SetState(USB_DEVICE_STATE State);

  static VOID NTAPI CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);

  CUsbHostController* m_Controller;
  IUsbDeviceModel* m_Model;
  const ULONG m_Port;
  const ULONG m_Generation;
  PDEVICE_OBJECT m_Pdo = NULL;

  std::mutex m_Lock;
  USB_DEVICE_STATE m_State = USB_DEVICE_STATE::Attached;
  UCHAR m_Address = 0;
  UCHAR m_ConfigurationValue = 0;
  ULONGLONG m_NextId = 1;
  USB_HOST_PIPE m_DefaultPipe;
  std::vector<std::unique_ptr<USB_HOST_PIPE>> m_Pipes; // of every configuration so far; handles stay checkable
  std::vector<std::unique_ptr<USB_HOST_TRANSFER>> m_Transfers;
  ULONG m_FrameBase = 0;
};
