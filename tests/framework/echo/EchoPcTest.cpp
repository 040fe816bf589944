// The echo driver and its kernel client as real driver images on the simulated PC in this process, and a Win32
// program on the echo device through the gate: the client finds the device by its interface class and echoes
// through its own file, each open of the program has its own instance, QUERY_REMOVE waits until the client lets go
// of its file, and surprise removal fails what waits while the device stays until the last file is closed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "FwEcho.h"
#include "SimPc.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_internal.h"

extern char** environ;

namespace {

constexpr GUID FwEchoClass = {0x4B564543, 0x484F, 0x4900, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C}};
constexpr int ProgramWaitMs = 30000;

// The Win32 program started as a real process on the machine, with its standard input and output on pipes.
class CEchoProgram {
public:
  CEchoProgram() = default;
  CEchoProgram(const CEchoProgram&) = delete;
  CEchoProgram& operator=(const CEchoProgram&) = delete;

  ~CEchoProgram()
  {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    closeFd(&m_input);
    closeFd(&m_output);
  }

  bool start(const std::string& machine, const char* scenario)
  {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (pipe(input) != 0 || pipe(output) != 0) {
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    for (int end : {input[0], input[1], output[0], output[1]}) {
      posix_spawn_file_actions_addclose(&actions, end);
    }
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; variable++) {
      variables.emplace_back(*variable);
    }
    variables.push_back("KV_MACHINE=" + machine);
    std::vector<char*> environment;
    for (std::string& variable : variables) {
      environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    std::string program = FWECHO_APP;
    char* arguments[] = {program.data(), const_cast<char*>(scenario), nullptr};
    int error = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    m_output = output[0];
    if (error != 0) {
      m_pid = -1;
      return false;
    }
    return true;
  }

  // The next line the program printed, without its end; empty when none came in time.
  std::string readLine()
  {
    for (;;) {
      size_t end = m_pending.find('\n');
      if (end != std::string::npos) {
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return line;
      }
      if (!readMore()) {
        return std::string();
      }
    }
  }

  void writeLine(const std::string& line)
  {
    std::string text = line + "\n";
    EXPECT_EQ(write(m_input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Its exit code once its output ended; -1 when it did not end in time (it is killed then).
  int waitExit()
  {
    closeFd(&m_input);
    while (readMore()) {
    }
    int status = 0;
    if (m_output >= 0) {
      kill(m_pid, SIGKILL);
    }
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return m_output < 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  // False at the end of the output (the pipe is closed then) or when nothing came in time.
  bool readMore()
  {
    if (m_output < 0) {
      return false;
    }
    pollfd ready = {m_output, POLLIN, 0};
    if (poll(&ready, 1, ProgramWaitMs) != 1) {
      return false;
    }
    char buffer[256];
    ssize_t got = read(m_output, buffer, sizeof(buffer));
    if (got <= 0) {
      closeFd(&m_output);
      return false;
    }
    m_pending.append(buffer, static_cast<size_t>(got));
    return true;
  }

  static void closeFd(int* fd)
  {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }

  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_pending;
};

class EchoPcTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& stop) {
      std::lock_guard<std::mutex> guard(m_stopLock);
      m_stops.push_back(stop.Line);
    });
    char folder[] = "/tmp/kvecho.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    m_machine = m_folder + "/pc";
    ASSERT_EQ(CSimPc::Instance().Boot(m_machine), STATUS_SUCCESS);
    ASSERT_EQ(CSimPc::Instance().InstallDriver("fwecho", FWECHO_IMAGE), STATUS_SUCCESS);
    ASSERT_EQ(CSimPc::Instance().InstallDriver("fwechoclient", FWECHOCLIENT_IMAGE), STATUS_SUCCESS);
    traceEverything(u"fwecho");
    traceEverything(u"fwechoclient");
    kvdbg::DbgClearCapture();
  }

  void TearDown() override
  {
    if (m_client != nullptr) {
      unloadClient();
    }
    CSimPc::Instance().Shutdown();
    KiSetStopHook(nullptr);
    for (const std::string& stop : m_stops) {
      ADD_FAILURE() << "stop: " << stop;
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  static void traceEverything(const std::u16string& service)
  {
    HANDLE key = PnpRegOpen(PnpMachineRoot + u"\\Services\\" + service + u"\\Debug", true);
    ASSERT_NE(key, nullptr);
    PnpRegWriteDword(key, u"common", 0xFFFFFFFF);
    PnpRegClose(key);
  }

  PKV_DEVNODE plugEcho()
  {
    KV_DEVICE_DESCRIPTION description;
    description.DeviceId = u"fwecho";
    description.InstanceId = u"0000";
    description.HardwareIds = {u"ROOT\\fwecho"};
    description.Service = u"fwecho";
    description.ClassGuid = FwEchoClass;
    description.ClassName = u"FwEcho";
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PKV_DEVNODE devnode = CSimPc::Instance().CreateRootDevice(description, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return devnode;
  }

  // The installed client driver loaded as a demand-start service, and its control device opened.
  void loadClient()
  {
    std::string image = CSimPc::DriversFolder(m_machine) + "/fwechoclient.sys";
    ASSERT_EQ(KvLoadDriver(image.c_str(), u"fwechoclient", &m_client), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, FwEchoClientDeviceName);
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &m_controlFile, &m_controlDevice), STATUS_SUCCESS);
  }

  // The echo device plugged and the client loaded, once the client has opened the device.
  void startEchoAndClient()
  {
    m_devnode = plugEcho();
    ASSERT_NE(m_devnode, nullptr);
    ASSERT_NO_FATAL_FAILURE(loadClient());
    m_device = narrow(clientDevice());
    ASSERT_FALSE(m_device.empty());
  }

  void unloadClient()
  {
    if (m_controlFile != nullptr) {
      ObDereferenceObject(m_controlFile);
      m_controlFile = nullptr;
    }
    EXPECT_EQ(KvUnloadDriver(m_client), STATUS_SUCCESS);
    m_client = nullptr;
  }

  NTSTATUS control(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                   ULONG_PTR* information = nullptr)
  {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, m_controlDevice, const_cast<void*>(input), inputLength, output,
                                             outputLength, FALSE, &done, &ioStatus);
    if (irp == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = m_controlFile;
    NTSTATUS status = IoCallDriver(m_controlDevice, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
    if (information != nullptr) {
      *information = ioStatus.Information;
    }
    return status;
  }

  // The interface name of the echo device the client opened, once it has; empty when it has none.
  std::u16string clientDevice()
  {
    char16_t name[256] = {};
    if (control(IOCTL_FWECHO_CLIENT_WAIT_OPEN, nullptr, 0, name, sizeof(name)) != STATUS_SUCCESS) {
      return std::u16string();
    }
    return name;
  }

  // What the client's file read back after writing text, or the failure's status.
  std::string clientEcho(const std::string& text)
  {
    char answer[64] = {};
    ULONG_PTR length = 0;
    NTSTATUS status = control(IOCTL_FWECHO_CLIENT_ECHO, text.data(), static_cast<ULONG>(text.size()), answer,
                              sizeof(answer), &length);
    if (status != STATUS_SUCCESS) {
      char failure[32];
      snprintf(failure, sizeof(failure), "failed %08X", static_cast<unsigned>(status));
      return failure;
    }
    return std::string(answer, length);
  }

  void setVeto(ULONG veto)
  {
    ASSERT_EQ(control(IOCTL_FWECHO_CLIENT_SET_VETO, &veto, sizeof(veto), nullptr, 0), STATUS_SUCCESS);
  }

  // The printed lines that contain text, in their order. The two drivers' lines tell apart by their texts.
  static std::vector<std::string> traced(const std::string& text)
  {
    std::vector<std::string> found;
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  // Where among the printed lines the first one containing text is; -1 when none does.
  static long tracedAt(const std::string& text)
  {
    std::vector<std::string> lines = kvdbg::DbgCapturedTexts();
    for (size_t index = 0; index < lines.size(); index++) {
      if (lines[index].find(text) != std::string::npos) {
        return static_cast<long>(index);
      }
    }
    return -1;
  }

  static std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

  std::string m_folder;
  std::string m_machine;
  PKV_DEVNODE m_devnode = nullptr;
  std::string m_device; // the client's echo device, by its interface name
  PDRIVER_OBJECT m_client = nullptr;
  PFILE_OBJECT m_controlFile = nullptr;
  PDEVICE_OBJECT m_controlDevice = nullptr;
  std::mutex m_stopLock;
  std::vector<std::string> m_stops;
};

enum class ArrivalOrder { ClientBeforeDevice, DeviceBeforeClient };

class EchoArrivalTest : public EchoPcTest, public ::testing::WithParamInterface<ArrivalOrder> {};

// Whether the device starts after the client watches its class or is there when the watch starts, the client
// opens it by its interface name and its file reads back what it wrote.
TEST_P(EchoArrivalTest, ClientOpensTheArrivedDeviceAndEchoesThroughItsFile)
{
  if (GetParam() == ArrivalOrder::ClientBeforeDevice) {
    ASSERT_NO_FATAL_FAILURE(loadClient());
    ASSERT_NE(plugEcho(), nullptr);
  } else {
    ASSERT_NE(plugEcho(), nullptr);
    ASSERT_NO_FATAL_FAILURE(loadClient());
  }
  std::string device = narrow(clientDevice());
  EXPECT_EQ(device.find("\\??\\ROOT#fwecho#0000#{"), 0u) << device;
  EXPECT_EQ(traced("client echoed <client hello> through <" + device + ">: 0").size(), 1u);
  EXPECT_EQ(clientEcho("second round"), "second round");
  EXPECT_EQ(traced("created and linked to our instance queue").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Order, EchoArrivalTest,
                         ::testing::Values(ArrivalOrder::ClientBeforeDevice, ArrivalOrder::DeviceBeforeClient),
                         [](const ::testing::TestParamInfo<ArrivalOrder>& order) {
                           return order.param == ArrivalOrder::ClientBeforeDevice ? "ClientBeforeDevice"
                                                                                  : "DeviceBeforeClient";
                         });

TEST_F(EchoPcTest, ProgramsTwoOpensEachReadBackWhatTheyWrote)
{
  PKV_DEVNODE devnode = plugEcho();
  ASSERT_NE(devnode, nullptr);
  CEchoProgram program;
  ASSERT_TRUE(program.start(m_machine, "echo"));
  EXPECT_EQ(program.waitExit(), 0);

  EXPECT_EQ(traced("created and linked to our instance queue").size(), 2u);
  EXPECT_EQ(traced("delete device instance").size(), 2u);
  EXPECT_EQ(traced("echo onLastClose").size(), 1u);
  // The device refuses an orderly removal while a file is open: none of the program's is left.
  EXPECT_EQ(KvPnpQueryRemoveDevice(devnode), STATUS_SUCCESS);
  EXPECT_TRUE(KvPnpWaitForRemoval(devnode, 5000));
}

TEST_F(EchoPcTest, QueryRemoveFailsWhileTheClientKeepsItsFileAndGoesThroughOnceItLetsGo)
{
  ASSERT_NO_FATAL_FAILURE(startEchoAndClient());

  setVeto(1);
  EXPECT_EQ(KvPnpQueryRemoveDevice(m_devnode), STATUS_DEVICE_BUSY);
  EXPECT_EQ(KvPnpDevnodeState(m_devnode), KV_DEVNODE_STATE::Started);
  EXPECT_EQ(traced("client keeps <" + m_device + "> open at query-remove").size(), 1u);
  EXPECT_EQ(traced(" GUID_TARGET_DEVICE_REMOVE_CANCELLED").size(), 1u);
  EXPECT_EQ(clientEcho("still there"), "still there");

  setVeto(0);
  EXPECT_EQ(KvPnpQueryRemoveDevice(m_devnode), STATUS_SUCCESS);
  long closed = tracedAt("client closes <" + m_device + "> at query-remove");
  long interfaceGone = tracedAt("client interface removed <" + m_device + ">");
  long forgotten = tracedAt("client forgets <" + m_device + ">");
  EXPECT_GE(closed, 0);
  EXPECT_GT(interfaceGone, closed);
  // The interface removal is an event of its own, queued at REMOVE_DEVICE: no order against REMOVE_COMPLETE.
  EXPECT_GT(forgotten, closed);
  EXPECT_EQ(traced("the device is gone").size(), 0u) << "the file was closed at the query";
  EXPECT_EQ(clientEcho("gone"), "failed C000000E");

  EXPECT_TRUE(KvPnpWaitForRemoval(m_devnode, 5000));
  EXPECT_EQ(traced("~CKernelPnpDevice()").size(), 1u);
  EXPECT_EQ(KvFindDriver(u"fwecho"), nullptr) << "unloaded once its last device went";
  unloadClient();
}

TEST_F(EchoPcTest, SurpriseRemovalFailsWaitingReadsAndTheDeviceGoesAtTheLastClose)
{
  ASSERT_NO_FATAL_FAILURE(startEchoAndClient());
  CEchoProgram program;
  ASSERT_TRUE(program.start(m_machine, "hold"));
  ASSERT_EQ(program.readLine(), "ready");
  ASSERT_EQ(control(IOCTL_FWECHO_CLIENT_POST_READ, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  // Both reads wait in the device. (Reading the trace also orders the program's request, which the gate served on
  // its own thread, before the removal for TSan, which does not see through the program's pipe.)
  ASSERT_EQ(traced("echo read waits").size(), 2u);
  EXPECT_EQ(traced("client read ended").size(), 0u);

  EXPECT_EQ(KvPnpSurpriseRemoveDevice(m_devnode), STATUS_SUCCESS);
  EXPECT_EQ(traced("client read ended C0000056").size(), 1u);
  long closed = tracedAt("client closes <" + m_device + ">, the device is gone");
  EXPECT_GE(closed, 0);
  EXPECT_GT(tracedAt("client forgets <" + m_device + ">"), closed);
  EXPECT_EQ(program.readLine(), "read ended 5");
  EXPECT_EQ(program.readLine(), "write ended 5");
  EXPECT_EQ(KvPnpDevnodeState(m_devnode), KV_DEVNODE_STATE::SurpriseRemoved);
  EXPECT_EQ(traced("~CKernelPnpDevice()").size(), 0u) << "the program's file still holds the device";

  program.writeLine("close");
  EXPECT_EQ(program.waitExit(), 0);
  EXPECT_TRUE(KvPnpWaitForRemoval(m_devnode, 5000));
  EXPECT_EQ(traced("~CKernelPnpDevice()").size(), 1u);
  EXPECT_EQ(traced("echo OnStopDevice 23").size(), 1u);
  EXPECT_EQ(KvFindDriver(u"fwecho"), nullptr);
}

} // namespace
