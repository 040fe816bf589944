// The gate with the kernel side hosted here (a stand-in of the I/O manager's user-mode entry) and real client
// processes, 64-bit and, when the 32-bit build exists beside this one, 32-bit.
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GateHost.h"

#include "FakeIoUser.h"
#include "FakeRegistry.h"

namespace {

namespace fs = std::filesystem;

// The fixture wires the server to state that a test can read back afterwards: the registry lives
// in the fixture, and the I/O side writes its journal by process id. The tests below mostly follow
// one path: spawn a client in some mode, take its exit code as the client's own verdict, then
// compare the journal or registry with what that mode should have left.
class GateServerTest : public GateHostTest {
protected:
  void Configure(GATE_SERVER_CONFIG* config) override
  {
    // The server works on the fixture's own registry object through this pointer, so Value,
    // KeyExists and OpenKeys show a test directly what clients did.
    config->Registry = &m_Registry;
    config->EnumerateInterfaces = [](const GUID& interfaceClass, std::vector<std::u16string>* links) {
      // Only Data1 is compared. The client's "interfaces" mode asks for 0x4B560001 and gets two
      // links; it then asks for 0x4B560009, which leaves the list untouched but still succeeds,
      // and the client expects an empty list rather than an error.
      if (interfaceClass.Data1 == 0x4B560001) {
        *links = {u"\\\\?\\Telvex3000_1", u"\\\\?\\Telvex3000_2"};
      }
      return STATUS_SUCCESS;
    };
    // The journal is reached through FakeIoUser itself and not through the fixture, so lines of an
    // earlier test would remain, possibly under a process id that has been used again.
    FakeIoUser::ClearJournal();
  }
  CFakeRegistry m_Registry;
};

TEST_F(GateServerTest, ClientOpensReadsWritesControlsAndClosesTheDevice)
{
  // The client compares its argument with the names of its special modes; "io" matches none of
  // them and so falls through to the general I/O run.
  const pid_t pid = Spawn(GateClientPath(false), "io");
  EXPECT_EQ(WaitExit(pid), 0);
  // The PC ends the process's record on its own time after the exit.
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  // Read after the wait above, because "exit" has to be the last line and is written only when the
  // server ends the process's record.
  const std::vector<std::string> journal = FakeIoUser::JournalOf(static_cast<ULONG>(pid));
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), kOwnHello);
  EXPECT_NE(std::find(journal.begin(), journal.end(), "cleanup"), journal.end());
  EXPECT_EQ(journal.back(), "exit");
  // The client sends this line after its last check, so its presence shows that the run got to the
  // end.
  EXPECT_TRUE(HasDebugLine("gate_client: done\n"));
}

TEST_F(GateServerTest, ClientsOfBothWidthsWorkAtTheSameTime)
{
  if (!fs::exists(GateClientPath(true))) {
    GTEST_SKIP() << "no 32-bit build beside this one";
  }
  // Each client's width is kept beside its process id, because the expected hello line depends on
  // it.
  std::vector<std::pair<pid_t, bool>> clients;
  // Two rounds of two widths make four clients. They are all spawned before the first wait, so
  // their connections can overlap.
  for (int round = 0; round < 2; round++) {
    for (bool bits32 : {false, true}) {
      clients.emplace_back(Spawn(GateClientPath(bits32), "io"), bits32);
    }
  }
  for (auto& [pid, bits32] : clients) {
    SCOPED_TRACE(bits32 ? "32-bit client" : "64-bit client");
    EXPECT_EQ(WaitExit(pid), 0);
    // The client has exited, but its record may not have ended yet, so only the first line is
    // compared here; "exit" may still be on its way.
    const std::vector<std::string> journal = FakeIoUser::JournalOf(static_cast<ULONG>(pid));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front(), bits32 ? "hello 32" : kOwnHello);
  }
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
}

