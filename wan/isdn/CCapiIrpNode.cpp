#include "CCapiIrpNode.h"

#include "CapiDeviceIo.h"
#include "CapiFields.h"
#include "IsdnTrace.h"

namespace {

// Where kvcapi may put a get's data pointer before it overwrites both fields.
constexpr ULONG GetDataOffset = 32;

} // namespace

CCapiIrpNode::CCapiIrpNode()
    : m_irp(nullptr), m_ioStatus{}, m_fsContext(nullptr), m_deviceObject(nullptr), m_fileObject(nullptr),
      m_completionHandler(nullptr), m_stackSize(0), m_context(nullptr), m_event(nullptr),
      m_ioControlCode(0), m_type3{}, m_buffer{}
{
}

CCapiIrpNode::~CCapiIrpNode()
{
  if (m_irp != nullptr) {
    IoFreeIrp(m_irp);
  }
}

NTSTATUS CCapiIrpNode::init(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject, PVOID fsContext, UCHAR stackSize,
                            CAPI_COMPLETION_HANDLER completionHandler, PVOID context)
{
  m_deviceObject = deviceObject;
  m_fileObject = fileObject;
  m_fsContext = fsContext;
  m_stackSize = stackSize;
  setCompletionHandler(completionHandler, context);
  m_irp = IoAllocateIrp(static_cast<CCHAR>(stackSize), FALSE);
  return m_irp == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

void CCapiIrpNode::setCompletionHandler(CAPI_COMPLETION_HANDLER completionHandler, PVOID context)
{
  m_completionHandler = completionHandler;
  m_context = context;
}

NTSTATUS CCapiIrpNode::send(UCHAR majorFunction, ULONG code, ULONG inputLength, ULONG outputLength)
{
  IoReuseIrp(m_irp, STATUS_SUCCESS);
  m_ioControlCode = code;
  m_ioStatus = {};
  m_irp->UserIosb = &m_ioStatus;
  m_irp->AssociatedIrp.SystemBuffer = m_buffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(m_irp);
  next->MajorFunction = majorFunction;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer =
      majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL ? &m_type3 : nullptr;
  next->FileObject = m_fileObject;
  IoSetCompletionRoutine(m_irp, completion, this, TRUE, TRUE, TRUE);
  return IoCallDriver(m_deviceObject, m_irp);
}

NTSTATUS CCapiIrpNode::sendInternal(ULONG code, const UCHAR* message, PVOID b3Data)
{
  if (code == IOCTL_CAPI_PUT_MESSAGE) {
    RtlCopyMemory(m_buffer, message, capiWord(message, CAPI_OFFSET_TOTAL_LENGTH));
    m_type3.capiMessage = reinterpret_cast<ULONG_PTR>(m_buffer);
    m_type3.b3Data = reinterpret_cast<ULONG_PTR>(b3Data);
  } else {
    m_type3.capiMessage = reinterpret_cast<ULONG_PTR>(m_buffer);
    m_type3.b3Data = reinterpret_cast<ULONG_PTR>(m_buffer + GetDataOffset);
  }
  m_event = nullptr;
  NTSTATUS status = send(IRP_MJ_INTERNAL_DEVICE_CONTROL, code, 0, 0);
  if (!NT_SUCCESS(status)) {
    ISDNTRACE(ISDN_ERROR, dbError, "! IoCallDriver() failed %X", status);
  }
  return status;
}

NTSTATUS CCapiIrpNode::sendDeviceControl(ULONG code, const void* input, ULONG inputLength, ULONG outputLength,
                                         PKEVENT event)
{
  if (inputLength != 0) {
    RtlCopyMemory(m_buffer, input, inputLength);
  }
  m_event = event;
  NTSTATUS status = send(IRP_MJ_DEVICE_CONTROL, code, inputLength, outputLength);
  if (!NT_SUCCESS(status)) {
    ISDNTRACE(ISDN_ERROR, dbError, "IoCallDriver failed %X", status);
  }
  return status;
}

// Takes a completed get's message (and a DATA_B3_IND's data) into the node, cut to what the node holds; the
// lengths in the copy say what was copied, so that no reader leaves the node.
void CCapiIrpNode::takeMessage(NTSTATUS status)
{
  const auto* source = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(m_type3.capiMessage));
  if (source == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! undefined message data");
    return;
  }
  if (!NT_SUCCESS(status)) {
    m_type3.capiMessage = reinterpret_cast<ULONG_PTR>(m_buffer);
    return;
  }
  ULONG length = capiWord(source, CAPI_OFFSET_TOTAL_LENGTH);
  if (length > BufferSize) {
    ISDNTRACE(ISDN_ERROR, dbError, "! capi message length wrong %lu", length);
    length = BufferSize;
  }
  if (source != m_buffer) {
    RtlMoveMemory(m_buffer, source, length);
  }
  capiSetWord(m_buffer, CAPI_OFFSET_TOTAL_LENGTH, static_cast<USHORT>(length));
  if (length >= CAPI_OFFSET_DATA_HANDLE && capiCommandWord(m_buffer) == CapiDataB3Ind) {
    const auto* data = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(m_type3.b3Data));
    ULONG dataLength = capiWord(m_buffer, CAPI_OFFSET_DATA_LENGTH);
    if (data == nullptr) {
      ISDNTRACE(ISDN_ERROR, dbError, "! Type3InputBuffer b3 data undefined");
      dataLength = 0;
    } else if (dataLength > BufferSize - length) {
      ISDNTRACE(ISDN_ERROR, dbError, "! capi B3 data length wrong %lu", dataLength);
      dataLength = BufferSize - length;
    }
    if (dataLength != 0) {
      RtlMoveMemory(m_buffer + length, data, dataLength);
    }
    ULONGLONG copy = reinterpret_cast<ULONG_PTR>(m_buffer + length);
    RtlCopyMemory(m_buffer + CAPI_OFFSET_DATA_POINTER, &copy, sizeof(copy));
    capiSetWord(m_buffer, CAPI_OFFSET_DATA_LENGTH, static_cast<USHORT>(dataLength));
  }
  m_type3.capiMessage = reinterpret_cast<ULONG_PTR>(m_buffer);
}

NTSTATUS NTAPI CCapiIrpNode::completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
  auto* node = static_cast<CCapiIrpNode*>(context);
  // The I/O manager copies nothing back for an IRP its owner keeps.
  node->m_ioStatus = irp->IoStatus;
  if (node->m_ioControlCode == IOCTL_CAPI_GET_MESSAGE) {
    if (node->m_completionHandler == nullptr) {
      ISDNTRACE(ISDN_ERROR, dbError, "! getMessage() completed without completionHandler");
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    node->takeMessage(irp->IoStatus.Status);
  } else if (node->m_event != nullptr) {
    KeSetEvent(node->m_event, IO_NO_INCREMENT, FALSE);
  }
  if (node->m_completionHandler != nullptr) {
    node->m_completionHandler(node, node->m_context, irp->IoStatus.Status);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}
