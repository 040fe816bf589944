#include "KUsbLowerDevice.h"

#include "KMemory.h"
#include "KvUsbTrace.h"
#include "usbioctl.h"

namespace {

NTSTATUS NTAPI urbCallDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

const char* transferTypeName(UCHAR attributes)
{
  switch (attributes & USB_ENDPOINT_TYPE_MASK) {
  case USB_ENDPOINT_TYPE_ISOCHRONOUS:
    return "(Iso)";
  case USB_ENDPOINT_TYPE_BULK:
    return "(Bulk)";
  case USB_ENDPOINT_TYPE_INTERRUPT:
    return "(Interrupt)";
  default:
    return "(Control)";
  }
}

} // namespace

KUsbLowerDevice::KUsbLowerDevice()
    : m_configurationHandle(nullptr), m_interfaceList(nullptr), m_interfaceBlocks(0),
      m_configurationDescriptor(nullptr), m_configurationLength(0), m_lastInterface(nullptr)
{
}

KUsbLowerDevice::~KUsbLowerDevice()
{
  usbTrace(USB_TRACE_LIFETIME, "~KUsbLowerDevice()");
  ReleaseResources();
}

NTSTATUS KUsbLowerDevice::Attach(KDevice* device, PDEVICE_OBJECT physicalDeviceObject)
{
  m_pipeRegistrations.Create(3, NonPagedPool);
  m_interfaceRegistrations.Create(3, NonPagedPool);
  return KAttachedLowerDevice::Attach(device, physicalDeviceObject);
}

void KUsbLowerDevice::ReleaseResources()
{
  usbTrace(USB_TRACE_LIFETIME, "KUsbLowerDevice::ReleaseResources %X %X", m_pipeRegistrations.Count(),
           m_interfaceRegistrations.Count());
  m_pipeRegistrations.Free();
  m_interfaceRegistrations.Free();
  if (m_configurationDescriptor != nullptr) {
    ExFreePoolWithTag(m_configurationDescriptor, poolTag);
    m_configurationDescriptor = nullptr;
  }
  m_configurationLength = 0;
  m_lastInterface = nullptr;
  freeInterfaceList();
  freeInterfaceBlocks();
}

NTSTATUS KUsbLowerDevice::callUrb(PURB urb, ULONG timeoutMs)
{
  PIRP irp = IoAllocateIrp(StackSize(), FALSE);
  if (irp == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, urbCallDone, &event, TRUE, TRUE, TRUE);

  NTSTATUS status = Call(irp);
  if (status == STATUS_PENDING) {
    if (timeoutMs == 0) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    } else {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      }
    }
  }
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS KUsbLowerDevice::getDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                                        ULONG* transferred)
{
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, languageId, buffer,
                               nullptr, length, nullptr);
  NTSTATUS status = callUrb(&urb);
  if (transferred != nullptr) {
    *transferred = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
  }
  return status;
}

NTSTATUS KUsbLowerDevice::getDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor)
{
  RtlZeroMemory(descriptor, sizeof(*descriptor));
  ULONG transferred = 0;
  NTSTATUS status = getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof(*descriptor), &transferred);
  if (NT_SUCCESS(status) && transferred < sizeof(*descriptor)) {
    usbError("! short device descriptor, %d bytes", transferred);
    status = STATUS_DEVICE_DATA_ERROR;
  }
  return status;
}

NTSTATUS KUsbLowerDevice::getConfigurationDescriptor(UCHAR index, ULONG size)
{
  if (m_configurationDescriptor != nullptr) {
    ExFreePoolWithTag(m_configurationDescriptor, poolTag);
    m_configurationDescriptor = nullptr;
  }
  m_configurationLength = 0;
  m_lastInterface = nullptr;
  if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* descriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, size, poolTag));
  if (descriptor == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(descriptor, size);
  ULONG transferred = 0;
  NTSTATUS status = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, descriptor, size, &transferred);
  if (NT_SUCCESS(status) && transferred < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    usbError("! short configuration descriptor, %d bytes", transferred);
    status = STATUS_DEVICE_DATA_ERROR;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(descriptor, poolTag);
    return status;
  }
  // Every walk of the descriptor stays inside wTotalLength: it must not claim bytes that never came.
  if (descriptor->wTotalLength > transferred) {
    usbError("! configuration descriptor claims %d bytes, %d read", descriptor->wTotalLength, transferred);
    descriptor->wTotalLength = static_cast<USHORT>(transferred);
  }
  m_configurationDescriptor = descriptor;
  m_configurationLength = descriptor->wTotalLength;
  return STATUS_SUCCESS;
}

