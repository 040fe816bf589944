// System power transitions as the bus PDO sees them (query, device IRP between the system IRPs, wake, shutdown,
// a refused query), WAIT_WAKE kept until the device wakes or the request is cancelled, the verifier's check
// of PoStartNextPowerIrp, and the watchdog on a power IRP held too long.
#include <chrono>
#include <thread>

#include "PnpFixture.h"
#include "PnpTestDriver.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

DEVICE_CAPABILITIES Mapping(DEVICE_POWER_STATE Sleeping, SYSTEM_POWER_STATE SystemWake = PowerSystemUnspecified,
                            DEVICE_POWER_STATE DeviceWake = PowerDeviceUnspecified)
{
  DEVICE_CAPABILITIES Capabilities = KvPnpDefaultCapabilities();
  for (int S = PowerSystemSleeping1; S <= PowerSystemSleeping3; S++) {
    Capabilities.DeviceState[S] = Sleeping;
  }
  Capabilities.SystemWake = SystemWake;
  Capabilities.DeviceWake = DeviceWake;
  return Capabilities;
}

struct POWER_CASE {
  const char* Name;
  DEVICE_POWER_STATE SleepingState;
  bool VetoQuery;
  SYSTEM_POWER_STATE Target;
  NTSTATUS Status;
  std::vector<std::string> Irps;
  SYSTEM_POWER_STATE After;
  DEVICE_POWER_STATE DeviceAfter;
};

// Names the case in test listings instead of its bytes.
inline void PrintTo(const POWER_CASE& Case, std::ostream* Stream)
{
  *Stream << Case.Name;
}

class PowerTransitionTest : public PnpTest, public ::testing::WithParamInterface<POWER_CASE> {};

NTSTATUS SendControl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode)
{
  KEVENT Done;
  KeInitializeEvent(&Done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  PIRP Irp = IoBuildDeviceIoControlRequest(IoControlCode, DeviceObject, NULL, 0, NULL, 0, FALSE, &Done, &IoStatus);
  if (Irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (IoCallDriver(DeviceObject, Irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
  }
  return IoStatus.Status;
}

const ULONGLONG Minute100ns = 60ULL * 10000000;

} // namespace

TEST_P(PowerTransitionTest, ReachesTheStackInTheOrderOfWindows)
{
  const POWER_CASE& Case = GetParam();
  DEVICE_CAPABILITIES Capabilities = Mapping(Case.SleepingState);
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_VETO_QUERY_POWER, Case.VetoQuery ? 1u : 0u}}, &Capabilities);
  ASSERT_NE(Devnode, nullptr);
  KvPnpClearPdoIrps(Devnode);
  EXPECT_EQ(KvPoSetSystemPowerState(Case.Target), Case.Status);
  EXPECT_THAT(PowerSequence(Devnode), ElementsAreArray(Case.Irps));
  EXPECT_EQ(KvPoSystemPowerState(), Case.After);
  EXPECT_EQ(KvPoDevicePowerState(KvPnpPhysicalDevice(Devnode)), Case.DeviceAfter);
  if (Case.After != PowerSystemWorking && Case.After != PowerSystemShutdown) {
    KvPnpClearPdoIrps(Devnode);
    EXPECT_EQ(KvPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_THAT(PowerSequence(Devnode), ElementsAre("SET_POWER S0", "SET_POWER D0"));
    EXPECT_EQ(KvPoDevicePowerState(KvPnpPhysicalDevice(Devnode)), PowerDeviceD0);
  }
}

