// \Device\CAPI201 as its callers see it: kvcapi loaded for its root device, the
// test a kernel client that sends control codes with system buffers, writes and
// reads with the caller's buffer, and kvmpa's internal put and get.
#include <cstring>
#include <thread>

#include "CapiTraceBits.h"
#include "CCapiDevice.h"
#include "CCapiMessageBuilder.h"
#include "CPlci.h"
#include "CapiDeviceIo.h"
#include "EngineFixture.h"
#include "KDriverBase.h"
#include "KvcapiRootDevice.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

struct Type3Record {
  ULONGLONG capiMessage;
  ULONGLONG b3Data;
};

// One request of the client, kept so that a test may send it and wait for it
// later.
struct Request {
  KEVENT done;
  IO_STATUS_BLOCK ioStatus = {};
  PIRP irp = nullptr;
  NTSTATUS sent = STATUS_PENDING;
};

class CapiClient {
public:
  ~CapiClient() { close(); }

  NTSTATUS open()
  {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\CAPI201");
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &m_file, &m_device);
  }
  // The last reference: CLOSE.
  void close()
  {
    if (m_file != nullptr) {
      ObDereferenceObject(m_file);
      m_file = nullptr;
    }
  }

  void control(Request& request, bool internal, ULONG code, void* input, ULONG inputLength, void* output,
               ULONG outputLength, Type3Record* record = nullptr)
  {
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    request.ioStatus = {};
    request.irp = IoBuildDeviceIoControlRequest(code, m_device, input, inputLength, output, outputLength,
                                                internal ? TRUE : FALSE, &request.done, &request.ioStatus);
    if (request.irp != nullptr) {
      IoGetNextIrpStackLocation(request.irp)->Parameters.DeviceIoControl.Type3InputBuffer = record;
    }
    send(request);
  }
  void transfer(Request& request, UCHAR major, void* buffer, ULONG length)
  {
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    request.ioStatus = {};
    LARGE_INTEGER offset = {};
    request.irp =
        IoBuildSynchronousFsdRequest(major, m_device, buffer, length, &offset, &request.done, &request.ioStatus);
    send(request);
  }
  // The request the I/O manager sends when the last handle of a user's open goes.
  void cleanup(Request& request)
  {
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    request.ioStatus = {};
    request.irp = IoAllocateIrp(m_device->StackSize, FALSE);
    if (request.irp != nullptr) {
      IoGetNextIrpStackLocation(request.irp)->MajorFunction = IRP_MJ_CLEANUP;
      IoSetCompletionRoutine(request.irp, cleanupDone, &request, TRUE, TRUE, TRUE);
    }
    send(request);
  }
  void internalRequest(Request& request, ULONG code, Type3Record* record)
  {
    control(request, true, code, nullptr, 0, nullptr, 0, record);
  }

  // The status, STATUS_TIMEOUT when the request did not end in time.
  static NTSTATUS wait(Request& request, ULONG_PTR* information = nullptr, int milliseconds = 3000)
  {
    NTSTATUS status = request.sent;
    if (status == STATUS_PENDING) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -10000LL * milliseconds;
      if (KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        return STATUS_TIMEOUT;
      }
      status = request.ioStatus.Status;
    }
    if (information != nullptr) {
      *information = request.ioStatus.Information;
    }
    return status;
  }

  NTSTATUS control(ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength,
                   ULONG_PTR* information = nullptr)
  {
    Request request;
    control(request, false, code, input, inputLength, output, outputLength);
    return wait(request, information);
  }
  NTSTATUS write(const std::vector<UCHAR>& bytes, ULONG length = 0)
  {
    std::vector<UCHAR> buffer = bytes;
    Request request;
    transfer(request, IRP_MJ_WRITE, buffer.data(), length != 0 ? length : static_cast<ULONG>(buffer.size()));
    return wait(request);
  }
  NTSTATUS read(std::vector<UCHAR>& buffer, ULONG_PTR* information)
  {
    Request request;
    transfer(request, IRP_MJ_READ, buffer.data(), static_cast<ULONG>(buffer.size()));
    return wait(request, information);
  }
  // The application ID, 0 when the register failed.
  ULONG registerApplication(USHORT connections = 1, USHORT blocks = 2, USHORT length = 512)
  {
    capiRegisterParams params = {1024, connections, blocks, length};
    ULONG id = 0;
    UCHAR buffer[8];
    std::memcpy(buffer, &params, sizeof(params));
    if (control(IOCTL_CAPI_REGISTER, buffer, sizeof(params), buffer, sizeof(id)) != STATUS_SUCCESS) {
      return 0;
    }
    std::memcpy(&id, buffer, sizeof(id));
    return id;
  }

