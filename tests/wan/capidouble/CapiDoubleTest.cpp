// The kvcapi double seen from a kernel caller: what kvmpa's port relies on from kvcapi holds for it.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "CapiDeviceIo.h"
#include "CapiDouble.h"
#include "CapiType3Input.h"
#include "MessageBuilder.h"
#include "ke_control.h"

namespace {

// File holds the reference the open took, so ObDereferenceObject on it closes the application.
// Device has no reference of its own and may be used only until then.
struct OPEN {
  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Device = NULL;
};

// One internal request and what its completion found. The IRP points into it (Record as the
// request's buffer, the GET itself as the routine's context), so it must stay in scope until Done
// is set.
struct GET {
  PIRP Irp = NULL;
  KEVENT Done;
  IO_STATUS_BLOCK Status = {};
  type3InputBuffer Record = {};
  // The test's own thread when the request completed inside IoCallDriver, another one when the
  // worker delivered it.
  PKTHREAD CompletedOn = NULL;
  std::vector<UCHAR> Message;
  std::vector<UCHAR> Data;
};

class CapiDoubleTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& Stop) { Stops.push_back(Stop.Line); });
    ASSERT_EQ(STATUS_SUCCESS, capidouble::Create());
  }

  void TearDown() override
  {
    // The double is unloaded while the hook is still set, so a stop raised by the unloading is
    // also collected and reported below.
    EXPECT_EQ(STATUS_SUCCESS, capidouble::Destroy());
    KiSetStopHook(nullptr);
    for (const std::string& Stop : Stops) {
      ADD_FAILURE() << "unexpected stop: " << Stop;
    }
  }

  OPEN Open()
  {
    OPEN Opened;
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, u"\\Device\\CAPI201");
    EXPECT_EQ(STATUS_SUCCESS, IoGetDeviceObjectPointer(&Name, 0x1F01FF, &Opened.File, &Opened.Device));
    return Opened;
  }

  // Buffer serves both ways: the eight bytes of parameters go in, and the application ID comes
  // back in its first four. AppId is written whatever the status, so it means something only after
  // success.
  NTSTATUS Register(const OPEN& Opened, ULONG* AppId)
  {
    capiRegisterParams Params = {4096, 1, 8, 2048};
    UCHAR Buffer[8];
    memcpy(Buffer, &Params, sizeof(Params));
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK Status;
    PIRP Irp = IoBuildDeviceIoControlRequest(IOCTL_CAPI_REGISTER, Opened.Device, Buffer, sizeof(Buffer), Buffer,
                                             sizeof(ULONG), FALSE, &Event, &Status);
    // IoBuildDeviceIoControlRequest leaves the file object unset. It is what ties the request to
    // this open, as two opens send the same record to the same device.
    IoGetNextIrpStackLocation(Irp)->FileObject = Opened.File;
    // Event, Status and Buffer are on this stack, so a pended request must be finished before the
    // method returns.
    if (IoCallDriver(Opened.Device, Irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
    }
    memcpy(AppId, Buffer, sizeof(*AppId));
    return Status.Status;
  }

  // Completes gets and puts alike: it copies what Record points at into the GET, then frees the
  // IRP, which SendInternal allocated and nobody else frees.
  static NTSTATUS NTAPI GetDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
  {
    auto* Get = static_cast<GET*>(Context);
    Get->Status = Irp->IoStatus;
    Get->CompletedOn = KeGetCurrentThread();
    // The pointers are read inside the completion, as the port reads them.
    if (NT_SUCCESS(Irp->IoStatus.Status) && Get->Record.capiMessage != 0) {
      auto* Message = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Get->Record.capiMessage));
      // The first word of a message is its total length, low byte first: 26, 0 gives 26 bytes. The
      // data's length is the word at offset 20, behind 8 bytes of header, the 4-byte address and
      // the 8-byte data pointer.
      Get->Message.assign(Message, Message + (Message[0] | Message[1] << 8));
      if (Get->Record.b3Data != 0) {
        auto* Data = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Get->Record.b3Data));
        Get->Data.assign(Data, Data + (Message[20] | Message[21] << 8));
      }
    }
    IoFreeIrp(Irp);
    // Setting the event comes last: the waiting test may then leave the scope of the GET, so
    // nothing may touch it afterwards.
    KeSetEvent(&Get->Done, IO_NO_INCREMENT, FALSE);
    // The IRP is already freed; this status keeps the I/O manager from going on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Sends without waiting and returns what the driver returned: STATUS_PENDING for a get, the
  // final status for a put. It waits for nothing itself, so it can also be called at
  // DISPATCH_LEVEL.
  NTSTATUS SendInternal(const OPEN& Opened, ULONG Code, GET* Request)
  {
    KeInitializeEvent(&Request->Done, NotificationEvent, FALSE);
    Request->Irp = IoAllocateIrp(static_cast<CCHAR>(Opened.Device->StackSize + 1), FALSE);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Request->Irp);
    Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    Next->Parameters.DeviceIoControl.IoControlCode = Code;
    // The record is passed by address, so the pointers the double answers a get with appear in
    // Request->Record, where GetDone reads them.
    Next->Parameters.DeviceIoControl.Type3InputBuffer = &Request->Record;
    Next->FileObject = Opened.File;
    IoSetCompletionRoutine(Request->Irp, GetDone, Request, TRUE, TRUE, TRUE);
    return IoCallDriver(Opened.Device, Request->Irp);
  }

  // False when the request has not completed in time. A negative timeout is relative, in units of
  // 100 ns: 10000 * 5000 units are 5 seconds. Done stays set, so a completion before the wait is
  // not missed.
  bool Wait(GET* Request)
  {
    LARGE_INTEGER Timeout;
    Timeout.QuadPart = -10000LL * 5000;
    return KeWaitForSingleObject(&Request->Done, Executive, KernelMode, FALSE, &Timeout) == STATUS_SUCCESS;
  }

  std::vector<std::string> Stops;
};

