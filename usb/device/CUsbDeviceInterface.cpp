#include "CUsbDeviceInterface.h"

#include "CKernelPnpDevice.h"
#include "KTraceKernel.h"
#include "KvUsbTrace.h"
#include "usbdlib.h"

namespace {

constexpr ULONG NtddiWindows2000 = 0x05000000;
constexpr ULONG ConfigurationDescriptorSize = 1024;

} // namespace

CUsbDeviceInterface::CUsbDeviceInterface()
    : m_usbLowerDevice(nullptr), m_interfaceRegistration(), m_deviceDescriptor(), m_cycleRequestReady(false), m_pipes(),
      m_pipeCount(0)
{
}

CUsbDeviceInterface::~CUsbDeviceInterface()
{
  usbTrace(USB_TRACE_LIFETIME, "CUsbDeviceInterface::~CUsbDeviceInterface() %p", this);
}

NTSTATUS CUsbDeviceInterface::init(CKPnpDriver* driver, CKernelPnpDevice* device, KLowerDeviceBase* lowerDevice,
                                   KRegKey* registryKey)
{
  NTSTATUS status = CDeviceInterface::init(driver, device, lowerDevice, registryKey);
  m_usbLowerDevice = static_cast<KUsbLowerDevice*>(lowerDevice);
  m_cycleRequest.setVendorFunction(vendorFunction());
  return status;
}

PDEVICE_OBJECT CUsbDeviceInterface::usbDeviceObject()
{
  return kdDevice->DeviceObject();
}

bool CUsbDeviceInterface::isDeviceGoingAway()
{
  return kdDevice->isStoppedOrRemovePending();
}

void CUsbDeviceInterface::traceSystemVersion()
{
  USBD_VERSION_INFORMATION version = {};
  USBD_GetUSBDIVersion(&version);
  usbTrace(USB_TRACE_START, "USBDI version: %X, supported USB version: %X", version.USBDI_Version,
           version.Supported_USB_Version);
  if (isNtDdiVersionAvailable(NTDDI_WINXP)) {
    usbTrace(USB_TRACE_START, "Windows XP detected");
  } else if (isNtDdiVersionAvailable(NtddiWindows2000)) {
    usbTrace(USB_TRACE_START, "Windows 2000 detected");
  } else if (isNtDdiVersionAvailable(NTDDI_VISTA)) {
    usbTrace(USB_TRACE_START, "Windows VISTA detected");
  } else if (isNtDdiVersionAvailable(NTDDI_WS03)) {
    usbTrace(USB_TRACE_START, "Windows 2003 detected");
  }
}

USB_ACTIVATE_RESULT CUsbDeviceInterface::activateConfiguration(UCHAR value, ULONG descriptorSize)
{
  return m_usbLowerDevice->ActivateConfiguration(value, descriptorSize);
}

