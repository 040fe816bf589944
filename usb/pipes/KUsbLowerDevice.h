// kvusb's view of the USB bus driver below it: synchronous URBs, descriptor reads and the selection of one USB
// configuration that binds every registered pipe to the pipe handle of its endpoint.
#pragma once

#include "KList.h"
#include "KLowerDevice.h"
#include "KPointerArray.h"
#include "usb.h"
#include "usbdlib.h"
#include "wdm.h"

class KUsbLowerDevice;

// Owned by the device interface; all fields are cleared when the registration fails.
struct KUsbInterfaceRegistration {
  UCHAR alternateSetting;
  UCHAR configurationValue;
  UCHAR interfaceNumber;
  KUsbLowerDevice* lowerDevice;
};

// Owned by a pipe. Bound while pipeInformation is set.
struct KUsbPipeRegistration {
  UCHAR endpointAddress;
  ULONG maximumTransferSize;
  PUSBD_INTERFACE_INFORMATION interfaceInformation;
  PUSBD_PIPE_INFORMATION pipeInformation;
  ULONG pipeIndex;

  bool isBound() const { return pipeInformation != nullptr; }
  void unbind()
  {
    interfaceInformation = nullptr;
    pipeInformation = nullptr;
    pipeIndex = 0;
  }
};

// Results of ActivateConfiguration.
enum USB_ACTIVATE_RESULT : ULONG {
  acSuccess = 0,
  acInterfaceNotFound = 1,
  acNoMemory = 2,
  acConfigureFailed = 3,
  acInterfaceMissing = 4,
  acNoConfiguration = 6,
  acNoDeviceDescriptor = 7,
  acPipeMismatch = 8,
};

class KUsbLowerDevice : public KAttachedLowerDevice {
public:
  KUsbLowerDevice();
  ~KUsbLowerDevice() override;

  NTSTATUS Attach(KDevice* device, PDEVICE_OBJECT physicalDeviceObject) override;
  void ReleaseResources();

  // Waits at PASSIVE_LEVEL; timeoutMs 0 waits without limit, else the IRP is cancelled at the time-out.
  NTSTATUS callUrb(PURB urb, ULONG timeoutMs = 0);

  NTSTATUS getDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor);
  // Keeps the descriptor read; wTotalLength of the kept copy never claims more than was transferred.
  NTSTATUS getConfigurationDescriptor(UCHAR index, ULONG size);
  // bufferSize in bytes; the text always ends with a NUL. STATUS_BUFFER_TOO_SMALL when it was cut.
  NTSTATUS getStringDescriptor(UCHAR index, PWCHAR buffer, ULONG bufferSize, USHORT languageId);
  NTSTATUS resetPipe(USBD_PIPE_HANDLE pipeHandle);
  NTSTATUS abortPipe(USBD_PIPE_HANDLE pipeHandle);

  // The next matching interface behind the previous match (-1 matches any value); NULL when none.
  PUSB_INTERFACE_DESCRIPTOR LocateInterface(LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass,
                                            LONG subClass, LONG protocol);

  NTSTATUS RegisterPipe(KUsbPipeRegistration* registration);
  NTSTATUS RegisterInterface(KUsbInterfaceRegistration* registration);
  ULONG pipeRegistrationCount() const { return m_pipeRegistrations.Count(); }
  KUsbPipeRegistration* pipeRegistration(ULONG index) const
  {
    return static_cast<KUsbPipeRegistration*>(m_pipeRegistrations.At(index));
  }

  USB_ACTIVATE_RESULT ActivateConfiguration(UCHAR configurationValue, ULONG descriptorSize);
  NTSTATUS Configure(PUSB_ENDPOINT_DESCRIPTOR firstEndpoint);

  PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor() const { return m_configurationDescriptor; }
  ULONG configurationLength() const { return m_configurationLength; }
  USBD_CONFIGURATION_HANDLE configurationHandle() const { return m_configurationHandle; }

  static void dumpDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* descriptor);
  static void dumpConfigurationDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor);
  static void dumpInterfaceDescriptor(const USB_INTERFACE_DESCRIPTOR* descriptor);
  static void dumpEndpointDescriptor(ULONG number, const USB_ENDPOINT_DESCRIPTOR* descriptor);

private:
  struct InterfaceBlock {
    LIST_ENTRY link;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    ULONG capacity; // bytes of information
    USBD_INTERFACE_INFORMATION information;
  };

  NTSTATUS pipeRequest(USHORT function, USBD_PIPE_HANDLE pipeHandle);
  NTSTATUS getDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length, ULONG* transferred);
  InterfaceBlock* addInterfaceBlock(PUSB_INTERFACE_DESCRIPTOR descriptor);
  InterfaceBlock* findInterfaceBlock(UCHAR interfaceNumber);
  void freeInterfaceBlocks();
  void freeInterfaceList();

  USBD_CONFIGURATION_HANDLE m_configurationHandle;
  PUSBD_INTERFACE_LIST_ENTRY m_interfaceList;
  KLockedList m_interfaceBlocks;
  KPointerArray m_pipeRegistrations;
  KPointerArray m_interfaceRegistrations;
  PUSB_CONFIGURATION_DESCRIPTOR m_configurationDescriptor;
  ULONG m_configurationLength;
  PUSB_INTERFACE_DESCRIPTOR m_lastInterface;
};