TEST_F(GateServerTest, KilledClientHasItsPendingIoCancelledAndItsHandlesClosed)
{
  int output = -1;
  const pid_t pid = Spawn(GateClientPath(false), "hang", &output);
  ASSERT_TRUE(WaitReady(output));
  // The wait is for the kernel side's own line, so the kill surely finds a read that is pending
  // there.
  ASSERT_TRUE(FakeIoUser::WaitForLine(static_cast<ULONG>(pid), "read pending", 5000));
  // SIGKILL leaves the client no chance to run code of its own, so the cancel, cleanup and close
  // expected below can only come from the PC's side.
  kill(pid, SIGKILL);
  WaitExit(pid);
  ASSERT_TRUE(FakeIoUser::WaitForLine(static_cast<ULONG>(pid), "exit", 5000));
  // The whole order is compared: the pending read is cancelled before the handle's cleanup, and
  // close follows cleanup. Waiting for "exit" first makes the list complete before it is read.
  const std::vector<std::string> expected = {kOwnHello, "create", "read pending", "cancel", "cleanup", "close", "exit"};
  EXPECT_EQ(FakeIoUser::JournalOf(static_cast<ULONG>(pid)), expected);
}

TEST_F(GateServerTest, RegistryWrittenByAProgramIsWhatTheKernelSideReads)
{
  const pid_t pid = Spawn(GateClientPath(false), "registry");
  EXPECT_EQ(WaitExit(pid), 0);
  // Without this wait the open-key count at the end could be taken before the server has dealt
  // with the client's exit.
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
  const std::u16string debugKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvtest\\Debug";
  for (const auto& [name, expected] :
       {std::pair<const char16_t*, ULONG>{u"common", 0x11}, std::pair<const char16_t*, ULONG>{u"capi", 0x80000001}}) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(m_Registry.Value(debugKey, name, &type, &data));
    EXPECT_EQ(type, 4u); // REG_DWORD
    ASSERT_EQ(data.size(), 4u);
    // The four bytes are put together lowest first: 01 00 00 80 gives 0x80000001. The last byte is
    // widened to ULONG before the shift, since 0x80 << 24 does not fit in an int.
    EXPECT_EQ(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24), expected);
  }
  // The client creates Temp, which brings its parent into being too, and then deletes Temp alone;
  // the parent must survive.
  EXPECT_FALSE(m_Registry.KeyExists(u"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software\\Korvel\\Temp"));
  EXPECT_TRUE(m_Registry.KeyExists(u"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software\\Korvel"));
  // The key the program left open was closed at its exit.
  EXPECT_EQ(m_Registry.OpenKeys(), 0u);
}

// A 32-bit program's HKLM\Software is Wow6432Node unless it asks for the 64-bit view; a 64-bit program reaches
// Wow6432Node only by asking for the 32-bit view.
TEST_F(GateServerTest, RegistryViewsOfProgramsOfEachWidth)
{
  const std::u16string software = u"\\Registry\\Machine\\Software\\";
  const std::u16string node = software + u"Wow6432Node\\";
  for (bool bits32 : {false, true}) {
    if (!fs::exists(GateClientPath(bits32))) {
      // The loop goes on instead of skipping the test, so the other width is still checked.
      continue; // no 32-bit build beside this one
    }
    // When the tests themselves are a 32-bit build, the client beside them is 32-bit as well, even
    // for bits32 == false.
    const bool is32 = bits32 || sizeof(void*) == 4;
    SCOPED_TRACE(is32 ? "32-bit program" : "64-bit program");
    ASSERT_EQ(WaitExit(Spawn(GateClientPath(bits32), "views")), 0);
    ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
    // The client names its folder by its own pointer size, so the two widths do not meet each
    // other's keys in the registry.
    const std::u16string korvel = is32 ? u"Korvel\\32\\" : u"Korvel\\64\\";
    EXPECT_TRUE(m_Registry.KeyExists((is32 ? node : software) + korvel + u"Default"));
    EXPECT_TRUE(m_Registry.KeyExists(software + korvel + u"Asked64"));
    EXPECT_TRUE(m_Registry.KeyExists(node + korvel + u"Asked32"));
    // The opposite view is checked too; a server that wrote each key in both places would pass the
    // positive checks alone.
    EXPECT_FALSE(m_Registry.KeyExists((is32 ? software : node) + korvel + u"Default"));
    EXPECT_TRUE(m_Registry.KeyExists((is32 ? node : software) + korvel + u"Relative"));
    EXPECT_FALSE(m_Registry.KeyExists((is32 ? software : node) + korvel + u"Relative"));
    // Both views are searched, because a key created in one view and deleted in the other would
    // remain in the first.
    for (const char16_t* deleted : {u"Doomed", u"DoomedFromRoot"}) {
      EXPECT_FALSE(m_Registry.KeyExists(software + korvel + deleted));
      EXPECT_FALSE(m_Registry.KeyExists(node + korvel + deleted));
    }
  }
}

