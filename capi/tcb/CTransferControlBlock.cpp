/*
 * Carries one request at a time to the layer 1 driver and reports its end, using a message area,
 * an L1 data buffer and one reusable IRP. After init has laid out the memory, open, close, write
 * and l1Read note a sink and go through sendL1, which stamps the command word and hands the block
 * to the port. sendIrp launches the IRP. On its return completeL1 reads the command word to choose
 * between the sinks, so that word must stay unchanged while a request is under way.
 */
#include "CTransferControlBlock.h"

#include "CCApplication.h"
#include "CCapiMessageBuilder.h"
#include "CLayer1Port.h"
#include "CTCBResource.h"
#include "CapiTraceBits.h"
#include "KvUsbInterface.h"

namespace {

// sendL1 refuses streams from this number up, which keeps its index inside the ioctl rows.
constexpr ULONG StreamCount = 3;

// The command is stamped into the message and later steers completeL1; the name serves only the
// trace.
struct OperationCodes {
  USHORT command;
  const char* name;
  ULONG ioctl[StreamCount];
};

// Indexed by CTransferControlBlock::Operation, then by stream: 0 D-channel, 1 B1, 2 B2.
constexpr OperationCodes operationCodes[] = {
    {TcbCommandOpen, "open", {IOCTL_KV_DCH_OPEN, IOCTL_KV_B1_OPEN, IOCTL_KV_B2_OPEN}},
    {TcbCommandClose, "close", {IOCTL_KV_DCH_CLOSE, IOCTL_KV_B1_CLOSE, IOCTL_KV_B2_CLOSE}},
    {TcbCommandWrite, "write", {IOCTL_KV_DCH_WRITE, IOCTL_KV_B1_WRITE, IOCTL_KV_B2_WRITE}},
    {TcbCommandRead, "l1Read", {IOCTL_KV_DCH_READ, IOCTL_KV_B1_READ, IOCTL_KV_B2_READ}},
};

// Puts the value together low byte first, so p needs no alignment: bytes 34 12 give 0x1234.
USHORT readU16(const UCHAR* p)
{
  return static_cast<USHORT>(p[0] | p[1] << 8);
}

} // namespace

// The block is unusable until init has run: m_message is still null, and the command word lives
// there.
CTransferControlBlock::CTransferControlBlock()
    : m_link{}, m_homePool(nullptr), m_application(nullptr), m_owner(nullptr), m_inUse(0), m_message(nullptr),
      m_irp(nullptr), m_ioStatus{}, m_l1(nullptr), m_irpPending(0), m_buffer(nullptr), m_bufferSize(0),
      m_l1Buffer(nullptr), m_l1BufferSize(0), m_l1DataLength(0), m_dataPointer(nullptr), m_openCloseSink(nullptr),
      m_readWriteSink(nullptr), m_completion(nullptr)
{
}

CTransferControlBlock::~CTransferControlBlock()
{
  if (m_irp == nullptr) {
    return;
  }
  // kvusb still holding the IRP: losing it is better than freeing it under kvusb. Pools never delete such a block.
  if (!m_irpPending) {
    IoFreeIrp(m_irp);
  }
}