TEST_F(CapiDoubleTest, RegisterAnswersTheLowestFreeIdAndCloseReleasesIt)
{
  OPEN First = Open();
  OPEN Second = Open();
  ULONG FirstId = 0;
  ULONG SecondId = 0;
  ASSERT_EQ(STATUS_SUCCESS, Register(First, &FirstId));
  ASSERT_EQ(STATUS_SUCCESS, Register(Second, &SecondId));
  EXPECT_EQ(1u, FirstId);
  EXPECT_EQ(2u, SecondId);
  // The four parameters as little-endian words: 4096 is 0x1000 and gives 00 10, 2048 is 0x0800 and
  // gives 00 08.
  EXPECT_EQ((std::vector<UCHAR>{0x00, 0x10, 1, 0, 8, 0, 0x00, 0x08}), capidouble::RegisterRecord(1));
  ObDereferenceObject(First.File);
  EXPECT_EQ(std::vector<ULONG>{2}, capidouble::Applications());
  OPEN Third = Open();
  ULONG ThirdId = 0;
  ASSERT_EQ(STATUS_SUCCESS, Register(Third, &ThirdId));
  // ID 1 is given again although 2 is still in use: the lowest free one counts, not the next
  // higher.
  EXPECT_EQ(1u, ThirdId);
  ObDereferenceObject(Second.File);
  ObDereferenceObject(Third.File);
  EXPECT_EQ(0u, capidouble::Opens());
  EXPECT_EQ(3u, capidouble::Releases());
}

TEST_F(CapiDoubleTest, RegisterKnobsRefuseOrAnswerZero)
{
  OPEN Opened = Open();
  ULONG AppId = 99;
  capidouble::SetRegisterAnswer(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Register(Opened, &AppId));
  capidouble::SetRegisterAnswer(STATUS_SUCCESS, true);
  EXPECT_EQ(STATUS_SUCCESS, Register(Opened, &AppId));
  // The zero must come from the answer: before the call these four bytes of the buffer hold the
  // parameters 4096 and 1, which read as 0x00011000.
  EXPECT_EQ(0u, AppId);
  EXPECT_TRUE(capidouble::Applications().empty());
  ObDereferenceObject(Opened.File);
}

TEST_F(CapiDoubleTest, GetIsPendedAndCompletedOnTheWorkerWithItsMessageAndData)
{
  OPEN Opened = Open();
  ULONG AppId = 0;
  ASSERT_EQ(STATUS_SUCCESS, Register(Opened, &AppId));
  GET Request;
  ASSERT_EQ(STATUS_PENDING, SendInternal(Opened, IOCTL_CAPI_GET_MESSAGE, &Request));
  EXPECT_EQ(1u, capidouble::QueuedGets());
  // 8 bytes of header and 18 of parameters make the 26 checked below. The u64 is the place of the
  // data pointer at offset 12, 3 is the data's length and 5 its handle.
  std::vector<UCHAR> Indication = kvtest::MessageBuilder(1, 0x8286, 7).u32(0x10101).u64(0).u16(3).u16(5).u16(0).build();
  capidouble::Inject(AppId, Indication, {0xA1, 0xA2, 0xA3});
  ASSERT_TRUE(Wait(&Request));
  EXPECT_EQ(STATUS_SUCCESS, Request.Status.Status);
  EXPECT_EQ(16u, Request.Status.Information);
  EXPECT_NE(KeGetCurrentThread(), Request.CompletedOn);
  ASSERT_EQ(26u, Request.Message.size());
  ULONGLONG DataPointer;
  memcpy(&DataPointer, &Request.Message[12], sizeof(DataPointer));
  EXPECT_EQ(Request.Record.b3Data, DataPointer) << "the message's data pointer is the double's copy";
  EXPECT_EQ((std::vector<UCHAR>{0xA1, 0xA2, 0xA3}), Request.Data);
  EXPECT_EQ(0u, capidouble::QueuedGets());
  ObDereferenceObject(Opened.File);
}