TEST_F(GateServerTest, DeviceInterfaceListsComeFromThePc)
{
  // The comparison of the links is done inside the client, so its exit code is the whole result.
  EXPECT_EQ(WaitExit(Spawn(GateClientPath(false), "interfaces")), 0);
}

TEST_F(GateServerTest, CompletionDuringExitDoesNotWriteIntoDestroyedObjects)
{
  int output = -1;
  const pid_t pid = Spawn(GateClientPath(false), "exitpending", &output);
  char destroyed[10] = {};
  // "destroyed" and its newline are 10 bytes, with no terminator. The client prints them from a
  // static destructor, so this read blocks until its exit is under way.
  ASSERT_EQ(read(output, destroyed, sizeof(destroyed)), static_cast<ssize_t>(sizeof(destroyed)));
  close(output);
  ASSERT_TRUE(FakeIoUser::WaitForLine(static_cast<ULONG>(pid), "read pending", 5000));
  // The client now sleeps 300 ms in that destructor and then looks for changed bytes in its read
  // buffer. The completion has to fall into that pause; a byte that lands makes the client exit
  // with 4.
  FakeIoUser::CompletePendingReads(static_cast<ULONG>(pid), "late data");
  EXPECT_EQ(WaitExit(pid), 0);
}

// The PC waits a bounded time for the answers to what it asks.
class GateAnswerBoundTest : public GateServerTest {
protected:
  void Configure(GATE_SERVER_CONFIG* config) override
  {
    // The base sets the registry and the interface list first; only the bound is changed, to 300
    // ms, so that the test is short.
    GateServerTest::Configure(config);
    config->DeviceEventAnswerMilliseconds = 300;
  }

  bool WaitForDebugLine(const std::string& line)
  {
    // Debug lines arrive in their own time, so this polls up to 1000 times at 10 ms, about 10
    // seconds, and looks once more after the last sleep.
    for (int wait = 0; wait < 1000 && !HasDebugLine(line); wait++) {
      usleep(10000);
    }
    return HasDebugLine(line);
  }
};

