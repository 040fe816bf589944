/*
 * Turns the port's calls into IRPs carried by a pool of reusable nodes. A node leaves
 * m_freeIrpQueue for one request, and the completion decides what follows: a put returns it, a
 * synchronous request wakes its waiting caller, and a get queues its message, sends the next get
 * and pumps. createAccess() has to succeed before registerApplication(), which enlarges the pool
 * and starts the first get. Teardown sets m_closing, waits for running dispatches, drops the file
 * object, waits for the get and deletes the nodes last.
 */
#include "CCapiPortNT.h"

#include <new>

#include "CapiDeviceIo.h"
#include "CapiFields.h"
#include "IsdnTrace.h"

namespace {

constexpr ACCESS_MASK CapiAccess = 0x1F01FF;
constexpr ULONG MaxDeviceNameCharacters = 80;
constexpr LONGLONG HundredNanosecondsPerMillisecond = 10000;

} // namespace

CCapiPortNT::CCapiPortNT()
    : m_nodeCount(0), m_capiFileObject(nullptr), m_capiDeviceObject(nullptr), m_fsContext(nullptr),
      m_freeIrpQueue("freeIrpQueue"), m_receivedQueue("receivedQueue"), m_deliveredNode(nullptr),
      m_pendingGetNode(nullptr), m_signalTarget{}, m_closing(0), m_receptionEnded(0), m_dispatching(0), m_deviceName{}
{
  KeInitializeEvent(&m_syncEvent, NotificationEvent, FALSE);
  // This event and the next start signalled: with no get sent and no dispatch running, a teardown
  // has nothing to wait for.
  KeInitializeEvent(&m_getReturned, NotificationEvent, TRUE);
  KeInitializeEvent(&m_dispatchIdle, NotificationEvent, TRUE);
}

CCapiPortNT::~CCapiPortNT()
{
  detach();
  // The delivered node is in neither queue, so it is deleted on its own. After deleteNodes() it is
  // null and this does nothing.
  delete m_deliveredNode;
}

PVOID CCapiPortNT::allocMemory(ULONG size)
{
  return new (std::nothrow) UCHAR[size];
}

void CCapiPortNT::freeMemory(PVOID block)
{
  delete[] static_cast<PUCHAR>(block);
}

ULONG CCapiPortNT::createAccess(const char* deviceName, ULONG_PTR)
{
  // IoGetDeviceObjectPointer() may only be called at PASSIVE_LEVEL.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    ISDNTRACE(ISDN_ERROR, dbError, "! Bad IRQL, cannot create CAPI access");
    return static_cast<ULONG>(STATUS_ACCESS_DENIED);
  }
  ULONG length = 0;
  // The name is cut at 63 characters, the size of m_deviceName less its terminator. resetHook()
  // passes m_deviceName itself, and the loop then copies each character onto itself.
  while (length < MaxDeviceNameCharacters && length < sizeof(m_deviceName) - 1 && deviceName[length] != 0) {
    m_deviceName[length] = deviceName[length];
    length++;
  }
  m_deviceName[length] = 0;
  WCHAR wide[MaxDeviceNameCharacters];
  for (ULONG i = 0; i < length; i++) {
    // The cast prevents sign extension where char is signed: 0xE9 becomes 0x00E9, not 0xFFE9.
    wide[i] = static_cast<UCHAR>(deviceName[i]);
  }
  // Length counts bytes, not characters: the 15 characters of "\Device\CAPI201" give 30.
  UNICODE_STRING name = {static_cast<USHORT>(length * sizeof(WCHAR)), sizeof(wide), wide};
  if (!NT_SUCCESS(attachCapiDriver(&name))) {
    return InfoNotInstalled;
  }
  // These two nodes serve the requests made before registerApplication() adds the others.
  m_nodeCount = 2;
  KeInitializeEvent(&m_syncEvent, NotificationEvent, FALSE);
  // A failure here is an NTSTATUS, while a failed open gives a CAPI info value; callers can only
  // rely on nonzero.
  return static_cast<ULONG>(makeNodes(m_nodeCount));
}

