// The power side of KPnpDevice by its policy words: one power IRP per row, sent to a probe device prepared in a
// given state, and what the sender, the bus PDO below and the I/O of a kernel sender then see. System states map
// to device states by the capabilities the bus answers.
#include "KPnpDevice.h"
#include "ProbeTest.h"
#include "pnp_internal.h"

namespace {

constexpr SYSTEM_POWER_STATE S0 = PowerSystemWorking;
constexpr SYSTEM_POWER_STATE S1 = PowerSystemSleeping1;
constexpr SYSTEM_POWER_STATE S2 = PowerSystemSleeping2;
constexpr SYSTEM_POWER_STATE S3 = PowerSystemSleeping3;
constexpr SYSTEM_POWER_STATE S4 = PowerSystemHibernate;
constexpr SYSTEM_POWER_STATE S5 = PowerSystemShutdown;
constexpr DEVICE_POWER_STATE D0 = PowerDeviceD0;
constexpr DEVICE_POWER_STATE D1 = PowerDeviceD1;
constexpr DEVICE_POWER_STATE D2 = PowerDeviceD2;
constexpr DEVICE_POWER_STATE D3 = PowerDeviceD3;

constexpr NTSTATUS StillHeld = STATUS_PENDING;
constexpr NTSTATUS StillCurrent = STATUS_PENDING;
constexpr NTSTATUS DeviceError = STATUS_IO_DEVICE_ERROR;

struct PowerWords {
  ULONG general;
  ULONG queryPower;
  ULONG powerHold;
  ULONG powerDown;
  ULONG minor;
};

// What the probe installs, the framework's defaults without wait-wake {0xA9, 0x7F, 0x63, 0x7F, 0x3}, and what the
// framework PnP device sets {0x91, 0x6C, 0x63, 0x6F, 0x3}.
constexpr PowerWords ProbeWords = {
    .general = POWER_HANDLE_MINORS | POWER_UP_FOR_IO | POWER_UP_AT_CREATE | POWER_QUERY_CAPABILITIES,
    .queryPower = QUERY_REFUSE_WHILE_OPEN | QUERY_REFUSE_WHILE_BUSY | QUERY_POWER_NO_EFFECT,
    .powerHold = POWER_HOLD_WHILE_TO_D3 | POWER_HOLD_WHILE_TO_D1D2 | POWER_HOLD_REPLAY_AT_D0 | POWER_HOLD_NO_EFFECT,
    .powerDown = POWER_DOWN_COMPLETE_CURRENT_IRP | POWER_DOWN_NO_EFFECT,
    .minor = POWER_MINOR_SET_POWER | POWER_MINOR_QUERY_POWER,
};
constexpr PowerWords FrameworkDeviceWords = {
    .general = POWER_HANDLE_MINORS | POWER_UP_AT_SYSTEM_WAKE | POWER_QUERY_CAPABILITIES,
    .queryPower = QUERY_POWER_NO_EFFECT & ~QUERY_POWER_NO_EFFECT_10,
    .powerHold = ProbeWords.powerHold,
    .powerDown = POWER_DOWN_COMPLETE_CURRENT_IRP | (POWER_DOWN_NO_EFFECT & ~POWER_DOWN_NO_EFFECT_10),
    .minor = ProbeWords.minor,
};

// The device states the bus answers for S0 to S5.
enum class BusMapping {
  Graded,     // S1 D1, S2 D2, S3 D3, S4 and S5 D3
  BusDefault, // D3 in every sleeping state
  None,       // no state mapped: the device keeps its state
};

DEVICE_CAPABILITIES capabilitiesFor(BusMapping mapping)
{
  DEVICE_CAPABILITIES capabilities = KvPnpDefaultCapabilities();
  if (mapping == BusMapping::Graded) {
    capabilities.DeviceState[S1] = D1;
    capabilities.DeviceState[S2] = D2;
  } else if (mapping == BusMapping::None) {
    for (DEVICE_POWER_STATE& state : capabilities.DeviceState) {
      state = PowerDeviceUnspecified;
    }
  }
  return capabilities;
}

// A power IRP as the bus PDO recorded it.
struct PdoPower {
  UCHAR minor;
  ULONG type;
  ULONG state;
  NTSTATUS status;
  bool operator==(const PdoPower&) const = default;
};

void PrintTo(const PdoPower& irp, std::ostream* out)
{
  // Both state enumerations count from their working state at 1.
  *out << (irp.minor == IRP_MN_SET_POWER     ? "SET "
           : irp.minor == IRP_MN_QUERY_POWER ? "QUERY "
                                             : "minor ")
       << (irp.type == SystemPowerState ? "S" : "D") << irp.state - 1 << " -> " << std::hex << irp.status;
}

PdoPower setS(SYSTEM_POWER_STATE state, NTSTATUS status = STATUS_SUCCESS)
{
  return {IRP_MN_SET_POWER, SystemPowerState, static_cast<ULONG>(state), status};
}
PdoPower setD(DEVICE_POWER_STATE state, NTSTATUS status = STATUS_SUCCESS)
{
  return {IRP_MN_SET_POWER, DevicePowerState, static_cast<ULONG>(state), status};
}
PdoPower queryS(SYSTEM_POWER_STATE state)
{
  return {IRP_MN_QUERY_POWER, SystemPowerState, static_cast<ULONG>(state), STATUS_SUCCESS};
}
PdoPower queryD(DEVICE_POWER_STATE state)
{
  return {IRP_MN_QUERY_POWER, DevicePowerState, static_cast<ULONG>(state), STATUS_SUCCESS};
}

struct PowerRow {
  const char* name = "";
  // The IRP.
  UCHAR minor;
  POWER_STATE_TYPE type;
  ULONG state;
  PowerWords words = ProbeWords;
  BusMapping mapping = BusMapping::Graded;
  // The device before it: a handle open, a READ waiting in the driver, a READ that the probe's StartIo keeps as
  // the DEVICE_OBJECT's CurrentIrp, the system state it was last told (S0, or a sleeping state it went to), its
  // device state, a system QUERY_POWER that passed, a READ held.
  bool handleOpen = false;
  bool requestInFlight = false;
  bool startIoCurrent = false;
  SYSTEM_POWER_STATE systemBefore = S0;
  DEVICE_POWER_STATE deviceBefore = D0;
  SYSTEM_POWER_STATE queriedBefore = PowerSystemUnspecified;
  bool readHeld = false;
  // The bus fails the device SET_POWER to D0 with this status (0: it does not).
  NTSTATUS busFailsD0 = STATUS_SUCCESS;
  // What the probe's QUERY_POWER handler answers.
  NTSTATUS handlerAnswer = STATUS_SUCCESS;

