// An open registry key of the process: a key handle of the PC's registry, reached through the gate.
#pragma once

#include <string>

#include "Win32Object.h"

class CRegistryKey : public CWin32Object {
public:
  CRegistryKey(ULONG gateHandle, std::u16string path)
      : CWin32Object(Win32ObjectRegistryKey), m_GateHandle(gateHandle), m_Path(std::move(path))
  {
  }
  BOOL OnLastHandleClosed() override;
  ULONG GateHandle() const { return m_GateHandle; }
  // The registry path the key was found at, after WOW64's view of it.
  const std::u16string& Path() const { return m_Path; }

private:
  const ULONG m_GateHandle;
  const std::u16string m_Path;
};
