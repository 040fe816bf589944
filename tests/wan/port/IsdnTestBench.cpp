/*
 * Sets up and tears down the CAPI double, the manual clock and, for ConnectionBench, a registered
 * port with one attached connection. A script action goes through Act either to the connection as
 * a user operation or to Network as a message from the other side. What the connection reports
 * comes back through Callback, which turns it into text lines that Posted hands out. Shutting down
 * may block on the manual clock, so it runs on a separate thread while the test thread watches it.
 */
#include "IsdnTestBench.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "io_manager.h"
#include "ke_control.h"

namespace {

constexpr const char* CapiDevice = "\\Device\\CAPI201";

std::string Hex(ULONG Value)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

} // namespace

void IsdnBench::SetUp()
{
  Session.begin(Image);
  KiUseManualClock();
  ASSERT_EQ(STATUS_SUCCESS, capidouble::Create());
}

void IsdnBench::TearDown()
{
  // The double is questioned before it is destroyed; pool and IRPs are counted afterwards, when
  // its own share is gone too.
  EXPECT_EQ(0u, capidouble::Opens()) << "an application is left open";
  EXPECT_EQ(0u, capidouble::QueuedGets());
  EXPECT_EQ(STATUS_SUCCESS, capidouble::Destroy());
  KiUseRealClock();
  EXPECT_TRUE(KiPoolQueryModule(Image).empty()) << "pool left";
  EXPECT_EQ(0u, KvIoOutstandingIrps(Image));
  for (const std::string& Stop : Session.end()) {
    ADD_FAILURE() << "unexpected stop: " << Stop;
  }
}

bool IsdnBench::Traced(const std::string& Text)
{
  return kvtest::imageTraced(Image, Text);
}

void ConnectionBench::SetUp()
{
  IsdnBench::SetUp();
  Port = Make<CCapiPortNT>();
  ASSERT_EQ(0u, Port->init(4, 1, 8, 2048, 0, 0, CapiDevice, 0));
  Connection = Make<CCapiMessageHandler>();
  ASSERT_EQ(0, Connection->attach(Port, 1, 2048));
  Connection->setCallback(this, Callback);
  // The id exists only once init has registered the port, and the network side needs it for its
  // messages.
  Network.App = AppId();
}

bool IsdnBench::WithClock(const std::function<void()>& Work)
{
  std::atomic<bool> Finished{false};
  std::atomic<PKTHREAD> Worker{nullptr};
  std::atomic<bool> Released{false};
  std::thread Thread([&] {
    Worker = KeGetCurrentThread();
    Work();
    Finished = true;
    // The thread's kernel object ends with the thread: it stays until the loop below no longer looks at it.
    while (!Released.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool Waited = false;
  for (int I = 0; I < 5000 && !Finished.load(); I++) {
    // Worker is null until the thread has published itself. The clock moves only while the thread
    // really waits, so work that does not wait sees no time pass.
    if (Worker.load() != nullptr && KiIsThreadWaiting(Worker.load())) {
      Waited = true;
      // In units of 100 ns this is 1.001 s, just past a full second, so a one-second timeout is
      // surely over.
      KiAdvanceClock(10010000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Must come before the join: the worker spins until it sees this flag.
  Released = true;
  Thread.join();
  return Waited;
}

void ConnectionBench::ShutDownConnection(bool AdvanceClock)
{
  if (AdvanceClock) {
    ShutDownWaited = WithClock([this] { Connection->shutDown(); });
    // A dispatch still running could touch the connection, so it is deleted only after the port is
    // idle.
    Port->waitForDispatchIdle();
    Destroy(Connection);
    Connection = nullptr;
    return;
  }
  ShutDownWorker = nullptr;
  ShutDownThread = std::thread([this] {
    ShutDownWorker = KeGetCurrentThread();
    Connection->shutDown();
  });
  ShutDownWaited = false;
  // Polls for up to 5000 rounds of 1 ms. The connection stays alive on return, so the test can
  // deliver messages to the waiting shutDown.
  for (int I = 0; I < 5000 && !ShutDownWaited; I++) {
    ShutDownWaited = ShutDownWorker.load() != nullptr && KiIsThreadWaiting(ShutDownWorker.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ConnectionBench::FinishShutDown()
{
  // Blocks until shutDown returns, so the test must first end its wait, for example by delivering
  // the answer to the hang-up.
  ShutDownThread.join();
  Port->waitForDispatchIdle();
  Destroy(Connection);
  Connection = nullptr;
}

void ConnectionBench::TearDown()
{
  // Null when the test has already shut the connection down itself.
  if (Connection != nullptr) {
    ShutDownConnection(true);
  }
  if (Port != nullptr) {
    Port->shutDown();
    Destroy(Port);
  }
  IsdnBench::TearDown();
}

ULONG_PTR NTAPI ConnectionBench::Callback(PVOID Context, ULONG Event, CCapiMessageHandler*, ULONG_PTR A, ULONG_PTR B,
                                          ULONG_PTR, ULONG_PTR)
{
  auto* Bench = static_cast<ConnectionBench*>(Context);
  std::string Line = Hex(Event);
  switch (Event) {
  case ieCapiMessage:
    // Raw messages are not listed, which keeps them out of the expected event lines.
    return 0;
  case ieConnected:
  case ieHangupDone:
  case ieIncomingCall:
  case ieUserInfo:
    break;
  case ieDataReceived:
    // Only B is printed: a B of 128 gives the event code followed by "80".
    Line += " " + Hex(static_cast<ULONG>(B));
    break;
  default:
    Line += " " + Hex(static_cast<ULONG>(A)) + " " + Hex(static_cast<ULONG>(B));
    break;
  }
  // Events can be posted from another thread while the test empties the list in Posted.
  std::lock_guard<std::mutex> Guard(Bench->Lock);
  Bench->Events.push_back(Line);
  if (Event == ieIncomingCall) {
    return Bench->IncomingAnswer;
  }
  return Event == ieDataReceived ? Bench->ReceiveAnswer : 0;
}

void ConnectionBench::Deliver(const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data)
{
  Network.Deliver(Message, Data);
}

void ConnectionBench::Act(const std::string& Action)
{
  // Only user operations set LastResult; a network action leaves the previous value in place.
  if (Action == "call") {
    LastResult = Connection->setupCallOut("123", nullptr, 1);
  } else if (Action == "listen") {
    LastResult = Connection->listen(1);
  } else if (Action == "stoplisten") {
    LastResult = Connection->stopListen();
  } else if (Action == "hangup") {
    LastResult = Connection->hangup(1);
  } else if (Action == "accept") {
    LastResult = Connection->acceptCall(0);
  } else if (Action == "reject") {
    LastResult = Connection->acceptCall(1);
  } else if (Action == "confirm") {
    LastResult = Connection->confirmReceive();
  } else if (!Network.Act(Action)) {
    ADD_FAILURE() << "unknown action " << Action;
  }
  Network.Collect();
}

void ConnectionBench::Run(const std::vector<std::string>& Actions)
{
  for (const std::string& Action : Actions) {
    Act(Action);
  }
  // Both results are dropped on purpose, so the next look starts empty.
  Network.SentMessages();
  Posted();
}

std::vector<std::string> ConnectionBench::Posted()
{
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::string> Taken;
  Taken.swap(Events);
  return Taken;
}