  // Expected: the sender's status, what reached the bus PDO, the device power state after it, the notifications
  // the device class got, the held READ's end (StillHeld: not ended), the start-I/O READ's end (StillCurrent: not
  // ended), and a READ sent afterwards.
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<PdoPower> pdo = {};
  DEVICE_POWER_STATE deviceAfter = D0;
  ULONG notes = 0;
  NTSTATUS heldReadEnd = StillHeld;
  NTSTATUS startIoEnd = StillCurrent;
  NTSTATUS readAfter = STATUS_SUCCESS;
};

void PrintTo(const PowerRow& row, std::ostream* out)
{
  *out << row.name;
}

// A READ from a kernel sender that keeps only the device pointer.
struct Read : ProbeRequest {
  void send(PDEVICE_OBJECT device, ULONG length = 8) { ProbeRequest::send(IRP_MJ_READ, device, nullptr, "", length); }
};

class PowerPolicyFixture : public ProbeTest {
protected:
  void SetUp() override
  {
    // No trace: the power IRPs that follow a completion run on system worker threads.
    startDriver(0);
    m_devnode = plug(u"0600");
    ASSERT_NE(nullptr, m_devnode);
    m_pdo = KvPnpPhysicalDevice(m_devnode);
    m_probe = probeOf(m_pdo);
    ASSERT_NE(nullptr, m_probe);
    ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwPnpProbe1", &m_file, &m_device));
  }

  void TearDown() override
  {
    probeEndStartIo(m_pdo, STATUS_CANCELLED);
    for (Read* read : {&m_inFlight, &m_held, &m_after, &m_startIo}) {
      if (read->irp != nullptr && !read->done) {
        IoCancelIrp(read->irp);
      }
    }
    probeFlushReads(m_pdo, STATUS_CANCELLED);
    KvPnpSetPdoDevicePowerResult(m_devnode, D0, STATUS_PENDING);
    closeHandle();
    ProbeTest::TearDown();
  }

  void closeHandle()
  {
    if (m_file != nullptr) {
      ObDereferenceObject(m_file);
      m_file = nullptr;
    }
  }

  void map(BusMapping mapping)
  {
    KvPnpSetPdoCapabilities(m_devnode, capabilitiesFor(mapping));
    ASSERT_EQ(STATUS_SUCCESS, m_probe->queryCapabilities());
  }

  void setWords(const PowerWords& words)
  {
    KPowerPolicies& policy = m_probe->PowerPolicy();
    policy.general = words.general;
    policy.queryPower = words.queryPower;
    policy.powerHold = words.powerHold;
    policy.powerDown = words.powerDown;
    policy.minor = words.minor;
  }

  struct PowerCall {
    KEVENT event;
    NTSTATUS status;
  };

  static VOID NTAPI powerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
  {
    auto* call = static_cast<PowerCall*>(context);
    call->status = ioStatus->Status;
    KeSetEvent(&call->event, IO_NO_INCREMENT, FALSE);
  }

  // One power IRP to the top of the stack, as the power manager sends it; answers its status once it has ended.
  NTSTATUS sendPower(UCHAR minor, POWER_STATE_TYPE type, ULONG state)
  {
    if (type == SystemPowerState) {
      return PoSendSystemPowerIrp(m_pdo, minor, static_cast<SYSTEM_POWER_STATE>(state));
    }
    PowerCall call;
    KeInitializeEvent(&call.event, NotificationEvent, FALSE);
    call.status = STATUS_PENDING;
    POWER_STATE powerState;
    powerState.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    EXPECT_EQ(STATUS_PENDING, PoRequestPowerIrp(m_pdo, minor, powerState, powerDone, &call, nullptr));
    KeWaitForSingleObject(&call.event, Executive, KernelMode, FALSE, nullptr);
    return call.status;
  }

