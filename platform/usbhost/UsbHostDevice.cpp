/*
 * Carries the requests of one enumerated USB device from a driver's URB to the device model and
 * back. SubmitUrb checks and decodes a URB on the caller's thread, QueueTransfer puts it on its
 * pipe, and Kick hands the model one transfer per pipe at a time on the host controller's thread.
 * Answers, aborts, cancels and removal are handled on that thread too, and end transfers through
 * Finish. m_Lock guards the device state, the pipes and the transfer list; it is released before
 * the model is called or an IRP completes, since either may lead straight back into this class.
 */
#include "UsbHostDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include <usbioctl.h>

#include "UsbHostController.h"
#include "UsbPcapWriter.h"
#include "UsbUrbFunctions.h"

// The first three kinds wait in Pipe->Queue and go to the model. AbortPipe waits in
// Pipe->AbortWaiters instead and never reaches the model as a transfer.
enum class USB_TRANSFER_KIND : UCHAR {
  Control,
  In,
  Out,
  AbortPipe,
};

// One request from submission to completion. m_Transfers owns it; the pipe's queue, its abort
// waiters and the Done lists hold plain pointers, so erasing it from m_Transfers must be the last
// step that touches it.
struct USB_HOST_TRANSFER {
  ULONGLONG Id = 0;
  PIRP Irp = NULL; // NULL for the bus's own transfers
  // Stays the caller's memory until the IRP completes, so Buffer, LengthField and the pointers
  // kept by PostProcess are usable up to then and not after.
  PURB Urb = NULL;
  // The pipe whose queue it waits in. For an abort it is the pipe being aborted, and for a request
  // that clears an endpoint's halt it is the default pipe, not the halted one.
  USB_HOST_PIPE* Pipe = NULL;
  USB_TRANSFER_KIND Kind = USB_TRANSFER_KIND::Control;
  USB_DEFAULT_PIPE_SETUP_PACKET Setup = {};
  // A copy taken at submission, so the model never reads the caller's buffer. Its size also bounds
  // the length reported on completion.
  std::vector<UCHAR> OutData;
  PUCHAR Buffer = NULL; // the caller's IN buffer, system address
  ULONG BufferLength = 0;
  ULONG* LengthField = NULL; // the URB's TransferBufferLength: bytes transferred on completion
  ULONG Transferred = 0;
  // Runs under the device lock when the model has answered; may change the USBD status.
  std::function<VOID(const USB_MODEL_RESULT& Result, USBD_STATUS* UsbdStatus)> PostProcess;
  // Used only when Irp is NULL: the callback gets the final status and the bytes gathered in
  // InternalData, as there is no URB to write them to.
  USB_INTERNAL_DONE InternalDone;
  std::vector<UCHAR> InternalData;
  USBD_STATUS UsbdStatus = USBD_STATUS_PENDING;
  bool CancelSeen = false;            // the cancel routine's notice has been handled
  bool AwaitingCancelRoutine = false; // finished, but the cancel routine still runs
  bool WithModel = false;
  // Capture fields.
  USHORT Function = 0;
  UCHAR Endpoint = 0;
  USBPCAP_TRANSFER CaptureTransfer = USBPCAP_TRANSFER::IrpInfo;
};

namespace {

// Gives the IRP status for a URB status. Several distinct URB errors share
// STATUS_INVALID_PARAMETER, and a stall, an overrun or a halted endpoint all fall to
// STATUS_UNSUCCESSFUL, so a caller that needs the cause has to read the URB's status.
NTSTATUS NtStatusOf(USBD_STATUS UsbdStatus)
{
  switch (UsbdStatus) {
  case USBD_STATUS_SUCCESS:
    return STATUS_SUCCESS;
  case USBD_STATUS_CANCELED:
    return STATUS_CANCELLED;
  case USBD_STATUS_DEVICE_GONE:
    return STATUS_DEVICE_NOT_CONNECTED;
  case USBD_STATUS_INVALID_PARAMETER:
  case USBD_STATUS_INVALID_PIPE_HANDLE:
  case USBD_STATUS_INVALID_URB_FUNCTION:
  case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
  case USBD_STATUS_INTERFACE_NOT_FOUND:
    return STATUS_INVALID_PARAMETER;
  case USBD_STATUS_NOT_SUPPORTED:
    return STATUS_NOT_SUPPORTED;
  case USBD_STATUS_NO_MEMORY:
  case USBD_STATUS_INSUFFICIENT_RESOURCES:
    return STATUS_INSUFFICIENT_RESOURCES;
  case USBD_STATUS_TIMEOUT:
    return STATUS_IO_TIMEOUT;
  default:
    return STATUS_UNSUCCESSFUL;
  }
}

// Errors of a data transaction halt the host's endpoint, as on a real controller.
USBD_STATUS UsbdStatusOf(USB_MODEL_STATUS Status)
{
  switch (Status) {
  case USB_MODEL_STATUS::Success:
    return USBD_STATUS_SUCCESS;
  case USB_MODEL_STATUS::Stall:
    return USBD_STATUS_STALL_PID;
  case USB_MODEL_STATUS::NotResponding:
    return USBD_STATUS_DEV_NOT_RESPONDING;
  case USB_MODEL_STATUS::Babble:
    return USBD_STATUS_DATA_OVERRUN;
  case USB_MODEL_STATUS::Cancelled:
    return USBD_STATUS_CANCELED;
  case USB_MODEL_STATUS::DeviceGone:
    return USBD_STATUS_DEVICE_GONE;
  }
  // Reached only by a value outside the enumeration, as every named status returns above.
  return USBD_STATUS_REQUEST_FAILED;
}

// Cancellation and removal are left out on purpose: a cancelled transfer must not make the next
// one on the pipe fail with USBD_STATUS_ENDPOINT_HALTED.
bool HaltsPipe(USBD_STATUS UsbdStatus)
{
  return UsbdStatus == USBD_STATUS_STALL_PID || UsbdStatus == USBD_STATUS_DEV_NOT_RESPONDING ||
         UsbdStatus == USBD_STATUS_DATA_OVERRUN;
}

USBPCAP_TRANSFER CaptureTransferOf(USBD_PIPE_TYPE PipeType)
{
  switch (PipeType) {
  case UsbdPipeTypeControl:
    return USBPCAP_TRANSFER::Control;
  case UsbdPipeTypeIsochronous:
    return USBPCAP_TRANSFER::Isochronous;
  case UsbdPipeTypeBulk:
    return USBPCAP_TRANSFER::Bulk;
  case UsbdPipeTypeInterrupt:
    return USBPCAP_TRANSFER::Interrupt;
  }
  return USBPCAP_TRANSFER::IrpInfo;
}

} // namespace

const char* UsbModelStatusName(USB_MODEL_STATUS Status)
{
  switch (Status) {
  case USB_MODEL_STATUS::Success:
    return "Success";
  case USB_MODEL_STATUS::Stall:
    return "Stall";
  case USB_MODEL_STATUS::NotResponding:
    return "NotResponding";
  case USB_MODEL_STATUS::Babble:
    return "Babble";
  case USB_MODEL_STATUS::Cancelled:
    return "Cancelled";
  case USB_MODEL_STATUS::DeviceGone:
    return "DeviceGone";
  }
  return "Unknown";
}

const char* UsbDeviceStateName(USB_DEVICE_STATE State)
{
  switch (State) {
  case USB_DEVICE_STATE::Attached:
    return "Attached";
  case USB_DEVICE_STATE::Default:
    return "Default";
  case USB_DEVICE_STATE::Addressed:
    return "Addressed";
  case USB_DEVICE_STATE::Configured:
    return "Configured";
  case USB_DEVICE_STATE::Gone:
    return "Gone";
  }
  return "Unknown";
}

