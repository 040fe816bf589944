// The test image's own driver: a CKPnpDriver whose devices are plain KDevices named "FwTest<unit>", with the
// failures a test asks for. Also entry points for what a test must run inside the image.
#include "ImageEntry.h"

#include "CKPnpDriver.h"
#include "KDebugTrace.h"
#include "KMemory.h"

namespace {

FwTestDeviceFailure g_failure = FwTestDeviceFailure::None;

class CFwTestDevice : public KDevice {
public:
  CFwTestDevice(PCWSTR name, PCWSTR link) : KDevice(name, FILE_DEVICE_UNKNOWN, link, FILE_DEVICE_SECURE_OPEN, 0) {}

  NTSTATUS init(PUNICODE_STRING, CKPnpDriver*) override
  {
    return g_failure == FwTestDeviceFailure::Init ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
  }

  // Opens succeed, so a test can find the device by its names.
  NTSTATUS Create(PIRP irp) override { return succeed(irp); }
  NTSTATUS Cleanup(PIRP irp) override { return succeed(irp); }
  NTSTATUS Close(PIRP irp) override { return succeed(irp); }

  // Served, to show a handler that a device overrides is the one dispatch reaches.
  NTSTATUS DeviceControl(PIRP irp) override
  {
    irp->IoStatus.Information = 0x5A;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }

private:
  static NTSTATUS succeed(PIRP irp)
  {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
};

class CFwTestDriver : public CKPnpDriver {
public:
  void readRegistry(KRegKey& debugKey) override
  {
    debugKey.QueryDword(u"common", &commonMask, 0);
    debugKey.QueryDword(u"fwtest", &driverMask, 0);
  }

  KDevice* createDevice(PDEVICE_OBJECT, ULONG unit, NTSTATUS* status) override
  {
    if (g_failure == FwTestDeviceFailure::Factory) {
      *status = STATUS_INSUFFICIENT_RESOURCES;
      return nullptr;
    }
    KUnitName name(deviceName(), unit);
    if (!name.IsValid()) {
      *status = STATUS_INSUFFICIENT_RESOURCES;
      return nullptr;
    }
    KDevice* device = new (NonPagedPool) CFwTestDevice(name.Text(), name.Text());
    *status = device != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return device;
  }

  PCWSTR deviceName() override { return u"FwTest"; }
  const char* driverName() override { return "fwtest"; }
};

} // namespace

void newDriverObject()
{
  new (NonPagedPool) CFwTestDriver;
}

void fwtestSetDeviceFailure(FwTestDeviceFailure failure)
{
  g_failure = failure;
}

ULONG fwtestUnitOfDevice(PDEVICE_OBJECT deviceObject)
{
  auto* driver = static_cast<CKPnpDriver*>(KDriverBase::singleton());
  for (ULONG unit = 0; driver != nullptr && unit < CKPnpDriver::UnitCount; ++unit) {
    KDevice* device = driver->unitDevice(unit);
    if (device != nullptr && reinterpret_cast<ULONG_PTR>(device) >= CKPnpDriver::UnitCount &&
        device->DeviceObject() == deviceObject) {
      return unit;
    }
  }
  return ~0u;
}

void fwtestRemoveDevice(PDEVICE_OBJECT deviceObject)
{
  auto* driver = static_cast<CKPnpDriver*>(KDriverBase::singleton());
  ULONG unit = fwtestUnitOfDevice(deviceObject);
  driver->freeUnit(unit);
  delete static_cast<KDevice*>(deviceObject->DeviceExtension);
}

void* fwtestNew(size_t size)
{
  return ::operator new(size);
}

void fwtestDelete(void* block)
{
  ::operator delete(block);
}

void* fwtestNewPaged(size_t size)
{
  return new (PagedPool) char[size];
}