  std::vector<PdoPower> pdoPowerIrps() const
  {
    std::vector<PdoPower> irps;
    for (const KV_PDO_IRP& irp : KvPnpPdoIrps(m_devnode)) {
      if (irp.MajorFunction == IRP_MJ_POWER) {
        irps.push_back({irp.MinorFunction, irp.Parameter, irp.PowerState, irp.Status});
      }
    }
    return irps;
  }

  PKV_DEVNODE m_devnode = nullptr;
  PDEVICE_OBJECT m_pdo = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
  PFILE_OBJECT m_file = nullptr;
  KPnpDevice* m_probe = nullptr;
  Read m_inFlight, m_held, m_after, m_startIo;
};

class PowerPolicyTableTest : public PowerPolicyFixture, public ::testing::WithParamInterface<PowerRow> {
protected:
  // Brings the device into the row's state, with the row's words in force from the start.
  void prepare(const PowerRow& row)
  {
    map(row.mapping);
    if (!row.handleOpen) {
      closeHandle();
    }
    setWords(row.words);
    if (row.requestInFlight) {
      m_inFlight.send(m_device, QueuedReadLength);
      ASSERT_FALSE(m_inFlight.done);
    }
    if (row.startIoCurrent) {
      m_startIo.send(m_device, StartIoReadLength);
      ASSERT_FALSE(m_startIo.done);
      ASSERT_EQ(m_startIo.irp, m_device->CurrentIrp);
    }
    if (row.systemBefore != S0) {
      ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, SystemPowerState, row.systemBefore));
    }
    if (row.deviceBefore != m_probe->CurrentDevicePowerState()) {
      ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, DevicePowerState, row.deviceBefore));
    }
    if (row.queriedBefore != PowerSystemUnspecified) {
      ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_QUERY_POWER, SystemPowerState, row.queriedBefore));
    }
    if (row.readHeld) {
      m_held.send(m_device);
      ASSERT_FALSE(m_held.done);
      ASSERT_EQ(1u, probeHeldCount(m_pdo));
    }
    ASSERT_EQ(row.deviceBefore, m_probe->CurrentDevicePowerState());
    KvPnpClearPdoIrps(m_devnode);
    probeTakePowerNotes(m_pdo);
    if (row.busFailsD0 != STATUS_SUCCESS) {
      KvPnpSetPdoDevicePowerResult(m_devnode, D0, row.busFailsD0);
    }
    probeAnswerQueryPower(m_pdo, row.handlerAnswer);
  }
};

TEST_P(PowerPolicyTableTest, SenderBusDeviceAndIoSeeTheRowsOutcome)
{
  const PowerRow& row = GetParam();
  prepare(row);
  if (HasFatalFailure()) {
    return;
  }

  EXPECT_EQ(row.status, sendPower(row.minor, row.type, row.state));
  EXPECT_EQ(row.pdo, pdoPowerIrps());
  EXPECT_EQ(row.deviceAfter, m_probe->CurrentDevicePowerState());
  EXPECT_EQ(row.deviceAfter, KvPoDevicePowerState(IoGetAttachedDevice(m_pdo))) << "what the device told the system";
  EXPECT_EQ(row.notes, probeTakePowerNotes(m_pdo));
  if (row.readHeld) {
    EXPECT_EQ(row.heldReadEnd, m_held.done ? m_held.status : StillHeld);
  }
  bool startIoStays = row.startIoCurrent && row.startIoEnd == StillCurrent;
  if (row.startIoCurrent) {
    EXPECT_EQ(row.startIoEnd, m_startIo.done ? m_startIo.status : StillCurrent);
    EXPECT_EQ(startIoStays ? m_startIo.irp : nullptr, m_device->CurrentIrp);
  }

  m_after.send(m_device);
  EXPECT_EQ(row.readAfter, m_after.done ? m_after.status : StillHeld);
  EXPECT_EQ((row.readHeld && !m_held.done ? 1u : 0u) + (m_after.done ? 0u : 1u), probeHeldCount(m_pdo));
  EXPECT_EQ(1u + (row.requestInFlight ? 1u : 0u) + (startIoStays ? 1u : 0u), probeRequestCount(m_pdo))
      << "held requests hold no count, a cancelled start-I/O READ none any more";
  EXPECT_EQ(startIoStays, probeEndStartIo(m_pdo, STATUS_SUCCESS)) << "the cancelled start-I/O READ ends once";
}

constexpr ULONG Down = NoteSystemPowerDown;
constexpr ULONG Up = NoteSystemPowerUp;
constexpr ULONG Sleep = NoteDeviceSleep;
constexpr ULONG Wake = NoteDevicePowerUp;