// The slice must hold m_bufferSize bytes and outlive the block, which never frees it. A dataLength
// of zero puts the L1 buffer first and the message behind it; otherwise the message comes first.
// With dataLength 2048 the L1 buffer starts TcbDataMessageSize bytes into the slice and holds
// 2048.
NTSTATUS CTransferControlBlock::init(CTCBResource* pool, CLayer1Port* l1, PUCHAR slice, ULONG dataLength)
{
  m_homePool = pool;
  m_l1 = l1;
  m_buffer = slice;
  if (dataLength == 0) {
    m_bufferSize = TcbMessageSliceSize;
    m_l1Buffer = slice;
    m_l1BufferSize = TcbMessageL1BufferSize;
    m_message = slice + TcbMessageL1BufferSize;
  } else {
    m_bufferSize = dataLength + TcbDataMessageSize;
    m_l1Buffer = slice + TcbDataMessageSize;
    m_l1BufferSize = dataLength;
    m_message = slice;
  }
  m_dataPointer = m_l1Buffer;
  // Writes through m_message, so it has to follow the choice of layout.
  setCommandWord(0);
  // Allocated once and reused for each send. If this fails, sendIrp later refuses the block.
  m_irp = IoAllocateIrp(IrpStackLocations, FALSE);
  return m_irp != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

USHORT CTransferControlBlock::commandWord() const
{
  return readU16(m_message + 4);
}

// Overwrites the command of a CAPI message copied in earlier: once sendL1 has run, commandWord()
// gives the L1 operation instead.
void CTransferControlBlock::setCommandWord(USHORT command)
{
  m_message[4] = static_cast<UCHAR>(command);
  m_message[5] = static_cast<UCHAR>(command >> 8);
}

// Application and owner are stored even if the message is then refused. A null message sets the
// context alone.
bool CTransferControlBlock::setContext(CCApplication* application, CLayerObject* owner, const UCHAR* message)
{
  m_application = application;
  m_owner = owner;
  return copyMessage(message);
}

// Takes the length from the message's first two bytes. A DATA_B3_REQ also has its payload copied
// to the L1 buffer, so write can follow directly. A false return may come after m_message has
// already been overwritten.
bool CTransferControlBlock::copyMessage(const UCHAR* message)
{
  if (message == nullptr) {
    return true;
  }
  ULONG length = readU16(message);
  if (length < MinMessageLength || length > messageSize()) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTransferControlBlock::copyMessage() message of %d bytes, buffer holds %d", length,
              messageSize());
    }
    return false;
  }
  RtlCopyMemory(m_message, message, length);
  if (readU16(message + 4) != CapiCommandDataB3Req) {
    return true;
  }
  // The data fields lie inside the message or the request is refused: nothing is read behind its end.
  if (length < CAPI_DATA_B3_HANDLE) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTransferControlBlock::copyMessage() DATA_B3_REQ of %d bytes", length);
    }
    return false;
  }
  ULONG dataLength = readU16(message + CAPI_DATA_B3_LENGTH);
  // A payload exactly as large as the L1 buffer fits; a larger one is refused whole, not cut.
  if (dataLength > m_l1BufferSize) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTransferControlBlock::copyMessage() data lost, L1 buffer to small");
    }
    return false;
  }
  // An empty DATA_B3_REQ may carry no data pointer at all.
  if (dataLength != 0) {
    ULONGLONG data;
    // The field is 64 bits wide whatever the platform's pointer size and may be unaligned, hence
    // the copy before the narrowing cast.
    RtlCopyMemory(&data, message + CAPI_DATA_B3_DATA, sizeof(data));
    RtlCopyMemory(m_l1Buffer, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(data)), dataLength);
  }
  m_l1DataLength = dataLength;
  return true;
}

// Also undoes an earlier setPayloadOffset. A refused call leaves the old data, length and pointer
// as they were.
bool CTransferControlBlock::copyToL1(const void* data, ULONG length)
{
  if (length > m_l1BufferSize) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot copy %d length data to L1 buffer with size %d", length, m_l1BufferSize);
    }
    return false;
  }
  m_dataPointer = m_l1Buffer;
  RtlCopyMemory(m_l1Buffer, data, length);
  m_l1DataLength = length;
  return true;
}

// With 100 bytes read and offset 8, the pointer moves to byte 8 and the length becomes 92. Call it
// once per read: the pointer is set from the buffer's start, but the length shrinks from its
// current value.
void CTransferControlBlock::setPayloadOffset(ULONG offset)
{
  m_dataPointer = m_l1Buffer + offset;
  // A read shorter than the header carries no frame.
  m_l1DataLength = m_l1DataLength > offset ? m_l1DataLength - offset : 0;
}

// Builds the request in the L1 buffer, replacing what was there; m_l1DataLength then makes sendIrp
// pass its size as the input length.
NTSTATUS CTransferControlBlock::open(ULONG stream, ULONG mode, ULONG blockSize, CNotifySink* sink)
{
  if (capiTraceOn(CAPI_DBG_L1)) {
    dbPrint(dbInfo, "L1 open channel %d block size %d, mode %X, tcb %p", stream, blockSize, mode, this);
  }
  m_openCloseSink = sink;
  auto* request = reinterpret_cast<OpenChannelRequest*>(m_l1Buffer);
  request->streamID = stream;
  request->blockSize = blockSize;
  request->mode = mode;
  m_l1DataLength = sizeof(OpenChannelRequest);
  m_dataPointer = m_l1Buffer;
  return sendL1(Operation::Open, stream, stream == 0);
}

