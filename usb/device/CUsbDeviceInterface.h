// The device interface of a USB function device: it brings the device from IRP_MN_START_DEVICE to running pipes
// (interface registration, the control pipe, the pipe list of the class, the configuration) and stops them again.
// It is what the pipes and requests know of their device (CUsbPipeOwner).
#pragma once

#include "CDeviceInterface.h"
#include "CUsbControlPipe.h"
#include "CUsbPipeOwner.h"
#include "CUsbRequest.h"
#include "KUsbLowerDevice.h"

class CUsbDeviceInterface : public CDeviceInterface, public CUsbPipeOwner {
public:
  CUsbDeviceInterface();
  ~CUsbDeviceInterface() override;

  NTSTATUS init(CKPnpDriver* driver, CKernelPnpDevice* device, KLowerDeviceBase* lowerDevice,
                KRegKey* registryKey) override;
  NTSTATUS OnStartDevice(PIRP irp) override;
  NTSTATUS OnStopDevice(ULONG pnpCode) override;

  // The class's part of the start: its pipes registered before the configuration is selected, then started.
  virtual NTSTATUS usbCreatePipeList() { return STATUS_SUCCESS; }
  virtual NTSTATUS usbStartPipes() { return STATUS_SUCCESS; }
  // After a failed start and at stop; the configuration stays selected.
  virtual void deactivate() {}
  virtual USHORT vendorFunction() { return URB_FUNCTION_VENDOR_DEVICE; }
  virtual USB_ACTIVATE_RESULT activateConfiguration(UCHAR configurationValue, ULONG descriptorSize);
  virtual UCHAR alternateSetting() { return 0; }
  virtual UCHAR interfaceNumber() { return 0; }
  virtual UCHAR configurationValue() { return 1; }
  virtual ULONG controlRequestCount() { return 1; }
  virtual void usbStopPipes(ULONG pnpCode);

  KUsbLowerDevice* usbLowerDevice() override { return m_usbLowerDevice; }
  PDEVICE_OBJECT usbDeviceObject() override;
  CUsbControlPipe* usbControlPipe() override { return &m_controlPipe; }
  bool isDeviceGoingAway() override;

  // The port is cycled, so the adapter is enumerated afresh; until then nothing new is accepted.
  void reboot();

protected:
  static constexpr ULONG MaxPipes = 8;

  // Initialises the pipe and registers it with the lower device; a restart registers it once.
  NTSTATUS initPipe(CUsbPipe* pipe, ULONG requestCount, ULONG bufferSize, UCHAR endpointAddress);

  KUsbLowerDevice* m_usbLowerDevice;
  KUsbInterfaceRegistration m_interfaceRegistration;
  USB_DEVICE_DESCRIPTOR m_deviceDescriptor;
  CUsbControlPipe m_controlPipe;
  CUsbRequest m_cycleRequest;
  bool m_cycleRequestReady;
  CUsbPipe* m_pipes[MaxPipes];
  ULONG m_pipeCount;

private:
  void traceSystemVersion();
};
