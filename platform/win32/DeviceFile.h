// A device file: one open of a driver's device through the gate, i.e. one file object in the PC's kernel.
#pragma once

#include <mutex>

#include "Win32Object.h"

class CDeviceFile : public CWin32Object {
public:
  CDeviceFile(ULONG kernelHandle, bool overlapped)
      : CWin32Object(Win32ObjectDeviceFile), m_KernelHandle(kernelHandle), m_Overlapped(overlapped)
  {
  }

  // CloseHandle: IRP_MJ_CLEANUP (waited for, also when the driver pends it), then IRP_MJ_CLOSE.
  BOOL OnLastHandleClosed() override;

  // The file is signalled when its last I/O completed, for waits and GetOverlappedResult without an event.
  bool IsWaitable() const override { return true; }
  bool IsSignaled(const CWin32Thread*) const override { return m_Signaled; }
  void SetSignaled(bool signaled);

  ULONG KernelHandle() const { return m_KernelHandle; }
  bool IsOverlapped() const { return m_Overlapped; }
  // A file opened without FILE_FLAG_OVERLAPPED takes one read, write or device control at a time: the next call on
  // it, from any thread, waits until the one before has completed.
  std::mutex& SynchronousIoLock() { return m_SynchronousIo; }

private:
  const ULONG m_KernelHandle;
  const bool m_Overlapped;
  bool m_Signaled = false;
  std::mutex m_SynchronousIo;
};