const PowerRow Rows[] = {
    // System power-down: the device goes to the state the bus maps, before the system IRP goes down.
    {.name = "SystemS1SleepsTheDeviceInD1",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S1,
     .pdo = {setD(D1), setS(S1)},
     .deviceAfter = D1,
     .notes = Down | Sleep,
     .readAfter = StillHeld},
    {.name = "SystemS2SleepsTheDeviceInD2",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S2,
     .pdo = {setD(D2), setS(S2)},
     .deviceAfter = D2,
     .notes = Down | Sleep,
     .readAfter = StillHeld},
    {.name = "SystemS3SleepsTheDeviceInD3",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S3,
     .pdo = {setD(D3), setS(S3)},
     .deviceAfter = D3,
     .notes = Down | Sleep,
     .readAfter = StillHeld},
    {.name = "HibernateSleepsTheDeviceInD3",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S4,
     .pdo = {setD(D3), setS(S4)},
     .deviceAfter = D3,
     .notes = Down | Sleep,
     .readAfter = StillHeld},
    {.name = "ShutdownSleepsTheDeviceInD3",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S5,
     .pdo = {setD(D3), setS(S5)},
     .deviceAfter = D3,
     .notes = Down | Sleep,
     .readAfter = StillHeld},
    {.name = "SystemS3UnderPowerDown8CancelsTheStartIoIrpWithTheDeviceIrp",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S3,
     .startIoCurrent = true,
     .pdo = {setD(D3), setS(S3)},
     .deviceAfter = D3,
     .notes = Down | Sleep,
     .startIoEnd = STATUS_CANCELLED,
     .readAfter = StillHeld},
    {.name = "SystemS1WithThePlainBusMappingSleepsTheDeviceInD3",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S1,
     .mapping = BusMapping::BusDefault,
     .pdo = {setD(D3), setS(S1)},
     .deviceAfter = D3,
     .notes = Down | Sleep,
     .readAfter = StillHeld},
    {.name = "SystemS3WithoutMappingKeepsTheDeviceInD0AndServing",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S3,
     .mapping = BusMapping::None,
     .pdo = {setS(S3)},
     .notes = Down},
    {.name = "SystemS3WithTheDeviceAlreadyInD3SendsNoDeviceIrp",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S3,
     .deviceBefore = D3,
     .pdo = {setS(S3)},
     .deviceAfter = D3,
     .notes = Down,
     .readAfter = StillHeld},

    // System power-up: the device is asked back to the state of S0 when general 0x10 says so or I/O waits.
    {.name = "SystemS0WithNothingHeldLeavesTheDeviceAsleepUntilIoWakesIt",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .systemBefore = S3,
     .deviceBefore = D3,
     .pdo = {setS(S0)},
     .deviceAfter = D3,
     .notes = Up},
    {.name = "SystemS0UnderGeneral10WakesTheDevice",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .words = plus(ProbeWords, &PowerWords::general, POWER_UP_AT_SYSTEM_WAKE),
     .systemBefore = S3,
     .deviceBefore = D3,
     .pdo = {setS(S0), setD(D0)},
     .notes = Up | Wake},
    {.name = "SystemS0WakesTheDeviceForAHeldReadAndReplaysIt",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .systemBefore = S3,
     .deviceBefore = D3,
     .readHeld = true,
     .pdo = {setS(S0), setD(D0)},
     .notes = Up | Wake,
     .heldReadEnd = STATUS_SUCCESS},
    {.name = "SystemS0WithoutPowerHold20WakesTheDeviceButKeepsTheReadHeld",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .words = without(ProbeWords, &PowerWords::powerHold, POWER_HOLD_REPLAY_AT_D0),
     .systemBefore = S3,
     .deviceBefore = D3,
     .readHeld = true,
     .pdo = {setS(S0), setD(D0)},
     .notes = Up | Wake},
    {.name = "SystemS0WhoseD0TheBusFailsKeepsD3AndFailsTheHeldRead",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .systemBefore = S3,
     .deviceBefore = D3,
     .readHeld = true,
     .busFailsD0 = DeviceError,
     .status = DeviceError,
     .pdo = {setS(S0), setD(D0, DeviceError)},
     .deviceAfter = D3,
     .notes = Up,
     .heldReadEnd = DeviceError,
     .readAfter = DeviceError},

    // Device SET_POWER.
    {.name = "DeviceD3SleepsAndTheNextReadWakesIt",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .pdo = {setD(D3)},
     .deviceAfter = D3,
     .notes = Sleep},
    {.name = "DeviceD2UnderPowerHold4HoldsTheNextRead",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D2,
     .words = plus(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_NOT_D0),
     .pdo = {setD(D2)},
     .deviceAfter = D2,
     .notes = Sleep,
     .readAfter = StillHeld},
    {.name = "DeviceD0WakesTheDevice",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D0,
     .deviceBefore = D3,
     .pdo = {setD(D0)},
     .notes = Wake},
    {.name = "DeviceD0ReplaysTheReadHeldWhileAsleep",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D0,
     .words = plus(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_NOT_D0),
     .deviceBefore = D3,
     .readHeld = true,
     .pdo = {setD(D0)},
     .notes = Wake,
     .heldReadEnd = STATUS_SUCCESS},
    {.name = "DeviceD0ThatTheBusFailsKeepsD3AndFailsTheHeldRead",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D0,
     .words = plus(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_NOT_D0),
     .deviceBefore = D3,
     .readHeld = true,
     .busFailsD0 = DeviceError,
     .status = DeviceError,
     .pdo = {setD(D0, DeviceError)},
     .deviceAfter = D3,
     .heldReadEnd = DeviceError,
     .readAfter = StillHeld},
    {.name = "DeviceD0InD0OnlyPassesDown",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D0,
     .pdo = {setD(D0)}},
    {.name = "DeviceD3UnderPowerHold10CancelsTheHeldRead",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .words = plus(ProbeWords, &PowerWords::powerHold, POWER_HOLD_CANCEL_FILELESS_AT_D3),
     .queriedBefore = S3,
     .readHeld = true,
     .pdo = {setD(D3)},
     .deviceAfter = D3,
     .notes = Sleep,
     .heldReadEnd = STATUS_CANCELLED},
    {.name = "DeviceD3WithoutPowerHold10KeepsTheHeldRead",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .queriedBefore = S3,
     .readHeld = true,
     .pdo = {setD(D3)},
     .deviceAfter = D3,
     .notes = Sleep},
    {.name = "DeviceD3UnderPowerDown8CancelsTheStartIoIrp",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .startIoCurrent = true,
     .pdo = {setD(D3)},
     .deviceAfter = D3,
     .notes = Sleep,
     .startIoEnd = STATUS_CANCELLED},
    {.name = "DeviceD1UnderTheFrameworkDevicesWordsCancelsTheStartIoIrp",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D1,
     .words = FrameworkDeviceWords,
     .startIoCurrent = true,
     .pdo = {setD(D1)},
     .deviceAfter = D1,
     .notes = Sleep,
     .startIoEnd = STATUS_CANCELLED},
    {.name = "DeviceD3WithoutPowerDown8KeepsTheStartIoIrpCurrent",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .words = without(ProbeWords, &PowerWords::powerDown, POWER_DOWN_COMPLETE_CURRENT_IRP),
     .startIoCurrent = true,
     .pdo = {setD(D3)},
     .deviceAfter = D3,
     .notes = Sleep},
    {.name = "DeviceD3WithoutMinor1IsTheHandlersAndNotTracked",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .words = with(ProbeWords, &PowerWords::minor, POWER_MINOR_QUERY_POWER),
     .pdo = {setD(D3)}},
    {.name = "QueryS3WithoutGeneral1IsTheHandlersAndMarksNothing",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .words = without(ProbeWords, &PowerWords::general, POWER_HANDLE_MINORS),
     .pdo = {queryS(S3)}},
    {.name = "DeviceD3WithoutGeneral1IsTheHandlersAndNotTracked",
     .minor = IRP_MN_SET_POWER,
     .type = DevicePowerState,
     .state = D3,
     .words = without(ProbeWords, &PowerWords::general, POWER_HANDLE_MINORS),
     .pdo = {setD(D3)}},

    // QUERY_POWER: allowed queries go down and mark the coming transition, which holds I/O per power-hold.
    {.name = "QueryS3MarksD3AndHoldsIoUnderPowerHold1",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .pdo = {queryS(S3)},
     .readAfter = StillHeld},
    {.name = "QueryS1MarksD1AndHoldsIoUnderPowerHold2",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S1,
     .pdo = {queryS(S1)},
     .readAfter = StillHeld},
    {.name = "QueryS3WithPowerHold2OnlyServesIo",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .words = with(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_TO_D1D2 | POWER_HOLD_REPLAY_AT_D0),
     .pdo = {queryS(S3)}},
    {.name = "QueryS1WithPowerHold1OnlyServesIo",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S1,
     .words = with(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_TO_D3 | POWER_HOLD_REPLAY_AT_D0),
     .pdo = {queryS(S1)}},
    {.name = "QueryS3WithoutMappingMarksNothing",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .mapping = BusMapping::None,
     .pdo = {queryS(S3)}},
    {.name = "QueryS3RefusedForAnOpenHandleUnderQueryPower1",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .handleOpen = true,
     .status = STATUS_DEVICE_BUSY},
    {.name = "QueryS3WithAHandleOpenPassesUnderTheFrameworkDevicesWords",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .words = FrameworkDeviceWords,
     .handleOpen = true,
     .pdo = {queryS(S3)},
     .readAfter = StillHeld},
    {.name = "QueryS3RefusedForARequestInFlightUnderQueryPower2",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .requestInFlight = true,
     .status = STATUS_DEVICE_BUSY},
    {.name = "QueryS3WithARequestInFlightPassesWithoutQueryPower2",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .words = without(ProbeWords, &PowerWords::queryPower, QUERY_REFUSE_WHILE_BUSY),
     .requestInFlight = true,
     .pdo = {queryS(S3)},
     .readAfter = StillHeld},
    {.name = "QueryS0IsNoSleepAndPassesWithAHandleOpen",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S0,
     .handleOpen = true,
     .pdo = {queryS(S0)}},
    {.name = "QueryS3RefusedByTheHandler",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .handlerAnswer = STATUS_UNSUCCESSFUL,
     .status = STATUS_UNSUCCESSFUL},
    {.name = "QueryS3WithoutMinor2IsTheHandlersAndMarksNothing",
     .minor = IRP_MN_QUERY_POWER,
     .type = SystemPowerState,
     .state = S3,
     .words = with(ProbeWords, &PowerWords::minor, POWER_MINOR_SET_POWER),
     .handleOpen = true,
     .pdo = {queryS(S3)}},
    {.name = "QueryD3MarksD3",
     .minor = IRP_MN_QUERY_POWER,
     .type = DevicePowerState,
     .state = D3,
     .pdo = {queryD(D3)},
     .readAfter = StillHeld},
    {.name = "QueryD2MarksD1D2",
     .minor = IRP_MN_QUERY_POWER,
     .type = DevicePowerState,
     .state = D2,
     .pdo = {queryD(D2)},
     .readAfter = StillHeld},
    {.name = "QueryD0InD0KeepsThePendingMark",
     .minor = IRP_MN_QUERY_POWER,
     .type = DevicePowerState,
     .state = D0,
     .queriedBefore = S3,
     .pdo = {queryD(D0)},
     .readAfter = StillHeld},
    {.name = "QueryD0FromD2ClearsThePendingMark",
     .minor = IRP_MN_QUERY_POWER,
     .type = DevicePowerState,
     .state = D0,
     .deviceBefore = D2,
     .queriedBefore = S3,
     .pdo = {queryD(D0)},
     .deviceAfter = D2},

    // A system SET_POWER to the current state ends a transition that a passed query announced.
    {.name = "SetS0AfterQueryS3ReplaysTheReadHeldUnderPowerHold1",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .words = with(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_TO_D3),
     .queriedBefore = S3,
     .readHeld = true,
     .pdo = {setS(S0)},
     .heldReadEnd = STATUS_SUCCESS},
    {.name = "SetS0AfterQueryS1ReplaysTheReadHeldUnderPowerHold2",
     .minor = IRP_MN_SET_POWER,
     .type = SystemPowerState,
     .state = S0,
     .words = with(ProbeWords, &PowerWords::powerHold, POWER_HOLD_WHILE_TO_D1D2),
     .queriedBefore = S1,
     .readHeld = true,
     .pdo = {setS(S0)},
     .heldReadEnd = STATUS_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Rows, PowerPolicyTableTest, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<PowerRow>& info) { return std::string(info.param.name); });

