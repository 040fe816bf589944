#include "CCapiDeviceInstance.h"

#include <string.h>

#include "CCapiManager.h"
#include "CCapiMessageBuilder.h"
#include "CTransferControlBlock.h"
#include "CapiDeviceIo.h"
#include "CapiTraceBits.h"
#include "KIrpRef.h"
#include "KPnpDevice.h"

namespace {

constexpr char Manufacturer[] = "Korvel & Co. KG";
constexpr ULONG ControllerCount = 1;
constexpr ULONG MaxLogicalConnections = 2;
constexpr ULONG MinB3DataBlockLength = 64;
constexpr ULONG TraceMasksSize = 8;
constexpr ULONG ApplicationIdSize = 4;
constexpr ULONG ControllerNumberSize = 4;
// The largest message a block holds: a message block's buffer behind its layer-1 buffer.
constexpr ULONG MaxMessageLength = TcbMessageBufferSize;

// The record a kernel caller passes as Type3InputBuffer.
struct Type3InputBuffer {
  ULONGLONG capiMessage;
  ULONGLONG b3Data;
};
static_assert(sizeof(Type3InputBuffer) == 16, "type3InputBuffer layout");

struct ControlName {
  ULONG code;
  const char* name;
};

const ControlName controlNames[] = {
    {IOCTL_CAPI_REGISTER, "ioctlCapiRegister"},
    {IOCTL_CAPI_RELEASE, "ioctlCapiRelease"},
    {IOCTL_CAPI_PUT_MESSAGE, "ioctlCapiPutMessage"},
    {IOCTL_CAPI_GET_MESSAGE, "ioctlCapiGetMessage"},
    {IOCTL_CAPI_GET_MANUFACTURER, "ioctlCapiGetManufacturer"},
    {IOCTL_CAPI_GET_VERSION, "ioctlCapiGetVersion"},
    {IOCTL_CAPI_GET_SERIAL_NUMBER, "ioctlCapiGetSerialNumber"},
    {IOCTL_CAPI_GET_PROFILE, "ioctlCapiGetProfile"},
    {IOCTL_CAPI_SET_TRACE_MASKS, "ioctlSetDebugMode"},
    {IOCTL_CAPI_GET_TRACE_MASKS, "ioctlGetDebugMode"},
};

struct InfoStatus {
  USHORT info;
  NTSTATUS status;
};

const InfoStatus infoStatuses[] = {
    {CapiInfoSuccess, STATUS_SUCCESS},
    {CapiInfoTooManyApplications, STATUS_TOO_MANY_SESSIONS},
    {0x1004, STATUS_BUFFER_TOO_SMALL},
    {CapiInfoTooManyConnections, STATUS_NOT_SUPPORTED},
    {0x1007, STATUS_NETWORK_BUSY},
    {CapiInfoRegisterResourceError, STATUS_INSUFFICIENT_RESOURCES},
    {CapiInfoIllegalApplication, STATUS_INVALID_HANDLE},
    {CapiInfoNotSupported, STATUS_ILLEGAL_FUNCTION},
    {CapiInfoQueueFull, STATUS_TOO_MANY_COMMANDS},
    {0x1105, STATUS_DATA_OVERRUN},
    {0x1106, STATUS_INVALID_PARAMETER},
    {0x1107, STATUS_DEVICE_BUSY},
    {CapiInfoOsResourceError, STATUS_INSUFFICIENT_RESOURCES},
};

bool errorTraceOn()
{
  return capiTraceOn(CAPI_DBG_ERROR);
}

void writeWord(PUCHAR p, USHORT value)
{
  capiWriteWord(p, value);
}

NTSTATUS completeAtEntry(PIRP irp, NTSTATUS status)
{
  irp->IoStatus.Information = 0;
  return KPnpDevice::completeRequest(irp, status);
}

bool isInternal(PIRP irp)
{
  return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

Type3InputBuffer* type3Of(PIRP irp)
{
  return static_cast<Type3InputBuffer*>(KIrpRef(irp).Type3InputBuffer());
}

} // namespace

// The layer-1 interface serves one adapter, so the device reports one
// controller without asking it.
CCapiDeviceInstance::CCapiDeviceInstance(CCapiManager* manager, CCapiL1Interface*)
    : m_application(nullptr), m_manager(manager), m_pendingClose(nullptr), m_pendingIsClose(false),
      m_releaseRequest(nullptr), m_releasing(false), m_lock(0)
{
  KeInitializeSpinLock(&m_lock);
}

CCapiDeviceInstance::~CCapiDeviceInstance()
{
  if (commonTraceOn(DBG_INFO)) {
    dbPrint(dbInfo, "CCapiDeviceInstance::~CCapiDeviceInstance() %p", this);
  }
}

CCApplication* CCapiDeviceInstance::currentApplication()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  CCApplication* application = m_application;
  KeReleaseSpinLock(&m_lock, irql);
  return application;
}

