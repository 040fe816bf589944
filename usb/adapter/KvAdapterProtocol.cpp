#include "KvAdapterProtocol.h"

#include "CUsbControlPipe.h"
#include "KvUsbTrace.h"
#include "usbdlib.h"

KV_EVENT_KIND KvDecodeEventMessage(const UCHAR* data, ULONG length, KV_EVENT_MESSAGE* message)
{
  RtlZeroMemory(message, sizeof(*message));
  if (data == nullptr || length < KV_EVENT_LENGTH) {
    return kvEventShort;
  }
  message->command = data[0];
  if (data[0] != KV_EVENT_COMMAND) {
    return kvEventNone;
  }
  if (data[1] == KV_EVENT_FIFO_ERROR) {
    message->errorBits = data[2];
    return kvEventFifoError;
  }
  message->stream = data[2];
  message->length = static_cast<USHORT>(data[3] | (data[4] << 8));
  return kvEventBlockWaiting;
}

bool KvParseControlFragment(const UCHAR* data, ULONG length, KV_CONTROL_FRAGMENT* fragment)
{
  RtlZeroMemory(fragment, sizeof(*fragment));
  if (data == nullptr || length < 1) {
    return false;
  }
  fragment->stream = data[0] & 0x1F;
  fragment->split = (data[0] & 0x40) != 0;
  if (!fragment->split) {
    fragment->first = fragment->last = true;
    fragment->payload = data + 1;
    fragment->payloadLength = length - 1;
    return true;
  }
  if (length < 2) {
    return false;
  }
  fragment->first = (data[1] & 0x80) != 0;
  fragment->last = (data[1] & 0x40) != 0;
  fragment->payload = data + 2;
  fragment->payloadLength = length - 2;
  return true;
}

ULONG KvControlFragmentSize(USHORT maximumPacketSize)
{
  ULONG size = maximumPacketSize & 0x7FF;
  return size > KV_CONTROL_MAX_FRAGMENT ? KV_CONTROL_MAX_FRAGMENT : size;
}

ULONG KvNextControlFragment(const UCHAR* block, ULONG length, ULONG* sent, ULONG fragmentSize, UCHAR* fragment)
{
  if (length == 0 || *sent >= length || fragmentSize < 3) {
    return 0;
  }
  if (*sent == 0) {
    if (length <= fragmentSize) {
      fragment[0] = block[0] & 0x1F;
      RtlCopyMemory(fragment + 1, block + 1, length - 1);
      *sent = length;
      return length;
    }
    ULONG n = fragmentSize - 2;
    fragment[0] = static_cast<UCHAR>((block[0] & 0x1F) | 0x40);
    fragment[1] = static_cast<UCHAR>(n | 0x80);
    RtlCopyMemory(fragment + 2, block + 1, n);
    *sent = n + 1;
    return fragmentSize;
  }
  ULONG n = length - *sent;
  if (n > fragmentSize - 2) {
    n = fragmentSize - 2;
  }
  bool last = *sent + n == length;
  fragment[0] = static_cast<UCHAR>((block[0] & 0x1F) | 0x40);
  fragment[1] = static_cast<UCHAR>(n | (last ? 0x40 : 0));
  RtlCopyMemory(fragment + 2, block + *sent, n);
  *sent += n;
  return n + 2;
}

bool KvParseBChannelFragment(const UCHAR* data, ULONG length, KV_BCHANNEL_FRAGMENT* fragment)
{
  RtlZeroMemory(fragment, sizeof(*fragment));
  if (data == nullptr || length <= 2) {
    return false;
  }
  fragment->channel = data[0] & 0x1F;
  fragment->fifoLevel = data[1];
  fragment->sync = (data[0] & 0x40) != 0;
  if (fragment->sync) {
    fragment->syncByte = data[2];
    fragment->data = data + 3;
    fragment->dataLength = length - 3;
  } else {
    fragment->data = data + 2;
    fragment->dataLength = length - 2;
  }
  return true;
}

