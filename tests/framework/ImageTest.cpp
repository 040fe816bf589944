#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KMemory.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"

namespace {

SIZE_T blocksOf(const char* module, ULONG tag)
{
  SIZE_T blocks = 0;
  for (const KI_POOL_USAGE& usage : KiPoolQueryModule(module)) {
    blocks += usage.Tag == tag ? usage.Blocks : 0;
  }
  return blocks;
}

// The framework inside a real driver image: its allocations reach the pool under the driver's name and tag
// (not the host's allocator), its trace carries its own name, and unload leaves nothing behind.
TEST(FrameworkImage, DriverLoadsAllocatesWithItsTagAndUnloadsClean)
{
  kvdbg::DbgClearCapture();
  ULONG stops = KiGetStopCount();
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, KvLoadDriver(FWDRV_IMAGE, u"fwdrv", &driver));

  std::vector<std::string> lines = kvdbg::DbgCapturedTexts("fwdrv");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(0u, lines[0].find("fwdrv    V 4.00 ("));
  // The driver singleton and the copy of the registry path.
  EXPECT_EQ(2u, blocksOf("fwdrv", FrameworkPoolTag));

  EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(driver));
  EXPECT_EQ(0u, blocksOf("fwdrv", FrameworkPoolTag));
  EXPECT_EQ(stops, KiGetStopCount());
}

} // namespace
