// Holds the manager's worker inside an application's release: the stand-in PLCI's close for the release waits until
// the test opens the gate, then tells the release that the PLCI is closed.
#pragma once

#include <atomic>

#include "CCApplication.h"
#include "CPlci.h"
#include "EngineDoubles.h"
#include "wdm.h"

class ReleaseGate {
public:
  // From here on, the release of an application with a PLCI holds the worker until open.
  ReleaseGate()
  {
    KeInitializeEvent(&m_open, NotificationEvent, FALSE);
    engineDoubles().closeAnswer = true;
    engineDoubles().closeContext = this;
    engineDoubles().onCloseForRelease = [](PVOID context, CPlci* plci, CTransferControlBlock* block) {
      auto* gate = static_cast<ReleaseGate*>(context);
      gate->m_held = true;
      KeWaitForSingleObject(&gate->m_open, Executive, KernelMode, FALSE, nullptr);
      plci->application()->disconnectIndication(plci->value(), 0, block);
    };
  }
  ReleaseGate(const ReleaseGate&) = delete;
  ReleaseGate& operator=(const ReleaseGate&) = delete;

  bool held() const { return m_held; }
  void open() { KeSetEvent(&m_open, IO_NO_INCREMENT, FALSE); }

private:
  KEVENT m_open;
  std::atomic<bool> m_held{false};
};
