// What the engine tests share: the image's trace with every mask bit set and its lines read back, a manual clock, a
// lower test device behind the stand-in layer-1 interface, a manager the test starts, applications with signal and
// release interfaces that record what they hear, and the checks that nothing leaked or
// broke a rule.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CCApplication.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "EngineDoubles.h"
#include "ImageTrace.h"
#include "KDebugTrace.h"
#include "MessageBuilder.h"

USHORT wordAt(const UCHAR* message, ULONG offset);
ULONG dwordAt(const UCHAR* message, ULONG offset);

// The device instance's side of one application: each signal pass fetches everything pending.
class TestSignal : public CCapiSignalInterface {
public:
  void onSignalMessage(CCApplication* application) override;

  // Copies of the messages fetched, in order.
  std::vector<std::vector<UCHAR>> messages();
  // How many messages each signal pass fetched (passes that found none included).
  std::vector<size_t> passes();
  // Runs at the start of every pass, on the worker (a test may hold the worker there).
  std::function<void()> atPass;
  // Off: the passes fetch nothing, and the test is the one caller of getMessage.
  std::atomic<bool> fetch{true};

private:
  std::mutex m_lock;
  std::vector<std::vector<UCHAR>> m_messages;
  std::vector<size_t> m_passes;
};

// A request that reached the lower device, which completes each at once with success.
struct LowerWrite {
  ULONG ioControlCode;
  std::vector<UCHAR> input;
};

class TestRelease : public CCapiReleaseInterface {
public:
  void onApplicationReleased(CCApplication* application) override;
  std::atomic<int> released{0};
};

// The image under test: the engine's own, or another one built from the same fixture.
#ifndef KV_ENGINE_IMAGE
#define KV_ENGINE_IMAGE "kvcapiengine"
#endif

// A request the lower device may keep instead of completing it at once; answers whether it kept it.
using LowerRequestHook = std::function<bool(PIRP irp)>;
void setLowerRequestHook(LowerRequestHook hook);

class EngineTest : public ::testing::Test {
protected:
  static constexpr const char* Image = KV_ENGINE_IMAGE;

  void SetUp() override;
  void TearDown() override;

  void startManager();
  CCApplication* registerApplication(ULONG connections = 2, ULONG blocks = 7, ULONG length = 2048,
                                     USHORT* info = nullptr);
  // Puts the message and waits until the worker has handled everything queued so far.
  USHORT put(CCApplication* application, const kvtest::MessageBuilder& message);
  // Waits, bounded, until the predicate holds; answers whether it did.
  static bool waitUntil(const std::function<bool()>& predicate);
  // Waits until the manager's worker has handled all blocks queued before the call.
  void settle();
  static std::vector<LowerWrite> lowerRequests();
  // A D-channel frame as kvusb delivers it (its header octet first), handed to the worker; waits until its block
  // has come back.
  void receiveFrame(const std::vector<UCHAR>& frame);

  static std::vector<std::string> traceTexts();
  static bool traced(const std::string& text);
  template <class... Arguments>
  static std::string format(const char* text, Arguments... arguments)
  {
    return kvtest::windowsFormat(text, arguments...);
  }

  std::optional<CCapiL1Interface> l1;
  // One block that settle sends through the worker: without an application it comes straight back.
  std::optional<CTCBResource> settlePool;
  std::optional<CCapiManager> manager;
  TestSignal signal;
  TestRelease release;

private:
  kvtest::ImageSession m_session;
  PDRIVER_OBJECT m_lowerDriver = nullptr;
  PDEVICE_OBJECT m_lowerDevice = nullptr;
};
