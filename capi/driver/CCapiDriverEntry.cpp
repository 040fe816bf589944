// The factory the framework's DriverEntry calls: kvcapi's driver object.
#include "CCapiDriver.h"
#include "KMemory.h"

void newDriverObject()
{
  new (NonPagedPool) CCapiDriver;
}