private:
  static NTSTATUS NTAPI cleanupDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* request = static_cast<Request*>(context);
    request->ioStatus = irp->IoStatus;
    IoFreeIrp(irp);
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  void send(Request& request)
  {
    if (request.irp == nullptr) {
      request.sent = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    IoGetNextIrpStackLocation(request.irp)->FileObject = m_file;
    request.sent = IoCallDriver(m_device, request.irp);
  }

  PFILE_OBJECT m_file = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
};

class DeviceIoTest : public EngineTest {
protected:
  void SetUp() override
  {
    EngineTest::SetUp();
    // The client's waits are bounded by the real clock.
    KiUseRealClock();
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvcapi", DriverEntry, &m_driver));
    // The driver took its masks from the registry and named its trace itself;
    // the test wants every line, under the image's name.
    commonMask = driverMask = 0xFFFFFFFF;
    g_pDebugTrace->setName(Image);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ASSERT_NE(nullptr, KvPnpCreateDevnode(kvcapiRootDevice(), &status));
    ASSERT_EQ(STATUS_SUCCESS, status);
    // The tests change the masks while kvcapi runs, which the manager's worker reads on its own thread as it
    // starts: they begin once it has.
    ASSERT_TRUE(waitUntil([] { return tracedInALine("Worker thread starts ..."); }));
    ASSERT_EQ(STATUS_SUCCESS, client.open());
  }
  void TearDown() override
  {
    client.close();
    KvPnpRemoveAll();
    if (m_driver != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    }
    EngineTest::TearDown();
  }

  static CCApplication* applicationOf(ULONG id) { return CCapiManager::global()->application(id); }
  // A line of another thread may be indented by the enter lines of the PnP handler running meanwhile.
  static bool tracedInALine(const char* text)
  {
    for (const std::string& line : traceTexts()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  CapiClient client;
  PDRIVER_OBJECT m_driver = nullptr;
};

std::vector<UCHAR> listenReq(USHORT applId)
{
  kvtest::MessageBuilder listen(applId, CapiListenReq, 7);
  listen.u32(1).u32(0).u32(0x2).u32(0).u8(0).u8(0);
  return listen.build();
}

std::vector<UCHAR> words(std::initializer_list<ULONG> values)
{
  std::vector<UCHAR> bytes;
  for (ULONG value : values) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<UCHAR>(value >> shift));
    }
  }
  return bytes;
}