// Starts with an 8-byte packet size on endpoint 0, the smallest a USB device may have, which holds
// for any device before its descriptor is read. The transfer limit is 0xFFFF because wLength in a
// setup packet has 16 bits.
CUsbHostDevice::CUsbHostDevice(CUsbHostController* Controller, IUsbDeviceModel* Model, ULONG Port, ULONG Generation)
    : m_Controller(Controller), m_Model(Model), m_Port(Port), m_Generation(Generation)
{
  m_DefaultPipe.EndpointAddress = 0;
  m_DefaultPipe.PipeType = UsbdPipeTypeControl;
  m_DefaultPipe.MaximumPacketSize = 8;
  m_DefaultPipe.MaximumTransferSize = 0xFFFF;
}

CUsbHostDevice::~CUsbHostDevice() = default;

// ---- state ------------------------------------------------------------------------------------------------------

VOID CUsbHostDevice::SetState(USB_DEVICE_STATE State)
{
  // The caller holds m_Lock. Setting the state it already has writes no log line, so repeated
  // calls do not look like transitions.
  if (m_State == State) {
    return;
  }
  m_Controller->Log("usb: port " + std::to_string(m_Port) + " device " + UsbDeviceStateName(m_State) + " -> " +
                    UsbDeviceStateName(State));
  m_State = State;
}

// Takes m_Lock, which is not recursive, so code that already holds it, such as a PostProcess, must
// read m_State directly or it deadlocks.
USB_DEVICE_STATE CUsbHostDevice::State()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_State;
}

UCHAR CUsbHostDevice::Address()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Address;
}

UCHAR CUsbHostDevice::ConfigurationValue()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_ConfigurationValue;
}

// Counts only transfers that carry an IRP, so the bus's own requests do not show. Pending aborts
// count, and so do finished transfers that still wait for their cancel routine.
ULONG CUsbHostDevice::PendingTransfers()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  ULONG Count = 0;
  for (const auto& Transfer : m_Transfers) {
    if (Transfer->Irp != NULL) {
      Count++;
    }
  }
  return Count;
}

VOID CUsbHostDevice::OnPortReset()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  // A reset that arrives after the removal must not bring the device back to Default.
  if (m_State == USB_DEVICE_STATE::Gone) {
    return;
  }
  m_Address = 0;
  m_ConfigurationValue = 0;
  SetState(USB_DEVICE_STATE::Default);
}

VOID CUsbHostDevice::OnAddressAssigned(UCHAR Address)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  if (m_State == USB_DEVICE_STATE::Gone) {
    return;
  }
  m_Address = Address;
  SetState(USB_DEVICE_STATE::Addressed);
}

VOID CUsbHostDevice::OnGone()
{
  // Marks the device gone first, so that SubmitUrb refuses new URBs, and only then ends what is
  // pending on the host controller's thread. A second call finds the state set and returns at
  // once, without waiting for the first call's work.
  auto Self = shared_from_this();
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (m_State == USB_DEVICE_STATE::Gone) {
      return;
    }
    SetState(USB_DEVICE_STATE::Gone);
  }
  // Off the host controller's thread the caller waits, so that what was pending has completed before the
  // removal is reported, as the controller errs the transfers before the hub sees the port change.
  auto Failed = std::make_shared<std::promise<void>>();
  std::future<void> Done = Failed->get_future();
  m_Controller->PostToHostController([Self, Failed] {
    std::vector<USB_HOST_TRANSFER*> Ended;
    {
      std::lock_guard<std::mutex> Guard(Self->m_Lock);
      // Transfers the model still has are ended here too: a model that went away may never answer them, and
      // a late answer finds no transfer of its id.
      for (USB_HOST_PIPE* Pipe : Self->AllPipes()) {
        // With Active cleared, FailQueued keeps nothing back and takes the transfer at the head as
        // well.
        Pipe->Active = false;
        Pipe->Held = false;
        Self->FailQueued(Pipe, USBD_STATUS_DEVICE_GONE, Ended);
        Self->ReleaseAbortWaiters(Pipe, Ended);
      }
    }
    Self->FinishAll(Ended);
    Failed->set_value();
  });
  // On the host controller's thread the wait would be for work that only this same thread can run,
  // so it is skipped there.
  if (!m_Controller->IsHostControllerThread()) {
    // A controller that is stopping drops the work; its shutdown completes nothing more then.
    Done.wait_for(std::chrono::seconds(5));
  }
}

VOID CUsbHostDevice::OnControllerShutdown()
{
  OnGone();
}

VOID CUsbHostDevice::ReleaseHeld()
{
  auto Self = shared_from_this();
  // Lets go of transfers that a NeverComplete fault holds. A held pipe has its transfer at the
  // head of the queue: one that was cancelled meanwhile ends here, any other stays there and Kick
  // starts it again. Kick asks MatchFault anew, so a fault still in force can hold it once more.
  m_Controller->PostToHostController([Self] {
    std::vector<USB_HOST_TRANSFER*> Done;
    std::vector<USB_HOST_PIPE*> Released;
    {
      std::lock_guard<std::mutex> Guard(Self->m_Lock);
      for (USB_HOST_PIPE* Pipe : Self->AllPipes()) {
        if (!Pipe->Held) {
          continue;
        }
        Pipe->Held = false;
        Pipe->Active = false;
        USB_HOST_TRANSFER* Head = Pipe->Queue.front();
        if (Head->CancelSeen) {
          Pipe->Queue.pop_front();
          Head->UsbdStatus = USBD_STATUS_CANCELED;
          Head->Transferred = 0;
          Done.push_back(Head);
        }
        Released.push_back(Pipe);
      }
    }
    Self->FinishAll(Done);
    for (USB_HOST_PIPE* Pipe : Released) {
      Self->Kick(Pipe);
    }
  });
}

std::vector<USB_HOST_PIPE*> CUsbHostDevice::AllPipes()
{
  // The caller holds m_Lock. Pipes of earlier configurations are included although their handles
  // are no longer valid, because transfers may still be queued on them and removal or reset has to
  // end those too.
  std::vector<USB_HOST_PIPE*> Pipes;
  Pipes.push_back(&m_DefaultPipe);
  for (auto& Pipe : m_Pipes) {
    Pipes.push_back(Pipe.get());
  }
  return Pipes;
}

// ---- dispatch ---------------------------------------------------------------------------------------------------

