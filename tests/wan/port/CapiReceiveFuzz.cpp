// libFuzzer target of what kvmpa's CAPI side receives from kvcapi: each input is a run of messages for a connection
// that listens on its own port, handed over by the kvcapi double as completed get requests, the way kvcapi's worker
// completes them. An entry is a 16-bit length and that many bytes; its first two bytes say how many of them are B3
// data behind the message (a DATA_B3_IND's block), the rest is the message, whose length and application ID fields
// are made those of a message kvcapi would deliver to this application. The port, the connection state machine and
// its message readers run on every message; then the connection shuts down and the port is torn down, and nothing
// may be left: no pool block or IRP of the image, no application open and no get queued at the double, no stop.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "CCapiMessageHandler.h"
#include "CCapiPortNT.h"
#include "CapiDouble.h"
#include "ImageTrace.h"
#include "io_manager.h"
#include "ke_control.h"

namespace {

constexpr const char* Image = "kvmpaportfuzz";
constexpr const char* CapiDevice = "\\Device\\CAPI201";
constexpr size_t MaxEntries = 16;
constexpr size_t MaxMessage = 2200;
constexpr UCHAR DataB3Command = 0x86;
constexpr UCHAR IndicationSubcommand = 0x82;
// A 64-bit DATA_B3_IND: header, NCCI, the data pointer at 12, the length at 20, handle and flags.
constexpr size_t DataB3IndLength = 26;

[[noreturn]] void Fail(const char* What)
{
  fprintf(stderr, "kvmpa capi receive fuzz: %s\n", What);
  abort();
}

// The image frees what it deletes with its own allocator: objects whose destructor runs in the image live in
// storage of this program and are destroyed without the image's delete.
template <class T>
T* Make()
{
  return new (::operator new(sizeof(T))) T();
}

template <class T>
void Destroy(T* Object)
{
  Object->~T();
  ::operator delete(Object);
}

ULONG_PTR NTAPI Answer(PVOID, ULONG Event, CCapiMessageHandler*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR)
{
  // Incoming calls are taken (2) and blocks are left for a later receipt, as the ISDN VC answers.
  return Event == ieIncomingCall ? 2 : 0;
}

// shutDown may wait a second on the kernel's clock for a hang-up that does not come: the manual clock is moved on
// whenever the thread running it waits.
void ShutDown(CCapiMessageHandler* Connection)
{
  std::atomic<PKTHREAD> Worker{nullptr};
  std::atomic<bool> Finished{false};
  std::atomic<bool> Released{false};
  std::thread Thread([&] {
    Worker = KeGetCurrentThread();
    Connection->shutDown();
    Finished = true;
    while (!Released.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int Round = 0; Round < 20000 && !Finished.load(); Round++) {
    if (Worker.load() != nullptr && KiIsThreadWaiting(Worker.load())) {
      KiAdvanceClock(10010000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const bool Ended = Finished.load();
  Released = true;
  Thread.join();
  if (!Ended) {
    Fail("shutDown did not end");
  }
}

kvtest::ImageSession g_Session;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  KiUseManualClock();
  if (capidouble::Create() != STATUS_SUCCESS) {
    Fail("the kvcapi double did not start");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  g_Session.begin(Image);
  // The trace's formatting is not what is fuzzed here.
  commonMask = 0;
  driverMask = 0;
  auto* Port = Make<CCapiPortNT>();
  if (Port->init(4, 1, 8, 2048, 0, 0, CapiDevice, 0) != 0) {
    Fail("the port did not register");
  }
  auto* Connection = Make<CCapiMessageHandler>();
  if (Connection->attach(Port, 1, 2048) != 0) {
    Fail("the connection did not attach");
  }
  Connection->setCallback(nullptr, Answer);
  const ULONG App = Port->getApplicationId();
  Connection->listen(1);
  size_t At = 0;
  for (size_t Entry = 0; Entry < MaxEntries && At + 2 <= Size; Entry++) {
    size_t Length = Data[At] | Data[At + 1] << 8;
    At += 2;
    Length = Length < Size - At ? Length : Size - At;
    const uint8_t* Bytes = Data + At;
    At += Length;
    if (Length < 2) {
      continue;
    }
    const size_t DataLength = (Bytes[0] | Bytes[1] << 8) % (Length - 1);
    std::vector<UCHAR> Message(Bytes + 2, Bytes + Length - DataLength);
    std::vector<UCHAR> B3Data(Bytes + Length - DataLength, Bytes + Length);
    if (Message.size() > MaxMessage) {
      Message.resize(MaxMessage);
    }
    if (Message.size() < 8) {
      Message.resize(8, 0);
    }
    // kvcapi's DATA_B3_IND always points at its block and says how long it is.
    if (Message[4] == DataB3Command && Message[5] == IndicationSubcommand) {
      Message.resize(Message.size() < DataB3IndLength ? DataB3IndLength : Message.size(), 0);
      if (B3Data.empty()) {
        B3Data.push_back(0);
      }
      Message[20] = (UCHAR)B3Data.size();
      Message[21] = (UCHAR)(B3Data.size() >> 8);
    }
    Message[0] = (UCHAR)Message.size();
    Message[1] = (UCHAR)(Message.size() >> 8);
    Message[2] = (UCHAR)App;
    Message[3] = (UCHAR)(App >> 8);
    capidouble::Inject(App, Message, B3Data);
    if (!capidouble::WaitDelivered(App)) {
      Fail("a message was not delivered");
    }
  }
  ShutDown(Connection);
  Port->waitForDispatchIdle();
  Destroy(Connection);
  Port->shutDown();
  Destroy(Port);
  if (capidouble::Opens() != 0 || capidouble::QueuedGets() != 0) {
    Fail("an application or a get is left at the double");
  }
  if (!KiPoolQueryModule(Image).empty() || KvIoOutstandingIrps(Image) != 0) {
    Fail("pool or an IRP of the image is left");
  }
  if (!g_Session.end().empty()) {
    Fail("the kernel stopped");
  }
  return 0;
}