NTSTATUS KUsbLowerDevice::getStringDescriptor(UCHAR index, PWCHAR buffer, ULONG bufferSize, USHORT languageId)
{
  if (buffer == nullptr || bufferSize < sizeof(WCHAR)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  buffer[0] = 0;
  UCHAR head[4] = {};
  ULONG transferred = 0;
  NTSTATUS status = getDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, head, sizeof(head), &transferred);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  ULONG length = head[0];
  if (transferred < 2 || length < 2 || head[1] != USB_STRING_DESCRIPTOR_TYPE) {
    usbError("! bad string descriptor %d, bLength %d", index, length);
    return STATUS_DEVICE_DATA_ERROR;
  }
  auto* descriptor = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, poolTag));
  if (descriptor == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = getDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, descriptor, length, &transferred);
  if (NT_SUCCESS(status)) {
    // Only what really came is text, in whole characters.
    ULONG textBytes = (transferred > 2 ? transferred - 2 : 0) & ~1u;
    ULONG room = (bufferSize & ~1u) - sizeof(WCHAR);
    if (textBytes > room) {
      textBytes = room;
      status = STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(buffer, descriptor + 2, textBytes);
    buffer[textBytes / sizeof(WCHAR)] = 0;
  }
  ExFreePoolWithTag(descriptor, poolTag);
  return status;
}

NTSTATUS KUsbLowerDevice::pipeRequest(USHORT function, USBD_PIPE_HANDLE pipeHandle)
{
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbHeader.Function = function;
  urb.UrbPipeRequest.PipeHandle = pipeHandle;
  return callUrb(&urb);
}

NTSTATUS KUsbLowerDevice::resetPipe(USBD_PIPE_HANDLE pipeHandle)
{
  return pipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipeHandle);
}

NTSTATUS KUsbLowerDevice::abortPipe(USBD_PIPE_HANDLE pipeHandle)
{
  return pipeRequest(URB_FUNCTION_ABORT_PIPE, pipeHandle);
}

PUSB_INTERFACE_DESCRIPTOR KUsbLowerDevice::LocateInterface(LONG interfaceNumber, LONG alternateSetting,
                                                           LONG interfaceClass, LONG subClass, LONG protocol)
{
  usbTrace(USB_TRACE_START, "LocateInterface() number %d, Alternate setting %d", interfaceNumber, alternateSetting);
  usbTrace(USB_TRACE_START, " class %d, sub class %d, protocol %d", interfaceClass, subClass, protocol);
  if (m_configurationDescriptor == nullptr) {
    usbError("! USBD_ParseConfigurationDescriptorEx failed, no interface");
    return nullptr;
  }
  PUCHAR start = reinterpret_cast<PUCHAR>(m_configurationDescriptor);
  if (m_lastInterface != nullptr) {
    start = reinterpret_cast<PUCHAR>(m_lastInterface) + m_lastInterface->bLength;
  }
  PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
      m_configurationDescriptor, start, interfaceNumber, alternateSetting, interfaceClass, subClass, protocol);
  if (found == nullptr || found->bNumEndpoints == 0) {
    usbError("! USBD_ParseConfigurationDescriptorEx failed, no interface");
    return nullptr;
  }
  m_lastInterface = found;
  usbTrace(USB_TRACE_START, " interface with %d endpoints found", found->bNumEndpoints);
  if ((driverMask & USB_TRACE_START) != 0) {
    dumpInterfaceDescriptor(found);
    PUCHAR end = reinterpret_cast<PUCHAR>(m_configurationDescriptor) + m_configurationLength;
    PVOID position = found;
    for (ULONG i = 0; i < found->bNumEndpoints; ++i) {
      auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
          m_configurationDescriptor, m_configurationLength, position, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (endpoint == nullptr || reinterpret_cast<PUCHAR>(endpoint) + sizeof(*endpoint) > end) {
        break;
      }
      dumpEndpointDescriptor(i, endpoint);
      position = reinterpret_cast<PUCHAR>(endpoint) + endpoint->bLength;
    }
  }
  return found;
}

NTSTATUS KUsbLowerDevice::RegisterPipe(KUsbPipeRegistration* registration)
{
  usbTrace(USB_TRACE_START, " RegisterPipe() %X", registration->endpointAddress);
  // A restart of the device registers its pipes again; each counts once.
  if (m_pipeRegistrations.Contains(registration)) {
    return STATUS_SUCCESS;
  }
  return m_pipeRegistrations.Append(registration);
}