TEST_F(CapiDoubleTest, HeldCompletionsWaitForTheRelease)
{
  OPEN Opened = Open();
  ULONG AppId = 0;
  ASSERT_EQ(STATUS_SUCCESS, Register(Opened, &AppId));
  capidouble::CompleteGetsAtDispatch(true);
  capidouble::HoldCompletions(true);
  GET Request;
  ASSERT_EQ(STATUS_PENDING, SendInternal(Opened, IOCTL_CAPI_GET_MESSAGE, &Request));
  capidouble::Inject(AppId, kvtest::MessageBuilder(1, 0x8105, 1).u32(1).u16(0).build());
  // Both the get and its message are there, so only the hold can make this wait run out.
  EXPECT_FALSE(capidouble::WaitDelivered(AppId, 50)) << "held";
  capidouble::HoldCompletions(false);
  ASSERT_TRUE(Wait(&Request));
  EXPECT_EQ(14u, Request.Message.size());
  ObDereferenceObject(Opened.File);
}

TEST_F(CapiDoubleTest, CloseCancelsTheWaitingGetUnlessKept)
{
  for (bool Keep : {false, true}) {
    SCOPED_TRACE(Keep ? "kept" : "cancelled at close");
    capidouble::KeepGetsAtClose(Keep);
    OPEN Opened = Open();
    ULONG AppId = 0;
    ASSERT_EQ(STATUS_SUCCESS, Register(Opened, &AppId));
    GET Request;
    ASSERT_EQ(STATUS_PENDING, SendInternal(Opened, IOCTL_CAPI_GET_MESSAGE, &Request));
    // Kept apart from the request for the cancel below, which may use it only while the get is
    // still queued.
    PIRP Irp = Request.Irp;
    ObDereferenceObject(Opened.File);
    // In the other pass the close completes the get, and GetDone frees its IRP, so Irp must not be
    // touched there.
    if (Keep) {
      EXPECT_EQ(1u, capidouble::QueuedGets());
      IoCancelIrp(Irp);
    }
    ASSERT_TRUE(Wait(&Request));
    EXPECT_EQ(STATUS_CANCELLED, Request.Status.Status);
    EXPECT_EQ(0u, capidouble::QueuedGets());
  }
}

TEST_F(CapiDoubleTest, PutAtDispatchLevelIsRecordedWithItsDataAndCompletedInTheCallersThread)
{
  OPEN Opened = Open();
  ULONG AppId = 0;
  ASSERT_EQ(STATUS_SUCCESS, Register(Opened, &AppId));
  std::vector<UCHAR> Payload = {1, 2, 3, 4};
  std::vector<UCHAR> Request = kvtest::MessageBuilder(static_cast<USHORT>(AppId), 0x8086, 9)
                                   .u32(0x10101)
                                   .u64(reinterpret_cast<ULONG_PTR>(Payload.data()))
                                   .u16(4)
                                   .u16(0x33)
                                   .u16(0)
                                   .build();
  capidouble::ConfirmDataAtOnce(true);
  // Both passes send the same message. The refused put is recorded like the accepted one, but must
  // bring no confirmation.
  for (NTSTATUS Status : {STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES}) {
    capidouble::SetPutStatus(Status);
    GET Put;
    Put.Record.capiMessage = reinterpret_cast<ULONG_PTR>(Request.data());
    Put.Record.b3Data = reinterpret_cast<ULONG_PTR>(Payload.data());
    KIRQL Old;
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    NTSTATUS Sent = SendInternal(Opened, IOCTL_CAPI_PUT_MESSAGE, &Put);
    // The IRQL is lowered before the checks, since WaitPut may block and that is not allowed at
    // DISPATCH_LEVEL.
    KeLowerIrql(Old);
    EXPECT_EQ(Status, Sent);
    EXPECT_EQ(KeGetCurrentThread(), Put.CompletedOn) << "completed inside IoCallDriver";
    capidouble::PUT Recorded;
    ASSERT_TRUE(capidouble::WaitPut(AppId, &Recorded, 1000));
    EXPECT_EQ(Request, Recorded.Message);
    EXPECT_EQ(Payload, Recorded.Data);
    EXPECT_EQ(DISPATCH_LEVEL, Recorded.Irql);
  }
  // Only the accepted block is confirmed.
  GET Confirmation;
  // The confirmation was queued during the first put, before this get existed; the get is pended
  // all the same and completed by the worker.
  ASSERT_EQ(STATUS_PENDING, SendInternal(Opened, IOCTL_CAPI_GET_MESSAGE, &Confirmation));
  ASSERT_TRUE(Wait(&Confirmation));
  // In order: length 16, application 1, command word 0x8186, the request's number 9, address
  // 0x10101, handle 0x33 and info 0.
  EXPECT_EQ((std::vector<UCHAR>{16, 0, 1, 0, 0x86, 0x81, 9, 0, 1, 1, 1, 0, 0x33, 0, 0, 0}), Confirmation.Message);
  // A second confirmation, for the refused put, would find no get waiting and make this time out.
  EXPECT_TRUE(capidouble::WaitDelivered(AppId, 1000));
  ObDereferenceObject(Opened.File);
}

} // namespace
