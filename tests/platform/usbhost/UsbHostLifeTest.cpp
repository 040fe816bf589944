// Transfers that never end on their own: cancel, abort, the device leaving the cable, the port cycled.
#include <atomic>
#include <thread>
#include <vector>

#include "UsbHostFixture.h"
#include "ke_control.h"

namespace {

// Covers both places a transfer can wait: the first is with the device, the second still queued in
// the host behind it. Neither is scripted, so the cancels alone can end them.
TEST_F(UsbHostTest, CancelOfPendingBulkInCompletesItCancelled)
{
  Configure();
  UCHAR First[64];
  UCHAR Second[64];
  URB UrbFirst;
  URB UrbSecond;
  BuildBulk(UrbFirst, BulkIn, First, sizeof(First), true);
  BuildBulk(UrbSecond, BulkIn, Second, sizeof(Second), true);
  auto Active = SendUrb(&UrbFirst);
  auto Queued = SendUrb(&UrbSecond);
  ASSERT_EQ(Active->DispatchStatus, STATUS_PENDING);
  // Waits for the first transfer to reach the device before cancelling; otherwise the abort counts
  // below could depend on timing.
  ASSERT_TRUE(WaitPending(0x82));

  // The queued one goes without troubling the device; the active one is aborted at the device.
  EXPECT_TRUE(IoCancelIrp(Queued->Irp));
  ASSERT_TRUE(Wait(*Queued));
  EXPECT_EQ(Queued->Status, STATUS_CANCELLED);
  EXPECT_EQ(UrbSecond.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_FALSE(Active->Completed);
  EXPECT_EQ(Device.Aborts(0x82), 0u);

  EXPECT_TRUE(IoCancelIrp(Active->Irp));
  ASSERT_TRUE(Wait(*Active));
  EXPECT_EQ(Active->Status, STATUS_CANCELLED);
  EXPECT_EQ(UrbFirst.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(Active->CompletionIrql, DISPATCH_LEVEL);
  EXPECT_EQ(Device.Aborts(0x82), 1u);

  // The pipe carries on.
  Device.Script(0x82, {USB_MODEL_STATUS::Success, {7}});
  // The finished transfer wrote its status and length into the URB, so it is rebuilt before it is
  // used again.
  BuildBulk(UrbFirst, BulkIn, First, sizeof(First), true);
  EXPECT_EQ(Call(&UrbFirst), STATUS_SUCCESS);
  EXPECT_EQ(First[0], 7);
}

// Runs the device's answer and the cancel against each other 200 times. Either may win, so both
// statuses are accepted, but the transfer has to end within the wait.
TEST_F(UsbHostTest, CancelRacingTheDeviceAnswerCompletesExactlyOnce)
{
  Configure();
  for (int Round = 0; Round < 200; Round++) {
    UCHAR Buffer[8];
    URB Urb;
    BuildBulk(Urb, InterruptIn, Buffer, sizeof(Buffer), true);
    auto Sent = SendUrb(&Urb);
    ASSERT_TRUE(WaitPending(0x81));
    // Answer's result is ignored: it may be false when the cancel has already taken the transfer.
    std::thread Answer([this] { Device.Answer(0x81, {USB_MODEL_STATUS::Success, {1, 2}}); });
    IoCancelIrp(Sent->Irp);
    Answer.join();
    ASSERT_TRUE(Wait(*Sent));
    EXPECT_TRUE(Sent->Status == STATUS_SUCCESS || Sent->Status == STATUS_CANCELLED) << Sent->Status;
  }
}

// The originator cancels while the host is still taking the transfer in: whichever side comes first, the
// transfer ends cancelled, once, on an idle pipe (with the device) and behind a transfer the device holds.
TEST_F(UsbHostTest, CancelRacingTheSubmissionEndsTheTransferCancelled)
{
  Configure();
  for (bool BehindAnother : {false, true}) {
    SCOPED_TRACE(BehindAnother ? "behind a pending transfer" : "on an idle pipe");
    UCHAR AheadBuffer[8];
    URB AheadUrb;
    std::unique_ptr<URB_CALL> Ahead;
    // A transfer held by the device keeps the raced one in the host's queue, so the second pass
    // races the cancel against queueing instead of against handing over to the device.
    if (BehindAnother) {
      BuildBulk(AheadUrb, InterruptIn, AheadBuffer, sizeof(AheadBuffer), true);
      Ahead = SendUrb(&AheadUrb);
      ASSERT_TRUE(WaitPending(0x81));
    }
    for (int Round = 0; Round < 200; Round++) {
      UCHAR Buffer[8];
      URB Urb;
      BuildBulk(Urb, InterruptIn, Buffer, sizeof(Buffer), true);
      // Prepared but not yet sent, so that the other thread already has an IRP to cancel when the
      // submission starts.
      auto Raced = PrepareForPdo(Pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, &Urb);
      std::atomic<bool> Go{false};
      std::thread Canceller([&] {
        // Spins rather than sleeps, to let the cancel land as close to IoCallDriver as possible.
        while (!Go.load()) {
        }
        IoCancelIrp(Raced->Irp);
      });
      Go.store(true);
      Raced->DispatchStatus = IoCallDriver(Pdo, Raced->Irp);
      Canceller.join();
      // No answer is scripted, so a cancel that got lost leaves the transfer pending and shows up
      // as a timeout here.
      ASSERT_TRUE(Wait(*Raced)) << "round " << Round << ": the cancel was lost";
      EXPECT_EQ(Raced->Status, STATUS_CANCELLED) << "round " << Round;
      EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_CANCELED) << "round " << Round;
    }
    if (Ahead) {
      EXPECT_FALSE(Ahead->Completed);
      // Ended before the scope closes, because its URB, buffer and URB_CALL go away with this
      // pass.
      IoCancelIrp(Ahead->Irp);
      ASSERT_TRUE(Wait(*Ahead));
    }
  }
}

TEST_F(UsbHostTest, AbortPipeEndsEveryTransferOfThePipeFirst)
{
  Configure();
  UCHAR Buffers[3][64];
  URB Urbs[3];
  std::vector<std::unique_ptr<URB_CALL>> Calls;
  for (int Index = 0; Index < 3; Index++) {
    BuildBulk(Urbs[Index], BulkIn, Buffers[Index], 64, true);
    Calls.push_back(SendUrb(&Urbs[Index]));
  }
  // One of the three is now with the device and the other two are queued behind it, so the abort
  // has to reach both places.
  ASSERT_TRUE(WaitPending(0x82));
  URB Abort = {};
  Abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  Abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  Abort.UrbPipeRequest.PipeHandle = BulkIn;
  ASSERT_EQ(Call(&Abort), STATUS_SUCCESS);
  for (int Index = 0; Index < 3; Index++) {
    // Checked without waiting: the transfers must have completed by the time the abort itself has.
    EXPECT_TRUE(Calls[Index]->Completed) << "transfer " << Index << " outlived the abort";
    EXPECT_EQ(Calls[Index]->Status, STATUS_CANCELLED);
    EXPECT_EQ(Urbs[Index].UrbHeader.Status, USBD_STATUS_CANCELED);
  }
}

TEST_F(UsbHostTest, DeviceLeavingCompletesEverythingPendingAndRefusesTheRest)
{
  Configure();
  UCHAR In[8];
  UCHAR Control[2];
  URB Interrupt;
  URB Vendor;
  BuildBulk(Interrupt, InterruptIn, In, sizeof(In), true);
  BuildVendor(Vendor, true, 0x02, Control, sizeof(Control));
  auto PendingIn = SendUrb(&Interrupt);
  auto PendingVendor = SendUrb(&Vendor);
  ASSERT_TRUE(WaitPending(0x81));
  // Endpoint 0 stands for the vendor request, which stays pending because nothing was scripted for
  // it.
  ASSERT_TRUE(WaitPending(0));

  Device.Unplug();
  // The removal may still be running when Unplug returns; the checks of PDO and port state need it
  // finished.
  Host.WaitForHubIdle();
  for (auto* Sent : {PendingIn.get(), PendingVendor.get()}) {
    ASSERT_TRUE(Wait(*Sent));
    EXPECT_EQ(Sent->Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Sent->CompletionIrql, DISPATCH_LEVEL);
  }
  EXPECT_EQ(Interrupt.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(Vendor.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(Host.PhysicalDevice(Port), nullptr);
  EXPECT_EQ(Host.PortState(Port), USB_PORT_STATE::Empty);

  // Sends through the removed PDO with a handle from the old configuration: the answer is that the
  // device is gone, not that the handle is invalid, and it comes before IoCallDriver returns.
  BuildBulk(Interrupt, InterruptIn, In, sizeof(In), true);
  auto Late = SendUrb(&Interrupt);
  EXPECT_TRUE(Late->Completed);
  EXPECT_EQ(Late->Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Interrupt.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

  // Starts with all bits set, so that a zero status can be told from one that was never written.
  ULONG Status = 0xFFFFFFFF;
  auto Query = Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &Status);
  ASSERT_TRUE(Wait(*Query));
  EXPECT_EQ(Status, 0u);
}

TEST_F(UsbHostTest, CyclePortRemovesThePdoAndEnumeratesANewOne)
{
  Configure();
  UCHAR In[8];
  URB Interrupt;
  BuildBulk(Interrupt, InterruptIn, In, sizeof(In), true);
  auto Pending = SendUrb(&Interrupt);
  ASSERT_TRUE(WaitPending(0x81));
  ULONG ResetsBefore = Device.Resets();

  auto Cycle = Send(IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
  ASSERT_TRUE(Wait(*Cycle));
  EXPECT_EQ(Cycle->Status, STATUS_SUCCESS);
  Host.WaitForHubIdle();

  ASSERT_TRUE(Wait(*Pending));
  // The teardown may end the transfer as a removal or as an abort, so both statuses pass.
  EXPECT_TRUE(Pending->Status == STATUS_DEVICE_NOT_CONNECTED || Pending->Status == STATUS_CANCELLED) << Pending->Status;
  // The first enumeration counted as generation 1, the cycle makes it 2.
  EXPECT_EQ(Host.Generation(Port), 2u);
  PDEVICE_OBJECT NewPdo = Host.PhysicalDevice(Port);
  ASSERT_NE(NewPdo, nullptr);
  EXPECT_NE(NewPdo, Pdo);
  EXPECT_GT(Device.Resets(), ResetsBefore);
  EXPECT_EQ(Host.ConfigurationValue(Port), 0) << "the new enumeration starts unconfigured";
  EXPECT_EQ(Device.Configuration(), 0);

  // The old PDO refuses, the new one serves.
  BuildBulk(Interrupt, InterruptIn, In, sizeof(In), true);
  auto Old = SendUrb(&Interrupt);
  // Read without a wait: had the old PDO not completed the IRP during the call, Status could still
  // be STATUS_PENDING.
  EXPECT_EQ(Old->Status, STATUS_DEVICE_NOT_CONNECTED);
  // From here Configure and Call address the new PDO, and Configure replaces the pipe handles of
  // the old one.
  Pdo = NewPdo;
  Configure();
  Device.Script(0x81, {USB_MODEL_STATUS::Success, {9}});
  BuildBulk(Interrupt, InterruptIn, In, sizeof(In), true);
  EXPECT_EQ(Call(&Interrupt), STATUS_SUCCESS);
}

// In contrast to a cycle, a port reset leaves the same PDO in place, with the device at its old
// address and in configuration 1.
TEST_F(UsbHostTest, ResetPortKeepsAddressAndConfiguration)
{
  Configure();
  UCHAR Address = Host.DeviceAddress(Port);
  auto Reset = Send(IOCTL_INTERNAL_USB_RESET_PORT, NULL);
  ASSERT_TRUE(Wait(*Reset));
  EXPECT_EQ(Reset->Status, STATUS_SUCCESS);
  EXPECT_EQ(Device.Configuration(), 1);
  EXPECT_EQ(Host.DeviceAddress(Port), Address);
  EXPECT_EQ(Host.PhysicalDevice(Port), Pdo);
}

TEST_F(UsbHostTest, PassiveOnlyRequestsAreRefusedAtDispatchLevel)
{
  Configure();
  KIRQL OldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
  // Blocking is not allowed at DISPATCH_LEVEL, so both requests have to complete inside the call;
  // their statuses are read after lowering without a Wait.
  auto Cycle = Send(IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
  URB Reset = {};
  Reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  Reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  Reset.UrbPipeRequest.PipeHandle = BulkIn;
  auto ResetPipe = SendUrb(&Reset);
  KeLowerIrql(OldIrql);
  EXPECT_EQ(Cycle->Status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(ResetPipe->Status, STATUS_INVALID_PARAMETER);
  Host.WaitForHubIdle();
  EXPECT_EQ(Host.Generation(Port), 1u) << "no cycle happened";
}

} // namespace

namespace {

// Statuses only the host controller reports, injected on the port.
TEST_F(UsbHostTest, HostFaultsReportTheirStatusWithoutReachingTheDevice)
{
  Configure();
  struct {
    const char* Name;
    USB_HOST_FAULT Fault;
    bool Vendor;
    NTSTATUS Status;
    bool HaltsPipe;
  } Cases[] = {
      {"bad start frame", {0x82, -1, 0, 1, USBD_STATUS_BAD_START_FRAME, false}, false, STATUS_UNSUCCESSFUL, true},
      {"device gone", {0x82, -1, 0, 1, USBD_STATUS_DEVICE_GONE, false}, false, STATUS_DEVICE_NOT_CONNECTED, true},
      {"vendor timeout", {0, 0x02, 0, 1, USBD_STATUS_TIMEOUT, false}, true, STATUS_IO_TIMEOUT, false},
  };
  // Each case injects one fault, checks the status it gives, then sends a second transfer to see
  // whether the pipe was left halted. The bulk pipe halts; the default pipe serves the next vendor
  // request.
  for (auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Host.AddFault(Port, Case.Fault);
    UCHAR Buffer[64];
    URB Urb;
    if (Case.Vendor) {
      BuildVendor(Urb, true, 0x02, Buffer, 1);
    } else {
      BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
    }
    // Enumeration and Configure already left requests in the list, so only the difference counts.
    // An unchanged size means the faulted vendor request never got to the device.
    size_t ControlsBefore = Device.Controls().size();
    EXPECT_EQ(Call(&Urb), Case.Status);
    EXPECT_EQ(Urb.UrbHeader.Status, Case.Fault.Status);
    EXPECT_EQ(Device.Controls().size(), ControlsBefore);

    // The next transfer of the pipe: halted after a halting status, else served.
    Device.Script(Case.Vendor ? 0 : 0x82, {USB_MODEL_STATUS::Success, {5}});
    if (Case.Vendor) {
      BuildVendor(Urb, true, 0x02, Buffer, 1);
    } else {
      BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
    }
    Call(&Urb);
    EXPECT_EQ(Urb.UrbHeader.Status, Case.HaltsPipe ? USBD_STATUS_ENDPOINT_HALTED : USBD_STATUS_SUCCESS);
    if (Case.HaltsPipe) {
      URB Reset = {};
      Reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
      Reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
      Reset.UrbPipeRequest.PipeHandle = BulkIn;
      // Clears the halt so the next bulk case starts on a working pipe.
      ASSERT_EQ(Call(&Reset), STATUS_SUCCESS);
    }
  }
}

// A transfer the host never finishes: cancel and abort do not end it, the abort itself still returns, and the
// device's removal finally does.
TEST_F(UsbHostTest, NeverCompletingTransferOutlivesCancelAndAbort)
{
  Configure();
  USB_HOST_FAULT Fault;
  Fault.EndpointAddress = 0x81;
  Fault.NeverComplete = true;
  Host.AddFault(Port, Fault);
  UCHAR Buffer[8];
  URB Urb;
  BuildBulk(Urb, InterruptIn, Buffer, sizeof(Buffer), true);
  auto Stuck = SendUrb(&Urb);
  // Read right after the send: the host counts the transfer before IoCallDriver returns.
  EXPECT_EQ(Host.PendingTransfers(Port), 1u);
  EXPECT_FALSE(Stuck->Completed);

  EXPECT_TRUE(IoCancelIrp(Stuck->Irp));
  EXPECT_EQ(Host.PendingTransfers(Port), 1u) << "the cancel did not end it";
  EXPECT_FALSE(Stuck->Completed);
  URB Abort = {};
  Abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  Abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  Abort.UrbPipeRequest.PipeHandle = InterruptIn;
  EXPECT_EQ(Call(&Abort), STATUS_SUCCESS);
  EXPECT_FALSE(Stuck->Completed);
  EXPECT_EQ(Host.PendingTransfers(Port), 1u);

  // Let go, the held transfer ends as the cancel asked.
  Host.ClearFaults(Port);
  // The earlier cancel was remembered while the transfer was held, so no second one is needed.
  ASSERT_TRUE(Wait(*Stuck));
  EXPECT_EQ(Stuck->Status, STATUS_CANCELLED);

  // Held again and never cancelled, the device's removal ends it.
  Host.AddFault(Port, Fault);
  BuildBulk(Urb, InterruptIn, Buffer, sizeof(Buffer), true);
  auto Again = SendUrb(&Urb);
  // Expected to time out: 50 ms is how long the test watches that nothing happens.
  EXPECT_FALSE(Wait(*Again, 50));
  Device.Unplug();
  ASSERT_TRUE(Wait(*Again));
  EXPECT_EQ(Again->Status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(UsbHostTest, ReleasedTransferGoesOnToTheDevice)
{
  Configure();
  USB_HOST_FAULT Fault;
  Fault.EndpointAddress = 0x82;
  Fault.NeverComplete = true;
  Host.AddFault(Port, Fault);
  UCHAR Buffer[64];
  URB Urb;
  BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
  auto Held = SendUrb(&Urb);
  EXPECT_FALSE(Wait(*Held, 50));
  EXPECT_EQ(Device.Pending(0x82), 0u) << "the device never saw it";
  // Scripted before the fault is cleared, so the answer is ready when the transfer reaches the
  // device.
  Device.Script(0x82, {USB_MODEL_STATUS::Success, {1, 2, 3}});
  Host.ClearFaults(Port);
  ASSERT_TRUE(Wait(*Held));
  EXPECT_EQ(Held->Status, STATUS_SUCCESS);
  EXPECT_EQ(Urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

} // namespace

namespace {

// Ports of one hub are independent: a device that fails its enumeration leaves the others alone.
TEST(UsbHostPortsTest, EachDeviceGetsItsPortAndABrokenOneFailsEnumeration)
{
  KiUseRealClock();
  CUsbHostController Host;
  ASSERT_EQ(Host.Start(), STATUS_SUCCESS);
  CScriptedDevice First;
  CScriptedDevice Broken;
  CScriptedDevice Second;
  Broken.DeviceDescriptor.resize(8); // answers GET_DESCRIPTOR(device) short

  ULONG FirstPort = 0;
  ULONG BrokenPort = 0;
  ULONG SecondPort = 0;
  ASSERT_EQ(Host.PlugDevice(&First, &FirstPort), STATUS_SUCCESS);
  EXPECT_EQ(Host.PlugDevice(&Broken, &BrokenPort), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Host.PlugDevice(&Second, &SecondPort), STATUS_SUCCESS);
  EXPECT_EQ(FirstPort, 1u);
  // The failed device still takes up port 2, so the next one gets 3.
  EXPECT_EQ(BrokenPort, 2u);
  EXPECT_EQ(SecondPort, 3u);
  EXPECT_EQ(Host.PortState(BrokenPort), USB_PORT_STATE::Failed);
  EXPECT_EQ(Host.PhysicalDevice(BrokenPort), nullptr);
  EXPECT_NE(Host.DeviceAddress(FirstPort), Host.DeviceAddress(SecondPort));

  Host.UnplugDevice(BrokenPort);
  EXPECT_EQ(Host.PortState(BrokenPort), USB_PORT_STATE::Empty);
  Host.UnplugDevice(FirstPort);
  EXPECT_EQ(Host.PortState(SecondPort), USB_PORT_STATE::Enumerated);
  USB_DEVICE_DESCRIPTOR Descriptor = {};
  URB Urb = {};
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               &Descriptor, NULL, sizeof(Descriptor), NULL);
  // The untouched device must still answer after both neighbours have left.
  EXPECT_EQ(CallPdo(Host.PhysicalDevice(SecondPort), &Urb), STATUS_SUCCESS);
  // Shut down by hand because the devices were declared after Host and are destroyed before it.
  Host.Shutdown();
}

} // namespace
