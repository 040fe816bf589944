// What the tests of kvmpa's CAPI side share: the kvcapi double, the test image's trace with every mask bit set,
// the checks that nothing was left, and a network script for one connection on a registered port. Each action of
// a script is one line ("connect_conf 0", "hangup"); what the connection sent meanwhile is read back from the
// double as "<command word> <address>" ("8004 101", a CONNECT_RESP with " reject N"), and what it posted as
// "<event> <a> <b>" (pointer arguments left out).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CCapiMessageHandler.h"
#include "CCapiPortNT.h"
#include "CapiDouble.h"
#include "CapiNetwork.h"
#include "ImageTrace.h"

class IsdnBench : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  bool Traced(const std::string& Text);
  // Runs Work on a thread of its own and moves the manual clock a second on whenever that thread waits (for a
  // hang-up that shutDown forced); true when it waited.
  static bool WithClock(const std::function<void()>& Work);

  // The image frees what it deletes with its own allocator, so objects whose destructor runs in the image are
  // built in storage of this program and destroyed without the image's delete.
  template <class T>
  static T* Make()
  {
    return new (::operator new(sizeof(T))) T();
  }
  template <class T>
  static void Destroy(T* Object)
  {
    Object->~T();
    ::operator delete(Object);
  }

  kvtest::ImageSession Session;

  static constexpr const char* Image = "kvmpaport";
};

// One connection on its own registered port, and the network's side of its messages.
class ConnectionBench : public IsdnBench {
protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one action: a user operation or a message from the network.
  void Act(const std::string& Action);
  // Runs actions whose sends and posts do not matter.
  void Run(const std::vector<std::string>& Actions);
  // What was sent and posted since the last look, taken.
  std::vector<std::string> Sent() { return Network.Sent(); }
  std::vector<std::string> Posted();
  // The bytes of every message sent since the last take.
  std::vector<std::vector<UCHAR>> SentMessages() { return Network.SentMessages(); }
  void Deliver(const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data = {});
  USHORT AppId() const { return static_cast<USHORT>(Port->getApplicationId()); }
  // Runs the connection's shutDown on a thread of its own. With AdvanceClock the manual clock ends its wait for a
  // hang-up; without, it returns while shutDown still waits, and FinishShutDown joins it.
  void ShutDownConnection(bool AdvanceClock);
  void FinishShutDown();
  bool ShutDownWaited = false;
  std::thread ShutDownThread;
  std::atomic<PKTHREAD> ShutDownWorker{nullptr};

  static ULONG_PTR NTAPI Callback(PVOID Context, ULONG Event, CCapiMessageHandler* Handle, ULONG_PTR A, ULONG_PTR B,
                                  ULONG_PTR C, ULONG_PTR D);

  CCapiPortNT* Port = nullptr;
  CCapiMessageHandler* Connection = nullptr;
  // Answers of the callback.
  ULONG_PTR IncomingAnswer = 2;
  ULONG_PTR ReceiveAnswer = 0;
  USHORT LastResult = 0;

  std::mutex Lock;
  std::vector<std::string> Events;
  capidouble::CapiNetwork Network;
};