// An armed wake can only wake the system from states no deeper than the bus's SystemWake.
TEST_F(PowerPolicyFixture, AnArmedWakeRefusesQueriesDeeperThanTheSystemWakeState)
{
  DEVICE_CAPABILITIES capabilities = capabilitiesFor(BusMapping::Graded);
  capabilities.SystemWake = S1;
  capabilities.DeviceWake = D2;
  KvPnpSetPdoCapabilities(m_devnode, capabilities);
  ASSERT_EQ(STATUS_SUCCESS, m_probe->queryCapabilities());
  closeHandle();
  // Without query-power 0x2: the armed WAIT_WAKE keeps its request count, which that bit counts as busy.
  setWords(plus(plus(without(ProbeWords, &PowerWords::queryPower, QUERY_REFUSE_WHILE_BUSY), &PowerWords::general,
                     POWER_WAIT_WAKE_ENABLED),
                &PowerWords::minor, POWER_MINOR_WAIT_WAKE));
  ASSERT_EQ(STATUS_PENDING, m_probe->requestDevicePowerIrp(IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, nullptr, nullptr));
  ASSERT_TRUE(KvPnpWaitWakePending(m_devnode));

  for (SYSTEM_POWER_STATE state : {S2, S3, S4}) {
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, sendPower(IRP_MN_QUERY_POWER, SystemPowerState, state)) << state - 1;
  }
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_QUERY_POWER, SystemPowerState, S1));
  const PdoPower waitWake = {IRP_MN_WAIT_WAKE, 0, static_cast<ULONG>(S1), STATUS_PENDING};
  EXPECT_EQ((std::vector<PdoPower>{waitWake, queryS(S1)}), pdoPowerIrps()) << "only the allowed query went down";

  m_probe->cancelWaitWake();
  EXPECT_FALSE(KvPnpWaitWakePending(m_devnode));
  EXPECT_EQ(1u, probeRequestCount(m_pdo)) << "the WAIT_WAKE dropped its count when it ended";
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_QUERY_POWER, SystemPowerState, S3)) << "no wake armed any more";
}