// The D-channel is finished in the completion routine whatever completeInContext says; B-channels
// only if it is nonzero.
NTSTATUS CTransferControlBlock::close(ULONG stream, CNotifySink* sink, ULONG completeInContext)
{
  if (capiTraceOn(CAPI_DBG_L1)) {
    dbPrint(dbInfo, "L1 close channel %d, tcb %p", stream, this);
  }
  m_openCloseSink = sink;
  return sendL1(Operation::Close, stream, stream == 0 || completeInContext != 0);
}

// Sends the m_l1DataLength bytes that copyMessage or copyToL1 left in the L1 buffer. With a null
// sink the block frees itself on completion.
NTSTATUS CTransferControlBlock::write(ULONG stream, CNotifySink* sink, ULONG completeInContext)
{
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "# l1Write #%d, tcb %p, l1 buffer %p", stream, this, m_l1Buffer);
  }
  m_readWriteSink = sink;
  return sendL1(Operation::Write, stream, stream == 0 || completeInContext != 0);
}

// The stream number goes in the first byte of the same buffer that receives the answer. The sink
// must not be null, as completeL1 calls it unchecked.
NTSTATUS CTransferControlBlock::l1Read(ULONG stream, CNotifySink* sink)
{
  if (capiTraceOn(CAPI_DBG_L1)) {
    dbPrint(dbInfo, "L1 read #%d, tcb %p l1 buffer %p", stream, this, m_l1Buffer);
  }
  m_readWriteSink = sink;
  m_l1Buffer[0] = static_cast<UCHAR>(stream);
  m_l1DataLength = 0;
  m_dataPointer = m_l1Buffer;
  return sendL1(Operation::Read, stream, stream == 0);
}

NTSTATUS CTransferControlBlock::sendL1(Operation operation, ULONG stream, bool completeInContext)
{
  const OperationCodes& codes = operationCodes[static_cast<int>(operation)];
  if (stream >= StreamCount) {
    if (commonTraceOn(DBG_ERROR)) {
      dbPrint(dbError, "! bad streamID %X for CTransferControlBlock::%s", stream, codes.name);
    }
    return STATUS_ACCESS_DENIED;
  }
  // Must precede the send, as completeL1 has no other record of which operation ended.
  setCommandWord(codes.command);
  // Nothing of the block is touched once it is sent: its completion may run on another processor at once.
  if (completeInContext) {
    return m_l1->sendRequest(this, codes.ioctl[stream], onRequestCompleted);
  }
  return m_l1->sendToManager(this, codes.ioctl[stream]);
}

// An error status means that nothing was sent and no completion will follow, so the block is still
// the caller's. STATUS_PENDING means the completion has it, even if the driver failed the call at
// once.
NTSTATUS CTransferControlBlock::sendIrp(PDEVICE_OBJECT device, PFILE_OBJECT fileObject, ULONG ioControlCode,
                                        PIO_COMPLETION_ROUTINE routine)
{
  if (m_irp == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! IRP is ZERO from TCB %p", this);
    }
    return STATUS_INVALID_HANDLE;
  }
  // The IRP was made for seven locations; a deeper stack would run past its end.
  if (device->StackSize > IrpStackLocations) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! lower stack %d deeper than the IRP of TCB %p", device->StackSize, this);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Wipes what the last use left, so the fields and the completion routine below are set anew for
  // each send.
  IoInitializeIrp(m_irp, m_irp->Size, device->StackSize);
  m_ioStatus.Information = 0;
  m_irp->UserIosb = &m_ioStatus;
  m_irp->AssociatedIrp.SystemBuffer = m_l1Buffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(m_irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  // Input and output share one buffer but not one length: a read passes 0 in and offers the whole
  // buffer for the answer.
  next->Parameters.DeviceIoControl.InputBufferLength = m_l1DataLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = m_l1BufferSize;
  next->FileObject = fileObject;
  // Kept in the block so that onIrpReturned can run it and then tell the port.
  m_completion = routine;
  IoSetCompletionRoutine(m_irp, onIrpReturned, this, TRUE, TRUE, TRUE);
  // Set before the call, since the completion may clear it before IoCallDriver returns. Set
  // afterwards, it could stay 1 and the destructor would never free the IRP.
  m_irpPending = 1;
  m_l1->onRequestSent();
  NTSTATUS status = IoCallDriver(device, m_irp);
  if (!NT_SUCCESS(status) && capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! L1 usb call failed %X", status);
  }
  // Whatever kvusb answered, the completion routine has run or will run: it alone finishes the block.
  return STATUS_PENDING;
}