TEST_F(DeviceIoTest, ControlCodesAnswerTheirRecordsAndRefuseShortBuffers)
{
  struct ControlCase {
    const char* name;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<UCHAR> answer; // the first bytes of the output
  };
  const capiRegisterParams tooShortBlocks = {1024, 2, 7, 63};
  const capiRegisterParams tooManyConnections = {1024, 3, 7, 64};
  auto bytesOf = [](const capiRegisterParams& params) {
    const auto* p = reinterpret_cast<const UCHAR*>(&params);
    return std::vector<UCHAR>(p, p + sizeof(params));
  };
  // Information counts the string without its terminator, so that is all the
  // caller gets.
  const std::vector<UCHAR> manufacturer = {'K', 'o', 'r', 'v', 'e', 'l', ' ', '&', ' ', 'C', 'o', '.', ' ', 'K', 'G'};
  const ControlCase cases[] = {
      {"register with blocks of 63 bytes",
       IOCTL_CAPI_REGISTER,
       bytesOf(tooShortBlocks),
       4,
       STATUS_BUFFER_TOO_SMALL,
       0,
       {}},
      {"register with 3 connections",
       IOCTL_CAPI_REGISTER,
       bytesOf(tooManyConnections),
       4,
       STATUS_TOO_MANY_SESSIONS,
       0,
       {}},
      {"register with 4 input bytes", IOCTL_CAPI_REGISTER, {0, 4, 2, 0}, 8, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"manufacturer into 63 bytes", IOCTL_CAPI_GET_MANUFACTURER, {}, 63, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"manufacturer", IOCTL_CAPI_GET_MANUFACTURER, {}, 64, STATUS_SUCCESS, 15, manufacturer},
      {"version", IOCTL_CAPI_GET_VERSION, {}, 8, STATUS_SUCCESS, 8, {0x00, 0x02, 0, 0, 1, 0, 3, 0}},
      {"version into 7 bytes", IOCTL_CAPI_GET_VERSION, {}, 7, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"serial number", IOCTL_CAPI_GET_SERIAL_NUMBER, {}, 8, STATUS_SUCCESS, 1, {0}},
      {"serial number into 7 bytes", IOCTL_CAPI_GET_SERIAL_NUMBER, {}, 7, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"profile of controller 0", IOCTL_CAPI_GET_PROFILE, words({0}), 64, STATUS_SUCCESS, 4, {1, 0}},
      {"profile of controller 0 into 4 bytes", IOCTL_CAPI_GET_PROFILE, words({0}), 4, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"profile of controller 1", IOCTL_CAPI_GET_PROFILE, words({1}), 64, STATUS_SUCCESS, 64, {1, 0, 2, 0, 1, 0, 0, 0,
                                                                                               3, 0, 0, 0, 2, 0, 0, 0,
                                                                                               1, 0, 0, 0, 0, 0, 0, 0}},
      {"profile of controller 2", IOCTL_CAPI_GET_PROFILE, words({2}), 64, STATUS_INSUFFICIENT_RESOURCES, 0, {}},
      {"profile without controller number", IOCTL_CAPI_GET_PROFILE, {1, 0}, 64, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"trace masks from 4 bytes", IOCTL_CAPI_SET_TRACE_MASKS, words({0}), 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"trace masks into 4 bytes", IOCTL_CAPI_GET_TRACE_MASKS, {}, 4, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"function 0x809", 0x80012024, {}, 64, STATUS_INVALID_PARAMETER, 0, {}},
      {"get message by device control", IOCTL_CAPI_GET_MESSAGE, {}, 64, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
      {"release without application", IOCTL_CAPI_RELEASE, {}, 0, STATUS_SUCCESS, 0, {}},
      {"put without application", IOCTL_CAPI_PUT_MESSAGE, listenReq(1), 0, STATUS_INVALID_HANDLE, 0, {}},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UCHAR> input = c.input;
    std::vector<UCHAR> output(c.outputLength + 1, 0xEE);
    ULONG_PTR information = 0xDEAD;
    EXPECT_EQ(c.status, client.control(c.code, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
                                       c.outputLength != 0 ? output.data() : nullptr, c.outputLength, &information));
    EXPECT_EQ(c.information, information);
    for (size_t index = 0; index < c.answer.size(); ++index) {
      EXPECT_EQ(c.answer[index], output[index]) << "byte " << index;
    }
    EXPECT_EQ(0xEE, output[c.outputLength]) << "written past the output";
  }
  EXPECT_TRUE(traced(format("! unknown capi io control command  %lX", 0x80012024)));
  EXPECT_EQ(nullptr, applicationOf(1)) << "no refused register left an application";
}

// Each control code writes its entry line under the capi mask's control-code bit, and only under it.
TEST_F(DeviceIoTest, ControlCodeEntryLinesFollowTheirOwnBit)
{
  struct EntryCase {
    ULONG capiMask;
    ULONG code;
    const char* line;
    bool traced;
  };
  const EntryCase cases[] = {
      {CAPI_DBG_IOCTL, IOCTL_CAPI_GET_VERSION, "ioctlCapiGetVersion", true},
      {CAPI_DBG_IOCTL, IOCTL_CAPI_GET_SERIAL_NUMBER, "ioctlCapiGetSerialNumber", true},
      {~CAPI_DBG_IOCTL, IOCTL_CAPI_GET_MANUFACTURER, "ioctlCapiGetManufacturer", false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.line);
    commonMask = 0;
    driverMask = c.capiMask;
    std::vector<UCHAR> output(64);
    client.control(c.code, nullptr, 0, output.data(), static_cast<ULONG>(output.size()));
    commonMask = driverMask = 0xFFFFFFFF;
    EXPECT_EQ(c.traced, traced(c.line));
  }
}

TEST_F(DeviceIoTest, TraceMasksSetWithEightBytesAreAnsweredBack)
{
  std::vector<UCHAR> masks = words({0x12345678, 0x9ABCDEF0});
  ASSERT_EQ(STATUS_SUCCESS, client.control(IOCTL_CAPI_SET_TRACE_MASKS, masks.data(), 8, nullptr, 0));
  EXPECT_EQ(0x12345678u, commonMask);
  EXPECT_EQ(0x9ABCDEF0u, driverMask);
  std::vector<UCHAR> answer(8);
  ULONG_PTR information = 0;
  EXPECT_EQ(STATUS_SUCCESS, client.control(IOCTL_CAPI_GET_TRACE_MASKS, nullptr, 0, answer.data(), 8, &information));
  EXPECT_EQ(8u, information);
  EXPECT_EQ(masks, answer);
  commonMask = driverMask = 0xFFFFFFFF;
}

TEST_F(DeviceIoTest, OneApplicationPerOpenAndARegisterWithoutRoomForTheIdStillSucceeds)
{
  ULONG id = client.registerApplication();
  ASSERT_NE(0u, id);
  EXPECT_NE(nullptr, applicationOf(id));
  capiRegisterParams params = {1024, 1, 2, 512};
  UCHAR buffer[8];
  std::memcpy(buffer, &params, sizeof(params));
  EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, client.control(IOCTL_CAPI_REGISTER, buffer, 8, buffer, 4));

  CapiClient second;
  ASSERT_EQ(STATUS_SUCCESS, second.open());
  std::memcpy(buffer, &params, sizeof(params));
  ULONG_PTR information = 0xDEAD;
  EXPECT_EQ(STATUS_SUCCESS, second.control(IOCTL_CAPI_REGISTER, buffer, 8, buffer, 2, &information));
  EXPECT_EQ(0u, information);
  EXPECT_NE(nullptr, applicationOf(id + 1));
  EXPECT_TRUE(traced("! applicationID output buffer expected"));
  // Closing the second open releases its application once the worker has run
  // the release.
  second.close();
  EXPECT_TRUE(waitUntil([&] { return applicationOf(id + 1) == nullptr; }));
}