// A second start (after IRP_MN_STOP_DEVICE) goes through the same steps: the lower device counts each
// registration once, the pipes keep their requests and the worker entries are added once.
NTSTATUS CUsbDeviceInterface::OnStartDevice(PIRP)
{
  traceSystemVersion();
  NTSTATUS status = m_usbLowerDevice->getDeviceDescriptor(&m_deviceDescriptor);
  if (NT_SUCCESS(status) && (driverMask & USB_TRACE_START) != 0) {
    KUsbLowerDevice::dumpDeviceDescriptor(&m_deviceDescriptor);
  }
  if (NT_SUCCESS(status)) {
    m_interfaceRegistration.interfaceNumber = interfaceNumber();
    m_interfaceRegistration.configurationValue = configurationValue();
    m_interfaceRegistration.alternateSetting = alternateSetting();
    usbTrace(USB_TRACE_START, "initialize usb interface %d, configuration %d, alternate setting %d",
             m_interfaceRegistration.interfaceNumber, m_interfaceRegistration.configurationValue,
             m_interfaceRegistration.alternateSetting);
    status = m_usbLowerDevice->RegisterInterface(&m_interfaceRegistration);
    if (!NT_SUCCESS(status)) {
      usbError("! cannot initialize interface on lower device, %X", status);
    }
  }
  if (NT_SUCCESS(status)) {
    status = m_controlPipe.init(this, controlRequestCount(), vendorFunction());
    if (NT_SUCCESS(status) && !m_cycleRequestReady) {
      status = m_cycleRequest.init(this, &m_controlPipe, 0);
      m_cycleRequestReady = NT_SUCCESS(status);
    }
    if (!NT_SUCCESS(status)) {
      usbError("! control pipe request allocation initialization failed");
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (NT_SUCCESS(status)) {
    usbTrace(USB_TRACE_START, "create pipe list");
    status = usbCreatePipeList();
  }
  if (NT_SUCCESS(status)) {
    UCHAR value = m_interfaceRegistration.configurationValue;
    usbTrace(USB_TRACE_START, "activate configuration <%d> on usb lower device", value);
    USB_ACTIVATE_RESULT result = activateConfiguration(value, ConfigurationDescriptorSize);
    usbTrace(USB_TRACE_START, "activate configuration exit %X", result);
    if (result != acSuccess) {
      switch (result) {
      case acNoConfiguration:
        usbError("! cannot find configuration");
        break;
      case acNoDeviceDescriptor:
        usbError("! Get device descriptor failed");
        break;
      case acPipeMismatch:
        usbError("! cannot open pipe object");
        break;
      default:
        usbError("! unknown acStatus %X", result);
        break;
      }
      if (m_usbLowerDevice->configurationDescriptor() != nullptr && (driverMask & USB_TRACE_ERROR) != 0) {
        KUsbLowerDevice::dumpConfigurationDescriptor(m_usbLowerDevice->configurationDescriptor());
      }
      status = STATUS_UNSUCCESSFUL;
    }
  }
  if (NT_SUCCESS(status)) {
    status = usbStartPipes();
  }
  if (!NT_SUCCESS(status)) {
    deactivate();
  }
  return status;
}

NTSTATUS CUsbDeviceInterface::OnStopDevice(ULONG pnpCode)
{
  usbTrace(USB_TRACE_LIFETIME, "CUsbDeviceInterface::OnStopDevice() pnpCode %X", pnpCode);
  usbStopPipes(pnpCode);
  // The control pipe's worker must not send a vendor request to a lower device that goes with the device.
  if (pnpCode != PNP_CODE_SHUTDOWN) {
    m_controlPipe.stopControlPipe(pnpCode);
  }
  if (pnpCode == PNP_CODE_STOP) {
    usbTrace(USB_TRACE_LIFETIME, "deactivate usb configuration");
    deactivate();
  } else if (pnpCode == PNP_CODE_SURPRISE_REMOVAL) {
    deactivate();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUsbDeviceInterface::initPipe(CUsbPipe* pipe, ULONG requestCount, ULONG bufferSize, UCHAR endpointAddress)
{
  NTSTATUS status = pipe->Initialize(this, requestCount, bufferSize, endpointAddress);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  for (ULONG index = 0; index < m_pipeCount; ++index) {
    if (m_pipes[index] == pipe) {
      return STATUS_SUCCESS;
    }
  }
  if (m_pipeCount == MaxPipes) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_pipes[m_pipeCount++] = pipe;
  return STATUS_SUCCESS;
}

void CUsbDeviceInterface::usbStopPipes(ULONG pnpCode)
{
  ULONG count = m_pipeCount;
  if (count == 0) {
    usbTrace(USB_TRACE_PIPE_STOP, "no pipes initialized");
    return;
  }
  usbTrace(USB_TRACE_PIPE_STOP, "CUsbDeviceInterface::usbStopPipes() %d pipes", count);
  // No restart timer may fire between the state change and the stop.
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  for (ULONG index = 0; index < count; ++index) {
    m_pipes[index]->prepareStop();
  }
  KeLowerIrql(irql);
  if (pnpCode == PNP_CODE_SHUTDOWN) {
    return;
  }
  for (ULONG index = 0; index < count; ++index) {
    m_pipes[index]->stopPipe(pnpCode);
  }
}

void CUsbDeviceInterface::reboot()
{
  usbTrace(USB_TRACE_FLOW, "reboot USB adapter ....");
  m_goingAway = 1;
  if (m_cycleRequestReady) {
    // The cycle needs PASSIVE_LEVEL, and a power-up may come at DISPATCH_LEVEL: the control pipe's worker runs it.
    NTSTATUS status = KeGetCurrentIrql() == PASSIVE_LEVEL ? m_cycleRequest.cyclePort()
                                                          : m_controlPipe.queuePortCycle(&m_cycleRequest);
    if (!NT_SUCCESS(status)) {
      usbError("! port cycle failed %X", status);
    }
  }
}
