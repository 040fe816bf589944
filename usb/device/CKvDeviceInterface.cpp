#include "CKvDeviceInterface.h"

#include <string.h>

#include "CKernelPnpDevice.h"
#include "KDebugTrace.h"
#include "KIrpRef.h"
#include "KMemory.h"
#include "KvUsbTrace.h"

namespace {

constexpr ULONG ConfigurationBufferSize = 2048;
constexpr USHORT StringLanguage = 0x0409;
constexpr ULONG StringBufferSize = 256;
constexpr UCHAR StringDeviceName = 2;
constexpr UCHAR StringSerialNumber = 3;
constexpr UCHAR StringMsn = 4;

struct FIFO_ERROR_TEXT {
  UCHAR bit;
  const char* text;
};

// The adapter has no bit of its own for a B1 transmit underrun.
const FIFO_ERROR_TEXT FifoErrorTexts[] = {
    {0x02, "!! D1: B1TOVR ;usb->S0-b1:fifo Fifo-Overrun"}, {0x04, "!! D2: B1RUND ;usb<-S0-b1:Fifo Fifo-Underrun n.i."},
    {0x08, "!! D3: B1ROVR ;usb<-S0-b1:Fifo Fifo-Overrun"}, {0x10, "!! D4: B2TUND ;usb->S0-b2:Fifo Fifo-Underrun"},
    {0x20, "!! D5: B2TOVR ;usb->S0-b2:Fifo Fifo-Overrun"}, {0x40, "!! D6: B2RUND ;usb<-S0-b2:Fifo Fifo-Underrunn.ni."},
    {0x80, "!! D7: B2ROVR ;usb<-S0-b2:Fifo Fifo-Overrun"},
};

// Each UTF-16 character as its low byte, cut so that the text and its NUL fit the field.
void narrowInto(CHAR* field, ULONG fieldSize, const WCHAR* text)
{
  ULONG length = 0;
  while (length + 1 < fieldSize && text[length] != 0) {
    field[length] = static_cast<CHAR>(text[length] & 0xFF);
    ++length;
  }
  field[length] = 0;
}

void appendInto(CHAR* field, ULONG fieldSize, const CHAR* text)
{
  ULONG length = static_cast<ULONG>(strlen(field));
  for (ULONG i = 0; text[i] != 0 && length + 1 < fieldSize; ++i) {
    field[length++] = text[i];
  }
  field[length] = 0;
}

bool isIdleOrStopped(CUsbPipe& pipe)
{
  USB_PIPE_STATE state = pipe.state();
  return state == psIdle || state == psStopped;
}

} // namespace

CKvDeviceInterface::CKvDeviceInterface()
    : m_bChannelIn(true), m_bChannelOut(false), m_controlChannelOut(false), m_controlChannelIn(true), m_properties(),
      m_adapterInfo(), m_hasControlChannel(0), m_hasControlOut(false), m_workerAttached(false),
      m_channels(listLinkOffset)
{
  m_properties.size = sizeof(DeviceProperties);
  m_properties.eventPipePacketSize = KV_EVENT_LENGTH;
}

CKvDeviceInterface::~CKvDeviceInterface()
{
  usbTrace(USB_TRACE_LIFETIME, "CKvDeviceInterface::~CKvDeviceInterface() %p", this);
  if (m_workThread.isRunning()) {
    m_workThread.stopThread();
  }
  // Nodes handed over after the worker stopped (completions at system shutdown) still hold their channels.
  withdrawAllNodes();
  while (auto* reference = static_cast<CTransferChannel*>(m_channels.spinListRemoveHead())) {
    reference->release();
  }
}

// ---- channel references ---------------------------------------------------------------------------------------

NTSTATUS CKvDeviceInterface::completeNow(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  return KPnpDevice::completeRequest(irp, status);
}

bool CKvDeviceInterface::isListed(CTransferChannel* reference)
{
  bool found = false;
  m_channels.spinListLock();
  KLinkedList& list = m_channels.lockedList();
  for (PVOID element = list.Head(); element != nullptr; element = list.Next(element)) {
    if (element == reference) {
      found = true;
      break;
    }
  }
  m_channels.spinListUnlock();
  return found;
}

CTransferChannel* CKvDeviceInterface::findReference(PIRP irp)
{
  auto* candidate = static_cast<CTransferChannel*>(instanceCandidate(irp));
  return candidate != nullptr && isListed(candidate) ? candidate : nullptr;
}