INSTANTIATE_TEST_SUITE_P(Transitions, PowerTransitionTest,
                         ::testing::Values(POWER_CASE{"SleepS3ToD3",
                                                      PowerDeviceD3,
                                                      false,
                                                      PowerSystemSleeping3,
                                                      STATUS_SUCCESS,
                                                      {"QUERY_POWER S3", "SET_POWER D3", "SET_POWER S3"},
                                                      PowerSystemSleeping3,
                                                      PowerDeviceD3},
                                           POWER_CASE{"SleepS3ToD2",
                                                      PowerDeviceD2,
                                                      false,
                                                      PowerSystemSleeping3,
                                                      STATUS_SUCCESS,
                                                      {"QUERY_POWER S3", "SET_POWER D2", "SET_POWER S3"},
                                                      PowerSystemSleeping3,
                                                      PowerDeviceD2},
                                           // A refused query ends with SET_POWER to the state the system stays in.
                                           POWER_CASE{"RefusedQuery",
                                                      PowerDeviceD3,
                                                      true,
                                                      PowerSystemSleeping3,
                                                      STATUS_DEVICE_BUSY,
                                                      {"SET_POWER S0"},
                                                      PowerSystemWorking,
                                                      PowerDeviceUnspecified},
                                           POWER_CASE{"Shutdown",
                                                      PowerDeviceD3,
                                                      false,
                                                      PowerSystemShutdown,
                                                      STATUS_SUCCESS,
                                                      {"SET_POWER D3", "SET_POWER S5"},
                                                      PowerSystemShutdown,
                                                      PowerDeviceD3}),
                         [](const ::testing::TestParamInfo<POWER_CASE>& Info) { return std::string(Info.param.Name); });

TEST_F(PnpTest, WaitWakeStaysPendingUntilTheDeviceWakes)
{
  DEVICE_CAPABILITIES Capabilities = Mapping(PowerDeviceD2, PowerSystemSleeping3, PowerDeviceD2);
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_ARM_WAKE, 1}}, &Capabilities);
  ASSERT_NE(Devnode, nullptr);
  EXPECT_TRUE(KvPnpWaitWakePending(Devnode));
  EXPECT_THAT(PowerSequence(Devnode), ElementsAre("WAIT_WAKE"));
  ASSERT_EQ(KvPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_TRUE(KvPnpWaitWakePending(Devnode));
  EXPECT_TRUE(KvPnpSignalWake(Devnode));
  EXPECT_FALSE(KvPnpWaitWakePending(Devnode));
  EXPECT_FALSE(KvPnpSignalWake(Devnode));
  EXPECT_EQ(DriverLines().back(), "wake done 0");
  EXPECT_EQ(KvPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
}

TEST_F(PnpTest, WaitWakeIsCancelledByTheDriverAtRemoval)
{
  DEVICE_CAPABILITIES Capabilities = Mapping(PowerDeviceD2, PowerSystemSleeping3, PowerDeviceD2);
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_ARM_WAKE, 1}}, &Capabilities);
  ASSERT_NE(Devnode, nullptr);
  ASSERT_TRUE(KvPnpWaitWakePending(Devnode));
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_SUCCESS);
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  std::vector<std::string> Lines = DriverLines();
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "wake done C0000120"), Lines.end());
}

TEST_F(PnpTest, WaitWakeOfADeviceThatCannotWakeIsRefused)
{
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_ARM_WAKE, 1}});
  ASSERT_NE(Devnode, nullptr);
  EXPECT_FALSE(KvPnpWaitWakePending(Devnode));
  std::vector<std::string> Lines = DriverLines();
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "wake done C00000BB"), Lines.end());
}