bool KvBuildEndpointMap(PUSB_CONFIGURATION_DESCRIPTOR descriptor, ULONG length, KV_ENDPOINT_MAP* map)
{
  RtlZeroMemory(map, sizeof(*map));
  map->eventPacketSize = KV_EVENT_LENGTH;
  map->bchannelOut = KV_EP_BCHANNEL_OUT;
  if (descriptor == nullptr || length < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    usbError("! parse configuration failed");
    return false;
  }
  if (descriptor->wTotalLength > length) {
    descriptor->wTotalLength = static_cast<USHORT>(length);
  }
  ULONG total = descriptor->wTotalLength;
  PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1);
  if (interface == nullptr) {
    usbError("! parse configuration failed");
    return false;
  }
  PVOID position = reinterpret_cast<PUCHAR>(interface) + interface->bLength;
  PUCHAR end = reinterpret_cast<PUCHAR>(descriptor) + total;
  for (ULONG i = 0; i < interface->bNumEndpoints; ++i) {
    auto* common = USBD_ParseDescriptors(descriptor, total, position, USB_ENDPOINT_DESCRIPTOR_TYPE);
    if (common == nullptr) {
      break;
    }
    // An endpoint of the next interface is not ours.
    auto* next = USBD_ParseDescriptors(descriptor, total, position, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (next != nullptr && reinterpret_cast<PUCHAR>(next) < reinterpret_cast<PUCHAR>(common)) {
      break;
    }
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(common);
    if (endpoint->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR) ||
        reinterpret_cast<PUCHAR>(endpoint) + sizeof(USB_ENDPOINT_DESCRIPTOR) > end) {
      break;
    }
    USHORT packetSize = endpoint->wMaxPacketSize & 0x7FF;
    ++map->endpointCount;
    switch (endpoint->bEndpointAddress) {
    case KV_EP_EVENT:
      map->eventPacketSize = packetSize > KV_EVENT_LENGTH ? packetSize : KV_EVENT_LENGTH;
      break;
    case KV_EP_CONTROL_IN:
      map->hasControlIn = packetSize != 0;
      map->controlInPacketSize = packetSize;
      break;
    case KV_EP_CONTROL_OUT:
      map->hasControlOut = packetSize >= 3;
      map->controlOutPacketSize = packetSize;
      break;
    case KV_EP_BCHANNEL_OUT:
    case KV_EP_BCHANNEL_OUT_ALT:
      map->bchannelOut = endpoint->bEndpointAddress;
      break;
    default:
      break;
    }
    position = reinterpret_cast<PUCHAR>(endpoint) + endpoint->bLength;
  }
  usbTrace(USB_TRACE_START, "%d endpoint descriptors found", map->endpointCount);
  return true;
}

NTSTATUS KvReadBChannelCount(CUsbControlPipe* pipe, KV_ADAPTER_INFO* info)
{
  UCHAR count = 0;
  ULONG transferred = 0;
  NTSTATUS status = pipe->vendorRead(KV_VENDOR_GET_INFO, 0, KV_INFO_BCHANNEL_COUNT, &count, 1, &transferred);
  if (NT_SUCCESS(status) && transferred != 1) {
    status = STATUS_DEVICE_DATA_ERROR;
  }
  if (NT_SUCCESS(status)) {
    info->bchannelCount = count;
  }
  usbTrace(USB_TRACE_START, "USB device support %d B-channels", info->bchannelCount);
  return status;
}

NTSTATUS KvReadMaxControlTransferSize(CUsbControlPipe* pipe, KV_ADAPTER_INFO* info)
{
  UCHAR size[2] = {};
  ULONG transferred = 0;
  NTSTATUS status =
      pipe->vendorRead(KV_VENDOR_GET_INFO, 0, KV_INFO_MAX_CONTROL_TRANSFER, size, sizeof(size), &transferred);
  if (NT_SUCCESS(status) && transferred != sizeof(size)) {
    status = STATUS_DEVICE_DATA_ERROR;
  }
  if (NT_SUCCESS(status)) {
    info->maxControlTransferSize = size[0] | (size[1] << 8);
  }
  usbTrace(USB_TRACE_START, "Max control transfer size %d", info->maxControlTransferSize);
  return status;
}

NTSTATUS KvReadFifoSizes(CUsbControlPipe* pipe, KV_ADAPTER_INFO* info)
{
  ULONG channels = info->bchannelCount < KV_MAX_BCHANNELS ? info->bchannelCount : KV_MAX_BCHANNELS;
  if (channels == 0) {
    return STATUS_SUCCESS;
  }
  UCHAR sizes[2 * KV_MAX_BCHANNELS] = {};
  ULONG transferred = 0;
  NTSTATUS status = pipe->vendorRead(KV_VENDOR_GET_INFO, 0, KV_INFO_FIFO_SIZES, sizes, 2 * channels, &transferred);
  if (NT_SUCCESS(status) && transferred != 2 * channels) {
    status = STATUS_DEVICE_DATA_ERROR;
  }
  if (NT_SUCCESS(status)) {
    for (ULONG i = 0; i < channels; ++i) {
      info->fifoSize[i] = sizes[2 * i] | (sizes[2 * i + 1] << 8);
    }
  }
  usbTrace(USB_TRACE_START, "B1 fifo size %d", info->fifoSize[0]);
  usbTrace(USB_TRACE_START, "B2 fifo size %d", info->fifoSize[1]);
  return status;
}

NTSTATUS KvReadBlockAsync(CUsbControlPipe* pipe, UCHAR stream, PVOID buffer, ULONG capacity, ULONG announced,
                          PUSB_REQUEST_CALLBACK callback, PVOID context)
{
  if (announced == 0 || capacity == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = announced;
  if (length > capacity) {
    usbError("! block of %d bytes announced, %d fit", announced, capacity);
    length = capacity;
  }
  return pipe->vendorInAsync(KV_VENDOR_READ_BLOCK, 0, stream, buffer, length, callback, context);
}

NTSTATUS KvReadBlockStatus(NTSTATUS status, ULONG length)
{
  if (status != STATUS_SUCCESS) {
    return status;
  }
  return length == 0 ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
}
