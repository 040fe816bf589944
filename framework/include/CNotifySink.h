// A two-call notification interface: something about a subject went away, something arrived or is done. The
// framework's PnP watcher reports through it, and the CAPI engine's transfer blocks build on the same shape.
#pragma once

#include "wdm.h"

class CNotifySink {
public:
  virtual void notifyGone(PVOID subject) = 0;
  virtual void notifyReady(PVOID subject) = 0;

protected:
  ~CNotifySink() = default;
};