NTSTATUS CCapiPortNT::attachCapiDriver(PUNICODE_STRING name)
{
  ISDNTRACE(ISDN_GENERAL, dbInfo, "attachCapiDriver()  %ws", name->Buffer);
  // The call references the file object, not the device object. That one reference keeps the
  // device open until detach() gives it back.
  NTSTATUS status = IoGetDeviceObjectPointer(name, CapiAccess, &m_capiFileObject, &m_capiDeviceObject);
  if (!NT_SUCCESS(status)) {
    m_capiFileObject = nullptr;
    m_capiDeviceObject = nullptr;
    ISDNTRACE(ISDN_ERROR, dbError, "! attach capi driver failed %X", status);
    return status;
  }
  m_fsContext = m_capiFileObject->FsContext;
  ISDNTRACE(ISDN_GENERAL, dbInfo, "CAPI device object %p, file object %p, FsContext %p", m_capiDeviceObject,
            m_capiFileObject, m_fsContext);
  return STATUS_SUCCESS;
}

NTSTATUS CCapiPortNT::makeNodes(ULONG count)
{
  ISDNTRACE(ISDN_GENERAL, dbInfo, "create free irp queue, %d nodes", count);
  for (ULONG i = 0; i < count; i++) {
    auto* node = new (std::nothrow) CCapiIrpNode();
    if (node == nullptr) {
      // Nodes made before a failure stay in the free queue, where deleteNodes() finds them.
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The node is tied to the current open, so attachCapiDriver() must have succeeded before.
    NTSTATUS status = node->init(m_capiDeviceObject, m_capiFileObject, m_fsContext,
                                 static_cast<UCHAR>(m_capiDeviceObject->StackSize + 1), completionHandler, this);
    if (!NT_SUCCESS(status)) {
      delete node;
      return status;
    }
    m_freeIrpQueue.insertTail(node);
  }
  return STATUS_SUCCESS;
}

ULONG CCapiPortNT::registerApplication(PUCHAR, ULONG messageBufferUnits, ULONG connections, ULONG blocks,
                                       ULONG blockSize)
{
  ISDNTRACE(ISDN_GENERAL, dbInfo, "CCapiPortNT::registerApplication() enter");
  ISDNTRACE(ISDN_GENERAL, dbInfo, "%d connections, %d buffers, %d size, message buffer %d", connections, blocks,
            blockSize, messageBufferUnits * MessageBufferSize);
  capiRegisterParams params = {static_cast<USHORT>(messageBufferUnits * MessageBufferSize),
                               static_cast<USHORT>(connections), static_cast<USHORT>(blocks),
                               static_cast<USHORT>(blockSize)};
  // Cleared first, so that nobody reads the ID of an earlier registration while this one is under
  // way or after it failed.
  setApplicationId(0);
  ULONG appID = 0;
  ULONG result =
      syncRequest(IOCTL_CAPI_REGISTER, &params, sizeof(params), reinterpret_cast<PUCHAR>(&appID), sizeof(appID));
  if (result == 0) {
    // Set before the first get goes out, because that get may complete and be dispatched before
    // sendGetMessage() returns.
    setApplicationId(appID);
    // For each connection, one node per data block and two more: 2 connections with 7 blocks add
    // 18 nodes, which makes 20 with the two from createAccess().
    ULONG added = connections * (blocks + 2);
    m_nodeCount += added;
    makeNodes(added);
    // An application ID of 0 is no registration: nothing is received for it.
    if (appID != 0) {
      ISDNTRACE(ISDN_GENERAL, dbInfo, "Start receive messages task from CAPI, appID %X", appID);
      sendGetMessage();
    }
  } else {
    result = InfoNotInstalled;
  }
  ISDNTRACE(ISDN_GENERAL, dbInfo, "CCapiPortNT::registerApplication() exit %X, appID %X", result, appID);
  return result;
}

// Once IoCallDriver was called the completion always comes, whatever it returned; the request waits for its own
// completion and answers from its own node.
ULONG CCapiPortNT::syncRequest(ULONG code, const void* input, ULONG inputLength, PUCHAR output, ULONG outputLength)
{
  CCapiIrpNode* node = m_freeIrpQueue.removeHead();
  if (node == nullptr) {
    return static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
  }
  // Cleared before the send, or a completion that comes at once would have its signal wiped out
  // and the wait would not end. The port has a single such event, so synchronous requests must run
  // one at a time, at an IRQL that allows waiting.
  KeClearEvent(&m_syncEvent);
  node->sendDeviceControl(code, input, inputLength, outputLength, nullptr);
  KeWaitForSingleObject(&m_syncEvent, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = node->status();
  ISDNTRACE(ISDN_GENERAL, dbInfo, "sync request terminated with status %X", status);
  if (NT_SUCCESS(status)) {
    // Copies no more than the caller has room for: 64 bytes reported for a 4-byte output copy 4.
    ULONG_PTR copied = node->information() < outputLength ? node->information() : outputLength;
    RtlCopyMemory(output, node->buffer(), copied);
  }
  // The node goes back only after its status and buffer were read, since another request may take
  // it at once.
  m_freeIrpQueue.insertTail(node);
  // Only STATUS_SUCCESS gives 0; another success code has its output copied but is still reported
  // as InfoResourceError.
  return status == STATUS_SUCCESS ? 0 : InfoResourceError;
}

ULONG CCapiPortNT::getManufacturer(PUCHAR buffer)
{
  ISDNTRACE(ISDN_GENERAL, dbInfo, "getManufacturer()");
  return syncRequest(IOCTL_CAPI_GET_MANUFACTURER, nullptr, 0, buffer, CAPI_MANUFACTURER_SIZE);
}

ULONG CCapiPortNT::getVersion(PUCHAR buffer)
{
  UCHAR version[CAPI_VERSION_SIZE];
  ULONG result = syncRequest(IOCTL_CAPI_GET_VERSION, nullptr, 0, version, sizeof(version));
  buffer[0] = 0;
  return result;
}

ULONG CCapiPortNT::getSerialNumber(PUCHAR buffer)
{
  return syncRequest(IOCTL_CAPI_GET_SERIAL_NUMBER, nullptr, 0, buffer, CAPI_SERIAL_NUMBER_SIZE);
}

ULONG CCapiPortNT::getProfile(PUCHAR buffer, ULONG controller)
{
  ISDNTRACE(ISDN_GENERAL, dbInfo, "getProfile(), controller %d", controller);
  // Controller 0 needs a buffer of only 4 bytes; for other numbers the caller must provide
  // CAPI_PROFILE_SIZE bytes.
  return syncRequest(IOCTL_CAPI_GET_PROFILE, &controller, sizeof(controller), buffer,
                     controller == 0 ? sizeof(ULONG) : CAPI_PROFILE_SIZE);
}

void CCapiPortNT::setSignalTarget(ULONG_PTR a, ULONG_PTR b)
{
  m_signalTarget[0] = a;
  m_signalTarget[1] = b;
}

ULONG CCapiPortNT::putMessage(const UCHAR* message)
{
  // No confirmation or indication could reach the connection, and a request kvcapi holds would outlive the port.
  if (__atomic_load_n(&m_receptionEnded, __ATOMIC_SEQ_CST) != 0) {
    return static_cast<ULONG>(STATUS_DEVICE_NOT_CONNECTED);
  }
  CCapiIrpNode* node = m_freeIrpQueue.removeHead();
  // An exhausted pool fails the put at once; nothing waits for a node to come back.
  if (node == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! cant allocate free IRP class");
    return InfoResourceError;
  }
  PVOID data = nullptr;
  if (capiCommandWord(message) == CapiDataB3Req) {
    ULONGLONG pointer;
    // Copied bytewise, because the 64-bit pointer field need not be aligned within the message.
    RtlCopyMemory(&pointer, message + CAPI_OFFSET_DATA_POINTER, sizeof(pointer));
    data = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(pointer));
  }
  // The completion gives the node back, also when the call fails.
  NTSTATUS status = node->sendInternal(IOCTL_CAPI_PUT_MESSAGE, message, data);
  // STATUS_PENDING counts as success too, so 0 means that the message was handed over, not that it
  // was processed.
  return NT_SUCCESS(status) ? 0 : static_cast<ULONG>(status);
}

NTSTATUS CCapiPortNT::sendGetMessage()
{
  CCapiIrpNode* node = m_freeIrpQueue.removeHead();
  if (node == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! cannot alloc IRP");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The event and the pending node are set up before the send. The completion may run inside
  // sendInternal(), and setting them afterwards would overwrite its results and leave a teardown
  // waiting for a get that is already back.
  KeClearEvent(&m_getReturned);
  setPendingGet(node);
  NTSTATUS status = node->sendInternal(IOCTL_CAPI_GET_MESSAGE, nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    ISDNTRACE(ISDN_ERROR, dbError, "! ioctlCapiGetMessage failed %X", status);
  }
  return status;
}

PUCHAR CCapiPortNT::getMessage()
{
  // With nothing new queued the delivered node is kept, so the last message stays valid. The next
  // call that finds a message recycles that node, and the earlier pointer must not be used any
  // more.
  if (m_receivedQueue.getHead() == nullptr) {
    return nullptr;
  }
  if (m_deliveredNode != nullptr) {
    m_freeIrpQueue.insertTail(m_deliveredNode);
  }
  m_deliveredNode = m_receivedQueue.removeHead();
  return m_deliveredNode == nullptr ? nullptr : m_deliveredNode->message();
}

void CCapiPortNT::completionHandler(CCapiIrpNode* node, PVOID context, NTSTATUS status)
{
  auto* port = static_cast<CCapiPortNT*>(context);
  switch (node->code()) {
  case IOCTL_CAPI_GET_MESSAGE:
    port->onGetCompleted(node, status);
    break;
  case IOCTL_CAPI_PUT_MESSAGE:
    port->m_freeIrpQueue.insertTail(node);
    break;
  default:
    ISDNTRACE(ISDN_GENERAL, dbInfo, "CAPI irp completed, signal event");
    // The node is not returned here: syncRequest() still reads its status and buffer and puts it
    // back itself.
    KeSetEvent(&port->m_syncEvent, IO_NO_INCREMENT, FALSE);
    break;
  }
}

// A completed get: its message is queued and dispatched after the next get went out. While the port closes, or
// once reception ended, the node only goes back.
void CCapiPortNT::onGetCompleted(CCapiIrpNode* node, NTSTATUS status)
{
  // The count can exceed 1, because a get sent below may complete at once and enter this method
  // again. Only the first entry clears the idle event and only the last exit sets it.
  if (__atomic_add_fetch(&m_dispatching, 1, __ATOMIC_SEQ_CST) == 1) {
    KeClearEvent(&m_dispatchIdle);
  }
  setPendingGet(nullptr);
  bool closing = __atomic_load_n(&m_closing, __ATOMIC_SEQ_CST) != 0;
  if (closing || !NT_SUCCESS(status)) {
    if (!closing && status != STATUS_CANCELLED) {
      ISDNTRACE(ISDN_ERROR, dbError, "! ioctlCapiGetMessage completed with error %X", status);
    }
    // Returned before the event is set: the teardown woken by it deletes what is in the free queue
    // and would miss a node still outside.
    m_freeIrpQueue.insertTail(node);
    KeSetEvent(&m_getReturned, IO_NO_INCREMENT, FALSE);
    if (!closing) {
      // Set before the connections are told, so a message that one of them puts in response is
      // already refused.
      __atomic_store_n(&m_receptionEnded, 1, __ATOMIC_SEQ_CST);
      endReception();
    }
  } else if (node->empty()) {
    m_freeIrpQueue.insertTail(node);
    sendGetMessage();
  } else {
    // Queued before the next get is sent. That get may complete inside the call, and its later
    // message would otherwise get ahead of this one.
    m_receivedQueue.insertTail(node);
    sendGetMessage();
    pumpMessages();
  }
  if (__atomic_sub_fetch(&m_dispatching, 1, __ATOMIC_SEQ_CST) == 0) {
    KeSetEvent(&m_dispatchIdle, IO_NO_INCREMENT, FALSE);
  }
}

void CCapiPortNT::waitForDispatchIdle()
{
  // The count decides, not the event, so a wake-up that meets a new dispatch waits again. Calling
  // this from inside a dispatch would never return, as that dispatch keeps the count above 0.
  while (__atomic_load_n(&m_dispatching, __ATOMIC_SEQ_CST) != 0) {
    KeWaitForSingleObject(&m_dispatchIdle, Executive, KernelMode, FALSE, nullptr);
  }
}

void CCapiPortNT::detach()
{
  if (m_capiFileObject != nullptr) {
    ISDNTRACE(ISDN_GENERAL, dbInfo, "dereference capiFileObject %p", m_capiFileObject);
    PFILE_OBJECT fileObject = m_capiFileObject;
    // Cleared first, so a repeated call does nothing; shutDown(), resetHook() and the destructor
    // all come through here.
    m_capiFileObject = nullptr;
    ObDereferenceObject(fileObject);
  }
}

void CCapiPortNT::awaitOutstandingGet()
{
  CCapiIrpNode* node = pendingGet();
  if (node == nullptr) {
    return;
  }
  LARGE_INTEGER timeout;
  // A negative value is relative to now, in units of 100 ns: 1000 ms times 10000 gives
  // -10,000,000, one second.
  timeout.QuadPart = -GetReturnTimeoutMilliseconds * HundredNanosecondsPerMillisecond;
  if (KeWaitForSingleObject(&m_getReturned, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
    ISDNTRACE(ISDN_ERROR, dbError, "! get message not returned, cancel it");
    node->cancel();
    // This wait has no limit, because the node must not be freed while the driver still holds its
    // IRP.
    KeWaitForSingleObject(&m_getReturned, Executive, KernelMode, FALSE, nullptr);
  }
}

void CCapiPortNT::deleteNodes()
{
  // Messages not yet dispatched are dropped here. Gathering the nodes in the free queue lets one
  // count cover them all.
  while (CCapiIrpNode* node = m_receivedQueue.removeHead()) {
    m_freeIrpQueue.insertTail(node);
  }
  if (m_deliveredNode != nullptr) {
    m_freeIrpQueue.insertTail(m_deliveredNode);
    m_deliveredNode = nullptr;
  }
  ULONG count = m_freeIrpQueue.count();
  // More nodes than were asked for means the list cannot be relied on, so nothing is deleted.
  // Fewer are accepted.
  if (count > m_nodeCount) {
    ISDNTRACE(ISDN_ERROR, dbError, "! freeIrpQueue destroyed");
    return;
  }
  if (count != 0) {
    ISDNTRACE(ISDN_GENERAL, dbInfo, "free IRP node, %d in free queue", count);
  }
  m_freeIrpQueue.deleteAll();
  m_nodeCount = 0;
}

// The get in flight and the nodes go with the application: kvcapi's close cancels the get, and the port waits
// for it before any node is freed.
void CCapiPortNT::shutDown()
{
  // Set before the wait, so completions from now on send no further get. A dispatch that read the
  // flag earlier may still send one, which awaitOutstandingGet() catches.
  __atomic_store_n(&m_closing, 1, __ATOMIC_SEQ_CST);
  waitForDispatchIdle();
  CCapiPort::shutDown();
  detach();
  awaitOutstandingGet();
  deleteNodes();
}

ULONG CCapiPortNT::reinit(USHORT blockSize)
{
  // The flag stays set until resetHook() has removed the old nodes.
  __atomic_store_n(&m_closing, 1, __ATOMIC_SEQ_CST);
  waitForDispatchIdle();
  return CCapiPort::reinit(blockSize);
}

// A new application needs a new open of the device: the old nodes carry the released file object.
void CCapiPortNT::resetHook()
{
  detach();
  awaitOutstandingGet();
  deleteNodes();
  // Cleared only when the old get is back and its nodes are gone, so a late completion cannot
  // start receiving again on the old open.
  __atomic_store_n(&m_closing, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&m_receptionEnded, 0, __ATOMIC_SEQ_CST);
  createAccess(m_deviceName, 0);
}
