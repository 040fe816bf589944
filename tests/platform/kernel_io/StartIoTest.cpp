// Start-I/O: IoStartPacket hands one IRP at a time to the driver's StartIo as the device's CurrentIrp, the others
// wait by key until IoStartNextPacket.
#include "IoTestSupport.h"

namespace {

// Send puts a READ through the device's handler into IoStartPacket, StartIo logs it in Started,
// and EndCurrent moves the queue on by one.
class StartIo : public IoBench {
protected:
  void SetUp() override
  {
    IoBench::SetUp();
    Device = CreateDevice();
    // Started is static, so entries from an earlier test would otherwise still be there.
    Started.clear();
    Driver->DriverStartIo = [](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      EXPECT_EQ(DeviceObject->CurrentIrp, Irp);
      Started.push_back(Irp);
    };
    Device->Handler[IRP_MJ_READ] = [](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
      // This must come before IoStartPacket, which on an idle device runs StartIo before it
      // returns; it also pairs with the STATUS_PENDING returned below.
      IoMarkIrpPending(Irp);
      ULONG Key = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Key;
      // Key 0 becomes a null key pointer, which queues at the tail instead of by sort key.
      IoStartPacket(DeviceObject, Irp, Key != 0 ? &Key : NULL, NULL);
      return STATUS_PENDING;
    };
  }

  // A READ whose Key (0: none) orders it in the device queue.
  PIRP Send(ULONG Key)
  {
    PIRP Irp = IoAllocateIrp(Device->Device->StackSize, FALSE);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = IRP_MJ_READ;
    Next->Parameters.Read.Key = Key;
    // Stopping completion here leaves the IRP with the test, so its status can still be read
    // afterwards and TearDown can free it.
    IoSetCompletionRoutine(
        Irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, NULL, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(Device->Device, Irp), STATUS_PENDING);
    Sent.push_back(Irp);
    return Irp;
  }

  // The driver ends the current IRP and starts the next, as its DPC would.
  void EndCurrent()
  {
    // Fetched first, because IoStartNextPacket replaces CurrentIrp with the next IRP or NULL.
    PIRP Current = Device->Device->CurrentIrp;
    ASSERT_NE(Current, nullptr);
    KIRQL Irql;
    KeRaiseIrql(DISPATCH_LEVEL, &Irql);
    IoStartNextPacket(Device->Device, TRUE);
    CompleteIrp(Current, STATUS_SUCCESS);
    KeLowerIrql(Irql);
  }

  void TearDown() override
  {
    for (PIRP Irp : Sent) {
      IoFreeIrp(Irp);
    }
    IoBench::TearDown();
  }

  BENCH_DEVICE* Device = NULL;
  std::vector<PIRP> Sent;
  static std::vector<PIRP> Started;
};

std::vector<PIRP> StartIo::Started;

} // namespace

TEST_F(StartIo, OneIrpIsCurrentAtATimeAndTheOthersStartInKeyOrder)
{
  PIRP First = Send(5);
  EXPECT_EQ(Device->Device->CurrentIrp, First);
  PIRP Unkeyed = Send(0);
  PIRP Nine = Send(9);
  PIRP Three = Send(3);
  PIRP AlsoThree = Send(3);
  EXPECT_EQ(Started, std::vector<PIRP>{First}) << "the others wait while one is current";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  for (int Ended = 0; Ended < 5; Ended++) {
    EndCurrent();
  }
  // First found the device idle, so its key 5 never competes. Of the waiting keys 0, 9, 3, 3, the
  // equal threes keep arrival order and the unkeyed one goes last although it was queued first.
  // The fifth EndCurrent finds the queue empty.
  EXPECT_EQ(Started, (std::vector<PIRP>{First, Three, AlsoThree, Nine, Unkeyed}));
  EXPECT_EQ(Device->Device->CurrentIrp, nullptr);

  PIRP Later = Send(0);
  EXPECT_EQ(Device->Device->CurrentIrp, Later) << "an idle device starts the next packet at once";
  EXPECT_EQ(Started.back(), Later);
  EndCurrent();
}

// The cancel function is the IRP's cancel routine from IoStartPacket on, for the current IRP too.
TEST_F(StartIo, TheCancelFunctionCancelsTheCurrentIrp)
{
  Device->Handler[IRP_MJ_READ] = [](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoMarkIrpPending(Irp);
    IoStartPacket(DeviceObject, Irp, NULL, [](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
      EXPECT_EQ(DeviceObject->CurrentIrp, Irp);
      // A cancel routine is entered with the cancel spin lock held. It has to go before
      // IoStartNextPacket, which with TRUE takes the same lock and would deadlock.
      IoReleaseCancelSpinLock(Irp->CancelIrql);
      KIRQL Irql;
      KeRaiseIrql(DISPATCH_LEVEL, &Irql);
      IoStartNextPacket(DeviceObject, TRUE);
      CompleteIrp(Irp, STATUS_CANCELLED);
      KeLowerIrql(Irql);
    });
    return STATUS_PENDING;
  };
  PIRP Current = Send(0);
  PIRP Waiting = Send(0);
  // The cancel routine runs inside this call, so the status and the new CurrentIrp can be checked
  // right after it.
  EXPECT_TRUE(IoCancelIrp(Current));
  EXPECT_EQ(Current->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(Device->Device->CurrentIrp, Waiting);
  // An IRP must not be completed with its cancel routine still set; the non-null result shows that
  // Waiting had kept its own while queued and when started.
  ASSERT_NE(IoSetCancelRoutine(Waiting, NULL), nullptr);
  EndCurrent();
  EXPECT_EQ(Device->Device->CurrentIrp, nullptr);
}

TEST_F(StartIo, MisuseStops)
{
  KIRQL Irql;
  KeRaiseIrql(DISPATCH_LEVEL, &Irql);
  IoStartNextPacket(Device->Device, FALSE);
  KeLowerIrql(Irql);
  EXPECT_TRUE(Stops().empty()) << "starting the next of an idle device is allowed";

  IoStartNextPacket(Device->Device, FALSE);
  EXPECT_TRUE(Stopped("IoStartNextPacket not at DISPATCH_LEVEL"));

  Driver->DriverStartIo = NULL;
  // Not made by Send, so it is not in Sent and the test frees it itself.
  PIRP Irp = IoAllocateIrp(1, FALSE);
  IoStartPacket(Device->Device, Irp, NULL, NULL);
  EXPECT_TRUE(Stopped("IoStartPacket for a driver without a StartIo routine"));
  EXPECT_EQ(Device->Device->CurrentIrp, nullptr);
  IoFreeIrp(Irp);
  ForgetStops();
}