NTSTATUS KUsbLowerDevice::RegisterInterface(KUsbInterfaceRegistration* registration)
{
  if (m_interfaceRegistrations.Contains(registration)) {
    return STATUS_SUCCESS;
  }
  NTSTATUS status = m_interfaceRegistrations.Append(registration);
  if (!NT_SUCCESS(status)) {
    RtlZeroMemory(registration, sizeof(*registration));
  } else {
    registration->lowerDevice = this;
  }
  return status;
}

KUsbLowerDevice::InterfaceBlock* KUsbLowerDevice::addInterfaceBlock(PUSB_INTERFACE_DESCRIPTOR descriptor)
{
  ULONG information = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints != 0 ? descriptor->bNumEndpoints : 1);
  ULONG size = FIELD_OFFSET(InterfaceBlock, information) + information;
  auto* block = static_cast<InterfaceBlock*>(ExAllocatePoolWithTag(NonPagedPool, size, poolTag));
  if (block == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(block, size);
  block->descriptor = descriptor;
  block->capacity = information;
  block->information.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
  block->information.InterfaceNumber = descriptor->bInterfaceNumber;
  block->information.AlternateSetting = descriptor->bAlternateSetting;
  block->information.NumberOfPipes = descriptor->bNumEndpoints;
  m_interfaceBlocks.InsertTail(block);
  return block;
}

KUsbLowerDevice::InterfaceBlock* KUsbLowerDevice::findInterfaceBlock(UCHAR interfaceNumber)
{
  for (PVOID element = m_interfaceBlocks.Head(); element != nullptr; element = m_interfaceBlocks.Next(element)) {
    auto* block = static_cast<InterfaceBlock*>(element);
    if (block->information.InterfaceNumber == interfaceNumber) {
      return block;
    }
  }
  return nullptr;
}

void KUsbLowerDevice::freeInterfaceBlocks()
{
  while (PVOID block = m_interfaceBlocks.RemoveHead()) {
    ExFreePoolWithTag(block, poolTag);
  }
}

void KUsbLowerDevice::freeInterfaceList()
{
  if (m_interfaceList != nullptr) {
    ExFreePoolWithTag(m_interfaceList, poolTag);
    m_interfaceList = nullptr;
  }
}

USB_ACTIVATE_RESULT KUsbLowerDevice::ActivateConfiguration(UCHAR configurationValue, ULONG descriptorSize)
{
  usbTrace(USB_TRACE_START, "KUsbLowerDevice::ActivateConfiguration() no %d, size %d", configurationValue,
           descriptorSize);
  USB_DEVICE_DESCRIPTOR device;
  if (!NT_SUCCESS(getDeviceDescriptor(&device))) {
    return acNoDeviceDescriptor;
  }
  bool found = false;
  for (UCHAR index = 0; index < device.bNumConfigurations; ++index) {
    if (!NT_SUCCESS(getConfigurationDescriptor(index, descriptorSize))) {
      return acNoConfiguration;
    }
    if (m_configurationDescriptor->bConfigurationValue == configurationValue) {
      found = true;
      break;
    }
  }
  if (!found) {
    return acNoConfiguration;
  }

  // The blocks describe the configuration just read; those of an earlier activation are gone with it.
  freeInterfaceBlocks();
  usbTrace(USB_TRACE_START, " %d interfaces found in configuration", m_interfaceRegistrations.Count());
  PUSB_INTERFACE_DESCRIPTOR first = nullptr;
  for (ULONG i = 0; i < m_interfaceRegistrations.Count(); ++i) {
    auto* registration = static_cast<KUsbInterfaceRegistration*>(m_interfaceRegistrations.At(i));
    if (registration->configurationValue != configurationValue) {
      continue;
    }
    m_lastInterface = nullptr;
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        LocateInterface(registration->interfaceNumber, registration->alternateSetting, -1, -1, -1);
    if (descriptor == nullptr) {
      return acInterfaceNotFound;
    }
    usbTrace(USB_TRACE_START, "The described interface was found");
    if (addInterfaceBlock(descriptor) == nullptr) {
      return acNoMemory;
    }
    if (first == nullptr) {
      first = descriptor;
    }
  }
  PUSB_ENDPOINT_DESCRIPTOR firstEndpoint = nullptr;
  if (first != nullptr) {
    firstEndpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(m_configurationDescriptor, m_configurationLength, first, USB_ENDPOINT_DESCRIPTOR_TYPE));
  }
  if (!NT_SUCCESS(Configure(firstEndpoint))) {
    return acConfigureFailed;
  }

  for (ULONG p = 0; p < m_pipeRegistrations.Count(); ++p) {
    pipeRegistration(p)->unbind();
  }
  for (ULONG i = 0; i < m_interfaceRegistrations.Count(); ++i) {
    auto* registration = static_cast<KUsbInterfaceRegistration*>(m_interfaceRegistrations.At(i));
    if (registration->configurationValue != configurationValue) {
      continue;
    }
    InterfaceBlock* block = findInterfaceBlock(registration->interfaceNumber);
    if (block == nullptr) {
      RtlZeroMemory(registration, sizeof(*registration));
      return acInterfaceMissing;
    }
    PUSBD_INTERFACE_INFORMATION information = &block->information;
    ULONG opened = 0;
    for (ULONG p = 0; p < m_pipeRegistrations.Count(); ++p) {
      KUsbPipeRegistration* pipe = pipeRegistration(p);
      if (pipe->isBound()) {
        continue;
      }
      bool bound = false;
      for (ULONG index = 0; index < information->NumberOfPipes; ++index) {
        if (information->Pipes[index].EndpointAddress == pipe->endpointAddress) {
          pipe->interfaceInformation = information;
          pipe->pipeInformation = &information->Pipes[index];
          pipe->pipeIndex = index;
          usbTrace(USB_TRACE_START, "pipe no %d ea %.2X, handle %X opened", index, pipe->endpointAddress,
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(information->Pipes[index].PipeHandle)));
          ++opened;
          bound = true;
          break;
        }
      }
      if (!bound) {
        usbError("! cannot open pipe no %d ea %X for interface %d", p, pipe->endpointAddress,
                 information->InterfaceNumber);
      }
    }
    if (opened != information->NumberOfPipes) {
      usbError("! open pipes mismatch %d open, expected %d", opened, information->NumberOfPipes);
      return acPipeMismatch;
    }
  }
  return acSuccess;
}

