#include "CChannelInstance.h"

#include "CUsbControlPipe.h"
#include "CUsbInterruptPipe.h"
#include "KIrpRef.h"
#include "KvUsbTrace.h"

CChannelInstance::CChannelInstance(bool deletable)
    : m_link(), m_owner(nullptr), m_controlPipe(nullptr), m_receivePipe(nullptr), m_transmitPipe(nullptr),
      m_state(csClosed), m_blockSize(0), m_streamID(KV_STREAM_NONE), m_mode(0), m_forceClose(0),
      m_deletable(deletable ? 1 : 0), m_opener(nullptr), m_rxBlock(nullptr), m_rxCapacity(0), m_rxPosition(0),
      m_txData(nullptr), m_txLength(0), m_txSent(0), m_maxTransferSize(0), m_txFragment(), m_txLock(0),
      m_txInHand(nullptr), m_busy(0), m_released(0)
{
  KeInitializeSpinLock(&m_txLock);
  m_txQueue.setDispatchProc(this, dispatchTransmit);
  m_rxQueue.setDispatchProc(this, dispatchReceive);
}

CChannelInstance::~CChannelInstance()
{
  commonTrace(KV_TRACE_CLOSE, "Destructor CChannelInstance %p", this);
}

NTSTATUS CChannelInstance::init(CUsbControlPipe* controlPipe, ULONG blockSize, ULONG stream, ULONG mode,
                                CUsbInterruptPipe* receivePipe, CUsbInterruptPipe* transmitPipe, CChannelOwner* owner)
{
  m_controlPipe = controlPipe;
  m_blockSize = blockSize;
  setStreamID(stream);
  m_mode = mode;
  m_receivePipe = receivePipe;
  m_transmitPipe = transmitPipe;
  m_owner = owner;
  // Byte 1 of a split fragment holds its length in 6 bits, whatever the packet size.
  m_maxTransferSize = transmitPipe != nullptr ? KvControlFragmentSize(transmitPipe->maximumPacketSize()) : blockSize;
  m_rxBlock = nullptr;
  m_rxCapacity = 0;
  m_rxPosition = 0;
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  m_txData = nullptr;
  m_txLength = 0;
  m_txSent = 0;
  KeReleaseSpinLock(&m_txLock, irql);
  return allocate(blockSize);
}

ULONG CChannelInstance::requestCode(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
  case IRP_MJ_READ:
    return IOCTL_KV_READ;
  case IRP_MJ_WRITE:
    return IOCTL_KV_WRITE;
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    return stack->Parameters.DeviceIoControl.IoControlCode;
  default:
    usbError("! unexpected IRP Major function %X", stack->MajorFunction);
    return 0;
  }
}

void CChannelInstance::dumpRequest(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PVOID systemBuffer = irp->AssociatedIrp.SystemBuffer;
  switch (stack->MajorFunction) {
  case IRP_MJ_READ:
    usbError("IRP_MJ_READ");
    usbError(" BufferedReadDest      %p", systemBuffer);
    break;
  case IRP_MJ_WRITE:
    usbError("IRP_MJ_WRITE");
    usbError(" BufferedWriteSource   %p", systemBuffer);
    break;
  case IRP_MJ_DEVICE_CONTROL:
    switch (METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode)) {
    case METHOD_OUT_DIRECT:
      usbError("IRP_MJ_DEVICE_CONTROL - DIRECT OUT");
      break;
    case METHOD_IN_DIRECT:
      usbError("IRP_MJ_DEVICE_CONTROL - DIRECT IN");
      break;
    default:
      usbError("IRP_MJ_DEVICE_CONTROL - BUFFERED");
      break;
    }
    break;
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    usbError("IRP_MJ_INTERNAL_DEVICE_CONTROL");
    break;
  default:
    return;
  }
  usbError(" MDL                   %p", irp->MdlAddress);
  usbError(" UserBuffer            %p", irp->UserBuffer);
  if (stack->MajorFunction == IRP_MJ_READ) {
    usbError(" ReadSize              %d", stack->Parameters.Read.Length);
  } else if (stack->MajorFunction == IRP_MJ_WRITE) {
    usbError(" WriteSize             %d", stack->Parameters.Write.Length);
  } else {
    usbError(" IoctlInputBufferSize  %dp", stack->Parameters.DeviceIoControl.InputBufferLength);
    usbError(" IoctlOutputBufferSize %d", stack->Parameters.DeviceIoControl.OutputBufferLength);
    usbError(" IoctlBuffer           %p", systemBuffer);
  }
}