NTSTATUS CCapiDeviceInstance::mapCapiInfo(USHORT info)
{
  for (const InfoStatus& entry : infoStatuses) {
    if (entry.info == info) {
      return entry.status;
    }
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

// ---- entries
// ------------------------------------------------------------------------------------------------

NTSTATUS CCapiDeviceInstance::onRead(PIRP irp)
{
  m_readQueue.queuePending(irp);
  m_manager->triggerSignal();
  return STATUS_PENDING;
}

NTSTATUS CCapiDeviceInstance::onDeviceControl(PIRP irp)
{
  // Gets are served to ReadFile and to kernel callers' internal requests; a
  // device-control get would wait with no buffer the answer could be written
  // to.
  if (KIrpRef(irp).IoControlCode() == IOCTL_CAPI_GET_MESSAGE) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! ioctlCapiGetMessage only through ReadFile or an internal request");
    }
    return completeAtEntry(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return m_writeQueue.QueueIrp(irp);
}

NTSTATUS CCapiDeviceInstance::onInternalDeviceControl(PIRP irp)
{
  ULONG code = KIrpRef(irp).IoControlCode();
  if (code != IOCTL_CAPI_PUT_MESSAGE && code != IOCTL_CAPI_GET_MESSAGE) {
    return m_writeQueue.QueueIrp(irp);
  }
  Type3InputBuffer* record = type3Of(irp);
  if (record == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! type3InputBuffer undefined");
    }
    return completeAtEntry(irp, STATUS_ACCESS_VIOLATION);
  }
  if (code == IOCTL_CAPI_GET_MESSAGE) {
    return onRead(irp);
  }
  auto* message = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(record->capiMessage));
  if (message == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! type3InputBuffer.capiMessage undefined");
    }
    return completeAtEntry(irp, STATUS_ACCESS_VIOLATION);
  }
  if (capiReadWord(message + CAPI_OFFSET_COMMAND) == CapiDataB3Req) {
    if (record->b3Data == 0) {
      if (errorTraceOn()) {
        dbPrint(dbError, "! type3InputBuffer.b3Data undefined");
      }
      return completeAtEntry(irp, STATUS_ACCESS_VIOLATION);
    }
    RtlCopyMemory(message + CAPI_DATA_B3_DATA, &record->b3Data, sizeof(record->b3Data));
  }
  return m_writeQueue.QueueIrp(irp);
}

NTSTATUS CCapiDeviceInstance::startWrite(PIRP)
{
  PIRP irp = m_writeQueue.takeCurrent();
  if (irp == nullptr) {
    return STATUS_SUCCESS;
  }
  ULONG_PTR information = 0;
  NTSTATUS status = dispatchIoControl(irp, &information);
  if (status != STATUS_PENDING) {
    m_writeQueue.completeTaken(irp, status, information);
  }
  return status;
}

NTSTATUS CCapiDeviceInstance::cleanUp(PIRP irp)
{
  if (commonTraceOn(DBG_INFO)) {
    dbPrint(dbInfo, "CCapiDeviceInstance %p, cleanUp(), pApplication %p", this, currentApplication());
  }
  m_writeQueue.flush(STATUS_CANCELLED);
  m_readQueue.flush(STATUS_CANCELLED);
  NTSTATUS status = onReleaseApplication(irp, false, false);
  if (status == STATUS_PENDING && capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "CCapiDeviceInstance::cleanUp(), some channels active");
  }
  return status;
}