// A process whose window hears the suspend and never answers does not hold the PC: past the bound the suspend
// goes on as granted while the process still runs.
TEST_F(GateAnswerBoundTest, ASuspendAWindowNeverAnswersIsGrantedAfterTheBound)
{
  int output = -1;
  const pid_t pid = Spawn(GateClientPath(false), "silentsuspend", &output);
  ASSERT_TRUE(WaitReady(output));
  GATE_DEVICE_EVENT suspend = {};
  suspend.Target = GATE_TARGET_POWER;
  suspend.Event = GATE_EVENT_SUSPEND;
  // The broadcast runs on a thread of its own, so that a server waiting for good is seen and ended by the kill.
  std::promise<bool> granted;
  std::future<bool> answer = granted.get_future();
  std::thread broadcast([&] { granted.set_value(m_Server->BroadcastDeviceEvent(suspend, true)); });
  // Ten seconds against a bound of 300 ms: a slow machine still passes, and a server that waits
  // for good is told apart from it.
  const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the PC waits for an answer that never comes";
  EXPECT_TRUE(WaitForDebugLine("suspend heard")) << "the window was not asked";
  // With WNOHANG, waitpid gives 0 while the child still runs and its process id once it has ended.
  // Without this check, a client that died early would look like a granted suspend.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the process ended, which grants too";
  // The kill comes before the join, because a broadcast still waiting for this process would
  // otherwise block the join for good. After the join the promise is set, so get() returns at
  // once.
  kill(pid, SIGKILL);
  broadcast.join();
  EXPECT_TRUE(answer.get());
  WaitExit(pid);
}

// A machine folder deeper than a socket name can be.
class GateDeepFolderTest : public GateServerTest {
protected:
  std::string MachineSubfolder() override
  {
    // This part alone is 102 characters long.
    return "/a-folder-name-of-some-length/another-folder-name-of-some-length/and-one-more-folder-of-length/machine";
  }
};

TEST_F(GateDeepFolderTest, ClientsReachTheGateOfADeepMachineFolder)
{
  // 108 is the size of sun_path on Linux. The check makes sure the folder really is too long for a
  // plain socket address, whatever folder the tests run in.
  ASSERT_GT(m_Machine.size(), 108u);
  EXPECT_EQ(WaitExit(Spawn(GateClientPath(false), "interfaces")), 0);
}