TEST_F(DeviceIoTest, WrittenMessagesAreCheckedAgainstTheWriteAndAnswersAreRead)
{
  ULONG id = client.registerApplication();
  ASSERT_NE(0u, id);
  std::vector<UCHAR> listen = listenReq(static_cast<USHORT>(id));
  // Cut writes and a foreign ApplID never reach the application.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, client.write(listen, static_cast<ULONG>(listen.size()) - 1));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, client.write(listen, 7));
  EXPECT_EQ(STATUS_INVALID_HANDLE, client.write(listenReq(static_cast<USHORT>(id + 1))));
  ASSERT_EQ(STATUS_SUCCESS, client.write(listen));

  std::vector<UCHAR> buffer(600, 0xEE);
  ULONG_PTR information = 0;
  ASSERT_EQ(STATUS_SUCCESS, client.read(buffer, &information));
  ASSERT_EQ(14u, information) << "the LISTEN_CONF alone";
  EXPECT_EQ(CapiListenConf, wordAt(buffer.data(), 4));
  EXPECT_EQ(7, wordAt(buffer.data(), 6)) << "the request's message number";
  EXPECT_EQ(0xEE, buffer[14]);
}

TEST_F(DeviceIoTest, ADataB3IndIsReadWithItsDataBehindItAndNoKernelAddress)
{
  ULONG id = client.registerApplication();
  ASSERT_NE(0u, id);
  CCApplication* application = applicationOf(id);
  ASSERT_NE(nullptr, application);
  auto deliver = [&] {
    CTransferControlBlock* block = application->allocTcb(nullptr);
    ASSERT_NE(nullptr, block);
    std::vector<UCHAR> data(100);
    for (size_t index = 0; index < data.size(); ++index) {
      data[index] = static_cast<UCHAR>(index + 1);
    }
    ASSERT_TRUE(block->copyToL1(data.data(), 100));
    kvtest::MessageBuilder indication(static_cast<USHORT>(id), CapiDataB3Ind, 0);
    indication.u32(0x10101).u64(reinterpret_cast<ULONG_PTR>(block->l1Buffer())).u16(100).u16(5).u16(0);
    std::vector<UCHAR> message = indication.build();
    std::memcpy(block->message(), message.data(), message.size());
    application->signalMessage(block);
  };
  deliver();
  std::vector<UCHAR> buffer(126, 0xEE);
  ULONG_PTR information = 0;
  ASSERT_EQ(STATUS_SUCCESS, client.read(buffer, &information));
  EXPECT_EQ(126u, information);
  EXPECT_EQ(26, wordAt(buffer.data(), 0));
  EXPECT_EQ(0u, dwordAt(buffer.data(), 12));
  EXPECT_EQ(0u, dwordAt(buffer.data(), 16));
  EXPECT_EQ(100, wordAt(buffer.data(), 20));
  EXPECT_EQ(1, buffer[26]);
  EXPECT_EQ(100, buffer[125]);

  // A read that cannot hold message and data gets nothing written.
  deliver();
  std::vector<UCHAR> shortBuffer(125, 0xEE);
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, client.read(shortBuffer, &information));
  EXPECT_EQ(std::vector<UCHAR>(125, 0xEE), shortBuffer);
}

