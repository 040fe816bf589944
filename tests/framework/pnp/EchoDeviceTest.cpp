// CKernelPnpDevice with per-open CDeviceInstances: each file reads back what it wrote; removal with handles open
// fails what waits and deletes the device at the last CLOSE; surprise removal ends the started period once.
#include <vector>

#include "ProbeTest.h"

namespace {

using Transfer = ProbeRequest;

class EchoDeviceTest : public ProbeTest {
protected:
  void SetUp() override
  {
    probeUseEchoDevices(true);
    startDriver();
    m_devnode = plug(u"0300");
    ASSERT_NE(nullptr, m_devnode);
    ASSERT_EQ(KV_DEVNODE_STATE::Started, KvPnpDevnodeState(m_devnode));
  }

  void TearDown() override
  {
    ProbeTest::TearDown();
    probeUseEchoDevices(false);
  }

  static NTSTATUS open(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    return ProbeTest::open(u"\\Device\\FwEcho1", file, device);
  }

  PKV_DEVNODE m_devnode = nullptr;
};

TEST_F(EchoDeviceTest, EachOpenReadsBackWhatItWrote)
{
  PFILE_OBJECT first = nullptr, second = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&first, &device));
  ASSERT_EQ(STATUS_SUCCESS, open(&second, &device));
  EXPECT_EQ(2u, countTraced("created and linked to our instance queue"));
  EXPECT_NE(0u, device->Flags & DO_POWER_PAGABLE) << "a framework PnP device is pageable for power";

  Transfer waiting;
  waiting.send(IRP_MJ_READ, device, second);
  EXPECT_FALSE(waiting.done);

  Transfer write, read;
  write.send(IRP_MJ_WRITE, device, first, "abc");
  ASSERT_TRUE(write.done);
  EXPECT_EQ(STATUS_SUCCESS, write.status);
  EXPECT_EQ(3u, write.information);
  read.send(IRP_MJ_READ, device, first);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(3u, read.information);
  EXPECT_EQ("abc", std::string(read.buffer, 3));
  EXPECT_FALSE(waiting.done) << "the other file's read waits for its own data";

  Transfer answer;
  answer.send(IRP_MJ_WRITE, device, second, "xy");
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ("xy", std::string(waiting.buffer, 2));

  ObDereferenceObject(first);
  EXPECT_EQ(0u, countTraced("echo onLastClose"));
  ObDereferenceObject(second);
  EXPECT_EQ(1u, countTraced("echo onLastClose"));
  EXPECT_EQ(2u, countTraced("delete device instance"));
}

TEST_F(EchoDeviceTest, OrderlyRemovalWithAnOpenHandleFailsWaitingReadsAndTheLastCloseDeletesTheDevice)
{
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&file, &device));
  Transfer waiting;
  waiting.send(IRP_MJ_READ, device, file);
  ASSERT_FALSE(waiting.done);

  // The framework does not refuse QUERY_REMOVE for open handles; REMOVE does not wait for the handle either.
  EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
  ASSERT_TRUE(waiting.done) << "REMOVE waits for the real request count; the read was flushed";
  EXPECT_EQ(STATUS_DELETE_PENDING, waiting.status);
  EXPECT_EQ(1u, countTraced("echo OnStopDevice 2"));
  EXPECT_EQ(0u, countTraced("~CKernelPnpDevice()")) << "a handle is open";

  Transfer late;
  late.send(IRP_MJ_READ, device, file);
  ASSERT_TRUE(late.done);
  EXPECT_EQ(STATUS_DELETE_PENDING, late.status);

  ObDereferenceObject(file);
  EXPECT_EQ(1u, countTraced("~CKernelPnpDevice()"));
}

TEST_F(EchoDeviceTest, SurpriseRemovalStopsTheInterfaceOnceAndRefusesNewOpens)
{
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&file, &device));
  Transfer waiting;
  waiting.send(IRP_MJ_READ, device, file);

  EXPECT_EQ(STATUS_SUCCESS, KvPnpSurpriseRemoveDevice(m_devnode));
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(STATUS_DELETE_PENDING, waiting.status);
  PFILE_OBJECT other = nullptr;
  PDEVICE_OBJECT otherDevice = nullptr;
  EXPECT_EQ(STATUS_DELETE_PENDING, open(&other, &otherDevice));

  ObDereferenceObject(file);
  EXPECT_TRUE(KvPnpWaitForRemoval(m_devnode, 5000));
  EXPECT_EQ(1u, countTraced("echo OnStopDevice 23"));
  EXPECT_EQ(0u, countTraced("echo OnStopDevice 2\n")) << "the started period ended once";
  EXPECT_EQ(1u, countTraced("~CKernelPnpDevice()"));
}

// The opener chooses the file name, and its buffer need not end in a zero: the traces of CREATE, CLEANUP and CLOSE
// print the name by its length, and what follows it in the buffer never shows.
TEST_F(EchoDeviceTest, OpenCleanupAndCloseTraceTheFileNameByItsLengthOnly)
{
  PFILE_OBJECT opened = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&opened, &device));
  ObDereferenceObject(opened);

  constexpr size_t NameCharacters = 300;
  std::vector<char16_t> buffer(2 * NameCharacters, u'x');
  std::fill(buffer.begin(), buffer.begin() + NameCharacters, u'n');
  FILE_OBJECT file = {};
  file.Type = IO_TYPE_FILE;
  file.Size = sizeof(FILE_OBJECT);
  file.DeviceObject = device;
  file.FileName.Buffer = buffer.data();
  file.FileName.Length = static_cast<USHORT>(NameCharacters * sizeof(WCHAR));
  file.FileName.MaximumLength = file.FileName.Length;
  kvdbg::DbgClearCapture();

  EXPECT_EQ(STATUS_SUCCESS, sendIrp(device, IRP_MJ_CREATE, 0, &file));
  EXPECT_EQ(STATUS_SUCCESS, sendIrp(device, IRP_MJ_CLEANUP, 0, &file));
  EXPECT_EQ(STATUS_SUCCESS, sendIrp(device, IRP_MJ_CLOSE, 0, &file));
  const std::string name(NameCharacters, 'n');
  for (const char* handler :
       {"CKernelPnpDevice::Create() irql", "CKernelPnpDevice::Cleanup() ", "CKernelPnpDevice::Close() "}) {
    size_t lines = 0;
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      if (line.find(handler) != std::string::npos) {
        lines++;
        EXPECT_NE(std::string::npos, line.find(name)) << line;
        EXPECT_EQ(std::string::npos, line.find(name + 'x')) << line;
      }
    }
    EXPECT_EQ(1u, lines) << handler;
  }
}

} // namespace