TEST_F(PowerPolicyFixture, TheLastCloseSleepsTheDeviceInItsIdleStateAndTheNextOpenWakesIt)
{
  closeHandle();
  for (DEVICE_POWER_STATE idle : {D1, D2, D3}) {
    SCOPED_TRACE(idle - 1);
    KPowerPolicies& policy = m_probe->PowerPolicy();
    policy.general = ProbeWords.general | POWER_DOWN_AT_LAST_CLOSE;
    policy.idleState = idle;
    KvPnpClearPdoIrps(m_devnode);
    ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwPnpProbe1", &m_file, &m_device));
    EXPECT_EQ(D0, m_probe->CurrentDevicePowerState());
    closeHandle();
    EXPECT_EQ(idle, m_probe->CurrentDevicePowerState());
    ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwPnpProbe1", &m_file, &m_device));
    EXPECT_EQ(D0, m_probe->CurrentDevicePowerState()) << "general 0x20";
    closeHandle();
    policy.general = ProbeWords.general;
    ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, DevicePowerState, D0));
    EXPECT_EQ((std::vector<PdoPower>{setD(idle), setD(D0), setD(idle), setD(D0)}), pdoPowerIrps());
  }
}

// Through the power manager: a wake whose D0 the bus fails leaves the device asleep and fails what waited; the
// device is not wedged, the next request wakes it once the bus recovers.
TEST_F(PowerPolicyFixture, AFailedWakeFailsTheHeldReadAndTheNextReadWakesTheDevice)
{
  closeHandle();
  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(S3));
  m_held.send(m_device);
  ASSERT_FALSE(m_held.done);
  KvPnpSetPdoDevicePowerResult(m_devnode, D0, DeviceError);

  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(S0));
  ASSERT_TRUE(m_held.done);
  EXPECT_EQ(DeviceError, m_held.status);
  EXPECT_EQ(D3, m_probe->CurrentDevicePowerState());
  EXPECT_EQ(D3, KvPoDevicePowerState(IoGetAttachedDevice(m_pdo)));
  EXPECT_EQ(0u, probeHeldCount(m_pdo));
  EXPECT_EQ(1u, probeRequestCount(m_pdo));

  KvPnpSetPdoDevicePowerResult(m_devnode, D0, STATUS_PENDING);
  m_after.send(m_device);
  ASSERT_TRUE(m_after.done);
  EXPECT_EQ(STATUS_SUCCESS, m_after.status);
  EXPECT_EQ(D0, m_probe->CurrentDevicePowerState());
}