NTSTATUS CUsbHostDevice::Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  // Routes the IRPs sent to the PDO. Those answered here complete at the bottom with one status;
  // SUBMIT_URB and RESET_PORT return early, because another thread may complete them and they must
  // not be touched again.
  UNREFERENCED_PARAMETER(DeviceObject);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    // An IRP of another major function completes with the status it arrived with, so whoever sent
    // it sees it unhandled rather than failed.
    NTSTATUS Status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
  }

  ULONG Code = Stack->Parameters.DeviceIoControl.IoControlCode;
  NTSTATUS Status;
  switch (Code) {
  case IOCTL_INTERNAL_USB_SUBMIT_URB:
    return SubmitUrb(Irp, (PURB)Stack->Parameters.Others.Argument1);

  case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
    PULONG PortStatus = (PULONG)Stack->Parameters.Others.Argument1;
    if (PortStatus == NULL) {
      Status = STATUS_INVALID_PARAMETER;
      break;
    }
    *PortStatus = State() == USB_DEVICE_STATE::Gone ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
    Status = STATUS_SUCCESS;
    break;
  }

  case IOCTL_INTERNAL_USB_ENABLE_PORT:
    Status = State() == USB_DEVICE_STATE::Gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
    break;

  case IOCTL_INTERNAL_USB_RESET_PORT:
    // Reset waits for the model and for two control transfers, so it is taken at PASSIVE_LEVEL
    // only.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Status = STATUS_INVALID_DEVICE_STATE;
      break;
    }
    if (State() == USB_DEVICE_STATE::Gone) {
      Status = STATUS_DEVICE_NOT_CONNECTED;
      break;
    }
    // Marked before it is posted: the host controller's thread may complete the IRP before this
    // call returns, and after that the IRP may no longer be touched.
    IoMarkIrpPending(Irp);
    {
      auto Self = shared_from_this();
      m_Controller->PostToHostController([Self, Irp] { Self->OnResetPort(Irp); });
    }
    return STATUS_PENDING;

  case IOCTL_INTERNAL_USB_CYCLE_PORT:
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Status = STATUS_INVALID_DEVICE_STATE;
      break;
    }
    if (State() == USB_DEVICE_STATE::Gone) {
      Status = STATUS_DEVICE_NOT_CONNECTED;
      break;
    }
    // The removal and the new enumeration follow on the hub's thread, as the hub does them after the IRP.
    m_Controller->RequestCycle(m_Port, m_Generation);
    Status = STATUS_SUCCESS;
    break;

  default:
    Status = STATUS_INVALID_DEVICE_REQUEST;
    break;
  }
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS CUsbHostDevice::CompleteAtOnce(PIRP Irp, PURB Urb, NTSTATUS Status, USBD_STATUS UsbdStatus)
{
  // For URBs that end during submission. They were never marked pending and have no cancel
  // routine, so the status returned has to equal the one in the IRP, and no transfer may exist for
  // them.
  if (Urb != NULL) {
    Urb->UrbHeader.Status = UsbdStatus;
  }
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

PUCHAR CUsbHostDevice::SystemBuffer(PVOID Buffer, PMDL Mdl, ULONG Length)
{
  // An MDL takes precedence over a plain pointer. NULL comes back when the MDL is shorter than
  // Length or cannot be mapped, and also when the caller gave no buffer at all; callers therefore
  // treat NULL as an error only when Length is not 0.
  if (Mdl != NULL) {
    if (MmGetMdlByteCount(Mdl) < Length) {
      return NULL;
    }
    return (PUCHAR)MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
  }
  return (PUCHAR)Buffer;
}

USB_HOST_PIPE* CUsbHostDevice::LookupPipe(USBD_PIPE_HANDLE Handle)
{
  // The caller holds m_Lock. The handle is only compared, never dereferenced, so a bad one is
  // harmless to look up. Replaced pipes stay in m_Pipes with Valid cleared: their old handles are
  // refused, their addresses are not reused for new pipes, and work already posted with a pipe
  // pointer keeps a live object.
  for (auto& Pipe : m_Pipes) {
    if (Pipe.get() == Handle) {
      return Pipe->Valid ? Pipe.get() : NULL;
    }
  }
  return NULL;
}

NTSTATUS CUsbHostDevice::SubmitUrb(PIRP Irp, PURB Urb)
{
  if (Urb == NULL) {
    return CompleteAtOnce(Irp, NULL, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  USHORT Function = Urb->UrbHeader.Function;
  const URB_FUNCTION_ROW* Row = FindUrbFunction(Function);
  if (Row == NULL) {
    return CompleteAtOnce(Irp, Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  }
  // Has to come before any field past the header is read, since a shorter URB does not contain the
  // fields its function implies.
  if (Urb->UrbHeader.Length < Row->MinimumLength) {
    return CompleteAtOnce(Irp, Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  // Only an early way out: a device that goes after this check is caught by Kick, which fails what
  // it finds queued on a gone device.
  if (State() == USB_DEVICE_STATE::Gone) {
    return CompleteAtOnce(Irp, Urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  }

  // From here the transfer is filled in but not yet shared. When decoding sets Invalid, the
  // unique_ptr frees it and the URB completes at once; otherwise QueueTransfer takes ownership.
  auto Transfer = std::make_unique<USB_HOST_TRANSFER>();
  Transfer->Irp = Irp;
  Transfer->Urb = Urb;
  Transfer->Function = Function;
  USBD_STATUS Invalid = USBD_STATUS_SUCCESS;

  switch (Row->Decode) {
  case URB_DECODE::BulkOrInterrupt: {
    auto& Bulk = Urb->UrbBulkOrInterruptTransfer;
    USB_HOST_PIPE* Pipe;
    {
      // The lock covers only the lookup. The pointer stays good afterwards because no pipe is
      // removed from m_Pipes while the device exists.
      std::lock_guard<std::mutex> Guard(m_Lock);
      Pipe = LookupPipe(Bulk.PipeHandle);
    }
    // Control pipes take their requests through BuildControl, and isochronous URBs are refused
    // below, so neither type of pipe may be used by this function.
    if (Pipe == NULL || Pipe->PipeType == UsbdPipeTypeControl || Pipe->PipeType == UsbdPipeTypeIsochronous) {
      Invalid = USBD_STATUS_INVALID_PIPE_HANDLE;
      break;
    }
    if (Bulk.TransferBufferLength > Pipe->MaximumTransferSize) {
      Invalid = USBD_STATUS_INVALID_PARAMETER;
      break;
    }
    PUCHAR Buffer = SystemBuffer(Bulk.TransferBuffer, Bulk.TransferBufferMDL, Bulk.TransferBufferLength);
    if (Buffer == NULL && Bulk.TransferBufferLength != 0) {
      Invalid = USBD_STATUS_INVALID_PARAMETER;
      break;
    }
    Transfer->Pipe = Pipe;
    Transfer->Endpoint = Pipe->EndpointAddress;
    Transfer->CaptureTransfer = CaptureTransferOf(Pipe->PipeType);
    // The same URB field is request and result: a caller that asks for 512 bytes and gets 13 finds
    // 13 here on completion.
    Transfer->LengthField = &Bulk.TransferBufferLength;
    // The endpoint decides the direction, whatever the flags say.
    if (USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress)) {
      Transfer->Kind = USB_TRANSFER_KIND::In;
      Transfer->Buffer = Buffer;
      Transfer->BufferLength = Bulk.TransferBufferLength;
    } else {
      Transfer->Kind = USB_TRANSFER_KIND::Out;
      // Copied now, on the caller's thread; completion needs only the length from here on.
      if (Buffer != NULL) {
        Transfer->OutData.assign(Buffer, Buffer + Bulk.TransferBufferLength);
      }
    }
    break;
  }

  case URB_DECODE::Isochronous:
    return CompleteAtOnce(Irp, Urb, STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED);

  case URB_DECODE::SelectConfiguration:
    Invalid = BuildSelectConfiguration(Urb, Transfer.get());
    break;

  case URB_DECODE::AbortPipe: {
    // Only the pipe is recorded here. OnAbortPipe does the work on the host controller's thread,
    // in order with the pipe's other events.
    USB_HOST_PIPE* Pipe;
    {
      std::lock_guard<std::mutex> Guard(m_Lock);
      Pipe = LookupPipe(Urb->UrbPipeRequest.PipeHandle);
    }
    if (Pipe == NULL) {
      Invalid = USBD_STATUS_INVALID_PIPE_HANDLE;
      break;
    }
    Transfer->Kind = USB_TRANSFER_KIND::AbortPipe;
    Transfer->Pipe = Pipe;
    Transfer->Endpoint = Pipe->EndpointAddress;
    Transfer->CaptureTransfer = USBPCAP_TRANSFER::IrpInfo;
    break;
  }

  case URB_DECODE::HostPipeReset:
  case URB_DECODE::DeviceHaltClear:
  case URB_DECODE::HostPipeResetAndDeviceHaltClear: {
    // The three functions differ in which side they clear. HostPipeReset clears the host's Halted
    // flag and is done, DeviceHaltClear only sends CLEAR_FEATURE to the device, and the combined
    // one does both. Clearing Halted needs no Kick: a halt fails whatever is queued, so nothing is
    // left behind that waits for it.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Invalid = USBD_STATUS_INVALID_PARAMETER;
      break;
    }
    USB_HOST_PIPE* Pipe;
    {
      std::lock_guard<std::mutex> Guard(m_Lock);
      Pipe = LookupPipe(Urb->UrbPipeRequest.PipeHandle);
      if (Pipe != NULL && Row->Decode != URB_DECODE::DeviceHaltClear) {
        Pipe->Halted = false;
      }
    }
    if (Pipe == NULL) {
      Invalid = USBD_STATUS_INVALID_PIPE_HANDLE;
      break;
    }
    if (Row->Decode == URB_DECODE::HostPipeReset) {
      return CompleteAtOnce(Irp, Urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    Transfer->Kind = USB_TRANSFER_KIND::Control;
    Transfer->Pipe = &m_DefaultPipe;
    Transfer->Endpoint = 0;
    Transfer->CaptureTransfer = USBPCAP_TRANSFER::Control;
    // CLEAR_FEATURE(ENDPOINT_HALT) names the endpoint in wIndex, for example 0x81 for IN endpoint
    // 1, while the request itself travels over the default pipe.
    Transfer->Setup = MakeSetup(BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                                Pipe->EndpointAddress, 0);
    break;
  }

  case URB_DECODE::CurrentFrameNumber: {
    // Interrupt time counts units of 100 ns, so dividing by 10000 gives milliseconds, one for each
    // full-speed frame: 12,345,678 units are frame 1234. The cast to ULONG makes the number wrap
    // after 2^32 ms, about 49 days.
    ULONGLONG Milliseconds = KeQueryInterruptTime() / 10000;
    Urb->UrbGetCurrentFrameNumber.FrameNumber = (ULONG)Milliseconds;
    return CompleteAtOnce(Irp, Urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }

  case URB_DECODE::ControlTransfer:
  case URB_DECODE::Descriptor:
  case URB_DECODE::Feature:
  case URB_DECODE::Status:
  case URB_DECODE::VendorOrClass:
  case URB_DECODE::Configuration:
  case URB_DECODE::Interface:
    if (!BuildControl(Urb, *Row, Transfer.get())) {
      Invalid = USBD_STATUS_INVALID_PARAMETER;
    }
    break;
  }

  if (Invalid != USBD_STATUS_SUCCESS) {
    return CompleteAtOnce(Irp, Urb, NtStatusOf(Invalid), Invalid);
  }
  // Set before the transfer is queued; afterwards the host controller's thread may already have
  // written the final status.
  Urb->UrbHeader.Status = USBD_STATUS_PENDING;
  return QueueTransfer(Transfer.release());
}

// Control requests on the default pipe: the setup packet the URB stands for, and its data.
bool CUsbHostDevice::BuildControl(PURB Urb, const URB_FUNCTION_ROW& Row, USB_HOST_TRANSFER* Transfer)
{
  // Turns the URB into a setup packet with its data. Returns false when the URB does not decode,
  // when the length exceeds 16 bits, or when a length is given without a usable buffer.
  URB_CONTROL_REQUEST Request;
  if (!DecodeControlUrb(Urb, Row, &Request)) {
    return false;
  }
  ULONG Length = Request.LengthField != NULL ? *Request.LengthField : 0;
  if (Length > 0xFFFF) {
    return false;
  }
  PUCHAR System = SystemBuffer(Request.Buffer, Request.Mdl, Length);
  if (System == NULL && Length != 0) {
    return false;
  }
  Transfer->Setup = Request.Setup;
  // The length in the URB replaces whatever wLength the decoded setup held, so the packet and the
  // buffer agree. Reading an 18-byte descriptor sends wLength 18 and accepts at most 18 bytes.
  Transfer->Setup.wLength = (USHORT)Length;
  Transfer->Kind = USB_TRANSFER_KIND::Control;
  Transfer->Pipe = &m_DefaultPipe;
  // For the capture only; the transfer goes over the default pipe in either direction.
  Transfer->Endpoint = Request.In ? 0x80 : 0x00;
  Transfer->CaptureTransfer = USBPCAP_TRANSFER::Control;
  Transfer->LengthField = Request.LengthField;
  if (Request.In) {
    Transfer->Buffer = System;
    Transfer->BufferLength = Length;
  } else if (System != NULL) {
    Transfer->OutData.assign(System, System + Length);
  }
  return true;
}

// SET_CONFIGURATION for the URB's descriptor; the pipes are made when the device has accepted it.
USBD_STATUS CUsbHostDevice::BuildSelectConfiguration(PURB Urb, USB_HOST_TRANSFER* Transfer)
{
  // Checks the whole URB and plans its pipes first, then leaves the changes to PostProcess, which
  // runs under m_Lock when the device has answered. If a check fails, or the device refuses, the
  // old pipes and configuration stay in force.
  auto& Select = Urb->UrbSelectConfiguration;
  Transfer->Kind = USB_TRANSFER_KIND::Control;
  Transfer->Pipe = &m_DefaultPipe;
  Transfer->Endpoint = 0;
  Transfer->CaptureTransfer = USBPCAP_TRANSFER::Control;

  PUSB_CONFIGURATION_DESCRIPTOR Configuration = Select.ConfigurationDescriptor;
  // No descriptor means unconfigure: SET_CONFIGURATION 0 is sent, and on success all pipe handles
  // become invalid and the device returns to Addressed.
  if (Configuration == NULL) {
    Transfer->Setup = MakeSetup(0, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0);
    Transfer->PostProcess = [this](const USB_MODEL_RESULT& Result, USBD_STATUS* Status) {
      if (*Status != USBD_STATUS_SUCCESS) {
        return;
      }
      for (auto& Pipe : m_Pipes) {
        Pipe->Valid = false;
      }
      m_ConfigurationValue = 0;
      SetState(USB_DEVICE_STATE::Addressed);
      UNREFERENCED_PARAMETER(Result);
    };
    return USBD_STATUS_SUCCESS;
  }

  if (Configuration->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      Configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      Configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
  }

  // Every interface of the URB is found in the descriptor and its pipes described, before anything is sent.
  struct PLANNED_PIPE {
    PUSBD_PIPE_INFORMATION Info;
    USB_ENDPOINT_DESCRIPTOR Endpoint;
  };
  std::vector<PLANNED_PIPE> Planned;
  std::vector<PUSBD_INTERFACE_INFORMATION> Interfaces;
  // Two separate bounds: UrbEnd limits the interface records in the URB, ConfigurationEnd limits
  // the descriptors. Position moves through the first while Walk and Next move through the second.
  PUCHAR UrbEnd = (PUCHAR)Urb + Urb->UrbHeader.Length;
  PUCHAR Position = (PUCHAR)&Select.Interface;
  PUCHAR ConfigurationEnd = (PUCHAR)Configuration + Configuration->wTotalLength;
  for (ULONG Index = 0; Index < Configuration->bNumInterfaces; Index++) {
    PUSBD_INTERFACE_INFORMATION Interface = (PUSBD_INTERFACE_INFORMATION)Position;
    // The fixed part of the record must fit before its Length, InterfaceNumber or AlternateSetting
    // is read.
    if (Position + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > UrbEnd) {
      return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    PUSB_INTERFACE_DESCRIPTOR Descriptor = NULL;
    PUCHAR Walk = (PUCHAR)Configuration;
    // Steps by each descriptor's own length. A length under 2 stops the walk, since 0 would loop
    // forever, and so does one that reaches past the end. With a 9-byte configuration descriptor
    // first, the first interface is looked at from offset 9.
    while (Walk + 2 <= ConfigurationEnd && Walk[0] >= 2 && Walk + Walk[0] <= ConfigurationEnd) {
      PUSB_INTERFACE_DESCRIPTOR Candidate = (PUSB_INTERFACE_DESCRIPTOR)Walk;
      if (Candidate->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
          Candidate->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
          Candidate->bInterfaceNumber == Interface->InterfaceNumber &&
          Candidate->bAlternateSetting == Interface->AlternateSetting) {
        Descriptor = Candidate;
        break;
      }
      Walk += Walk[0];
    }
    if (Descriptor == NULL) {
      return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    // The record needs one pipe entry for each endpoint of the chosen alternate setting, both by
    // its own Length and within the URB, because PostProcess writes to all of them.
    ULONG Needed = GET_USBD_INTERFACE_SIZE(Descriptor->bNumEndpoints);
    if (Interface->Length < Needed || Position + Needed > UrbEnd) {
      return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    // Endpoints of the interface: the endpoint descriptors up to the next interface, whatever lies between.
    ULONG Found = 0;
    PUCHAR Next = (PUCHAR)Descriptor + Descriptor->bLength;
    // Class-specific and other descriptors between the endpoints are stepped over. For an
    // interface at offset 9 with two plain 7-byte endpoints, Next goes 18, 25, 32 and Found ends
    // at 2.
    while (Found < Descriptor->bNumEndpoints && Next + 2 <= ConfigurationEnd && Next[0] >= 2 &&
           Next + Next[0] <= ConfigurationEnd && Next[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (Next[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && Next[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        PLANNED_PIPE Pipe;
        // The nth endpoint descriptor fills the nth pipe entry, so a driver finds its pipes in
        // descriptor order.
        Pipe.Info = &Interface->Pipes[Found];
        memcpy(&Pipe.Endpoint, Next, sizeof(Pipe.Endpoint));
        Planned.push_back(Pipe);
        Found++;
      }
      Next += Next[0];
    }
    // The interface promised more endpoints than the descriptor holds. Going on would leave pipe
    // entries without a handle.
    if (Found != Descriptor->bNumEndpoints) {
      return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    Interface->Class = Descriptor->bInterfaceClass;
    Interface->SubClass = Descriptor->bInterfaceSubClass;
    Interface->Protocol = Descriptor->bInterfaceProtocol;
    Interface->NumberOfPipes = Descriptor->bNumEndpoints;
    Interfaces.push_back(Interface);
    // Moves by the length the caller gave, which may be more than Needed, as that is where the
    // caller put the next record.
    Position += Interface->Length;
  }

  UCHAR Value = Configuration->bConfigurationValue;
  Transfer->Setup = MakeSetup(0, USB_REQUEST_SET_CONFIGURATION, Value, 0, 0);
  Transfer->PostProcess = [this, Urb, Planned, Interfaces, Value](const USB_MODEL_RESULT& Result, USBD_STATUS* Status) {
    UNREFERENCED_PARAMETER(Result);
    if (*Status != USBD_STATUS_SUCCESS) {
      return;
    }
    // Selecting a configuration again, even the same one, ends the old handles; the driver has to
    // use the ones written below.
    for (auto& Pipe : m_Pipes) {
      Pipe->Valid = false;
    }
    for (const PLANNED_PIPE& Plan : Planned) {
      auto Pipe = std::make_unique<USB_HOST_PIPE>();
      Pipe->EndpointAddress = Plan.Endpoint.bEndpointAddress;
      // The two type bits of bmAttributes have the same values as USBD_PIPE_TYPE, so the cast
      // needs no table: 2 is bulk, 3 is interrupt.
      Pipe->PipeType = (USBD_PIPE_TYPE)(Plan.Endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
      // Bits 0 to 10 are the packet size; the bits above give extra transactions per microframe on
      // high-speed endpoints. 0x1400 therefore becomes 0x400, 1024 bytes.
      Pipe->MaximumPacketSize = Plan.Endpoint.wMaxPacketSize & 0x7FF;
      Pipe->Interval = Plan.Endpoint.bInterval;
      Pipe->MaximumTransferSize =
          Plan.Info->MaximumTransferSize != 0 ? Plan.Info->MaximumTransferSize : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      Plan.Info->MaximumPacketSize = Pipe->MaximumPacketSize;
      Plan.Info->EndpointAddress = Pipe->EndpointAddress;
      Plan.Info->Interval = Pipe->Interval;
      Plan.Info->PipeType = Pipe->PipeType;
      // The handle is the address of the pipe object. LookupPipe finds it by comparison, and
      // moving the unique_ptr into m_Pipes does not change it.
      Plan.Info->PipeHandle = Pipe.get();
      Plan.Info->MaximumTransferSize = Pipe->MaximumTransferSize;
      m_Pipes.push_back(std::move(Pipe));
    }
    for (PUSBD_INTERFACE_INFORMATION Interface : Interfaces) {
      Interface->InterfaceHandle = Interface;
    }
    Urb->UrbSelectConfiguration.ConfigurationHandle = (USBD_CONFIGURATION_HANDLE)this;
    m_ConfigurationValue = Value;
    SetState(USB_DEVICE_STATE::Configured);
  };
  return USBD_STATUS_SUCCESS;
}

// Takes ownership of the transfer, for URBs and the bus's own requests alike, and returns
// STATUS_PENDING whatever happens later. Everything the rest of the function needs is copied into
// locals first, as the transfer may be finished and freed once the lock is released.
NTSTATUS CUsbHostDevice::QueueTransfer(USB_HOST_TRANSFER* Transfer)
{
  PIRP Irp = Transfer->Irp;
  USB_HOST_PIPE* Pipe = Transfer->Pipe;
  bool Abort = Transfer->Kind == USB_TRANSFER_KIND::AbortPipe;
  ULONGLONG Id;
  bool EarlyCancel = false;
  {
    // Once queued, the transfer belongs to the host controller's thread: nothing of it is read after the lock.
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Ids only grow and are not reused, so a late cancel or model answer that carries an old id
    // cannot hit a newer transfer, which a pointer could.
    Id = Transfer->Id = m_NextId++;
    m_Transfers.emplace_back(Transfer);
    // Recorded under the lock, before the host controller's thread can reach the transfer, so its
    // submission stands ahead of its completion in the capture.
    CaptureSubmit(*Transfer);
    if (Abort) {
      Pipe->AbortWaiters.push_back(Transfer);
    } else {
      Pipe->Queue.push_back(Transfer);
    }
    if (Irp != NULL) {
      IoMarkIrpPending(Irp);
      // All the cancel routine has to go by. It gets the id and not the transfer's address,
      // because OnCancel looks the transfer up again and copes with finding none.
      Irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)Id;
      Irp->Tail.Overlay.DriverContext[1] = this;
      // Under the cancel spin lock IoCancelIrp either has marked the IRP already or finds the routine set. A
      // cancel that came first is handled by the host controller like any other.
      KIRQL OldIrql;
      IoAcquireCancelSpinLock(&OldIrql);
      EarlyCancel = Irp->Cancel;
      if (!EarlyCancel) {
        IoSetCancelRoutine(Irp, CancelRoutine);
      }
      IoReleaseCancelSpinLock(OldIrql);
    }
  }
  auto Self = shared_from_this();
  // No cancel routine was set, so the notice is posted from here in its place. Finish relies on
  // exactly one such notice for each cancelled IRP.
  if (EarlyCancel) {
    m_Controller->PostToHostController([Self, Id] { Self->OnCancel(Id); });
    return STATUS_PENDING;
  }
  if (Abort) {
    m_Controller->PostToHostController([Self, Pipe] { Self->OnAbortPipe(Pipe); });
  } else {
    m_Controller->PostToHostController([Self, Pipe] { Self->Kick(Pipe); });
  }
  return STATUS_PENDING;
}

VOID CUsbHostDevice::SubmitInternalControl(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
                                           USB_INTERNAL_DONE Done)
{
  // Queues a control request of the bus itself on the default pipe, in line with the driver's
  // requests. Done runs on the host controller's thread, except when the device is already gone:
  // then it runs at once on the caller's thread.
  auto* Transfer = new USB_HOST_TRANSFER();
  Transfer->Kind = USB_TRANSFER_KIND::Control;
  Transfer->Pipe = &m_DefaultPipe;
  Transfer->Setup = Setup;
  Transfer->OutData = std::move(OutData);
  // For data to the device, wLength follows the bytes actually passed in; for data from the
  // device, the caller's wLength stands and also bounds what is accepted.
  Transfer->Setup.wLength = (Setup.bmRequestType.B & 0x80) ? Setup.wLength : (USHORT)Transfer->OutData.size();
  Transfer->BufferLength = (Setup.bmRequestType.B & 0x80) ? Setup.wLength : 0;
  Transfer->InternalDone = std::move(Done);
  Transfer->Function = URB_FUNCTION_CONTROL_TRANSFER;
  Transfer->Endpoint = (Setup.bmRequestType.B & 0x80) ? 0x80 : 0x00;
  Transfer->CaptureTransfer = USBPCAP_TRANSFER::Control;
  if (Setup.bRequest == USB_REQUEST_SET_ADDRESS && !(Setup.bmRequestType.B & 0x80)) {
    UCHAR Address = (UCHAR)Setup.wValue;
    Transfer->PostProcess = [this, Address](const USB_MODEL_RESULT&, USBD_STATUS* Status) {
      // Runs under m_Lock, hence m_State and not State(). The check matters because the answer may
      // be handled after OnGone has set the state but before its clean-up has run.
      if (*Status == USBD_STATUS_SUCCESS && m_State != USB_DEVICE_STATE::Gone) {
        m_Address = Address;
        SetState(USB_DEVICE_STATE::Addressed);
      }
    };
  }
  if (State() == USB_DEVICE_STATE::Gone) {
    std::vector<UCHAR> None;
    // The callback is moved out before the transfer is deleted, as it lives inside it.
    USB_INTERNAL_DONE Callback = std::move(Transfer->InternalDone);
    delete Transfer;
    Callback(USBD_STATUS_DEVICE_GONE, None);
    return;
  }
  QueueTransfer(Transfer);
}

// ---- host controller thread -------------------------------------------------------------------------------------

USB_HOST_TRANSFER* CUsbHostDevice::FindTransfer(ULONGLONG Id, USB_HOST_PIPE** Pipe)
{
  // The caller holds m_Lock. NULL means that the transfer has completed already, which is normal
  // for a late cancel.
  for (auto& Transfer : m_Transfers) {
    if (Transfer->Id == Id) {
      if (Pipe != NULL) {
        *Pipe = Transfer->Pipe;
      }
      return Transfer.get();
    }
  }
  return NULL;
}

// Starts the transfer at the head of the pipe if none is active. It may be called at any time:
// with an active transfer or an empty queue it does nothing, so callers need not check first.
VOID CUsbHostDevice::Kick(USB_HOST_PIPE* Pipe)
{
  std::vector<USB_HOST_TRANSFER*> Done;
  USB_HOST_TRANSFER* Head = NULL;
  USB_HOST_TRANSFER Call;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (Pipe->Active || Pipe->Queue.empty()) {
      return;
    }
    // Also catches transfers that passed the check in SubmitUrb just before the device went or the
    // pipe halted.
    if (m_State == USB_DEVICE_STATE::Gone) {
      FailQueued(Pipe, USBD_STATUS_DEVICE_GONE, Done);
    } else if (Pipe->Halted) {
      FailQueued(Pipe, USBD_STATUS_ENDPOINT_HALTED, Done);
    } else {
      Head = Pipe->Queue.front();
      USB_HOST_FAULT Fault;
      if (m_Controller->MatchFault(m_Port, Pipe->EndpointAddress,
                                   Head->Kind == USB_TRANSFER_KIND::Control ? &Head->Setup : NULL, &Fault)) {
        if (Fault.NeverComplete) {
          // Active keeps the transfers behind it waiting, while Held tells ReleaseAbortWaiters and
          // ReleaseHeld that the model does not have this one.
          Pipe->Active = true; // held here: the device never sees it, and no answer ever comes
          Pipe->Held = true;
          return;
        }
        Pipe->Queue.pop_front();
        Head->UsbdStatus = Fault.Status;
        Head->Transferred = 0;
        // USBD_HALTED goes by the error bits of the status, so an injected fault may halt the pipe
        // for more statuses than HaltsPipe lists for model answers. The default pipe is left out,
        // as a new setup packet clears its stall.
        if (Pipe != &m_DefaultPipe && USBD_HALTED(Fault.Status)) {
          Pipe->Halted = true;
        }
        Done.push_back(Head);
        if (Pipe->Halted) {
          FailQueued(Pipe, USBD_STATUS_ENDPOINT_HALTED, Done);
        }
        Head = NULL;
      }
    }
    if (Head != NULL) {
      Head->WithModel = true;
      Pipe->Active = true;
      // Copied so that the model can be called without the lock. OutData is copied and not moved,
      // because OnModelDone takes the transferred length from the original's size.
      Call.Id = Head->Id;
      Call.Kind = Head->Kind;
      Call.Setup = Head->Setup;
      Call.OutData = Head->OutData;
      Call.BufferLength = Head->BufferLength;
    }
  }
  if (Head == NULL) {
    bool Faulted = !Done.empty();
    FinishAll(Done);
    if (Faulted) {
      // Each round removes at least one transfer, so the recursion ends when the queue is empty, a
      // transfer goes to the model, or a fault holds one.
      Kick(Pipe); // the transfers behind a faulted one go on
    }
    return;
  }

  auto Self = shared_from_this();
  ULONGLONG Id = Call.Id;
  // The model may answer on any thread, even from inside the call below. The answer is only
  // posted, so OnModelDone runs later on the host controller's thread, and Self keeps the device
  // alive until then.
  USB_MODEL_COMPLETION Completion = [Self, Pipe, Id](const USB_MODEL_RESULT& Result) {
    Self->m_Controller->PostToHostController([Self, Pipe, Id, Result] { Self->OnModelDone(Pipe, Id, Result); });
  };
  switch (Call.Kind) {
  case USB_TRANSFER_KIND::Control:
    m_Model->Control(Call.Setup, std::move(Call.OutData), std::move(Completion));
    break;
  case USB_TRANSFER_KIND::In:
    m_Model->TransferIn(Pipe->EndpointAddress, Call.BufferLength, std::move(Completion));
    break;
  case USB_TRANSFER_KIND::Out:
    m_Model->TransferOut(Pipe->EndpointAddress, std::move(Call.OutData), std::move(Completion));
    break;
  case USB_TRANSFER_KIND::AbortPipe:
    break;
  }
}

VOID CUsbHostDevice::OnModelDone(USB_HOST_PIPE* Pipe, ULONGLONG Id, USB_MODEL_RESULT Result)
{
  std::vector<USB_HOST_TRANSFER*> Done;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // The id has to match the head. If transfer 5 was ended by a port reset and 6 is active now, a
    // late answer for 5 must not complete 6 with the wrong data.
    if (!Pipe->Active || Pipe->Queue.empty() || Pipe->Queue.front()->Id != Id) {
      return; // ended meanwhile (device gone, port reset); the model's late answer is dropped
    }
    USB_HOST_TRANSFER* Transfer = Pipe->Queue.front();
    Pipe->Queue.pop_front();
    Pipe->Active = false;

    USBD_STATUS Status = UsbdStatusOf(Result.Status);
    if (Transfer->Kind == USB_TRANSFER_KIND::Out) {
      // A model that claims more than it was given is cut to the size sent: 100 reported for 64
      // bytes counts as 64.
      Transfer->Transferred = (ULONG)std::min(Result.Length, Transfer->OutData.size());
    } else if (Transfer->Kind == USB_TRANSFER_KIND::Control && !(Transfer->Setup.bmRequestType.B & 0x80)) {
      // A control transfer moves its data stage whole or not at all.
      Transfer->Transferred = Status == USBD_STATUS_SUCCESS ? (ULONG)Transfer->OutData.size() : 0;
    } else {
      // Covers IN pipes and control reads. With room for 64 bytes and a successful answer of 70,
      // 64 are copied, the length becomes 64 and the status becomes an overrun, which halts any
      // pipe but the default one. A shorter answer is a normal short transfer and stays a success.
      size_t Taken = std::min(Result.Data.size(), (size_t)Transfer->BufferLength);
      if (Result.Data.size() > Transfer->BufferLength && Status == USBD_STATUS_SUCCESS) {
        Status = USBD_STATUS_DATA_OVERRUN; // more than asked for: cut, and an error as on the cable
      }
      if (Transfer->Irp != NULL && Transfer->Buffer != NULL && Taken != 0) {
        memcpy(Transfer->Buffer, Result.Data.data(), Taken);
      }
      if (Transfer->Irp == NULL) {
        Transfer->InternalData.assign(Result.Data.begin(), Result.Data.begin() + (ptrdiff_t)Taken);
      }
      Transfer->Transferred = (ULONG)Taken;
    }
    // Endpoint 0 never stays halted: the next setup packet clears a stall there, so later control
    // requests must go through.
    if (Pipe != &m_DefaultPipe && HaltsPipe(Status)) {
      Pipe->Halted = true;
    }
    if (Transfer->PostProcess) {
      // Runs before the status is stored, as it may change it, and before the IRP completes, so a
      // driver finds its pipe handles in the URB when its completion routine runs.
      Transfer->PostProcess(Result, &Status);
    }
    Transfer->UsbdStatus = Status;
    Done.push_back(Transfer);
    // The failed transfer is already in Done, so it completes ahead of those queued behind it, and
    // abort waiters come after them all.
    if (Pipe->Halted) {
      FailQueued(Pipe, USBD_STATUS_ENDPOINT_HALTED, Done);
    }
    ReleaseAbortWaiters(Pipe, Done);
  }
  FinishAll(Done);
  Kick(Pipe);
}

// Queued transfers (not the one with the model) end with the status, in submission order.
VOID CUsbHostDevice::FailQueued(USB_HOST_PIPE* Pipe, USBD_STATUS UsbdStatus, std::vector<USB_HOST_TRANSFER*>& Done)
{
  // The caller holds m_Lock and finishes Done after releasing it. With queue 7, 8, 9 and an active
  // pipe, 8 and 9 are taken and 7 stays with the model; with Active cleared all three go, in that
  // order.
  size_t Keep = Pipe->Active ? 1 : 0;
  while (Pipe->Queue.size() > Keep) {
    USB_HOST_TRANSFER* Transfer = Pipe->Queue[Keep];
    Pipe->Queue.erase(Pipe->Queue.begin() + (ptrdiff_t)Keep);
    Transfer->UsbdStatus = UsbdStatus;
    Transfer->Transferred = 0;
    Done.push_back(Transfer);
  }
}

// An abort ends once the pipe has nothing with the device; a transfer a fault holds does not keep it waiting.
VOID CUsbHostDevice::ReleaseAbortWaiters(USB_HOST_PIPE* Pipe, std::vector<USB_HOST_TRANSFER*>& Done)
{
  // The caller holds m_Lock and has queued the failed transfers in Done beforehand, so that an
  // abort completes after the transfers it ended.
  if (Pipe->Active && !Pipe->Held) {
    return;
  }
  for (USB_HOST_TRANSFER* Waiter : Pipe->AbortWaiters) {
    Waiter->UsbdStatus = m_State == USB_DEVICE_STATE::Gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_SUCCESS;
    Done.push_back(Waiter);
  }
  Pipe->AbortWaiters.clear();
}

VOID CUsbHostDevice::OnAbortPipe(USB_HOST_PIPE* Pipe)
{
  std::vector<USB_HOST_TRANSFER*> Done;
  bool AbortModel = false;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Everything still queued ends here as cancelled. If the model has a transfer, the abort URB
    // itself keeps waiting until the answer to that one arrives in OnModelDone.
    FailQueued(Pipe, USBD_STATUS_CANCELED, Done);
    AbortModel = Pipe->Active;
    ReleaseAbortWaiters(Pipe, Done);
  }
  FinishAll(Done);
  if (AbortModel) {
    m_Model->Abort(Pipe->EndpointAddress);
  }
}

// Handles the notice that an IRP was cancelled, whether from the cancel routine or from
// QueueTransfer. What it does depends on where the transfer is: finished and waiting, at the head
// of an active pipe, or still queued.
VOID CUsbHostDevice::OnCancel(ULONGLONG Id)
{
  std::vector<USB_HOST_TRANSFER*> Done;
  bool AbortModel = false;
  USB_HOST_PIPE* Pipe = NULL;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    USB_HOST_TRANSFER* Transfer = FindTransfer(Id, &Pipe);
    if (Transfer == NULL) {
      return;
    }
    Transfer->CancelSeen = true;
    // The transfer had ended before the cancel arrived. It keeps the result it has, so one that
    // succeeded still completes as a success.
    if (Transfer->AwaitingCancelRoutine) {
      Done.push_back(Transfer);
    } else if (Transfer->Kind == USB_TRANSFER_KIND::AbortPipe) {
      // An abort is not cancelled on its own; it ends with its pipe.
    } else if (Pipe->Active && Pipe->Queue.front() == Transfer) {
      // The model is asked to give the transfer up, and its answer completes the IRP, perhaps with
      // data that had already arrived. A transfer held by a fault stays where it is, with
      // CancelSeen set for ReleaseHeld.
      AbortModel = true;
    } else {
      auto Found = std::find(Pipe->Queue.begin(), Pipe->Queue.end(), Transfer);
      if (Found != Pipe->Queue.end()) {
        Pipe->Queue.erase(Found);
        Transfer->UsbdStatus = USBD_STATUS_CANCELED;
        Transfer->Transferred = 0;
        Done.push_back(Transfer);
      }
    }
  }
  FinishAll(Done);
  if (AbortModel) {
    m_Model->Abort(Pipe->EndpointAddress);
  }
}

// Ends everything on every pipe, resets the model, then gives the device its address and
// configuration back. The IRP completes with the status of the last of these steps.
VOID CUsbHostDevice::OnResetPort(PIRP Irp)
{
  std::vector<USB_HOST_TRANSFER*> Done;
  UCHAR Address;
  UCHAR Configuration;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    for (USB_HOST_PIPE* Pipe : AllPipes()) {
      // The model's transfers are ended here without its answer; OnModelDone drops that answer if
      // it still comes.
      Pipe->Active = false;
      Pipe->Held = false;
      FailQueued(Pipe, USBD_STATUS_CANCELED, Done);
      Pipe->Halted = false;
      ReleaseAbortWaiters(Pipe, Done);
    }
    // Saved before the reset, so that the requests below restore the values that were in force.
    Address = m_Address;
    Configuration = m_ConfigurationValue;
  }
  FinishAll(Done);
  m_Model->PortReset();
  // The device comes back with the address and configuration it had.
  auto Self = shared_from_this();
  SubmitInternalControl(MakeSetup(0, USB_REQUEST_SET_ADDRESS, Address, 0, 0), {},
                        [](USBD_STATUS, const std::vector<UCHAR>&) {});
  // Waits behind SET_ADDRESS on the default pipe, so the order is kept. It has no PostProcess, so
  // the pipes are not rebuilt and the driver's handles stay valid across the reset. If the device
  // has gone, the callback still runs and the IRP ends with STATUS_DEVICE_NOT_CONNECTED.
  SubmitInternalControl(MakeSetup(0, USB_REQUEST_SET_CONFIGURATION, Configuration, 0, 0), {},
                        [Self, Irp](USBD_STATUS Status, const std::vector<UCHAR>&) {
                          Irp->IoStatus.Status = NtStatusOf(Status);
                          Irp->IoStatus.Information = 0;
                          KIRQL OldIrql;
                          KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
                          IoCompleteRequest(Irp, IO_NO_INCREMENT);
                          KeLowerIrql(OldIrql);
                        });
}

// Must be called without m_Lock: Finish takes it, and a completion routine may submit its next URB
// from inside IoCompleteRequest, which takes it again.
VOID CUsbHostDevice::FinishAll(std::vector<USB_HOST_TRANSFER*>& Done)
{
  for (USB_HOST_TRANSFER* Transfer : Done) {
    Finish(Transfer);
  }
  Done.clear();
}

// Ends a transfer that has left its pipe: the URB's fields, the capture, then the IRP at DISPATCH_LEVEL.
VOID CUsbHostDevice::Finish(USB_HOST_TRANSFER* Transfer)
{
  // The bus's own transfers have no cancel race to settle. The callback, data and status are moved
  // to locals because erasing the entry frees the transfer, and the callback runs last, free to
  // submit the next request.
  if (Transfer->Irp == NULL) {
    CaptureCompletion(*Transfer);
    USB_INTERNAL_DONE Callback = std::move(Transfer->InternalDone);
    std::vector<UCHAR> Data = std::move(Transfer->InternalData);
    USBD_STATUS Status = Transfer->UsbdStatus;
    {
      std::lock_guard<std::mutex> Guard(m_Lock);
      m_Transfers.erase(std::remove_if(m_Transfers.begin(), m_Transfers.end(),
                                       [Transfer](const auto& Item) { return Item.get() == Transfer; }),
                        m_Transfers.end());
    }
    if (Callback) {
      Callback(Status, Data);
    }
    return;
  }
  // Whoever takes the routine out decides who completes the IRP. A non-NULL return means that no
  // cancel can come any more; NULL means that a notice is due, and completing now would leave the
  // cancel routine with a freed IRP. With CancelSeen set the notice has been handled, and the IRP
  // may complete.
  if (!Transfer->CancelSeen && IoSetCancelRoutine(Transfer->Irp, NULL) == NULL) {
    // IoCancelIrp has taken the routine and its notice is on its way; the IRP completes when it arrives.
    std::lock_guard<std::mutex> Guard(m_Lock);
    Transfer->AwaitingCancelRoutine = true;
    return;
  }
  CompleteIrp(Transfer);
}

VOID CUsbHostDevice::CompleteIrp(USB_HOST_TRANSFER* Transfer)
{
  // Irp is kept in a local because the transfer is freed before the IRP completes.
  PIRP Irp = Transfer->Irp;
  PURB Urb = Transfer->Urb;
  Urb->UrbHeader.Status = Transfer->UsbdStatus;
  if (Transfer->LengthField != NULL) {
    *Transfer->LengthField = Transfer->Transferred;
  }
  // Has to precede IoCompleteRequest, as the captured data is read from the caller's buffer.
  CaptureCompletion(*Transfer);
  Irp->IoStatus.Status = NtStatusOf(Transfer->UsbdStatus);
  Irp->IoStatus.Information = 0;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Removed before completion, so a driver that checks the pending count from its completion
    // routine no longer sees this transfer.
    m_Transfers.erase(std::remove_if(m_Transfers.begin(), m_Transfers.end(),
                                     [Transfer](const auto& Item) { return Item.get() == Transfer; }),
                      m_Transfers.end());
  }
  KIRQL OldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  KeLowerIrql(OldIrql);
}

VOID NTAPI CUsbHostDevice::CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  // Both values are read before the spin lock is released. The IRP stays alive until the notice
  // posted below is handled, since Finish does not complete it before.
  ULONGLONG Id = (ULONGLONG)(ULONG_PTR)Irp->Tail.Overlay.DriverContext[0];
  CUsbHostDevice* Device = (CUsbHostDevice*)Irp->Tail.Overlay.DriverContext[1];
  // Released before anything else is done: QueueTransfer takes this spin lock while it holds
  // m_Lock, so taking m_Lock under it here could deadlock. For the same reason the real work is
  // left to OnCancel.
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  auto Self = Device->shared_from_this();
  Device->m_Controller->PostToHostController([Self, Id] { Self->OnCancel(Id); });
}

// ---- capture ----------------------------------------------------------------------------------------------------

VOID CUsbHostDevice::CaptureSubmit(const USB_HOST_TRANSFER& Transfer)
{
  // Writes one record for a submission, or two for a control transfer that sends data: the setup
  // packet, then the data stage. QueueTransfer calls it with m_Lock held.
  CUsbPcapWriter& Capture = m_Controller->Capture();
  if (!Capture.IsOpen()) {
    return;
  }
  USBPCAP_RECORD Record;
  // Pairs the submission with its completion: the IRP's address for a driver's request, the
  // transfer id for the bus's own. CaptureCompletion has to form it the same way.
  Record.IrpId = Transfer.Irp != NULL ? (ULONGLONG)(ULONG_PTR)Transfer.Irp : Transfer.Id;
  Record.Status = USBD_STATUS_SUCCESS;
  Record.Function = Transfer.Function;
  Record.Device = m_Address;
  Record.Endpoint = Transfer.Endpoint;
  Record.Transfer = Transfer.CaptureTransfer;
  if (Transfer.CaptureTransfer == USBPCAP_TRANSFER::Control) {
    Record.Stage = USBPCAP_STAGE::Setup;
    Record.Data = (const UCHAR*)&Transfer.Setup;
    Record.DataLength = sizeof(Transfer.Setup);
    Capture.Write(Record);
    if (!Transfer.OutData.empty()) {
      Record.Stage = USBPCAP_STAGE::Data;
      Record.Data = Transfer.OutData.data();
      Record.DataLength = (ULONG)Transfer.OutData.size();
      Capture.Write(Record);
    }
    return;
  }
  if (Transfer.Kind == USB_TRANSFER_KIND::Out) {
    Record.Data = Transfer.OutData.data();
    Record.DataLength = (ULONG)Transfer.OutData.size();
  }
  Capture.Write(Record);
}

VOID CUsbHostDevice::CaptureCompletion(const USB_HOST_TRANSFER& Transfer)
{
  CUsbPcapWriter& Capture = m_Controller->Capture();
  if (!Capture.IsOpen()) {
    return;
  }
  USBPCAP_RECORD Record;
  Record.IrpId = Transfer.Irp != NULL ? (ULONGLONG)(ULONG_PTR)Transfer.Irp : Transfer.Id;
  Record.Status = Transfer.UsbdStatus;
  Record.Function = Transfer.Function;
  Record.Completion = true;
  // The address in force now, after PostProcess has run. A SET_ADDRESS to 1 that succeeds is
  // submitted under device 0 and completes under device 1.
  Record.Device = m_Address;
  Record.Endpoint = Transfer.Endpoint;
  Record.Transfer = Transfer.CaptureTransfer;
  Record.Stage = USBPCAP_STAGE::Complete;
  bool In = Transfer.Kind == USB_TRANSFER_KIND::In ||
            (Transfer.Kind == USB_TRANSFER_KIND::Control && (Transfer.Setup.bmRequestType.B & 0x80));
  // Only a successful read carries data. A read cut by an overrun is recorded with its status
  // alone, although bytes were copied to the caller.
  if (In && Transfer.UsbdStatus == USBD_STATUS_SUCCESS) {
    Record.Data = Transfer.Irp != NULL ? Transfer.Buffer : Transfer.InternalData.data();
    Record.DataLength = Transfer.Transferred;
  }
  Capture.Write(Record);
}
