// The gate with the kernel side hosted here (a stand-in of the I/O manager's user-mode entry) and real client
// processes, 64-bit and, when the 32-bit build exists beside this one, 32-bit.
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gate/GateServer.h>

#include "FakeIoUser.h"
#include "FakeRegistry.h"

namespace {

namespace fs = std::filesystem;

// The client of this build has this build's width.
const char* const kOwnHello = sizeof(void*) == 4 ? "hello 32" : "hello 64";

std::string ClientPath(bool bits32) {
  return bits32 ? std::string(KV_GATE_CLIENT32) : std::string(KV_GATE_CLIENT64);
}

class GateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Machine = "/tmp/kvgate." + std::to_string(getpid());
    fs::create_directories(m_Machine);
    GATE_SERVER_CONFIG config;
    config.MachineFolder = m_Machine;
    config.DebugPrint = [this](ULONG, const std::string& line) {
      std::lock_guard<std::mutex> guard(m_DebugLock);
      m_Debug.push_back(line);
    };
    config.Registry = &m_Registry;
    m_Server = std::make_unique<CGateServer>(config);
    ASSERT_EQ(m_Server->Start(), STATUS_SUCCESS);
    FakeIoUser::ClearJournal();
  }
  void TearDown() override {
    m_Server->Stop();
    fs::remove_all(m_Machine);
  }

  // Starts the client; with a pipe for its standard output when asked.
  pid_t Spawn(const std::string& program, const char* scenario, int* output = nullptr) {
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe(pipeFds) != 0) {
      return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (output != nullptr) {
        dup2(pipeFds[1], 1);
      }
      setenv("KV_MACHINE", m_Machine.c_str(), 1);
      execl(program.c_str(), program.c_str(), scenario, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (output != nullptr) {
      close(pipeFds[1]);
      *output = pipeFds[0];
    }
    return pid;
  }
  int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool HasDebugLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_DebugLock);
    for (const std::string& text : m_Debug) {
      if (text == line) {
        return true;
      }
    }
    return false;
  }

  std::string m_Machine;
  CFakeRegistry m_Registry;
  std::unique_ptr<CGateServer> m_Server;
  std::mutex m_DebugLock;
  std::vector<std::string> m_Debug;
};

TEST_F(GateServerTest, ClientOpensReadsWritesControlsAndClosesTheDevice) {
  const pid_t pid = Spawn(ClientPath(false), "io");
  EXPECT_EQ(WaitExit(pid), 0);
  const std::vector<std::string> journal = FakeIoUser::JournalOf(static_cast<ULONG>(pid));
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), kOwnHello);
  EXPECT_NE(std::find(journal.begin(), journal.end(), "cleanup"), journal.end());
  EXPECT_EQ(journal.back(), "exit");
  EXPECT_TRUE(HasDebugLine("gate_client: done\n"));
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
}

TEST_F(GateServerTest, ClientsOfBothWidthsWorkAtTheSameTime) {
  if (!fs::exists(ClientPath(true))) {
    GTEST_SKIP() << "no 32-bit build beside this one";
  }
  std::vector<std::pair<pid_t, bool>> clients;
  for (int round = 0; round < 2; round++) {
    for (bool bits32 : {false, true}) {
      clients.emplace_back(Spawn(ClientPath(bits32), "io"), bits32);
    }
  }
  for (auto& [pid, bits32] : clients) {
    SCOPED_TRACE(bits32 ? "32-bit client" : "64-bit client");
    EXPECT_EQ(WaitExit(pid), 0);
    const std::vector<std::string> journal = FakeIoUser::JournalOf(static_cast<ULONG>(pid));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front(), bits32 ? "hello 32" : kOwnHello);
  }
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
}

TEST_F(GateServerTest, KilledClientHasItsPendingIoCancelledAndItsHandlesClosed) {
  int output = -1;
  const pid_t pid = Spawn(ClientPath(false), "hang", &output);
  char ready[6] = {};
  ASSERT_EQ(read(output, ready, 6), 6);
  close(output);
  ASSERT_TRUE(FakeIoUser::WaitForLine(static_cast<ULONG>(pid), "read pending", 5000));
  kill(pid, SIGKILL);
  WaitExit(pid);
  ASSERT_TRUE(FakeIoUser::WaitForLine(static_cast<ULONG>(pid), "exit", 5000));
  const std::vector<std::string> expected = {kOwnHello, "create", "read pending", "cancel", "cleanup", "close",
                                             "exit"};
  EXPECT_EQ(FakeIoUser::JournalOf(static_cast<ULONG>(pid)), expected);
}

