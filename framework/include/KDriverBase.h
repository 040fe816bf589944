// The driver skeleton: the framework's DriverEntry and the driver singleton it creates through the driver's factory.
#pragma once

#include "KDevice.h"
#include "wdm.h"

class KDriverBase {
public:
  // The first object constructed becomes the driver singleton.
  KDriverBase();
  virtual ~KDriverBase();

  KDriverBase(const KDriverBase&) = delete;
  KDriverBase& operator=(const KDriverBase&) = delete;

  virtual NTSTATUS init(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
  virtual void Unload();
  virtual NTSTATUS AddDevice(PDEVICE_OBJECT physicalDeviceObject);
  virtual NTSTATUS dispatch(KDevice* device, PIRP irp);

  PDRIVER_OBJECT DriverObject() const { return m_driverObject; }
  PUNICODE_STRING RegistryPath() { return &m_registryPath; }
  bool HadDevices() const { return m_hadDevices != 0; }

  static KDriverBase* singleton();
  static PDRIVER_OBJECT driverObject();

  // The part of driver initialisation that DriverEntry runs on the singleton.
  NTSTATUS initialize(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

private:
  PDRIVER_OBJECT m_driverObject;
  UNICODE_STRING m_registryPath;
  UCHAR m_hadDevices;
};

// Supplied by each driver: constructs its CKPnpDriver subclass with operator new.
void newDriverObject();

// Whether the dispatch entry routes IRPs through the driver singleton (set by CKPnpDriver::init).
extern UCHAR dispatchThroughDriver;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