// A kernel caller's cleanup came right at its open: its waiting gets end here.
NTSTATUS CCapiDeviceInstance::close(PIRP irp)
{
  if (commonTraceOn(DBG_INFO)) {
    dbPrint(dbInfo, "CCapiDeviceInstance %p close()", this);
  }
  m_readQueue.flush(STATUS_CANCELLED);
  NTSTATUS status = onReleaseApplication(irp, false, true);
  if (status == STATUS_PENDING && capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "CCapiDeviceInstance::close(), some channels active");
  }
  return status;
}

// ---- the release
// --------------------------------------------------------------------------------------------

NTSTATUS CCapiDeviceInstance::onReleaseApplication(PIRP irp, bool releaseRequest, bool isClose)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  CCApplication* application = m_application;
  m_application = nullptr;
  // A cleanup or close also waits for a release already under way: the worker
  // will still call this instance.
  bool waits = application != nullptr || (!releaseRequest && m_releasing);
  if (waits) {
    m_releasing = true;
    if (releaseRequest) {
      m_releaseRequest = irp;
    } else {
      // Marked before the release can end on the worker and complete it.
      IoMarkIrpPending(irp);
      m_pendingClose = irp;
      m_pendingIsClose = isClose;
      if (commonTraceOn(DBG_INFO)) {
        dbPrint(dbInfo, "pending IRP %p for %s", irp, isClose ? "close" : "cleanup");
      }
    }
  }
  KeReleaseSpinLock(&m_lock, irql);
  if (application == nullptr) {
    return waits ? STATUS_PENDING : STATUS_SUCCESS;
  }
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "onReleaseApplication(), app %p ID %d", application, application->applicationId());
  }
  NTSTATUS status = m_manager->releaseApplication(application->applicationId(), this);
  if (status == STATUS_PENDING) {
    return status;
  }
  KeAcquireSpinLock(&m_lock, &irql);
  m_releasing = false;
  m_releaseRequest = nullptr;
  m_pendingClose = nullptr;
  KeReleaseSpinLock(&m_lock, irql);
  if (releaseRequest) {
    return status;
  }
  // Marked pending already: the request is completed here, and the close ends
  // the instance's work.
  irp->IoStatus.Information = 0;
  KPnpDevice::completeRequest(irp, STATUS_SUCCESS);
  if (isClose) {
    setCloseDone();
  }
  return STATUS_PENDING;
}

void CCapiDeviceInstance::onApplicationReleased(CCApplication* application)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  PIRP releaseRequest = m_releaseRequest;
  PIRP pendingClose = m_pendingClose;
  bool isClose = m_pendingIsClose;
  m_releaseRequest = nullptr;
  m_pendingClose = nullptr;
  m_releasing = false;
  KeReleaseSpinLock(&m_lock, irql);
  // The release request first: the next request it starts (a register, perhaps)
  // deletes the unused applications, and this one is still on the worker's
  // stack. Its completion may let the open close and this instance go.
  CCapiManager* manager = m_manager;
  if (releaseRequest != nullptr) {
    m_writeQueue.completeTaken(releaseRequest, STATUS_SUCCESS, 0);
  }
  manager->queueUnusedApplication(application);
  if (pendingClose == nullptr) {
    return;
  }
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "capi instance %p, completed pending %s irp %p", this, isClose ? "close" : "cleanup", pendingClose);
  }
  pendingClose->IoStatus.Information = 0;
  KPnpDevice::completeRequest(pendingClose, STATUS_SUCCESS);
  if (isClose) {
    setCloseDone();
  }
}

// ---- the dispatch queue
// -------------------------------------------------------------------------------------