TEST_F(GateServerTest, RegistryWrittenByAProgramIsWhatTheKernelSideReads) {
  const pid_t pid = Spawn(ClientPath(false), "registry");
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
  const std::u16string debugKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvtest\\Debug";
  for (const auto& [name, expected] : {std::pair<const char16_t*, ULONG>{u"common", 0x11},
                                       std::pair<const char16_t*, ULONG>{u"capi", 0x80000001}}) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(m_Registry.Value(debugKey, name, &type, &data));
    EXPECT_EQ(type, 4u);  // REG_DWORD
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24), expected);
  }
  EXPECT_FALSE(m_Registry.KeyExists(u"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software\\Korvel\\Temp"));
  EXPECT_TRUE(m_Registry.KeyExists(u"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software\\Korvel"));
  // The key the program left open was closed at its exit.
  EXPECT_EQ(m_Registry.OpenKeys(), 0u);
}

// A raw peer that writes frames of its own making.
class CRawPeer {
 public:
  explicit CRawPeer(const std::string& machine) {
    m_Socket = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/gate", machine.c_str());
    m_Connected = connect(m_Socket, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~CRawPeer() { close(m_Socket); }
  bool Connected() const { return m_Connected; }
  void Send(const std::vector<UCHAR>& frame) { ASSERT_EQ(send(m_Socket, frame.data(), frame.size(), 0), (ssize_t)frame.size()); }
  // The next reply, or a reply with Header.Type 0 when the PC closed the connection.
  GATE_REPLY Receive() {
    GATE_REPLY reply{};
    std::vector<UCHAR> frame(KV_GATE_HEADER_SIZE);
    if (recv(m_Socket, frame.data(), frame.size(), MSG_WAITALL) != KV_GATE_HEADER_SIZE) {
      return reply;
    }
    GATE_HEADER header;
    if (!NT_SUCCESS(GateDecodeHeader(frame.data(), frame.size(), &header))) {
      return reply;
    }
    frame.resize(KV_GATE_HEADER_SIZE + header.Length);
    if (header.Length > 0 &&
        recv(m_Socket, frame.data() + KV_GATE_HEADER_SIZE, header.Length, MSG_WAITALL) != (ssize_t)header.Length) {
      return reply;
    }
    GateDecodeReply(frame.data(), frame.size(), &reply);
    return reply;
  }
  void Hello() {
    CGateWriter hello;
    hello.U32(4242);
    hello.U32(0);
    hello.Name(u"raw.exe");
    Send(GateFrame(GateHello, 1, hello.Buffer()));
    ASSERT_EQ(Receive().Status, STATUS_SUCCESS);
  }

 private:
  int m_Socket;
  bool m_Connected = false;
};

TEST_F(GateServerTest, BadFramesAreRefusedBeforeAnyDriverSeesThem) {
  CRawPeer peer(m_Machine);
  ASSERT_TRUE(peer.Connected());
  peer.Hello();
  struct {
    const char* Name;
    USHORT Type;
    std::vector<UCHAR> Payload;
    NTSTATUS Expected;
  } cases[] = {
      {"unknown request", 99, {}, STATUS_INVALID_DEVICE_REQUEST},
      {"reply type from a client", GateRead | GATE_REPLY_BIT, {}, STATUS_INVALID_DEVICE_REQUEST},
      {"truncated read", GateRead, {4, 0, 0, 0, 16}, STATUS_INVALID_PARAMETER},
      {"write longer than it carries", GateWrite,
       {4, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'}, STATUS_INVALID_PARAMETER},
      {"oversized read", GateRead, {4, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       STATUS_INVALID_PARAMETER},
      {"odd name length", GateCreate, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'},
       STATUS_INVALID_PARAMETER},
      {"handle the process does not have", GateRead,
       {0x40, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, STATUS_INVALID_HANDLE},
  };
  ULONG sequence = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    peer.Send(GateFrame(c.Type, ++sequence, c.Payload));
    const GATE_REPLY reply = peer.Receive();
    EXPECT_EQ(reply.Header.Sequence, sequence);
    EXPECT_EQ(reply.Status, c.Expected);
  }
  const std::vector<std::string> journal = FakeIoUser::JournalOf(4242);
  EXPECT_EQ(journal, std::vector<std::string>{"hello 64"});
}

TEST_F(GateServerTest, RequestsBeforeTheHelloOrWithBrokenFramingEndTheConnection) {
  {
    CRawPeer peer(m_Machine);
    ASSERT_TRUE(peer.Connected());
    peer.Send(GateFrame(GateClose, 5, {4, 0, 0, 0}));
    EXPECT_EQ(peer.Receive().Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(peer.Receive().Header.Type, 0);
  }
  {
    CRawPeer peer(m_Machine);
    peer.Hello();
    std::vector<UCHAR> frame = GateFrame(GateClose, 6, {4, 0, 0, 0});
    frame[0] ^= 0xFF;
    peer.Send(frame);
    EXPECT_EQ(peer.Receive().Header.Type, 0);
  }
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
}

}  // namespace
