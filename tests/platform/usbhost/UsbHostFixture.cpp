/*
 * Sends IRPs to a port's PDO the way a function driver does and lets a test wait for the result. A
 * prepared IRP carries KeepIrp, which copies the outcome into its URB_CALL, signals the event and
 * holds back the IRP for the destructor to free. The fixture starts the host, plugs in the device
 * and records kernel stops, which fail the test at the end. Configure has to run before BuildBulk
 * is given one of the fixture's pipe handles.
 */
#include "UsbHostFixture.h"

#include <chrono>
#include <thread>

#include "ke_control.h"

namespace {

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  auto* Call = (URB_CALL*)Context;
  Call->Status = Irp->IoStatus.Status;
  Call->CompletionIrql = KeGetCurrentIrql();
  // Set after Status and CompletionIrql, so a thread that sees Completed may read both.
  Call->Completed = true;
  KeSetEvent(&Call->Done, IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager's completion here, leaving the IRP with the test.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

URB_CALL::~URB_CALL()
{
  // An IRP still pending belongs to the driver and is not freed; KeepIrp will also write to this
  // object, so it must outlive the IRP.
  if (Irp != NULL && Completed) {
    IoFreeIrp(Irp);
  }
}

void UsbHostTest::SetUp()
{
  KiUseRealClock();
  KiSetStopHook([this](const KI_STOP& Stop) {
    std::lock_guard<std::mutex> Guard(m_StopLock);
    m_Stops.push_back(Stop.Line);
  });
  ASSERT_EQ(Host.Start(), STATUS_SUCCESS);
  ASSERT_EQ(Host.PlugDevice(&Device, &Port), STATUS_SUCCESS);
  Pdo = Host.PhysicalDevice(Port);
  ASSERT_NE(Pdo, nullptr);
}

void UsbHostTest::TearDown()
{
  // Shut down while Device still exists, since members are destroyed in reverse order, Device
  // before Host. The hook stays until afterwards, so stops during shutdown count.
  Host.Shutdown();
  KiSetStopHook(nullptr);
  EXPECT_TRUE(Stops().empty()) << Stops().front();
}

std::vector<std::string> UsbHostTest::Stops()
{
  std::lock_guard<std::mutex> Guard(m_StopLock);
  return m_Stops;
}

std::unique_ptr<URB_CALL> PrepareForPdo(PDEVICE_OBJECT Target, ULONG IoControlCode, PVOID Argument1)
{
  auto Call = std::make_unique<URB_CALL>();
  KeInitializeEvent(&Call->Done, NotificationEvent, FALSE);
  Call->Irp = IoAllocateIrp(Target->StackSize, FALSE);
  PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Call->Irp);
  Stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  Stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  Stack->Parameters.Others.Argument1 = Argument1;
  IoSetCompletionRoutine(Call->Irp, KeepIrp, Call.get(), TRUE, TRUE, TRUE);
  return Call;
}

std::unique_ptr<URB_CALL> SendToPdo(PDEVICE_OBJECT Target, ULONG IoControlCode, PVOID Argument1)
{
  auto Call = PrepareForPdo(Target, IoControlCode, Argument1);
  Call->DispatchStatus = IoCallDriver(Target, Call->Irp);
  return Call;
}

bool WaitForCall(URB_CALL& Call, ULONG Milliseconds)
{
  LARGE_INTEGER Timeout;
  // Negative means relative, in units of 100 ns: 5000 ms becomes -50000000.
  Timeout.QuadPart = -(LONGLONG)Milliseconds * 10000;
  return KeWaitForSingleObject(&Call.Done, Executive, KernelMode, FALSE, &Timeout) == STATUS_SUCCESS;
}

NTSTATUS CallPdo(PDEVICE_OBJECT Pdo, PURB Urb)
{
  auto Call = SendToPdo(Pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb);
  if (!WaitForCall(*Call)) {
    ADD_FAILURE() << "URB function " << Urb->UrbHeader.Function << " never completed";
    IoCancelIrp(Call->Irp);
    // The caller's URB must not go away while the host may still write to it.
    WaitForCall(*Call);
    return STATUS_TIMEOUT;
  }
  return Call->Status;
}

std::unique_ptr<URB_CALL> UsbHostTest::Send(ULONG IoControlCode, PVOID Argument1, PDEVICE_OBJECT Target)
{
  return SendToPdo(Target != NULL ? Target : Pdo, IoControlCode, Argument1);
}

bool UsbHostTest::Wait(URB_CALL& Call, ULONG Milliseconds)
{
  return WaitForCall(Call, Milliseconds);
}

NTSTATUS UsbHostTest::Call(PURB Urb)
{
  return CallPdo(Pdo, Urb);
}

bool UsbHostTest::WaitPending(UCHAR EndpointAddress, size_t Count)
{
  for (int Round = 0; Round < 500; Round++) {
    if (Device.Pending(EndpointAddress) >= Count) {
      return true;
    }
    // 500 rounds of 2 ms give the transfer about a second to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void UsbHostTest::Configure()
{
  auto* Configuration = (PUSB_CONFIGURATION_DESCRIPTOR)Device.ConfigurationDescriptor.data();
  PUSB_INTERFACE_DESCRIPTOR Interface =
      USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, 0, 0, -1, -1, -1);
  ASSERT_NE(Interface, nullptr);
  USBD_INTERFACE_LIST_ENTRY List[2] = {{Interface, NULL}, {NULL, NULL}};
  PURB Urb = USBD_CreateConfigurationRequestEx(Configuration, List);
  ASSERT_NE(Urb, nullptr);
  ASSERT_EQ(Call(Urb), STATUS_SUCCESS);
  ASSERT_EQ(Urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
  // The USBD helper pointed the list entry at the interface information inside the URB, so the
  // handles are read before the URB is freed.
  PUSBD_INTERFACE_INFORMATION Info = List[0].Interface;
  ASSERT_EQ(Info->NumberOfPipes, 3u);
  InterruptIn = Info->Pipes[0].PipeHandle;
  BulkIn = Info->Pipes[1].PipeHandle;
  BulkOut = Info->Pipes[2].PipeHandle;
  ExFreePool(Urb);
}

void UsbHostTest::BuildBulk(URB& Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length, bool In)
{
  memset(&Urb, 0, sizeof(Urb));
  UsbBuildInterruptOrBulkTransferRequest(&Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe, Buffer, NULL,
                                         Length, (In ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK, NULL);
}

void UsbHostTest::BuildVendor(URB& Urb, bool In, UCHAR Request, PVOID Buffer, ULONG Length)
{
  memset(&Urb, 0, sizeof(Urb));
  UsbBuildVendorRequest(&Urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        (In ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK, 0x42, Request, 0x0001, 3,
                        Buffer, NULL, Length, NULL);
}