CTransferChannel* CKvDeviceInterface::referenceOfStream(ULONG stream)
{
  CTransferChannel* found = nullptr;
  m_channels.spinListLock();
  KLinkedList& list = m_channels.lockedList();
  for (PVOID element = list.Head(); element != nullptr; element = list.Next(element)) {
    auto* reference = static_cast<CTransferChannel*>(element);
    if (reference->streamID() == stream) {
      found = reference;
      // Held for the caller, so that a close on another thread cannot delete it under the caller's feet.
      found->holdBusy();
      break;
    }
  }
  m_channels.spinListUnlock();
  return found;
}

CTransferChannel* CKvDeviceInterface::channelOfStream(ULONG stream)
{
  if (stream == KV_STREAM_DCHANNEL) {
    m_dChannel.holdBusy();
    return &m_dChannel;
  }
  return referenceOfStream(stream);
}

NTSTATUS CKvDeviceInterface::onCreate(PIRP irp)
{
  auto* reference = new (NonPagedPool) CTransferChannel;
  if (reference == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file != nullptr) {
    file->FsContext = reference;
  }
  m_channels.spinListInsertTail(reference);
  commonTrace(KV_TRACE_OPEN, "New channel %p reference created (now active %d)", reference, m_channels.spinListCount());
  return STATUS_SUCCESS;
}

NTSTATUS CKvDeviceInterface::onCleanup(PIRP irp)
{
  CTransferChannel* reference = findReference(irp);
  if (reference != nullptr) {
    reference->cleanup(STATUS_FILE_FORCED_CLOSED);
    // The members it opened wait for nobody any more either.
    releaseMembersOf(reference);
  }
  return STATUS_SUCCESS;
}

bool CKvDeviceInterface::mayOpen(CChannelInstance* member, CTransferChannel* reference)
{
  return member->opener() == nullptr || member->opener() == reference || member->state() == csClosed;
}

CBChannelInstance* CKvDeviceInterface::bChannelOfStream(ULONG stream)
{
  return stream == KV_STREAM_B1 ? &m_b1 : stream == KV_STREAM_B2 ? &m_b2 : nullptr;
}

void CKvDeviceInterface::releaseMembersOf(CTransferChannel* reference)
{
  bool dChannelOpener = m_dChannel.opener() == reference;
  if (dChannelOpener) {
    m_dChannel.cleanup(STATUS_FILE_FORCED_CLOSED);
    if (m_dChannel.state() != csClosed) {
      m_dChannel.forceClose();
    }
    m_dChannel.setOpener(nullptr);
  }
  // The D-channel's opener owns the calls, and so the B-channels; nobody reads what they would still receive.
  CBChannelInstance* bChannels[] = {&m_b1, &m_b2};
  for (CBChannelInstance* bChannel : bChannels) {
    if (!dChannelOpener && bChannel->opener() != reference) {
      continue;
    }
    bool connected = bChannel->isConnected();
    bChannel->endDataFlow(STATUS_FILE_FORCED_CLOSED);
    bChannel->cleanup(STATUS_FILE_FORCED_CLOSED);
    if (connected) {
      bChannel->forceClose();
    }
    bChannel->setOpener(nullptr);
  }
}

void CKvDeviceInterface::deleteReference(CTransferChannel* reference, PFILE_OBJECT file)
{
  commonTrace(KV_TRACE_CLOSE, "delete channel instance %p", reference);
  // The file keeps its handle, but nothing of it names the reference any more.
  if (file != nullptr && file->FsContext == reference) {
    file->FsContext = nullptr;
  }
  reference->cleanup(STATUS_FILE_FORCED_CLOSED);
  releaseMembersOf(reference);
  reference->release();
}

NTSTATUS CKvDeviceInterface::onClose(PIRP irp)
{
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  commonTrace(KV_TRACE_CLOSE, "CKvDeviceInterface::onClose() for device reference %p",
              file != nullptr ? file->FsContext : nullptr);
  CTransferChannel* reference = findReference(irp);
  if (reference != nullptr) {
    m_channels.spinListRemove(reference);
    if (reference->streamID() == KV_STREAM_NONE || isDeviceGoingAway()) {
      deleteReference(reference, file);
    } else {
      commonTrace(KV_TRACE_CLOSE, "chanel not closed, force close");
      if (file != nullptr) {
        file->FsContext = nullptr;
      }
      // A kernel client's file has its cleanup at the open: what it left waiting ends here, before the instance
      // goes.
      reference->cleanup(STATUS_FILE_FORCED_CLOSED);
      releaseMembersOf(reference);
      reference->forceClose();
    }
  }
  commonTrace(KV_TRACE_CLOSE, "onClose() exit %X (%d channels in queue)", STATUS_SUCCESS, m_channels.spinListCount());
  return STATUS_SUCCESS;
}

