// The test image's driver: a CKPnpDriver without devices of its own; tests make plain devices through it.
#include "UsbTestImage.h"

#include "CKPnpDriver.h"
#include "KDebugTrace.h"
#include "KMemory.h"
#include "KRegKey.h"
#include "CTransferChannel.h"

namespace {

class CUsbTestDriver : public CKPnpDriver {
public:
  void readRegistry(KRegKey& debugKey) override
  {
    debugKey.QueryDword(u"common", &commonMask, 0);
    debugKey.QueryDword(u"usb", &driverMask, 0);
  }
  // Always refuses, so no device comes from this route; tests get theirs from kvusbtestNewDevice.
  KDevice* createDevice(PDEVICE_OBJECT, ULONG, NTSTATUS* status) override
  {
    *status = STATUS_NOT_SUPPORTED;
    return nullptr;
  }
  PCWSTR deviceName() override { return u"KvUsbTest"; }
  const char* driverName() override { return "kvusbtest"; }
};

} // namespace

void newDriverObject()
{
  new (NonPagedPool) CUsbTestDriver;
}

// Allocation and deletion both sit in this image, so the pool operator new used here meets the
// matching delete in kvusbtestDeleteDevice.
KDevice* kvusbtestNewDevice()
{
  return new (NonPagedPool) KDevice(u"KvUsbTest1", FILE_DEVICE_UNKNOWN, nullptr, FILE_DEVICE_SECURE_OPEN, 0);
}

void kvusbtestDeleteDevice(KDevice* device)
{
  delete device;
}

CTransferChannel* kvusbtestNewTransferChannel()
{
  return new (NonPagedPool) CTransferChannel;
}

CDChannelInstance* kvusbtestNewDChannel()
{
  return new (NonPagedPool) CDChannelInstance;
}

// Takes what kvusbtestNewDChannel returned; a null pointer is harmless, as delete ignores it.
void kvusbtestDeleteDChannel(CDChannelInstance* channel)
{
  delete channel;
}