// A raw peer that writes frames of its own making.
class CRawPeer {
public:
  // The outcome of connect is kept for Connected() instead of being asserted here, since gtest's
  // fatal assertions return from their function and cannot be used in a constructor.
  explicit CRawPeer(const std::string& machine)
  {
    m_Socket = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/gate", machine.c_str());
    m_Connected = connect(m_Socket, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~CRawPeer() { close(m_Socket); }
  bool Connected() const { return m_Connected; }
  void Send(const std::vector<UCHAR>& frame)
  {
    ASSERT_EQ(send(m_Socket, frame.data(), frame.size(), 0), (ssize_t)frame.size());
  }
  // The next reply, or a reply with Header.Type 0 when the PC closed the connection.
  GATE_REPLY Receive()
  {
    // The zeroed reply is what the caller gets on each early return: a short header, a header that
    // does not decode, or a payload cut off.
    GATE_REPLY reply{};
    std::vector<UCHAR> frame(KV_GATE_HEADER_SIZE);
    // MSG_WAITALL collects the full header even when it arrives in pieces; a smaller count then
    // means that the connection ended or failed.
    if (recv(m_Socket, frame.data(), frame.size(), MSG_WAITALL) != KV_GATE_HEADER_SIZE) {
      return reply;
    }
    GATE_HEADER header;
    if (!NT_SUCCESS(GateDecodeHeader(frame.data(), frame.size(), &header))) {
      return reply;
    }
    // Growing the vector keeps the header bytes in front, so GateDecodeReply gets the header and
    // payload as one frame.
    frame.resize(KV_GATE_HEADER_SIZE + header.Length);
    if (header.Length > 0 &&
        recv(m_Socket, frame.data() + KV_GATE_HEADER_SIZE, header.Length, MSG_WAITALL) != (ssize_t)header.Length) {
      return reply;
    }
    GateDecodeReply(frame.data(), frame.size(), &reply);
    return reply;
  }
  // Introduces the peer as process 4242, the id under which its journal lines are found. A fatal
  // assertion here leaves only this method, not the test that called it.
  void Hello()
  {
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

TEST_F(GateServerTest, BadFramesAreRefusedBeforeAnyDriverSeesThem)
{
  CRawPeer peer(m_Machine);
  ASSERT_TRUE(peer.Connected());
  peer.Hello();
  struct {
    const char* Name;
    USHORT Type;
    // Payloads are little-endian fields written out by hand. A whole read request takes 20 bytes
    // here, and the truncated one stops after 5. The write announces 100 bytes and carries one.
    // The oversized read asks for 0x00200000 bytes, 2 MiB. The odd name says 3 bytes, which is not
    // a whole number of UTF-16 characters.
    std::vector<UCHAR> Payload;
    NTSTATUS Expected;
  } cases[] = {
      {"unknown request", 99, {}, STATUS_INVALID_DEVICE_REQUEST},
      {"reply type from a client", GateRead | GATE_REPLY_BIT, {}, STATUS_INVALID_DEVICE_REQUEST},
      {"truncated read", GateRead, {4, 0, 0, 0, 16}, STATUS_INVALID_PARAMETER},
      {"write longer than it carries",
       GateWrite,
       {4, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'},
       STATUS_INVALID_PARAMETER},
      {"oversized read",
       GateRead,
       {4, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       STATUS_INVALID_PARAMETER},
      {"odd name length",
       GateCreate,
       {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'},
       STATUS_INVALID_PARAMETER},
      {"handle the process does not have",
       GateRead,
       {0x40, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       STATUS_INVALID_HANDLE},
      {"registry query on a key the process does not have",
       GateRegQueryValue,
       {0x40, 0, 0, 0, 2, 0, 0, 0, 'v', 0, 0, 1, 0, 0},
       STATUS_INVALID_HANDLE},
      {"registry close of a key the process does not have", GateRegCloseKey, {0x44, 0, 0, 0}, STATUS_INVALID_HANDLE},
      {"registry query without a key",
       GateRegQueryValue,
       {0, 0, 0, 0, 2, 0, 0, 0, 'v', 0, 0, 1, 0, 0},
       STATUS_INVALID_HANDLE},
      // As when a thread's I/O is cancelled at its end just after it completed.
      {"cancel of a request no longer there", GateCancel, {4, 0, 0, 0, 77, 0, 0, 0, 1, 0, 0, 0}, STATUS_NOT_FOUND},
  };
  // Requests carry 11, 12 and so on, distinct from the hello's 1, so a reply that belongs to
  // another request shows up.
  ULONG sequence = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same connection serves all the cases, so each refusal must also leave it usable for the
    // next request.
    peer.Send(GateFrame(c.Type, ++sequence, c.Payload));
    const GATE_REPLY reply = peer.Receive();
    EXPECT_EQ(reply.Header.Sequence, sequence);
    EXPECT_EQ(reply.Status, c.Expected);
  }
  const std::vector<std::string> journal = FakeIoUser::JournalOf(4242);
  // Only the hello is there: no refused request left a line on the I/O side.
  EXPECT_EQ(journal, std::vector<std::string>{"hello 64"});
}

TEST_F(GateServerTest, RequestsBeforeTheHelloOrWithBrokenFramingEndTheConnection)
{
  {
    CRawPeer peer(m_Machine);
    ASSERT_TRUE(peer.Connected());
    peer.Send(GateFrame(GateClose, 5, {4, 0, 0, 0}));
    // A well-framed request before the hello still gets an answer, and the connection ends after
    // it.
    EXPECT_EQ(peer.Receive().Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(peer.Receive().Header.Type, 0);
  }
  {
    CRawPeer peer(m_Machine);
    peer.Hello();
    std::vector<UCHAR> frame = GateFrame(GateClose, 6, {4, 0, 0, 0});
    // Changing the first header byte breaks the framing itself. Unlike an unknown request type,
    // which is answered, this ends the connection without a reply.
    frame[0] ^= 0xFF;
    peer.Send(frame);
    EXPECT_EQ(peer.Receive().Header.Type, 0);
  }
  EXPECT_TRUE(m_Server->WaitForNoConnections(5000));
}

} // namespace
