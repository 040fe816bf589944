// The control device "\Device\NdisControlInterface": the trace masks set and read while kvmpa runs.
#include "KvmpaBench.h"

#include "KDebugTrace.h"

namespace {

constexpr ULONG SetMasks = 0x06660004;
constexpr ULONG GetMasks = 0x06660008;
constexpr ULONG Function3 = 0x0666000C;

struct ANSWER {
  NTSTATUS Status;
  ULONG_PTR Information;
};

class ControlTest : public KvmpaTest {
protected:
  void SetUp() override
  {
    KvmpaTest::SetUp();
    ASSERT_EQ(STATUS_SUCCESS, Start());
    std::u16string Path = u"\\??\\NdisControlInterface";
    UNICODE_STRING Name = {(USHORT)(Path.size() * 2), (USHORT)(Path.size() * 2), Path.data()};
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceObjectPointer(&Name, FILE_ALL_ACCESS, &File, &Device));
  }
  void TearDown() override
  {
    if (File != NULL) {
      ObDereferenceObject(File);
    }
    KvmpaTest::TearDown();
  }

  ANSWER Control(ULONG Code, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength)
  {
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK Io = {};
    PIRP Irp = IoBuildDeviceIoControlRequest(Code, Device, In, InLength, Out, OutLength, FALSE, &Done, &Io);
    IoGetNextIrpStackLocation(Irp)->FileObject = File;
    NTSTATUS Status = IoCallDriver(Device, Irp);
    if (Status == STATUS_PENDING) {
      KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
    }
    return {Io.Status, Io.Information};
  }
  NTSTATUS Transfer(ULONG MajorFunction)
  {
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK Io = {};
    UCHAR Buffer[8] = {};
    LARGE_INTEGER Offset = {};
    PIRP Irp = IoBuildSynchronousFsdRequest(MajorFunction, Device, Buffer, sizeof(Buffer), &Offset, &Done, &Io);
    IoGetNextIrpStackLocation(Irp)->FileObject = File;
    if (IoCallDriver(Device, Irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
    }
    return Io.Status;
  }

  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Device = NULL;
};

struct IOCTL_CASE {
  const char* Name;
  ULONG Code;
  ULONG InLength;
  ULONG OutLength;
  NTSTATUS Status;
  ULONG_PTR Information;
  ULONG Common; // the masks afterwards
  ULONG Isdn;
};

class IoctlTest : public ControlTest, public ::testing::WithParamInterface<IOCTL_CASE> {};

TEST_P(IoctlTest, AnswersAndChangesTheMasksAsTheCodeAndBuffersSay)
{
  commonMask = 0x11;
  driverMask = 0x22;
  ULONG Buffer[2] = {0x12345678, 0x9ABCDEF0};
  ANSWER Answer = Control(GetParam().Code, Buffer, GetParam().InLength, Buffer, GetParam().OutLength);
  EXPECT_EQ(GetParam().Status, Answer.Status);
  EXPECT_EQ(GetParam().Information, Answer.Information);
  EXPECT_EQ(GetParam().Common, commonMask);
  EXPECT_EQ(GetParam().Isdn, driverMask);
  if (GetParam().Code == GetMasks && Answer.Status == STATUS_SUCCESS) {
    EXPECT_EQ(0x11u, Buffer[0]);
    EXPECT_EQ(0x22u, Buffer[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, IoctlTest,
    ::testing::Values(IOCTL_CASE{"SetWithSevenBytes", SetMasks, 7, 0, STATUS_BUFFER_TOO_SMALL, 0, 0x11, 0x22},
                      IOCTL_CASE{"SetWithEightBytes", SetMasks, 8, 8, STATUS_SUCCESS, 8, 0x12345678, 0x9ABCDEF0},
                      IOCTL_CASE{"SetWithoutOutput", SetMasks, 8, 0, STATUS_SUCCESS, 0, 0x12345678, 0x9ABCDEF0},
                      IOCTL_CASE{"SetWithFourByteOutput", SetMasks, 8, 4, STATUS_SUCCESS, 0, 0x12345678, 0x9ABCDEF0},
                      IOCTL_CASE{"Get", GetMasks, 0, 8, STATUS_SUCCESS, 8, 0x11, 0x22},
                      IOCTL_CASE{"GetShort", GetMasks, 0, 7, STATUS_BUFFER_TOO_SMALL, 0, 0x11, 0x22},
                      IOCTL_CASE{"Function3", Function3, 8, 8, STATUS_INVALID_PARAMETER, 0, 0x11, 0x22}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ControlTest, GetAfterSetAnswersExactlyTheMasksSet)
{
  ULONG Set[2] = {0x40000010, 0x7};
  ASSERT_EQ(STATUS_SUCCESS, Control(SetMasks, Set, 8, NULL, 0).Status);
  ULONG Got[2] = {};
  ASSERT_EQ(STATUS_SUCCESS, Control(GetMasks, NULL, 0, Got, 8).Status);
  EXPECT_EQ(Set[0], Got[0]);
  EXPECT_EQ(Set[1], Got[1]);
}

TEST_F(ControlTest, ReadAndWriteAreRefused)
{
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Transfer(IRP_MJ_READ));
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Transfer(IRP_MJ_WRITE));
}

} // namespace