// A device with nothing below it (it forgot its lower device) ends each power IRP itself, as it ends a PnP IRP:
// the system and device transitions both ways complete, and every IRP's count is dropped.
TEST_F(PowerPolicyFixture, WithoutALowerDeviceThePowerIrpsEndAtTheDevice)
{
  closeHandle();
  map(BusMapping::Graded);
  setWords(plus(ProbeWords, &PowerWords::general, POWER_UP_AT_SYSTEM_WAKE));
  KLowerDeviceBase* lower = m_probe->LowerDevice();
  m_probe->setLowerDevice(nullptr);
  KvPnpClearPdoIrps(m_devnode);

  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_QUERY_POWER, SystemPowerState, S3));
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, SystemPowerState, S3));
  EXPECT_EQ(D3, m_probe->CurrentDevicePowerState());
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, SystemPowerState, S0));
  EXPECT_EQ(D0, m_probe->CurrentDevicePowerState());
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, DevicePowerState, D2));
  EXPECT_EQ(D2, m_probe->CurrentDevicePowerState());
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, DevicePowerState, D0));
  EXPECT_EQ(D0, m_probe->CurrentDevicePowerState());
  EXPECT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, DevicePowerState, D0)) << "no change";

  EXPECT_EQ(std::vector<PdoPower>{}, pdoPowerIrps()) << "nothing went below the device";
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
  m_probe->setLowerDevice(lower);
}

// The hold rule: which PnP state or power transition holds an I/O request by which bit of the hold and power-hold
// words. Every row but the held ones clears just the bit of its own term from words that set all others, so a
// term that read another term's bit would hold where the row serves (or serve where it holds).
enum class PnpBefore { Started, StopPending, RemovePending, NotStarted };
enum class ReadEnds { Held, Served, Failed };

constexpr ULONG AllHold = HOLD_WHILE_REMOVE_PENDING | HOLD_WHILE_STOP_PENDING | HOLD_WHILE_NOT_STARTED |
                          HOLD_CANCEL_AT_CLEANUP | HOLD_FAIL_AT_REMOVE | HOLD_CANCEL_FILELESS_AT_STOP |
                          HOLD_REPLAY_AT_CANCEL_STOP | HOLD_REPLAY_AT_CANCEL_REMOVE;
constexpr ULONG AllPowerHold = POWER_HOLD_WHILE_TO_D3 | POWER_HOLD_WHILE_TO_D1D2 | POWER_HOLD_WHILE_NOT_D0 |
                               POWER_HOLD_WHILE_NOT_D0_TOO | POWER_HOLD_CANCEL_FILELESS_AT_D3 |
                               POWER_HOLD_REPLAY_AT_D0 | POWER_HOLD_NO_EFFECT;

struct HoldRow {
  const char* name;
  PnpBefore pnp = PnpBefore::Started;
  ULONG hold = AllHold;
  ULONG powerHold = AllPowerHold;
  // A device QUERY_POWER that passed (D0: none), marking a transition to D1/D2 or to D3 pending.
  DEVICE_POWER_STATE queried = D0;
  // The system state the device went to sleep with (S0: the device alone was set to deviceState).
  SYSTEM_POWER_STATE system = S0;
  DEVICE_POWER_STATE deviceState = D0;
  ReadEnds read;
};

void PrintTo(const HoldRow& row, std::ostream* out)
{
  *out << row.name;
}