NTSTATUS CCapiDeviceInstance::dispatchIoControl(PIRP irp, ULONG_PTR* information)
{
  KIrpRef request(irp);
  ULONG code = request.MajorFunction() == IRP_MJ_WRITE ? IOCTL_CAPI_PUT_MESSAGE : request.IoControlCode();
  if (capiTraceOn(CAPI_DBG_IOCTL)) {
    for (const ControlName& entry : controlNames) {
      if (entry.code == code) {
        dbPrint(dbInfo, "%s", entry.name);
      }
    }
  }
  PUCHAR output = nullptr;
  NTSTATUS status;
  switch (code) {
  case IOCTL_CAPI_REGISTER:
    return ioctlCapiRegister(irp, information);
  case IOCTL_CAPI_RELEASE:
    return onReleaseApplication(irp, true, false);
  case IOCTL_CAPI_PUT_MESSAGE:
    return ioctlCapiPutMessage(irp);
  case IOCTL_CAPI_GET_MANUFACTURER:
    status = getOutputBuffer(irp, CAPI_MANUFACTURER_SIZE, &output);
    if (NT_SUCCESS(status)) {
      RtlCopyMemory(output, Manufacturer, sizeof(Manufacturer));
      *information = sizeof(Manufacturer) - 1;
    }
    return status;
  case IOCTL_CAPI_GET_VERSION:
    status = getOutputBuffer(irp, CAPI_VERSION_SIZE, &output);
    if (NT_SUCCESS(status)) {
      const USHORT version[] = {0x0200, 0, 1, 3};
      for (ULONG index = 0; index < 4; ++index) {
        writeWord(output + 2 * index, version[index]);
      }
      *information = CAPI_VERSION_SIZE;
    }
    return status;
  case IOCTL_CAPI_GET_SERIAL_NUMBER:
    status = getOutputBuffer(irp, CAPI_SERIAL_NUMBER_SIZE, &output);
    if (NT_SUCCESS(status)) {
      output[0] = 0;
      *information = 1;
    }
    return status;
  case IOCTL_CAPI_GET_PROFILE:
    return ioctlCapiGetProfile(irp, information);
  case IOCTL_CAPI_SET_TRACE_MASKS:
    return ioctlSetDebugMode(irp);
  case IOCTL_CAPI_GET_TRACE_MASKS:
    status = getOutputBuffer(irp, TraceMasksSize, &output);
    if (NT_SUCCESS(status)) {
      capiWriteDword(output, commonMask);
      capiWriteDword(output + 4, driverMask);
      *information = TraceMasksSize;
    }
    return status;
  default:
    if (errorTraceOn()) {
      dbPrint(dbError, "! unknown capi io control command  %lX", code);
    }
    return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CCapiDeviceInstance::getOutputBuffer(PIRP irp, ULONG minimum, PUCHAR* buffer)
{
  KIrpRef request(irp);
  *buffer = static_cast<PUCHAR>(request.SystemBuffer());
  if (*buffer == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! CAPI ioControl no buffer");
    }
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = request.OutputBufferLength();
  if (length < minimum) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! ioControl buffer too small %d < %d", length, minimum);
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCapiDeviceInstance::ioctlCapiRegister(PIRP irp, ULONG_PTR* information)
{
  KIrpRef request(irp);
  auto* buffer = static_cast<PUCHAR>(request.SystemBuffer());
  // The system buffer is as long as the longer of input and output: the
  // parameters must be in the input.
  if (buffer == nullptr || request.InputBufferLength() < sizeof(capiRegisterParams)) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! register parameters expected, %d bytes given", request.InputBufferLength());
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  capiRegisterParams params;
  RtlCopyMemory(&params, buffer, sizeof(params));
  if (capiTraceOn(CAPI_DBG_APPLICATION)) {
    dbPrint(dbInfo, " messageBufferSize     %d", params.messageBufferSize);
    dbPrint(dbInfo, " maxB3DataBlocks       %d", params.maxB3DataBlocks);
    dbPrint(dbInfo, " maxLogicalConnections %d", params.maxLogicalConnections);
    dbPrint(dbInfo, " maxB3DataBlockLength  %d", params.maxB3DataBlockLength);
  }
  if (params.maxB3DataBlockLength < MinB3DataBlockLength) {
    if (errorTraceOn()) {
      dbPrint(dbError, "API: ! b3 block size %d to small", params.maxB3DataBlockLength);
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (params.maxLogicalConnections > MaxLogicalConnections) {
    if (errorTraceOn()) {
      dbPrint(dbError, "API: ! too many logical connections (%d > %d)", params.maxLogicalConnections,
              MaxLogicalConnections);
    }
    return STATUS_TOO_MANY_SESSIONS;
  }
  // One application per open: a second register would leave the first without
  // anyone to release it.
  KIRQL irql;
  KeAcquireSpinLock(&m_lock, &irql);
  bool registered = m_application != nullptr || m_releasing;
  KeReleaseSpinLock(&m_lock, irql);
  if (registered) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! register on an open that has its application");
    }
    return STATUS_INVALID_DEVICE_STATE;
  }
  USHORT info = CapiInfoSuccess;
  CCApplication* application = m_manager->registerApplication(params.maxLogicalConnections, params.maxB3DataBlocks,
                                                              params.maxB3DataBlockLength, this, &info);
  if (application == nullptr) {
    return mapCapiInfo(info != CapiInfoSuccess ? info : CapiInfoRegisterResourceError);
  }
  KeAcquireSpinLock(&m_lock, &irql);
  m_application = application;
  KeReleaseSpinLock(&m_lock, irql);
  if (request.OutputBufferLength() >= ApplicationIdSize) {
    capiWriteDword(buffer, application->applicationId());
    *information = ApplicationIdSize;
  } else if (errorTraceOn()) {
    dbPrint(dbError, "! applicationID output buffer expected");
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCapiDeviceInstance::ioctlCapiPutMessage(PIRP irp)
{
  KIrpRef request(irp);
  bool internal = isInternal(irp);
  PUCHAR buffer = nullptr;
  ULONG length = 0;
  if (internal) {
    buffer = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(type3Of(irp)->capiMessage));
  } else {
    PVOID input = nullptr;
    request.GetInputBuffer(&input, &length);
    buffer = static_cast<PUCHAR>(input);
  }
  if (buffer == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! putMessage() undefined message buffer");
    }
    return STATUS_ACCESS_VIOLATION;
  }
  CCApplication* application = currentApplication();
  if (application == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! putMessage() without application");
    }
    return STATUS_INVALID_HANDLE;
  }
  if (internal) {
    return mapCapiInfo(application->putMessage(buffer));
  }
  // The caller's buffer may change under us: the message is taken once, into a
  // copy checked against the buffer's length, and only the data behind it is
  // read from the buffer again.
  UCHAR message[MaxMessageLength];
  if (length < CTransferControlBlock::MinMessageLength) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! putMessage() write of %d bytes", length);
    }
    return STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(message, buffer, CTransferControlBlock::MinMessageLength);
  ULONG messageLength = capiReadWord(message + CAPI_OFFSET_TOTAL_LENGTH);
  if (messageLength > MaxMessageLength) {
    return mapCapiInfo(CapiInfoNotSupported);
  }
  if (messageLength < CTransferControlBlock::MinMessageLength || messageLength > length) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! putMessage() message of %d bytes in a write of %d", messageLength, length);
    }
    return STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(message + CTransferControlBlock::MinMessageLength, buffer + CTransferControlBlock::MinMessageLength,
                messageLength - CTransferControlBlock::MinMessageLength);
  if (capiReadWord(message + CAPI_OFFSET_COMMAND) == CapiDataB3Req && messageLength >= CAPI_DATA_B3_HANDLE) {
    ULONG dataLength = capiReadWord(message + CAPI_DATA_B3_LENGTH);
    if (length < CAPI_DATA_B3_IND_LENGTH + dataLength) {
      if (errorTraceOn()) {
        dbPrint(dbError, "! putMessage() DATA_B3_REQ of %d data bytes in a write of %d", dataLength, length);
      }
      return STATUS_INVALID_PARAMETER;
    }
    // The data always follow the 26-octet header in the same buffer, whatever
    // the caller wrote into Data.
    ULONGLONG data = reinterpret_cast<ULONG_PTR>(buffer + CAPI_DATA_B3_IND_LENGTH);
    RtlCopyMemory(message + CAPI_DATA_B3_DATA, &data, sizeof(data));
  }
  return mapCapiInfo(application->putMessage(message));
}

