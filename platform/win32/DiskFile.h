// A regular file of the PC's drives opened with CreateFile: one host descriptor, with the share mode of the open held
// as locks on the host file, so that every handle of every process of the PC sees it.
#pragma once

#include <string>

#include "Win32Object.h"

class CDiskFile : public CWin32Object {
public:
  // Opens as CreateFile does; NULL with the last error set on failure.
  static CDiskFile* Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags);
  // Whether an open with that access and share mode could be made now beside the PC's open handles; false with
  // ERROR_SHARING_VIOLATION set when not.
  static bool ShareAllows(const std::string& host, DWORD access, DWORD share);
  // Whether the file is the image or a loaded module of a running process of the PC, or the image of a loaded
  // driver: it cannot be deleted or overwritten then (ERROR_ACCESS_DENIED, set when it is).
  static bool InUse(const std::string& host);

  ~CDiskFile() override;

  BOOL Read(LPVOID buffer, DWORD length, LPDWORD done);
  BOOL Write(LPCVOID buffer, DWORD length, LPDWORD done);
  DWORD Seek(LONG low, PLONG high, DWORD method);
  DWORD Size(LPDWORD high);
  BOOL Times(LPFILETIME creation, LPFILETIME access, LPFILETIME write);
  int Descriptor() const { return m_Descriptor; }

private:
  CDiskFile(int descriptor, DWORD access)
      : CWin32Object(Win32ObjectDiskFile), m_Descriptor(descriptor), m_Access(access)
  {
  }

  const int m_Descriptor;
  const DWORD m_Access;
};