TEST_F(PnpTest, PowerIrpFinishedWithoutStartNextStopsThePc)
{
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_SKIP_START_NEXT, 1}});
  ASSERT_NE(Devnode, nullptr);
  EXPECT_EQ(KvPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  std::vector<KI_STOP> Stops = TakeStops();
  ASSERT_EQ(Stops.size(), 1u);
  EXPECT_THAT(Stops[0].Rule, HasSubstr("without PoStartNextPowerIrp"));
  EXPECT_THAT(Stops[0].Module, HasSubstr("kvpnpdrv"));
  // The next device IRP of the kind is not held back by the one that was never started.
  EXPECT_EQ(KvPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(KvPoDevicePowerState(KvPnpPhysicalDevice(Devnode)), PowerDeviceD0);
  TakeStops();
}

// The power manager keys its records by device address: once the memory of a removed device goes, a device made
// later at that address must start without the old one's power state.
TEST_F(PnpTest, PowerStateOfARemovedDeviceGoesWithItsMemory)
{
  PKV_DEVNODE Devnode = Plug(u"0000");
  ASSERT_NE(Devnode, nullptr);
  PDEVICE_OBJECT Pdo = KvPnpPhysicalDevice(Devnode);
  PDEVICE_OBJECT Fdo = IoGetAttachedDevice(Pdo);
  ASSERT_EQ(KvPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(KvPoDevicePowerState(Fdo), PowerDeviceD3);
  ASSERT_EQ(KvPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_EQ(KvPoDevicePowerState(Fdo), PowerDeviceD0);
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_SUCCESS);
  ASSERT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  // Only the addresses are looked up: both devices' memory is gone by now.
  EXPECT_EQ(KvPoDevicePowerState(Fdo), PowerDeviceUnspecified);
  EXPECT_EQ(KvPoDevicePowerState(Pdo), PowerDeviceUnspecified);
}

// The watchdog runs on the kernel's clock: a system QUERY_POWER held ten minutes stops the PC naming the driver
// that holds it, while the WAIT_WAKE pending all along is no stop. Once released, the transition completes.
TEST_F(PnpTest, PowerIrpHeldTenMinutesStopsThePcNamingItsHolder)
{
  DEVICE_CAPABILITIES Capabilities = Mapping(PowerDeviceD2, PowerSystemSleeping3, PowerDeviceD2);
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_HOLD_QUERY_POWER, 1}, {KVPNP_ARM_WAKE, 1}}, &Capabilities);
  ASSERT_NE(Devnode, nullptr);
  ASSERT_TRUE(KvPnpWaitWakePending(Devnode));
  PDEVICE_OBJECT Pdo = KvPnpPhysicalDevice(Devnode);
  PDEVICE_OBJECT Fdo = IoGetAttachedDevice(Pdo);
  KiUseManualClock(KeQueryInterruptTime());
  NTSTATUS SleepStatus = STATUS_PENDING;
  std::thread Sleeper([&] { SleepStatus = KvPoSetSystemPowerState(PowerSystemSleeping3); });
  auto Held = [&] {
    std::vector<std::string> Lines = DriverLines();
    return std::find(Lines.begin(), Lines.end(), "QUERY_POWER held") != Lines.end();
  };
  for (int I = 0; I < 500 && !Held(); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Held());

  KiAdvanceClock(10 * Minute100ns - 1);
  EXPECT_TRUE(TakeStops().empty());
  KiAdvanceClock(1);
  std::vector<KI_STOP> Stops = TakeStops();
  ASSERT_EQ(Stops.size(), 1u);
  EXPECT_EQ(Stops[0].Code, 0x9Fu);
  EXPECT_EQ(Stops[0].Rule, "power IRP blocked too long");
  EXPECT_THAT(Stops[0].Module, HasSubstr("kvpnpdrv"));
  EXPECT_EQ(Stops[0].Parameters[0], 3u);
  EXPECT_EQ(Stops[0].Parameters[1], (ULONG_PTR)Pdo);
  EXPECT_EQ(Stops[0].Parameters[2], (ULONG_PTR)Fdo);

  EXPECT_EQ(SendControl(Fdo, IOCTL_KVPNP_RELEASE_POWER), STATUS_SUCCESS);
  Sleeper.join();
  EXPECT_EQ(SleepStatus, STATUS_SUCCESS);
  EXPECT_EQ(KvPoSystemPowerState(), PowerSystemSleeping3);
  // The finished IRPs took their watchdogs with them.
  KiAdvanceClock(20 * Minute100ns);
  EXPECT_TRUE(TakeStops().empty());
  KiUseRealClock();
  EXPECT_EQ(KvPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
}