NTSTATUS CCapiDeviceInstance::ioctlCapiGetProfile(PIRP irp, ULONG_PTR* information)
{
  KIrpRef request(irp);
  PUCHAR output = nullptr;
  NTSTATUS status = getOutputBuffer(irp, CAPI_PROFILE_SIZE, &output);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (request.InputBufferLength() < ControllerNumberSize) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! GET_PROFILE without controller number");
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Input and output share the system buffer: the controller number is read
  // before anything is written.
  ULONG controller = capiReadDword(output);
  if (controller == 0) {
    if (commonTraceOn(DBG_INFO)) {
      dbPrint(dbInfo, "GET_PROFILE, get back number of controllers %d", ControllerCount);
    }
    capiWriteDword(output, ControllerCount);
    *information = 4;
    return STATUS_SUCCESS;
  }
  if (controller > ControllerCount) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(output, CAPI_PROFILE_SIZE);
  writeWord(output, ControllerCount);
  writeWord(output + 2, 2);       // B-channels
  capiWriteDword(output + 4, 1);  // global options: internal controller
  capiWriteDword(output + 8, 3);  // B1: 64 kbit/s HDLC, transparent
  capiWriteDword(output + 12, 2); // B2: transparent
  capiWriteDword(output + 16, 1); // B3: transparent
  *information = CAPI_PROFILE_SIZE;
  return STATUS_SUCCESS;
}