NTSTATUS KUsbLowerDevice::Configure(PUSB_ENDPOINT_DESCRIPTOR firstEndpoint)
{
  ULONG count = m_interfaceBlocks.Count();
  usbTrace(USB_TRACE_START, "KUsbLowerDevice::Configure(), found %d USB interfaces", count);
  UNREFERENCED_PARAMETER(firstEndpoint);
  freeInterfaceList();
  ULONG listSize = (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  m_interfaceList = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, listSize, poolTag));
  if (m_interfaceList == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(m_interfaceList, listSize);
  ULONG n = 0;
  for (PVOID element = m_interfaceBlocks.Head(); element != nullptr; element = m_interfaceBlocks.Next(element)) {
    m_interfaceList[n++].InterfaceDescriptor = static_cast<InterfaceBlock*>(element)->descriptor;
  }
  if ((driverMask & USB_TRACE_START) != 0) {
    dumpConfigurationDescriptor(m_configurationDescriptor);
  }
  m_configurationDescriptor->bNumInterfaces = 1;

  PURB urb = USBD_CreateConfigurationRequestEx(m_configurationDescriptor, m_interfaceList);
  if (urb == nullptr) {
    usbError("! USBD_CreateConfigurationRequestEx failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The endpoints of each interface follow its descriptor; their bLength, not a fixed size, leads the walk.
  for (ULONG i = 0; i < n; ++i) {
    PUSBD_INTERFACE_INFORMATION information = m_interfaceList[i].Interface;
    PVOID position = m_interfaceList[i].InterfaceDescriptor;
    for (ULONG index = 0; information != nullptr && index < information->NumberOfPipes; ++index) {
      auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
          m_configurationDescriptor, m_configurationLength, position, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (endpoint == nullptr) {
        break;
      }
      for (ULONG p = 0; p < m_pipeRegistrations.Count(); ++p) {
        KUsbPipeRegistration* pipe = pipeRegistration(p);
        if (pipe->endpointAddress == endpoint->bEndpointAddress && pipe->maximumTransferSize != 0) {
          information->Pipes[index].MaximumTransferSize = pipe->maximumTransferSize;
        }
      }
      position = reinterpret_cast<PUCHAR>(endpoint) + endpoint->bLength;
    }
  }
  NTSTATUS status = callUrb(urb);
  if (!NT_SUCCESS(status)) {
    usbError("! submit config URB failed %X", status);
  } else {
    m_configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    PVOID element = m_interfaceBlocks.Head();
    for (ULONG i = 0; i < n && element != nullptr; ++i, element = m_interfaceBlocks.Next(element)) {
      auto* block = static_cast<InterfaceBlock*>(element);
      PUSBD_INTERFACE_INFORMATION information = m_interfaceList[i].Interface;
      ULONG length = information->Length < block->capacity ? information->Length : block->capacity;
      RtlCopyMemory(&block->information, information, length);
      // A bus answer with more pipes than the descriptor promised must not lead a walk past the block.
      ULONG room = (block->capacity - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
      if (block->information.NumberOfPipes > room) {
        block->information.NumberOfPipes = room;
      }
    }
  }
  ExFreePool(urb);
  return status;
}

void KUsbLowerDevice::dumpDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* d)
{
  dbPrint(dbInfo, "USB_DEVICE_DESCRIPTOR");
  dbPrint(dbInfo, " bLength             %d", d->bLength);
  dbPrint(dbInfo, " bDescriptorType     %X", d->bDescriptorType);
  dbPrint(dbInfo, " bcdUSB              %X", d->bcdUSB);
  dbPrint(dbInfo, " bDeviceClass        %X", d->bDeviceClass);
  dbPrint(dbInfo, " bDeviceSubClass     %X", d->bDeviceSubClass);
  dbPrint(dbInfo, " bDeviceProtocol     %X", d->bDeviceProtocol);
  dbPrint(dbInfo, " bMaxPacketSize0     %X", d->bMaxPacketSize0);
  dbPrint(dbInfo, " idVendor            %X", d->idVendor);
  dbPrint(dbInfo, " idProduct           %X", d->idProduct);
  dbPrint(dbInfo, " bcdDevice           %X", d->bcdDevice);
  dbPrint(dbInfo, " iManufacturer       %X", d->iManufacturer);
  dbPrint(dbInfo, " iProduct            %X", d->iProduct);
  dbPrint(dbInfo, " iSerialNumber       %X", d->iSerialNumber);
  dbPrint(dbInfo, " bNumConfigurations  %X", d->bNumConfigurations);
}

void KUsbLowerDevice::dumpConfigurationDescriptor(const USB_CONFIGURATION_DESCRIPTOR* d)
{
  if (d == nullptr) {
    return;
  }
  dbPrint(dbInfo, "USB_CONFIGURATION_DESCRIPTOR");
  dbPrint(dbInfo, " bLength             %d", d->bLength);
  dbPrint(dbInfo, " bDescriptorType     %X", d->bDescriptorType);
  dbPrint(dbInfo, " wTotalLength        %d", d->wTotalLength);
  dbPrint(dbInfo, " bNumInterfaces      %X", d->bNumInterfaces);
  dbPrint(dbInfo, " bConfigurationValue %X", d->bConfigurationValue);
  dbPrint(dbInfo, " iConfiguration      %X", d->iConfiguration);
  dbPrint(dbInfo, " bmAttributes        %X", d->bmAttributes);
  dbPrint(dbInfo, " MaxPower            %X", d->MaxPower);
}

void KUsbLowerDevice::dumpInterfaceDescriptor(const USB_INTERFACE_DESCRIPTOR* d)
{
  dbPrint(dbInfo, "USB_INTERFACE_DESCRIPTOR");
  dbPrint(dbInfo, "  bLength                   %d", d->bLength);
  dbPrint(dbInfo, "  bDescriptorType           %X", d->bDescriptorType);
  dbPrint(dbInfo, "  bInterfaceNumber          %d", d->bInterfaceNumber);
  dbPrint(dbInfo, "  bAlternateSetting         %d", d->bAlternateSetting);
  dbPrint(dbInfo, "  bNumEndpoints             %d", d->bNumEndpoints);
  dbPrint(dbInfo, "  bInterfaceClass           %X", d->bInterfaceClass);
  dbPrint(dbInfo, "  bInterfaceSubClass        %X", d->bInterfaceSubClass);
  dbPrint(dbInfo, "  bInterfaceProtocol        %X", d->bInterfaceProtocol);
  dbPrint(dbInfo, "  iInterface                %X", d->iInterface);
}

void KUsbLowerDevice::dumpEndpointDescriptor(ULONG number, const USB_ENDPOINT_DESCRIPTOR* d)
{
  dbPrint(dbInfo, "USB_ENDPOINT_DESCRIPTOR %d", number);
  dbPrint(dbInfo, "  bLength                   %d", d->bLength);
  dbPrint(dbInfo, "  bDescriptorType           %X", d->bDescriptorType);
  dbPrint(dbInfo, "  bEndpointAddress          %X", d->bEndpointAddress);
  dbPrint(dbInfo, "  bmAttributes              %d %s", d->bmAttributes, transferTypeName(d->bmAttributes));
  dbPrint(dbInfo, "  wMaxPacketSize            %d", d->wMaxPacketSize);
  dbPrint(dbInfo, "  bInterval                 %d", d->bInterval);
}
