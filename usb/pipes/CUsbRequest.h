// One reusable USB transfer: an IRP, a URB and an optional transfer buffer, allocated once and used for every
// transfer of one pipe.
#pragma once

#include "usb.h"
#include "wdm.h"

class CUsbPipe;
class CUsbPipeOwner;
class KUsbLowerDevice;

// Request events given to a vendor request's callback.
constexpr ULONG USB_EVENT_WRITE_COMPLETED = 7;
constexpr ULONG USB_EVENT_READ_COMPLETED = 8;

// Flags of CUsbPipe::onRequestCompleted.
constexpr ULONG USB_REQUEST_DEVICE_GONE = 0x1;
constexpr ULONG USB_REQUEST_READ = 0x10;

typedef VOID (*PUSB_REQUEST_CALLBACK)(PVOID userData, ULONG event, NTSTATUS status, ULONG length, UCHAR requestCode);

class CUsbRequest {
public:
  static constexpr ULONG Signature = 0xDADABEBE;

  CUsbRequest();
  virtual ~CUsbRequest();

  CUsbRequest(const CUsbRequest&) = delete;
  CUsbRequest& operator=(const CUsbRequest&) = delete;

  NTSTATUS init(CUsbPipeOwner* owner, CUsbPipe* pipe, ULONG bufferSize);
  void resetCurrent();

  NTSTATUS setupRead();
  NTSTATUS setupWrite(PVOID data, ULONG length);
  NTSTATUS isochroneRead();
  void vendorIn(UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length);
  void vendorOut(UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length);
  void setVendorFunction(USHORT function) { m_vendorFunction = function; }

  // Asynchronous: the completion reaches the pipe's onRequestCompleted. *busCalled tells whether the bus driver
  // got the IRP; when it did, the completion has run or will run, even for an error returned here.
  NTSTATUS submit(bool* busCalled);
  // Synchronous on the caller's thread, at PASSIVE_LEVEL.
  NTSTATUS submitVendorCommand();
  // Its two halves, for a caller that must know when the IRP is ready to be cancelled.
  void prepareVendorCommand();
  NTSTATUS callVendorCommand();
  // Asynchronous; the completion returns the request to its pipe.
  NTSTATUS resetPipe(USBD_PIPE_HANDLE pipeHandle);
  // Asynchronous, at PASSIVE_LEVEL; the completion hands the request back to its pipe.
  NTSTATUS cyclePort();
  bool cancel();

  void setCallback(PUSB_REQUEST_CALLBACK callback, PVOID userData)
  {
    m_callback = callback;
    m_userData = userData;
  }
  void signalCompletion(ULONG event, NTSTATUS status);
  PUSB_REQUEST_CALLBACK callback() const { return m_callback; }
  PVOID callbackContext() const { return m_userData; }

  PIRP Irp() const { return m_irp; }
  NTSTATUS IrpStatus() const { return m_irp->IoStatus.Status; }
  USBD_STATUS UrbStatus() const { return m_urb->UrbHeader.Status; }
  PURB Urb() const { return m_urb; }
  ULONG TransferredLength() const { return m_urb->UrbBulkOrInterruptTransfer.TransferBufferLength; }
  PUCHAR TransferBuffer() const { return m_buffer; }
  ULONG BufferSize() const { return m_bufferSize; }
  PUCHAR CurrentData() const { return m_currentData; }
  ULONG CurrentLength() const { return m_currentLength; }
  void setCurrentLength(ULONG length) { m_currentLength = length; }
  ULONG RequestedLength() const { return m_requestedLength; }
  bool IsRead() const { return m_isRead != 0; }
  CUsbPipe* Pipe() const { return m_pipe; }
  bool IsValid() const { return m_signature == Signature; }

  // The link of the pipe's queues; first behind the vtable, as the framework's lists expect.
  LIST_ENTRY m_link;

private:
  static NTSTATUS NTAPI onIrpCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  static NTSTATUS NTAPI onResetCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  static NTSTATUS NTAPI onCycleCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  void prepareIrp(ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine);
  void buildVendor(bool in, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length);

  ULONG m_signature;
  PUCHAR m_buffer;
  ULONG m_bufferSize;
  PUCHAR m_currentData;
  ULONG m_currentLength;
  ULONG m_requestedLength;
  ULONG m_urbAreaSize;
  UCHAR m_isRead;
  CCHAR m_stackSize;
  PUSB_REQUEST_CALLBACK m_callback;
  PVOID m_userData;
  USHORT m_vendorFunction;
  ULONG m_isoPacketSize;
  ULONG m_isoPacketCount;
  CUsbPipeOwner* m_owner;
  CUsbPipe* m_pipe;
  KUsbLowerDevice* m_lowerDevice;
  PIRP m_irp;
  PURB m_urb;
  IO_STATUS_BLOCK m_ioStatus;
};