const HoldRow HoldRows[] = {
    {.name = "StopPendingHolds", .pnp = PnpBefore::StopPending, .read = ReadEnds::Held},
    {.name = "StopPendingWithoutHoldWhileStopPendingServes",
     .pnp = PnpBefore::StopPending,
     .hold = AllHold & ~HOLD_WHILE_STOP_PENDING,
     .read = ReadEnds::Served},
    {.name = "RemovePendingHolds", .pnp = PnpBefore::RemovePending, .read = ReadEnds::Held},
    {.name = "RemovePendingWithoutHoldWhileRemovePendingServes",
     .pnp = PnpBefore::RemovePending,
     .hold = AllHold & ~HOLD_WHILE_REMOVE_PENDING,
     .read = ReadEnds::Served},
    {.name = "NotStartedHolds", .pnp = PnpBefore::NotStarted, .read = ReadEnds::Held},
    {.name = "NotStartedWithoutHoldWhileNotStartedFails",
     .pnp = PnpBefore::NotStarted,
     .hold = AllHold & ~HOLD_WHILE_NOT_STARTED,
     .read = ReadEnds::Failed},
    {.name = "ToD1D2PendingHolds", .queried = D2, .read = ReadEnds::Held},
    {.name = "ToD1D2PendingWithoutPowerHoldWhileToD1D2Serves",
     .powerHold = AllPowerHold & ~POWER_HOLD_WHILE_TO_D1D2,
     .queried = D2,
     .read = ReadEnds::Served},
    {.name = "ToD3PendingHolds", .queried = D3, .read = ReadEnds::Held},
    {.name = "ToD3PendingWithoutPowerHoldWhileToD3Serves",
     .powerHold = AllPowerHold & ~POWER_HOLD_WHILE_TO_D3,
     .queried = D3,
     .read = ReadEnds::Served},
    {.name = "AsleepInD3Holds", .deviceState = D3, .read = ReadEnds::Held},
    {.name = "AsleepInD3WithoutPowerHold4StillHoldsBy8",
     .powerHold = AllPowerHold & ~POWER_HOLD_WHILE_NOT_D0,
     .deviceState = D3,
     .read = ReadEnds::Held},
    {.name = "AsleepInD3WithoutPowerHold8StillHoldsBy4",
     .powerHold = AllPowerHold & ~POWER_HOLD_WHILE_NOT_D0_TOO,
     .deviceState = D3,
     .read = ReadEnds::Held},
    {.name = "AsleepInD3WithoutPowerHoldWhileNotD0Serves",
     .powerHold = AllPowerHold & ~(POWER_HOLD_WHILE_NOT_D0 | POWER_HOLD_WHILE_NOT_D0_TOO),
     .deviceState = D3,
     .read = ReadEnds::Served},
    {.name = "AsleepWhileTheSystemSleepsHoldsWithoutPowerHoldWhileNotD0",
     .powerHold = AllPowerHold & ~(POWER_HOLD_WHILE_NOT_D0 | POWER_HOLD_WHILE_NOT_D0_TOO),
     .system = S3,
     .deviceState = D3,
     .read = ReadEnds::Held},
};

class HoldRuleTableTest : public PowerPolicyFixture, public ::testing::WithParamInterface<HoldRow> {
protected:
  void enter(PnpBefore before)
  {
    KPnpPolicies& words = m_probe->PnpPolicy();
    words.queryStop = 0;
    words.queryRemove = 0;
    switch (before) {
    case PnpBefore::Started:
      break;
    case PnpBefore::StopPending:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
      break;
    case PnpBefore::RemovePending:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_REMOVE_DEVICE));
      break;
    case PnpBefore::NotStarted:
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
      ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_STOP_DEVICE));
      break;
    }
  }
};

TEST_P(HoldRuleTableTest, AReadIsHeldServedOrFailedByTheTermOfItsState)
{
  const HoldRow& row = GetParam();
  closeHandle();
  map(BusMapping::Graded);
  // A read to a device not in D0 is served in that state, not after a power-up.
  setWords(without(ProbeWords, &PowerWords::general, POWER_UP_FOR_IO));
  ASSERT_NO_FATAL_FAILURE(enter(row.pnp));
  if (row.system != S0) {
    ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, SystemPowerState, row.system));
  } else if (row.deviceState != D0) {
    ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_SET_POWER, DevicePowerState, row.deviceState));
  }
  if (row.queried != D0) {
    ASSERT_EQ(STATUS_SUCCESS, sendPower(IRP_MN_QUERY_POWER, DevicePowerState, row.queried));
  }
  ASSERT_EQ(row.deviceState, m_probe->CurrentDevicePowerState());
  m_probe->PnpPolicy().hold = row.hold;
  m_probe->PowerPolicy().powerHold = row.powerHold;

  m_after.send(m_device);

  switch (row.read) {
  case ReadEnds::Held:
    EXPECT_FALSE(m_after.done);
    EXPECT_EQ(1u, probeHeldCount(m_pdo));
    break;
  case ReadEnds::Served:
    ASSERT_TRUE(m_after.done);
    EXPECT_EQ(STATUS_SUCCESS, m_after.status);
    EXPECT_EQ(0u, probeHeldCount(m_pdo));
    break;
  case ReadEnds::Failed:
    ASSERT_TRUE(m_after.done);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, m_after.status);
    EXPECT_EQ(0u, probeHeldCount(m_pdo));
    break;
  }
  EXPECT_EQ(row.deviceState, m_probe->CurrentDevicePowerState()) << "the read powered the device";
}

INSTANTIATE_TEST_SUITE_P(Terms, HoldRuleTableTest, ::testing::ValuesIn(HoldRows),
                         [](const ::testing::TestParamInfo<HoldRow>& info) { return std::string(info.param.name); });

} // namespace