// Runs for success, error and cancel alike, and matches each onRequestSent with one
// onRequestReturned, made only after the stored routine has ended.
NTSTATUS NTAPI CTransferControlBlock::onIrpReturned(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
  // Read before the routine hands the block on: it may be sent again, or its pool go, at once.
  auto* block = static_cast<CTransferControlBlock*>(context);
  CLayer1Port* port = block->m_l1;
  NTSTATUS status = block->m_completion(deviceObject, irp, context);
  port->onRequestReturned();
  return status;
}

NTSTATUS NTAPI CTransferControlBlock::onRequestCompleted(PDEVICE_OBJECT, PIRP, PVOID context)
{
  static_cast<CTransferControlBlock*>(context)->completeL1();
  // Stops the I/O manager from touching the IRP further: it belongs to the block, which may
  // already be in use again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void CTransferControlBlock::onL1Completed()
{
  completeL1();
}

void CTransferControlBlock::completeL1()
{
  // Saved first, as a sink may send the block again and so reset the IRP. The pending mark is
  // cleared before the sink runs for the same reason: later, it would wipe the mark of the new
  // request.
  m_ioStatus = m_irp->IoStatus;
  m_irpPending = 0;
  switch (commandWord()) {
  case TcbCommandOpen:
  case TcbCommandClose:
  case TcbCommandWrite: {
    // From the call on, the sink has the block. Opens and reads end in notifyGone, closes and
    // writes in notifyReady.
    CNotifySink* sink = commandWord() == TcbCommandWrite ? m_readWriteSink : m_openCloseSink;
    if (sink == nullptr) {
      free();
    } else if (commandWord() == TcbCommandOpen) {
      sink->notifyGone(this);
    } else {
      sink->notifyReady(this);
    }
    break;
  }
  case TcbCommandRead:
    // Replaces the zero set by l1Read with the byte count the driver reported, which
    // setPayloadOffset can then reduce.
    m_l1DataLength = static_cast<ULONG>(m_ioStatus.Information);
    m_readWriteSink->notifyGone(this);
    break;
  default:
    break;
  }
}

void CTransferControlBlock::free()
{
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "TCB free %p %X hq %p", this, commandWord(), m_homePool);
  }
  // Cleared before the pool gets the block back, as it may be handed out again from then on.
  m_inUse = 0;
  if (m_homePool == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTransferControlBlock::free() %p invalid home queue", this);
    }
    return;
  }
  m_homePool->free(this);
}

// Without an application the block is freed here and Done returned, so the caller must not use it
// afterwards.
TcbDispatchResult CTransferControlBlock::dispatch()
{
  if (m_application == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTransferControlBlock::dispatch(), no app");
    }
    free();
    return {TcbDispatchResult::Done, 0};
  }
  return m_application->dispatchMessage(this);
}

// Only traces mismatches: it corrects nothing, reports nothing to the caller, and checks nothing
// while error tracing is off.
void CTransferControlBlock::validate(CLayer1Port* l1, CCApplication* application, CLayerObject* owner)
{
  if (!capiTraceOn(CAPI_DBG_ERROR)) {
    return;
  }
  if (m_l1 != l1) {
    dbPrint(dbError, "! TCB %p, invalid L1 interface pointer %p", this, m_l1);
  }
  if (m_application != application) {
    dbPrint(dbError, "! TCB %p, invalid application pointer %p", this, m_application);
  }
  if (m_owner != owner) {
    dbPrint(dbError, "! TCB %p, invalid channel pointer %p", this, m_owner);
  }
  if (m_irp == nullptr) {
    dbPrint(dbError, "! TCB %p, IRP pointer is NULL", this);
  }
  if (m_l1Buffer == nullptr) {
    dbPrint(dbError, "! TCB %p, L1 buffer is NULL", this);
  }
}
