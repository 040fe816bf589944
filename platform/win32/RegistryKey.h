// An open registry key of the process: a key handle of the PC's registry, reached through the gate.
#pragma once

#include "Win32Object.h"

class CRegistryKey : public CWin32Object {
 public:
  explicit CRegistryKey(ULONG gateHandle) : CWin32Object(Win32ObjectRegistryKey), m_GateHandle(gateHandle) {}
  BOOL OnLastHandleClosed() override;
  ULONG GateHandle() const { return m_GateHandle; }

 private:
  const ULONG m_GateHandle;
};