NTSTATUS CKvDeviceInterface::onRead(PIRP irp)
{
  CTransferChannel* reference = findReference(irp);
  if (reference == nullptr) {
    usbError("! channel instance %X not found", instanceCandidate(irp));
    return completeNow(irp, STATUS_INVALID_HANDLE);
  }
  return reference->queueReceive(irp);
}

NTSTATUS CKvDeviceInterface::onWrite(PIRP irp)
{
  CTransferChannel* reference = findReference(irp);
  if (reference == nullptr) {
    usbError("! channel instance %X not found", instanceCandidate(irp));
    return completeNow(irp, STATUS_INVALID_HANDLE);
  }
  return reference->queueTransmit(irp);
}

// ---- device control ---------------------------------------------------------------------------------------------

NTSTATUS CKvDeviceInterface::onDeviceControl(PIRP irp)
{
  ULONG code = KIrpRef(irp).IoControlCode();
  switch (code) {
  case IOCTL_KV_OPEN_CHANNEL:
    commonTrace(KV_TRACE_OPEN, "IOCTL_KV_OPEN_CHANNEL");
    return openChannel(irp, code);
  case IOCTL_KV_CLOSE_CHANNEL:
    commonTrace(KV_TRACE_CLOSE, "IOCTL_KV_CLOSE_CHANNEL");
    return onCloseChannel(irp);
  case IOCTL_KV_RESET_ADAPTER:
    usbTrace(USB_TRACE_FLOW, "Reset USB adapter");
    m_controlPipe.vendorOutAsync(KV_VENDOR_RESET, 0, 0, nullptr, 0, onResetAnswered, this);
    return completeNow(irp, STATUS_SUCCESS);
  case IOCTL_KV_GET_SERIAL_NUMBER:
    return answerString(irp, m_properties.serialNumber);
  case IOCTL_KV_GET_MSN:
    return answerString(irp, m_properties.msn);
  case IOCTL_KV_GET_DEVICE_NAME:
    readDeviceStrings();
    return answerString(irp, m_properties.deviceName);
  case IOCTL_KV_GET_PROPERTIES:
    return getProperties(irp);
  case IOCTL_KV_B1_OPEN:
  case IOCTL_KV_B1_CLOSE:
  case IOCTL_KV_B1_WRITE:
  case IOCTL_KV_B1_READ:
  case IOCTL_KV_B2_OPEN:
  case IOCTL_KV_B2_CLOSE:
  case IOCTL_KV_B2_WRITE:
  case IOCTL_KV_B2_READ:
  case IOCTL_KV_DCH_OPEN:
  case IOCTL_KV_DCH_CLOSE:
  case IOCTL_KV_DCH_WRITE:
  case IOCTL_KV_DCH_READ:
    return onInternalDeviceControl(irp);
  case IOCTL_KV_GET_TRACE_MASKS:
    return getTraceMasks(irp);
  case IOCTL_KV_SET_TRACE_MASKS:
    return setTraceMasks(irp);
  default:
    usbError("! invalid IO request");
    return completeNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS CKvDeviceInterface::onInternalDeviceControl(PIRP irp)
{
  ULONG code = KIrpRef(irp).IoControlCode();
  switch (code) {
  case IOCTL_KV_OPEN_CHANNEL:
  case IOCTL_KV_DCH_OPEN:
    commonTrace(KV_TRACE_OPEN, "open D-Channel");
    return openChannel(irp, code);
  case IOCTL_KV_B1_OPEN:
  case IOCTL_KV_B2_OPEN:
    return openChannel(irp, code);
  case IOCTL_KV_B1_CLOSE:
  case IOCTL_KV_B2_CLOSE:
  case IOCTL_KV_DCH_CLOSE:
  case IOCTL_KV_B1_WRITE:
  case IOCTL_KV_B2_WRITE:
  case IOCTL_KV_DCH_WRITE:
  case IOCTL_KV_B1_READ:
  case IOCTL_KV_B2_READ:
  case IOCTL_KV_DCH_READ:
    return dispatchStreamCode(irp, code);
  default:
    return completeNow(irp, STATUS_SUCCESS);
  }
}

NTSTATUS CKvDeviceInterface::dispatchStreamCode(PIRP irp, ULONG code)
{
  CTransferChannel* reference = findReference(irp);
  if (reference == nullptr) {
    usbError("! channel instance %X not found", instanceCandidate(irp));
    return completeNow(irp, STATUS_INVALID_HANDLE);
  }
  CChannelInstance* instance;
  switch (code) {
  case IOCTL_KV_DCH_CLOSE:
  case IOCTL_KV_DCH_WRITE:
  case IOCTL_KV_DCH_READ:
    instance = &m_dChannel;
    break;
  case IOCTL_KV_B1_CLOSE:
  case IOCTL_KV_B1_WRITE:
  case IOCTL_KV_B1_READ:
    instance = &m_b1;
    break;
  default:
    instance = &m_b2;
    break;
  }
  // The stream belongs to the file that opened it.
  if (instance->opener() != reference) {
    usbError("! stream request %X from a file that did not open the stream", code);
    return completeNow(irp, STATUS_ACCESS_DENIED);
  }
  switch (code) {
  case IOCTL_KV_DCH_CLOSE:
  case IOCTL_KV_B1_CLOSE:
  case IOCTL_KV_B2_CLOSE:
    return instance->close(irp);
  case IOCTL_KV_DCH_READ:
  case IOCTL_KV_B1_READ:
  case IOCTL_KV_B2_READ:
    return instance->queueReceive(irp);
  default:
    return instance->queueTransmit(irp);
  }
}

void CKvDeviceInterface::startChannelPipes()
{
  if (isIdleOrStopped(m_eventPipe)) {
    m_eventPipe.startPipe(true);
  }
  if (m_hasControlChannel != 0) {
    if (isIdleOrStopped(m_controlChannelIn)) {
      m_controlChannelIn.startPipe(true);
    }
    if (m_hasControlOut && isIdleOrStopped(m_controlChannelOut)) {
      m_controlChannelOut.startPipe(true);
    }
  }
}

NTSTATUS CKvDeviceInterface::openChannel(PIRP irp, ULONG code)
{
  commonTrace(KV_TRACE_OPEN, "CKvDeviceInterface::openChannel() enter");
  startChannelPipes();
  NTSTATUS status = STATUS_PENDING;
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetInputBuffer(&buffer, &length);
  OpenChannelRequest request = {};
  CTransferChannel* reference = findReference(irp);
  if (buffer == nullptr) {
    status = STATUS_INVALID_USER_BUFFER;
  } else if (length < sizeof(OpenChannelRequest)) {
    usbError("! open channel descriptor to small");
    status = STATUS_BUFFER_TOO_SMALL;
  } else if (reference == nullptr) {
    usbError("! channel instance %X not found", instanceCandidate(irp));
    status = STATUS_INVALID_HANDLE;
  } else {
    memcpy(&request, buffer, sizeof(request));
    commonTrace(KV_TRACE_OPEN, "Open channel stream ID 0x%x", request.streamID);
  }
  if (status != STATUS_PENDING) {
    // Nothing to open.
  } else if (request.streamID > KV_STREAM_LAST_TRANSFER) {
    // The header byte carries 5 bits of stream: a larger number would act on another stream at the adapter.
    usbError("! stream %X out of range", request.streamID);
    status = STATUS_INVALID_PARAMETER;
  } else if (code == IOCTL_KV_OPEN_CHANNEL && request.streamID < KV_STREAM_FIRST_TRANSFER) {
    // The member streams have their own codes; opened here they would not reach the handle's reads and writes.
    usbError("! stream %d is opened by its own request", request.streamID);
    status = STATUS_INVALID_PARAMETER;
  } else if (request.streamID < KV_STREAM_FIRST_TRANSFER && m_properties.bChannelCount == 0) {
    usbError("! not supported, no B-channel is USB adapter");
    status = STATUS_RESOURCE_TYPE_NOT_FOUND;
  } else if (request.streamID == KV_STREAM_DCHANNEL) {
    if (!mayOpen(&m_dChannel, reference)) {
      usbError("! D-channel is opened by another file");
      status = STATUS_ACCESS_DENIED;
    } else {
      status = openTransferChannel(&m_dChannel, irp, request);
    }
  } else if (request.streamID < KV_STREAM_FIRST_TRANSFER) {
    status = openBChannel(irp, request);
  } else if (CTransferChannel* holder = referenceOfStream(request.streamID)) {
    usbError("! channel %X already open", request.streamID);
    if (holder == reference) {
      // The same file opens its stream again: a fresh open; block size and mode stay.
      reference->setStreamID(request.streamID);
      reference->setOpener(reference);
      status = reference->queueTransmit(irp);
    } else {
      // Another file's stream: its success would leave this handle without a stream.
      status = STATUS_ADDRESS_ALREADY_EXISTS;
    }
    holder->dropBusy();
  } else {
    status = openTransferChannel(reference, irp, request);
  }
  commonTrace(KV_TRACE_OPEN, "CKvDeviceInterface::openChannel() exit %X", status);
  if (status == STATUS_PENDING) {
    return status;
  }
  return completeNow(irp, status);
}

NTSTATUS CKvDeviceInterface::openTransferChannel(CTransferChannel* instance, PIRP irp,
                                                 const OpenChannelRequest& request)
{
  CUsbInterruptPipe* receivePipe = m_hasControlChannel != 0 ? &m_controlChannelIn : nullptr;
  // Without the OUT endpoint blocks go as vendor writes, even where the IN endpoint exists.
  CUsbInterruptPipe* transmitPipe = m_hasControlChannel != 0 && m_hasControlOut ? &m_controlChannelOut : nullptr;
  NTSTATUS status = instance->init(&m_controlPipe, m_properties.maxControlTransferSize, request.streamID, request.mode,
                                   receivePipe, transmitPipe, this);
  if (!NT_SUCCESS(status)) {
    instance->setStreamID(KV_STREAM_NONE);
    return status;
  }
  instance->setOpener(findReference(irp));
  return instance->queueTransmit(irp);
}

NTSTATUS CKvDeviceInterface::openBChannel(PIRP irp, const OpenChannelRequest& request)
{
  ULONG stream = request.streamID;
  commonTrace(KV_TRACE_OPEN, "open B%d channel, mode %X, B3 block size %d", stream, request.mode, request.blockSize);
  if (m_bChannelIn.state() == psIdle) {
    commonTrace(KV_TRACE_OPEN, "start B-channel pipe ");
    m_bChannelIn.startWithoutReset();
  }
  CBChannelInstance* instance = bChannelOfStream(stream);
  if (instance == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  CTransferChannel* reference = findReference(irp);
  if (!mayOpen(instance, reference)) {
    usbError("! B%d channel is opened by another file", stream);
    return STATUS_ACCESS_DENIED;
  }
  ULONG fifoSize = stream == KV_STREAM_B1 ? m_properties.b1FifoSize : m_properties.b2FifoSize;
  instance->initBChannel(&m_controlPipe, m_bChannelIn.maximumPacketSize(), stream, request.mode, &m_bChannelIn,
                         &m_bChannelOut, request.blockSize, fifoSize);
  instance->setOpener(reference);
  return instance->queueTransmit(irp);
}

NTSTATUS CKvDeviceInterface::onCloseChannel(PIRP irp)
{
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  commonTrace(KV_TRACE_CLOSE, "CKvDeviceInterface::onCloseChannel() for device reference %p",
              file != nullptr ? file->FsContext : nullptr);
  CTransferChannel* reference = findReference(irp);
  if (reference == nullptr) {
    return completeNow(irp, STATUS_INVALID_HANDLE);
  }
  if (reference->streamID() == KV_STREAM_NONE || isDeviceGoingAway()) {
    m_channels.spinListRemove(reference);
    deleteReference(reference, file);
    return completeNow(irp, STATUS_SUCCESS);
  }
  return reference->close(irp);
}

// ---- queries --------------------------------------------------------------------------------------------------

NTSTATUS CKvDeviceInterface::answerString(PIRP irp, const CHAR* text)
{
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetOutputBuffer(&buffer, &length);
  ULONG needed = static_cast<ULONG>(strlen(text)) + 1;
  if (buffer == nullptr || length < needed) {
    return completeNow(irp, STATUS_BUFFER_TOO_SMALL);
  }
  memcpy(buffer, text, needed);
  return completeNow(irp, STATUS_SUCCESS, needed);
}

NTSTATUS CKvDeviceInterface::getProperties(PIRP irp)
{
  usbTrace(USB_TRACE_FLOW, "getPropertys()");
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetOutputBuffer(&buffer, &length);
  if (buffer == nullptr) {
    return completeNow(irp, STATUS_INVALID_USER_BUFFER);
  }
  if (length < sizeof(DeviceProperties)) {
    usbError("! buffer too small %d, needed %d", length, static_cast<ULONG>(sizeof(DeviceProperties)));
    return completeNow(irp, STATUS_BUFFER_TOO_SMALL);
  }
  memcpy(buffer, &m_properties, sizeof(DeviceProperties));
  return completeNow(irp, STATUS_SUCCESS, sizeof(DeviceProperties));
}

NTSTATUS CKvDeviceInterface::getTraceMasks(PIRP irp)
{
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetOutputBuffer(&buffer, &length);
  if (buffer == nullptr || length < sizeof(KVUSB_TRACE_MASKS)) {
    return completeNow(irp, STATUS_BUFFER_TOO_SMALL);
  }
  KVUSB_TRACE_MASKS masks = {commonMask, driverMask};
  memcpy(buffer, &masks, sizeof(masks));
  return completeNow(irp, STATUS_SUCCESS, sizeof(masks));
}

// The masks come from the request's MDL when it has one, as every handler takes its input.
NTSTATUS CKvDeviceInterface::setTraceMasks(PIRP irp)
{
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetInputBuffer(&buffer, &length);
  if (buffer == nullptr) {
    return completeNow(irp, STATUS_SUCCESS);
  }
  if (length < sizeof(KVUSB_TRACE_MASKS)) {
    return completeNow(irp, STATUS_BUFFER_TOO_SMALL);
  }
  KVUSB_TRACE_MASKS masks;
  memcpy(&masks, buffer, sizeof(masks));
  commonMask = masks.common;
  driverMask = masks.usb;
  return completeNow(irp, STATUS_SUCCESS);
}

VOID CKvDeviceInterface::onResetAnswered(PVOID, ULONG, NTSTATUS, ULONG, UCHAR) {}

// ---- start, stop and power ----------------------------------------------------------------------------------------

UCHAR CKvDeviceInterface::configurationValue()
{
  return m_deviceDescriptor.bNumConfigurations < 2 ? 1 : 2;
}

NTSTATUS CKvDeviceInterface::usbCreatePipeList()
{
  usbTrace(USB_TRACE_START, "CKvDeviceInterface::usbCreatePipeList() enter");
  m_properties.productId = m_deviceDescriptor.bcdDevice;
  m_properties.eventPipePacketSize = KV_EVENT_LENGTH;
  if (NT_SUCCESS(KvReadBChannelCount(&m_controlPipe, &m_adapterInfo))) {
    m_properties.bChannelCount = m_adapterInfo.bchannelCount;
  }
  usbTrace(USB_TRACE_START, "USB device support %d B-channels", m_properties.bChannelCount);
  // The map comes from the configuration that is selected, found by its value.
  UCHAR value = m_interfaceRegistration.configurationValue;
  NTSTATUS status =
      m_usbLowerDevice->getConfigurationDescriptor(static_cast<UCHAR>(value - 1), ConfigurationBufferSize);
  for (UCHAR index = 0;
       NT_SUCCESS(status) && m_usbLowerDevice->configurationDescriptor()->bConfigurationValue != value &&
       index < m_deviceDescriptor.bNumConfigurations;
       ++index) {
    status = m_usbLowerDevice->getConfigurationDescriptor(index, ConfigurationBufferSize);
  }
  PUSB_CONFIGURATION_DESCRIPTOR configuration = m_usbLowerDevice->configurationDescriptor();
  usbTrace(USB_TRACE_START, "%d usb interface found in configuration (status %X)",
           configuration != nullptr ? configuration->bNumInterfaces : 0, status);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  KV_ENDPOINT_MAP map;
  KvBuildEndpointMap(configuration, m_usbLowerDevice->configurationLength(), &map);
  ULONG eventSize = map.eventPacketSize > KV_EVENT_LENGTH ? map.eventPacketSize : KV_EVENT_LENGTH;
  m_properties.eventPipePacketSize = eventSize;
  m_properties.controlInPacketSize = map.controlInPacketSize;
  m_properties.controlOutPacketSize = map.controlOutPacketSize;
  m_hasControlChannel = map.hasControlIn ? 1 : 0;
  m_hasControlOut = map.hasControlOut;
  status = initPipe(&m_eventPipe, CEventPipe::Requests, eventSize, KV_EP_EVENT);
  if (NT_SUCCESS(status) && map.hasControlIn) {
    status = initPipe(&m_controlChannelIn, CControlChannelPipe::Requests, map.controlInPacketSize, KV_EP_CONTROL_IN);
  }
  if (NT_SUCCESS(status) && map.hasControlOut) {
    status = initPipe(&m_controlChannelOut, CControlChannelPipe::Requests, map.controlOutPacketSize, KV_EP_CONTROL_OUT);
  }
  if (NT_SUCCESS(status)) {
    status = initPipe(&m_bChannelIn, CBChannelPipe::Requests, KV_BCHANNEL_FRAGMENT_SIZE, KV_EP_BCHANNEL_IN);
  }
  if (NT_SUCCESS(status)) {
    status = initPipe(&m_bChannelOut, CBChannelPipe::Requests, KV_BCHANNEL_FRAGMENT_SIZE, map.bchannelOut);
  }
  return status;
}

NTSTATUS CKvDeviceInterface::readDeviceStrings()
{
  WCHAR name[StringBufferSize / sizeof(WCHAR)] = {};
  WCHAR msn[StringBufferSize / sizeof(WCHAR)] = {};
  NTSTATUS status = m_usbLowerDevice->getStringDescriptor(StringDeviceName, name, sizeof(name), StringLanguage);
  m_usbLowerDevice->getStringDescriptor(StringMsn, msn, sizeof(msn), StringLanguage);
  usbTrace(USB_TRACE_START, "deviceName   <%ws>", name);
  usbTrace(USB_TRACE_START, "ISDN MSN     <%ws>", msn);
  narrowInto(m_properties.msn, sizeof(m_properties.msn), msn);
  narrowInto(m_properties.deviceName, sizeof(m_properties.deviceName), name);
  appendInto(m_properties.deviceName, sizeof(m_properties.deviceName), "_");
  appendInto(m_properties.deviceName, sizeof(m_properties.deviceName), m_properties.msn);
  return status;
}

NTSTATUS CKvDeviceInterface::usbStartPipes()
{
  usbTrace(USB_TRACE_START, "USB product ID %X", m_properties.productId);
  WCHAR serialNumber[StringBufferSize / sizeof(WCHAR)] = {};
  m_usbLowerDevice->getStringDescriptor(StringSerialNumber, serialNumber, sizeof(serialNumber), StringLanguage);
  usbTrace(USB_TRACE_START, "serialNumber <%ws>", serialNumber);
  narrowInto(m_properties.serialNumber, sizeof(m_properties.serialNumber), serialNumber);
  readDeviceStrings();
  m_eventPipe.setSignalProc(onEventPipeSignal, this);
  m_controlChannelIn.setSignalProc(onControlChannelSignal, this);
  m_controlChannelOut.setSignalProc(onControlChannelSignal, this);
  if (NT_SUCCESS(KvReadMaxControlTransferSize(&m_controlPipe, &m_adapterInfo))) {
    m_properties.maxControlTransferSize = m_adapterInfo.maxControlTransferSize;
  }
  usbTrace(USB_TRACE_START, "Max control transfer size %d", m_properties.maxControlTransferSize);
  if (m_properties.bChannelCount != 0) {
    if (NT_SUCCESS(KvReadFifoSizes(&m_controlPipe, &m_adapterInfo))) {
      m_properties.b1FifoSize = m_adapterInfo.fifoSize[0];
      m_properties.b2FifoSize = m_adapterInfo.fifoSize[1];
    }
    usbTrace(USB_TRACE_START, "B1 fifo size %d", m_properties.b1FifoSize);
    usbTrace(USB_TRACE_START, "B2 fifo size %d", m_properties.b2FifoSize);
    m_bChannelIn.setChannels(&m_b1, &m_b2);
    m_bChannelOut.setChannels(&m_b1, &m_b2);
  }
  if (!m_workerAttached) {
    NTSTATUS status = attachWorker(&m_workThread);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    m_workerAttached = true;
  }
  if (!m_workThread.isRunning()) {
    usbTrace(USB_TRACE_START, "start CDeviceInterface worker thread");
    NTSTATUS status = m_workThread.startThread();
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  return STATUS_SUCCESS;
}

void CKvDeviceInterface::cleanupChannels(NTSTATUS status)
{
  m_channels.spinListLock();
  KLinkedList& list = m_channels.lockedList();
  for (PVOID element = list.Head(); element != nullptr; element = list.Next(element)) {
    static_cast<CTransferChannel*>(element)->holdBusy();
  }
  m_channels.spinListUnlock();
  // Walked again without the lock: the cleanup completes requests, whose completion routines may call back.
  for (PVOID element = m_channels.spinListHead(); element != nullptr;) {
    auto* reference = static_cast<CTransferChannel*>(element);
    reference->cleanup(status);
    element = m_channels.spinListNext(element);
    reference->dropBusy();
  }
  m_dChannel.cleanup(status);
  CBChannelInstance* bChannels[] = {&m_b1, &m_b2};
  for (CBChannelInstance* bChannel : bChannels) {
    bChannel->endDataFlow(status);
    bChannel->cleanup(status);
  }
}

void CKvDeviceInterface::stopPipes(ULONG pnpCode)
{
  CUsbPipe* pipes[] = {&m_eventPipe, &m_controlChannelOut, &m_controlChannelIn, &m_bChannelIn, &m_bChannelOut};
  for (CUsbPipe* pipe : pipes) {
    pipe->stopPipe(pnpCode);
  }
}

NTSTATUS CKvDeviceInterface::OnStopDevice(ULONG pnpCode)
{
  usbTrace(USB_TRACE_LIFETIME, "CKvDeviceInterface::OnStopDevice() code 0x%X", pnpCode);
  cleanupChannels(STATUS_FILE_FORCED_CLOSED);
  // At system shutdown the pipes only get ready to stop.
  if (pnpCode != PNP_CODE_SHUTDOWN) {
    stopPipes(pnpCode);
  }
  if (m_workThread.isRunning()) {
    usbTrace(USB_TRACE_LIFETIME, "stop worker thread");
    m_workThread.stopThread();
  }
  // What the worker did not reach goes back to its channel: a force-closed reference is deleted only once all of
  // its nodes are back.
  withdrawAllNodes();
  CUsbDeviceInterface::OnStopDevice(pnpCode);
  usbTrace(USB_TRACE_LIFETIME, "CKvDeviceInterface::OnStopDevice() exit");
  return STATUS_SUCCESS;
}

NTSTATUS CKvDeviceInterface::OnDeviceSleep()
{
  commonTrace(KV_TRACE_POWER, "CKvDeviceInterface::OnDeviceSleep() enter");
  if (m_dChannel.state() != csClosed) {
    m_dChannel.forceClose();
  }
  cleanupChannels(STATUS_FILE_FORCED_CLOSED);
  stopPipes(PNP_CODE_STOP);
  commonTrace(KV_TRACE_POWER, "CKvDeviceInterface::OnDeviceSleep() exit");
  return STATUS_SUCCESS;
}

NTSTATUS CKvDeviceInterface::OnDevicePowerUp()
{
  usbTrace(USB_TRACE_FLOW, "Some fw problems after standby, reboot required");
  reboot();
  return STATUS_SUCCESS;
}

NTSTATUS CKvDeviceInterface::OnQueryPower(PIRP)
{
  if (isBChannelConnected()) {
    commonTrace(KV_TRACE_POWER, "# B-Channel connection activ, sleep not allowded");
    return STATUS_POWER_STATE_INVALID;
  }
  return STATUS_SUCCESS;
}

bool CKvDeviceInterface::isRemoveAllowed()
{
  if (isBChannelConnected()) {
    usbTrace(USB_TRACE_FLOW, "Some B-Channel is open");
    return false;
  }
  return true;
}

// ---- events of the pipes ------------------------------------------------------------------------------------------

VOID CKvDeviceInterface::onEventPipeSignal(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG)
{
  if (event == PIPE_EVENT_READ_COMPLETED) {
    static_cast<CKvDeviceInterface*>(userData)->onEventPipeData(static_cast<const UCHAR*>(buffer), length);
  }
}

void CKvDeviceInterface::onEventPipeData(const UCHAR* data, ULONG length)
{
  KV_EVENT_MESSAGE message;
  switch (KvDecodeEventMessage(data, length, &message)) {
  case kvEventNone:
    usbError("! unexpected event data, command %X", message.command);
    if ((driverMask & USB_TRACE_ERROR) != 0) {
      dbDump(data, length);
    }
    break;
  case kvEventShort:
    usbError("! short event data, %d bytes", length);
    break;
  case kvEventFifoError:
    for (const FIFO_ERROR_TEXT& error : FifoErrorTexts) {
      if ((message.errorBits & error.bit) != 0) {
        usbError("%s", error.text);
      }
    }
    break;
  case kvEventBlockWaiting: {
    usbTrace(USB_TRACE_INTERRUPT, "data for channel #%X avail (%d bytes) %d", message.stream, message.length, data[1]);
    CTransferChannel* channel = channelOfStream(message.stream);
    if (channel == nullptr) {
      usbError("! no channel found for event (stream %X)", message.stream);
      break;
    }
    channel->startRead(message.length);
    channel->dropBusy();
    break;
  }
  }
}

VOID CKvDeviceInterface::onControlChannelSignal(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG stream)
{
  static_cast<CKvDeviceInterface*>(userData)->onControlChannelEvent(event, buffer, length, stream);
}

void CKvDeviceInterface::onControlChannelEvent(ULONG event, PVOID buffer, ULONG length, ULONG stream)
{
  // The ends of written fragments go to their writers' callbacks; only received fragments come here.
  if (event != CHANNEL_EVENT_FRAGMENT_RECEIVED) {
    return;
  }
  CTransferChannel* channel = channelOfStream(stream);
  if (channel == nullptr) {
    usbError("! no channel found for control transfer event (stream #%d)", stream);
    return;
  }
  channel->dispatchPipeEvent(event, buffer, length);
  channel->dropBusy();
}