NTSTATUS CCapiDeviceInstance::ioctlSetDebugMode(PIRP irp)
{
  KIrpRef request(irp);
  auto* input = static_cast<const UCHAR*>(request.SystemBuffer());
  if (input == nullptr) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request.InputBufferLength() < TraceMasksSize) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! setDebugMode(), ioControl buffer too small %d < %d", request.InputBufferLength(),
              TraceMasksSize);
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  commonMask = capiReadDword(input);
  driverMask = capiReadDword(input + 4);
  return STATUS_SUCCESS;
}

// ---- the read queue
// -----------------------------------------------------------------------------------------

void CCapiDeviceInstance::onSignalMessage(CCApplication* application)
{
  if (!application->hasMessage()) {
    return;
  }
  PIRP irp = m_readQueue.RemoveNext();
  if (irp == nullptr) {
    return;
  }
  if (!isInternal(irp) && irp->MdlAddress == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! onSignalMessage, irp buffer expected");
    }
    m_readQueue.completeIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  PUCHAR message = nullptr;
  if (application->getMessage(&message) != CapiInfoSuccess) {
    m_readQueue.queuePending(irp);
    return;
  }
  ULONG_PTR information = 0;
  NTSTATUS status = copyCapiMessage(irp, message, &information);
  m_readQueue.completeIrp(irp, status, information);
}

NTSTATUS CCapiDeviceInstance::copyCapiMessage(PIRP irp, const UCHAR* message, ULONG_PTR* information)
{
  bool dataB3Ind = capiReadWord(message + CAPI_OFFSET_COMMAND) == CapiDataB3Ind;
  ULONGLONG data = 0;
  if (dataB3Ind) {
    RtlCopyMemory(&data, message + CAPI_DATA_B3_DATA, sizeof(data));
  }
  if (isInternal(irp)) {
    Type3InputBuffer* record = type3Of(irp);
    record->capiMessage = reinterpret_cast<ULONG_PTR>(message);
    record->b3Data = data;
    *information = sizeof(Type3InputBuffer);
    return STATUS_SUCCESS;
  }
  auto* buffer = static_cast<PUCHAR>(KIrpRef::mapMdl(irp->MdlAddress));
  if (buffer == nullptr) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! copyCapiMessage, irp buffer expected");
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG messageLength = capiReadWord(message + CAPI_OFFSET_TOTAL_LENGTH);
  ULONG dataLength = dataB3Ind ? capiReadWord(message + CAPI_DATA_B3_LENGTH) : 0;
  ULONG length = KIrpRef(irp).OutputBufferLength();
  if (messageLength + dataLength > length) {
    if (errorTraceOn()) {
      dbPrint(dbError, "! copyCapiMessage, message of %d bytes for a read of %d", messageLength + dataLength, length);
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  RtlCopyMemory(buffer, message, messageLength);
  if (dataB3Ind) {
    // The reader finds the data behind the message; where they lie in kvcapi is
    // none of its business.
    if (messageLength >= CAPI_DATA_B3_LENGTH) {
      RtlZeroMemory(buffer + CAPI_DATA_B3_DATA, sizeof(data));
    }
    RtlCopyMemory(buffer + messageLength, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(data)), dataLength);
  }
  *information = messageLength + dataLength;
  return STATUS_SUCCESS;
}
