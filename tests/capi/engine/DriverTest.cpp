// kvcapi as the PnP manager drives it: load, AddDevice of a root device, start, stop and start again, removal, unload;
// its masks from the registry.
#include "CCapiDevice.h"
#include "EngineFixture.h"
#include "KDriverBase.h"
#include "KvcapiRootDevice.h"
#include "ldr_loader.h"
#include "pnp_internal.h"
#include "pnp_manager.h"

#include <optional>

namespace {

const std::u16string DebugKey = PnpMachineRoot + u"\\Services\\kvcapi\\Debug";

class DriverTest : public EngineTest {
protected:
  void TearDown() override
  {
    KvPoSetSystemPowerState(PowerSystemWorking);
    KvPnpRemoveAll();
    if (m_driver != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    }
    PnpRegDeleteTree(DebugKey);
    EngineTest::TearDown();
  }

  static PKV_DEVNODE plug(NTSTATUS* status) { return KvPnpCreateDevnode(kvcapiRootDevice(), status); }

  static NTSTATUS open(PCWSTR name)
  {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&text, FILE_ALL_ACCESS, &file, &device);
    if (NT_SUCCESS(status)) {
      ObDereferenceObject(file);
    }
    return status;
  }

  PDRIVER_OBJECT m_driver = nullptr;
};

TEST_F(DriverTest, LoadsWithZeroMasksStartsStopsStartsAgainAndReopensTheDChannelAtResume)
{
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvcapi", DriverEntry, &m_driver));
  EXPECT_EQ(0u, commonMask) << "no registry value: mask 0";
  EXPECT_EQ(0u, driverMask);

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  PKV_DEVNODE devnode = plug(&status);
  ASSERT_NE(nullptr, devnode);
  ASSERT_EQ(STATUS_SUCCESS, status);
  EXPECT_EQ(STATUS_SUCCESS, open(u"\\Device\\CAPI201"));
  EXPECT_EQ(STATUS_SUCCESS, open(u"\\??\\CAPI201"));
  CCapiManager* driverManager = CCapiManager::global();
  ASSERT_NE(nullptr, driverManager);
  EXPECT_EQ(CCapiManager::StateRunning, driverManager->state());
  EXPECT_EQ(1, engineDoubles().starts);

  // Applications register on the running driver's manager.
  CCApplication* application = driverManager->registerApplication(1, 2, 512, &signal);
  ASSERT_NE(nullptr, application);
  EXPECT_EQ(STATUS_PENDING, driverManager->releaseApplication(application->applicationId(), &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));

  ASSERT_EQ(STATUS_SUCCESS, KvPnpRebalanceDevice(devnode));
  EXPECT_EQ(1, engineDoubles().stops);
  EXPECT_EQ(2, engineDoubles().starts);
  EXPECT_EQ(CCapiManager::StateRunning, driverManager->state());

  // Resume re-opens the D-channel; sleeping does nothing of its own.
  EXPECT_EQ(0, engineDoubles().channelOpens);
  KvPoSetSystemPowerState(PowerSystemSleeping3);
  EXPECT_EQ(0, engineDoubles().channelOpens);
  KvPoSetSystemPowerState(PowerSystemWorking);
  EXPECT_EQ(1, engineDoubles().channelOpens);

  ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(devnode));
  EXPECT_GE(engineDoubles().stops, 2);
  EXPECT_NE(STATUS_SUCCESS, open(u"\\Device\\CAPI201"));
}

// The masks as a setup tool writes them below the service's Debug key; a value that is missing reads as 0.
struct MaskCase {
  const char* name;
  std::optional<ULONG> common;
  std::optional<ULONG> capi;
};

class DriverMaskTest : public DriverTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(DriverMaskTest, LoadTakesEachMaskFromItsOwnValue)
{
  const MaskCase& masks = GetParam();
  HANDLE key = PnpRegOpen(DebugKey, true);
  ASSERT_NE(nullptr, key);
  if (masks.common) {
    PnpRegWriteDword(key, u"common", *masks.common);
  }
  if (masks.capi) {
    PnpRegWriteDword(key, u"capi", *masks.capi);
  }
  PnpRegClose(key);
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvcapi", DriverEntry, &m_driver));
  EXPECT_EQ(masks.common.value_or(0), commonMask);
  EXPECT_EQ(masks.capi.value_or(0), driverMask);
}

INSTANTIATE_TEST_SUITE_P(Values, DriverMaskTest,
                         ::testing::Values(MaskCase{"CommonOnly", 0x00000021, std::nullopt},
                                           MaskCase{"CapiOnly", std::nullopt, 0x00200020},
                                           MaskCase{"Both", 0x00000801, 0x40100001},
                                           MaskCase{"EveryBitOfCapi", 0, 0xFFFFFFFF}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

} // namespace
