// A driver image built the way kvcapi and kvusb are: the framework compiled in, hidden visibility, its own pool
// operators and globals. It only loads, reads its masks and unloads.
#include "CKPnpDriver.h"
#include "KDebugTrace.h"
#include "KMemory.h"

namespace {

class CFwDriver : public CKPnpDriver {
public:
  void readRegistry(KRegKey& debugKey) override
  {
    debugKey.QueryDword(u"common", &commonMask, 0);
    debugKey.QueryDword(u"fwdrv", &driverMask, 0);
  }
  PCWSTR deviceName() override { return u"FwDrv"; }
  const char* driverName() override { return "fwdrv"; }
};

} // namespace

void newDriverObject()
{
  new (NonPagedPool) CFwDriver;
}