NTSTATUS CChannelInstance::writeInput(PIRP irp, PUCHAR* data, ULONG* length)
{
  PVOID buffer = nullptr;
  KIrpRef(irp).GetInputBuffer(&buffer, length);
  *data = static_cast<PUCHAR>(buffer);
  if (buffer == nullptr || *length == 0) {
    usbError("! write buffer expected, size is %d", *length);
    return STATUS_INVALID_USER_BUFFER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CChannelInstance::dispatchTransmit(PVOID owner, PIRP irp)
{
  return static_cast<CChannelInstance*>(owner)->startIo(irp);
}

NTSTATUS CChannelInstance::dispatchReceive(PVOID owner, PIRP irp)
{
  return static_cast<CChannelInstance*>(owner)->read(irp);
}

NTSTATUS CChannelInstance::startIo(PIRP)
{
  // A flush may have completed the request handed in; only what the queue hands over is worked on.
  PIRP irp = m_txQueue.takeCurrent();
  if (irp == nullptr) {
    return STATUS_SUCCESS;
  }
  __atomic_store_n(&m_txInHand, irp, __ATOMIC_RELEASE);
  NTSTATUS status;
  switch (requestCode(irp)) {
  case IOCTL_KV_OPEN_CHANNEL:
  case IOCTL_KV_B1_OPEN:
  case IOCTL_KV_B2_OPEN:
  case IOCTL_KV_DCH_OPEN:
    status = openChannel(irp);
    break;
  case IOCTL_KV_CLOSE_CHANNEL:
  case IOCTL_KV_B1_CLOSE:
  case IOCTL_KV_B2_CLOSE:
  case IOCTL_KV_DCH_CLOSE:
    status = closeChannel(irp);
    break;
  case IOCTL_KV_WRITE:
  case IOCTL_KV_B1_WRITE:
  case IOCTL_KV_B2_WRITE:
  case IOCTL_KV_DCH_WRITE:
    status = write(irp);
    break;
  default:
    status = STATUS_INVALID_DEVICE_REQUEST;
    break;
  }
  if (!NT_SUCCESS(status)) {
    txQueueComplete(status, 0);
  }
  return status;
}

NTSTATUS CChannelInstance::queueVendor(UCHAR requestCode, USHORT value, PVOID buffer, ULONG length)
{
  holdBusy();
  NTSTATUS status = m_controlPipe->vendorOutAsync(requestCode, value, static_cast<USHORT>(streamID()), buffer, length,
                                                  onVendorCompleted, this);
  if (!NT_SUCCESS(status)) {
    dropBusy();
  }
  return status;
}

NTSTATUS CChannelInstance::openChannel(PIRP)
{
  commonTrace(KV_TRACE_OPEN, "openChannel() %p, #%d mode %X, enter ", this, streamID(), m_mode);
  setState(csOpening);
  NTSTATUS status = queueVendor(KV_VENDOR_OPEN_STREAM, static_cast<USHORT>((m_mode << 8) + 1), nullptr, 0);
  if (!NT_SUCCESS(status)) {
    setState(csClosed);
  }
  commonTrace(KV_TRACE_OPEN, "openChannel(), exit %X", status);
  return status;
}

NTSTATUS CChannelInstance::closeChannel(PIRP)
{
  commonTrace(KV_TRACE_CLOSE, "closeChannel() instance %p, stream ID %X enter ", this, streamID());
  NTSTATUS status = queueVendor(KV_VENDOR_OPEN_STREAM, 0, nullptr, 0);
  setStreamID(KV_STREAM_NONE);
  commonTrace(KV_TRACE_CLOSE, "closeChannel(), exit %X", status);
  return status;
}

NTSTATUS CChannelInstance::close(PIRP irp)
{
  commonTrace(KV_TRACE_CLOSE, "ChannelInstance::close() vc #%d", streamID());
  setState(csClosing);
  // A user's close lets the writes queued before it go out first.
  bool userClose =
      irp->RequestorMode == UserMode && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL;
  if (!userClose) {
    m_txQueue.flush(STATUS_VIRTUAL_CIRCUIT_CLOSED);
  }
  m_rxQueue.flush(STATUS_VIRTUAL_CIRCUIT_CLOSED);
  return m_txQueue.QueueIrp(irp);
}

NTSTATUS CChannelInstance::forceClose()
{
  m_forceClose = 1;
  setState(csClosing);
  holdBusy();
  if (m_controlPipe != nullptr) {
    holdBusy();
    NTSTATUS status = m_controlPipe->vendorOutAsync(KV_VENDOR_OPEN_STREAM, 0, static_cast<USHORT>(streamID()), nullptr,
                                                    0, onForceCloseCompleted, this);
    if (!NT_SUCCESS(status)) {
      dropBusy();
    }
  }
  setStreamID(KV_STREAM_NONE);
  if (m_deletable) {
    InterlockedExchange(&m_released, 1);
  }
  dropBusy();
  return STATUS_SUCCESS;
}

void CChannelInstance::release()
{
  holdBusy();
  InterlockedExchange(&m_released, 1);
  dropBusy();
}

void CChannelInstance::dropBusy()
{
  if (InterlockedDecrement(&m_busy) == 0 && __atomic_load_n(&m_released, __ATOMIC_ACQUIRE) != 0) {
    if (m_forceClose) {
      commonTrace(KV_TRACE_CLOSE, "fForceClose, delete instance %p", this);
    }
    delete this;
  }
}

void CChannelInstance::cleanup(NTSTATUS status)
{
  commonTrace(KV_TRACE_CLOSE, "ChannelInstance %p #%d cleanup with status %X", this, streamID(), status);
  m_rxQueue.flush(status);
  m_txQueue.flush(status);
}

VOID CChannelInstance::onVendorCompleted(PVOID context, ULONG, NTSTATUS status, ULONG length, UCHAR)
{
  auto* instance = static_cast<CChannelInstance*>(context);
  instance->dispatchPipeEvent(CHANNEL_EVENT_VENDOR_COMPLETED, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(status)),
                              length);
  instance->dropBusy();
}

VOID CChannelInstance::onForceCloseCompleted(PVOID context, ULONG, NTSTATUS, ULONG, UCHAR)
{
  static_cast<CChannelInstance*>(context)->dropBusy();
}

void CChannelInstance::dispatchPipeEvent(ULONG event, PVOID buffer, ULONG length)
{
  commonTrace(KV_TRACE_PIPE_EVENT, "CChannelInstance::dispatchPipeEvent() this %p, event %X, %p %d", this, event,
              buffer, length);
  switch (event) {
  case CHANNEL_EVENT_VENDOR_COMPLETED:
    vendorCompleted(static_cast<NTSTATUS>(reinterpret_cast<LONG_PTR>(buffer)), length);
    break;
  case CHANNEL_EVENT_IGNORED:
    break;
  default:
    usbError("! unknown pipe event %X", event);
    break;
  }
}

void CChannelInstance::vendorCompleted(NTSTATUS status, ULONG length)
{
  PIRP irp = transmitInHand();
  if (irp == nullptr) {
    usbError("! irp in tx queue expected");
    return;
  }
  switch (requestCode(irp)) {
  case IOCTL_KV_OPEN_CHANNEL:
  case IOCTL_KV_DCH_OPEN:
    // A refused open leaves the instance closed, so that the next open of the stream is a fresh one.
    if (status != STATUS_SUCCESS) {
      setStreamID(KV_STREAM_NONE);
      setState(csClosed);
      length = 0;
    } else {
      length = onOpened(irp);
    }
    break;
  case IOCTL_KV_CLOSE_CHANNEL:
  case IOCTL_KV_DCH_CLOSE:
    onClosed(irp);
    break;
  default:
    break;
  }
  txQueueComplete(status, length);
}

ULONG CChannelInstance::onOpened(PIRP irp)
{
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetOutputBuffer(&buffer, &length);
  // A caller without room for the result gets the open without it: the byte count never passes its buffer.
  ULONG answered = 0;
  if (buffer != nullptr && length >= sizeof(OpenChannelResult)) {
    auto* result = static_cast<OpenChannelResult*>(buffer);
    result->blockSize = m_blockSize;
    result->headerSize = KV_BLOCK_HEADER_SIZE;
    answered = sizeof(OpenChannelResult);
  }
  setState(csOpen);
  commonTrace(KV_TRACE_OPEN, "channel %p #%d is opened, block size %d", this, streamID(), m_blockSize);
  return answered;
}

void CChannelInstance::onClosed(PIRP)
{
  commonTrace(KV_TRACE_CLOSE, "channel %p #%d is closed", this, streamID());
  setState(csClosed);
}

void CChannelInstance::txQueueComplete(NTSTATUS status, ULONG length)
{
  // Out of the instance before it completes: the completion starts the next request, which comes in here again.
  PIRP irp = __atomic_exchange_n(&m_txInHand, nullptr, __ATOMIC_ACQ_REL);
  commonTrace(KV_TRACE_TX_COMPLETE, "txQueueComplete #%d,irp %p status %X length %d", streamID(), irp, status, length);
  if (irp == nullptr) {
    usbError("! CChannelInstance::txQueueComplete(), no irp in hand");
    return;
  }
  m_txQueue.completeTaken(irp, status, status == STATUS_SUCCESS ? length : 0);
}

void CChannelInstance::rxQueueComplete(NTSTATUS status, ULONG length)
{
  PIRP irp = m_rxQueue.takeCurrent();
  if (irp != nullptr) {
    completeRead(irp, status, length);
  }
}

void CChannelInstance::completeRead(PIRP irp, NTSTATUS status, ULONG length)
{
  commonTrace(KV_TRACE_RX_COMPLETE, "rxQueueComplete #%d,irp %p status %X length %d", streamID(), irp, status, length);
  m_rxQueue.completeTaken(irp, status, status == STATUS_SUCCESS ? length : 0);
}
