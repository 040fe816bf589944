#include <gtest/gtest.h>

#include "KWorkItem.h"
#include "ke_control.h"
#include "ldr_loader.h"

namespace {

// Work items are charged to the image that allocates them, under their own pool tag.
SIZE_T workItemsOfImage()
{
  SIZE_T blocks = 0;
  for (const KI_POOL_USAGE& usage : KiPoolQueryModule("fwtest")) {
    if (KiPoolTagText(usage.Tag) == "IoWk") {
      blocks += usage.Blocks;
    }
  }
  return blocks;
}

VOID NTAPI ownerUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI ownerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  driver->DriverUnload = ownerUnload;
  return STATUS_SUCCESS;
}

// The holder's item is allocated once and freed with the holder: the owner's unload finds nothing left.
TEST(KWorkItemHolder, AllocatesOnceAndFreesAtDestruction)
{
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwowner", ownerEntry, &driver));
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
  {
    KWorkItemHolder holder;
    EXPECT_EQ(nullptr, holder.Item());
    ASSERT_TRUE(holder.Allocate(device));
    PIO_WORKITEM item = holder.Item();
    EXPECT_TRUE(holder.Allocate(device));
    EXPECT_EQ(item, holder.Item());
    EXPECT_EQ(1u, workItemsOfImage());
  }
  EXPECT_EQ(0u, workItemsOfImage());
  IoDeleteDevice(device);
  ULONG stops = KiGetStopCount();
  EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(driver));
  EXPECT_EQ(stops, KiGetStopCount());
}

} // namespace
