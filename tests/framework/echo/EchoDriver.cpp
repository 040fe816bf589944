// The echo driver image fwecho: a PnP function driver whose devices are echo devices of the interface class
// GUID_DEVINTERFACE_FWECHO. It refuses an orderly removal while a file is open, so that the kernel clients of its
// devices must let go of them when the PnP manager asks.
#include "CKPnpDriver.h"
#include "EchoDevice.h"
#include "FwEcho.h"
#include "KDebugTrace.h"
#include "KMemory.h"

namespace {

class CEchoDriver : public CKPnpDriver {
public:
  void readRegistry(KRegKey& debugKey) override { debugKey.QueryDword(u"common", &commonMask, 0); }
  KDevice* createDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status) override
  {
    return newEchoDevice(physicalDeviceObject, unit, &GUID_DEVINTERFACE_FWECHO, EchoRemoval::RefusedWhileOpen, status);
  }
  PCWSTR deviceName() override { return u"FwEcho"; }
  const char* driverName() override { return "fwecho"; }
};

} // namespace

void newDriverObject()
{
  new (NonPagedPool) CEchoDriver;
}
