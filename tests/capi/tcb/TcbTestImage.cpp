// The test image is never started as a driver: the tests call its blocks and pools directly. Without a driver
// object of its own, its DriverEntry would fail for want of memory.
#include "KDriverBase.h"

void newDriverObject() {}
