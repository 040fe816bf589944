// Stand-ins, inside the engine's test image, for the objects the engine's own pieces call but do not build here: the
// layer-1 interface (toward a test lower device), the PLCI and the NCCI (which record what reaches them and answer as a
// test sets them up), the incoming-call broadcast (recorded) and the device instance. Tests read and set them through
// engineDoubles().
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "wdm.h"

class CCApplication;
class CNcci;
class CPlci;
class CTransferControlBlock;

// The image has its own allocator: nothing here allocates, so that the test may read and set it all.
struct EngineCall {
  const char* what; // "plci request", "ncci response", "broadcast alert", ...
  PVOID object;     // the PLCI, NCCI or application
  USHORT command;   // of the block
  ULONG value;      // the u32 at offset 8, or the call reference given
};

struct EngineDoubles {
  // The layer-1 interface.
  bool connected = true;
  bool frameReceived = true;
  ULONG payloadOffset = 1;
  PDEVICE_OBJECT lowerDevice = nullptr;
  int starts = 0;
  int stops = 0;
  int channelOpens = 0;
  NTSTATUS startStatus = STATUS_SUCCESS;

  // The PLCI: the value CONNECT_REQ gives a new PLCI (0: refused), the state every request or response leaves it in,
  // the info of its B-protocol check and connectB3Request, its line call reference.
  ULONG connectValue = 0x0201;
  ULONG plciState = 0;
  USHORT bProtocolInfo = 0;
  USHORT connectB3Info = 0;
  ULONG lineCallReference = 2;
  bool incoming = false;
  // What a close for a release does: answer, and (when it answers true) what signals the release later.
  bool closeAnswer = false;
  void (*onCloseForRelease)(PVOID context, CPlci* plci, CTransferControlBlock* block) = nullptr;
  PVOID closeContext = nullptr;

  // The NCCI: the value an open gives it (0: failed), the state every request leaves it in, what close does.
  ULONG ncciOpenValue = 0x10201;
  ULONG ncciState = 0;
  bool ncciCloseAnswer = false;
  void (*onNcciClose)(PVOID context, CNcci* ncci) = nullptr;

  int plcisAlive = 0;
  int nccisAlive = 0;

  static constexpr size_t MaxCalls = 512;
  EngineCall calls[MaxCalls] = {};
  size_t callCount = 0;
  std::mutex lock;

  void record(const char* what, PVOID object, USHORT command, ULONG value);

  // The test's side, compiled into the test.
  std::vector<EngineCall> takeCalls()
  {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<EngineCall> taken;
    for (size_t index = 0; index < callCount; ++index) {
      taken.push_back(calls[index]);
    }
    callCount = 0;
    return taken;
  }
  // Takes the calls recorded so far: whether one of them was named what.
  bool tookCall(const char* what)
  {
    for (const EngineCall& call : takeCalls()) {
      if (std::string(call.what) == what) {
        return true;
      }
    }
    return false;
  }
  void reset()
  {
    std::lock_guard<std::mutex> guard(lock);
    connected = true;
    frameReceived = true;
    payloadOffset = 1;
    lowerDevice = nullptr;
    starts = stops = channelOpens = 0;
    startStatus = STATUS_SUCCESS;
    connectValue = 0x0201;
    plciState = 0;
    bProtocolInfo = 0;
    connectB3Info = 0;
    lineCallReference = 2;
    incoming = false;
    closeAnswer = false;
    onCloseForRelease = nullptr;
    closeContext = nullptr;
    ncciOpenValue = 0x10201;
    ncciState = 0;
    ncciCloseAnswer = false;
    onNcciClose = nullptr;
    plcisAlive = nccisAlive = 0;
    callCount = 0;
  }
};

EngineDoubles& engineDoubles();
