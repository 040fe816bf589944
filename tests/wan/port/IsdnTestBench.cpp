#include "IsdnTestBench.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "MessageBuilder.h"
#include "io_manager.h"
#include "ke_control.h"

namespace {

constexpr const char* CapiDevice = "\\Device\\CAPI201";

std::string Hex(ULONG Value) {
  char Text[16];
  snprintf(Text, sizeof(Text), "%X", Value);
  return Text;
}

USHORT Word(const std::vector<UCHAR>& Message, size_t Offset) {
  return static_cast<USHORT>(Message[Offset] | Message[Offset + 1] << 8);
}

ULONG Dword(const std::vector<UCHAR>& Message, size_t Offset) {
  return Word(Message, Offset) | static_cast<ULONG>(Word(Message, Offset + 2)) << 16;
}

}  // namespace

void IsdnBench::SetUp() {
  Session.begin(Image);
  KiUseManualClock();
  ASSERT_EQ(STATUS_SUCCESS, capidouble::Create());
}

void IsdnBench::TearDown() {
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

bool IsdnBench::Traced(const std::string& Text) { return kvtest::imageTraced(Image, Text); }

void ConnectionBench::SetUp() {
  IsdnBench::SetUp();
  Port = Make<CCapiPortNT>();
  ASSERT_EQ(0u, Port->init(4, 1, 8, 2048, 0, 0, CapiDevice, 0));
  Connection = Make<CCapiMessageHandler>();
  ASSERT_EQ(0, Connection->attach(Port, 1, 2048));
  Connection->setCallback(this, Callback);
}

bool IsdnBench::WithClock(const std::function<void()>& Work) {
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
    if (Worker.load() != nullptr && KiIsThreadWaiting(Worker.load())) {
      Waited = true;
      KiAdvanceClock(10010000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Released = true;
  Thread.join();
  return Waited;
}

void ConnectionBench::ShutDownConnection(bool AdvanceClock) {
  if (AdvanceClock) {
    ShutDownWaited = WithClock([this] { Connection->shutDown(); });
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
  for (int I = 0; I < 5000 && !ShutDownWaited; I++) {
    ShutDownWaited = ShutDownWorker.load() != nullptr && KiIsThreadWaiting(ShutDownWorker.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ConnectionBench::FinishShutDown() {
  ShutDownThread.join();
  Port->waitForDispatchIdle();
  Destroy(Connection);
  Connection = nullptr;
}

void ConnectionBench::TearDown() {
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
                                          ULONG_PTR, ULONG_PTR) {
  auto* Bench = static_cast<ConnectionBench*>(Context);
  std::string Line = Hex(Event);
  switch (Event) {
    case ieCapiMessage:
      return 0;
    case ieConnected:
    case ieHangupDone:
    case ieIncomingCall:
    case ieUserInfo:
      break;
    case ieDataReceived:
      Line += " " + Hex(static_cast<ULONG>(B));
      break;
    default:
      Line += " " + Hex(static_cast<ULONG>(A)) + " " + Hex(static_cast<ULONG>(B));
      break;
  }
  std::lock_guard<std::mutex> Guard(Bench->Lock);
  Bench->Events.push_back(Line);
  if (Event == ieIncomingCall) {
    return Bench->IncomingAnswer;
  }
  return Event == ieDataReceived ? Bench->ReceiveAnswer : 0;
}

void ConnectionBench::Deliver(const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data) {
  capidouble::Inject(AppId(), Message, Data);
  ASSERT_TRUE(capidouble::WaitDelivered(AppId()));
}

void ConnectionBench::Act(const std::string& Action) {
  std::istringstream Words(Action);
  std::string Verb;
  ULONG Value = 0;
  Words >> Verb >> std::hex >> Value;
  auto Message = [this](USHORT CommandWord, USHORT Number, ULONG Address) {
    return kvtest::MessageBuilder(AppId(), CommandWord, Number).u32(Address);
  };
  if (Verb == "call") {
    LastResult = Connection->setupCallOut("123", nullptr, 1);
  } else if (Verb == "listen") {
    LastResult = Connection->listen(1);
  } else if (Verb == "stoplisten") {
    LastResult = Connection->stopListen();
  } else if (Verb == "hangup") {
    LastResult = Connection->hangup(1);
  } else if (Verb == "accept") {
    LastResult = Connection->acceptCall(0);
  } else if (Verb == "reject") {
    LastResult = Connection->acceptCall(1);
  } else if (Verb == "connect_conf") {
    Deliver(Message(0x8102, ConnectRequestNumber, Plci).u16(static_cast<USHORT>(Value)).build());
  } else if (Verb == "listen_conf") {
    Deliver(Message(0x8105, ListenRequestNumber, 1).u16(static_cast<USHORT>(Value)).build());
  } else if (Verb == "connect_ind" || Verb == "connect_ind_nobch" || Verb == "connect_ind_ctrl2") {
    kvtest::MessageBuilder Indication = Message(0x8202, NetworkNumber++, Verb == "connect_ind_ctrl2" ? 0x102 : Plci);
    Indication.u16(2).text({0x80}, "5551").text({0x21, 0x80}, "0301234").empty().empty().empty().empty().empty();
    if (Verb == "connect_ind_nobch") {
      Indication.structure({2, 2, 0, 0, 0, 0});
    } else {
      Indication.empty();
    }
    Deliver(Indication.build());
  } else if (Verb == "alert_conf") {
    Deliver(Message(0x8101, 7, Plci).u16(static_cast<USHORT>(Value)).build());
  } else if (Verb == "active") {
    Deliver(Message(0x8203, NetworkNumber++, Plci).empty().empty().empty().build());
  } else if (Verb == "b3_ind") {
    Deliver(Message(0x8282, NetworkNumber++, Ncci).empty().build());
  } else if (Verb == "b3_conf") {
    Deliver(Message(0x8182, 8, Ncci).u16(static_cast<USHORT>(Value)).build());
  } else if (Verb == "b3_active") {
    Deliver(Message(0x8283, NetworkNumber++, Ncci).empty().build());
  } else if (Verb == "disc_b3_ind") {
    Deliver(Message(0x8284, NetworkNumber++, Ncci).u16(static_cast<USHORT>(Value)).empty().build());
  } else if (Verb == "disc_b3_conf") {
    Deliver(Message(0x8184, 9, Ncci).u16(0).build());
  } else if (Verb == "disc_ind") {
    Deliver(Message(0x8204, NetworkNumber++, Plci).u16(static_cast<USHORT>(Value)).build());
  } else if (Verb == "disc_conf") {
    Deliver(Message(0x8104, 10, Plci).u16(static_cast<USHORT>(Value)).build());
  } else if (Verb == "data") {
    Deliver(Message(0x8286, NetworkNumber++, Ncci).u64(0).u16(3).u16(static_cast<USHORT>(Value)).u16(0).build(),
            {1, 2, 3});
  } else if (Verb == "confirm") {
    LastResult = Connection->confirmReceive();
  } else {
    ADD_FAILURE() << "unknown action " << Action;
  }
  Collect();
}

void ConnectionBench::Collect() {
  for (capidouble::PUT& Put : capidouble::TakePuts(AppId())) {
    USHORT CommandWord = Word(Put.Message, 4);
    if (CommandWord == 0x8002) {
      ConnectRequestNumber = Word(Put.Message, 6);
    } else if (CommandWord == 0x8005) {
      ListenRequestNumber = Word(Put.Message, 6);
    }
    Collected.push_back(std::move(Put.Message));
  }
}

void ConnectionBench::Run(const std::vector<std::string>& Actions) {
  for (const std::string& Action : Actions) {
    Act(Action);
  }
  SentMessages();
  Posted();
}

std::vector<std::vector<UCHAR>> ConnectionBench::SentMessages() {
  Collect();
  std::vector<std::vector<UCHAR>> Messages;
  Messages.swap(Collected);
  return Messages;
}

std::vector<std::string> ConnectionBench::Sent() {
  std::vector<std::string> Lines;
  for (const std::vector<UCHAR>& Message : SentMessages()) {
    std::string Line = Hex(Word(Message, 4)) + " " + Hex(Dword(Message, 8));
    if (Word(Message, 4) == 0x8302) {
      Line += " reject " + std::to_string(Word(Message, 12));
    }
    Lines.push_back(Line);
  }
  return Lines;
}

std::vector<std::string> ConnectionBench::Posted() {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::string> Taken;
  Taken.swap(Events);
  return Taken;
}