TEST_F(DeviceIoTest, KernelCallersPutAndGetThroughTheirRecordAndCloseEndsTheirWaitingGet)
{
  ULONG id = client.registerApplication();
  ASSERT_NE(0u, id);
  Type3Record record = {};
  Request put;
  client.internalRequest(put, IOCTL_CAPI_PUT_MESSAGE, nullptr);
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, CapiClient::wait(put));
  client.internalRequest(put, IOCTL_CAPI_PUT_MESSAGE, &record);
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, CapiClient::wait(put)) << "no capiMessage";

  kvtest::MessageBuilder dataB3(static_cast<USHORT>(id), CapiDataB3Req, 2);
  dataB3.u32(0x10101).u64(0).u16(4).u16(1).u16(0);
  std::vector<UCHAR> dataB3Req = dataB3.build();
  record.capiMessage = reinterpret_cast<ULONG_PTR>(dataB3Req.data());
  client.internalRequest(put, IOCTL_CAPI_PUT_MESSAGE, &record);
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, CapiClient::wait(put)) << "DATA_B3_REQ without b3Data";
  EXPECT_TRUE(traced("! type3InputBuffer.b3Data undefined"));

  std::vector<UCHAR> listen = listenReq(static_cast<USHORT>(id));
  record.capiMessage = reinterpret_cast<ULONG_PTR>(listen.data());
  client.internalRequest(put, IOCTL_CAPI_PUT_MESSAGE, &record);
  ASSERT_EQ(STATUS_SUCCESS, CapiClient::wait(put)) << "a message other than DATA_B3_REQ needs no b3Data";

  Type3Record got = {};
  Request get;
  client.internalRequest(get, IOCTL_CAPI_GET_MESSAGE, &got);
  ULONG_PTR information = 0;
  ASSERT_EQ(STATUS_SUCCESS, CapiClient::wait(get, &information));
  EXPECT_EQ(16u, information);
  ASSERT_NE(0u, got.capiMessage);
  EXPECT_EQ(CapiListenConf, wordAt(reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(got.capiMessage)), 4));
  EXPECT_EQ(0u, got.b3Data);

  // Nothing pending: the get waits, and the open's close ends it.
  client.internalRequest(get, IOCTL_CAPI_GET_MESSAGE, &got);
  EXPECT_EQ(STATUS_TIMEOUT, CapiClient::wait(get, nullptr, 50));
  client.close();
  EXPECT_EQ(STATUS_CANCELLED, CapiClient::wait(get));
  EXPECT_TRUE(waitUntil([&] { return applicationOf(id) == nullptr; })) << "the close released the application";
}

TEST_F(DeviceIoTest, ACleanupWhileTheReleaseRequestRunsWaitsUntilTheWorkerHasReleased)
{
  ULONG id = client.registerApplication();
  ASSERT_NE(0u, id);
  // A call whose close the release has to wait for: the test signals it once the open has been closed.
  engineDoubles().plciState = CPlci::stateP_ACT;
  kvtest::MessageBuilder connect(static_cast<USHORT>(id), CapiConnectReq, 1);
  connect.u32(1).u16(1);
  ASSERT_EQ(STATUS_SUCCESS, client.write(connect.build()));
  ASSERT_TRUE(waitUntil([] { return engineDoubles().tookCall("plci request"); })) << "the CONNECT_REQ made its PLCI";
  struct Held {
    std::atomic<CPlci*> plci{nullptr};
    CTransferControlBlock* block = nullptr;
  } held;
  engineDoubles().closeAnswer = true;
  engineDoubles().closeContext = &held;
  engineDoubles().onCloseForRelease = [](PVOID context, CPlci* plci, CTransferControlBlock* block) {
    auto* hold = static_cast<Held*>(context);
    hold->block = block;
    hold->plci = plci;
  };

  Request release;
  client.control(release, false, IOCTL_CAPI_RELEASE, nullptr, 0, nullptr, 0);
  ASSERT_TRUE(waitUntil([&] { return held.plci.load() != nullptr; }));
  // The last handle of a user's open goes while its release request is still at the worker.
  Request cleanup;
  client.cleanup(cleanup);
  EXPECT_EQ(STATUS_PENDING, cleanup.sent);
  EXPECT_EQ(STATUS_PENDING, release.sent);

  CPlci* plci = held.plci;
  plci->application()->disconnectIndication(plci->value(), 0, held.block);
  EXPECT_EQ(STATUS_SUCCESS, CapiClient::wait(release));
  EXPECT_EQ(STATUS_SUCCESS, CapiClient::wait(cleanup));
  EXPECT_TRUE(waitUntil([] { return tracedInALine("completed pending cleanup irp"); }));
  EXPECT_EQ(nullptr, applicationOf(id));
}

} // namespace
