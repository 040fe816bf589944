// Base of every object a process-local Win32 handle can name, and the dispatcher state that waits share.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <windows.h>

class CWin32Thread;

enum WIN32_OBJECT_TYPE {
  Win32ObjectEvent,
  Win32ObjectSemaphore,
  Win32ObjectMutex,
  Win32ObjectThread,
  Win32ObjectDeviceFile,
  Win32ObjectRegistryKey,
  Win32ObjectDiskFile,
  Win32ObjectFind,
  Win32ObjectProcess,
  Win32ObjectToken,
};

const char* Win32ObjectTypeName(WIN32_OBJECT_TYPE type);

class CWin32Object {
public:
  explicit CWin32Object(WIN32_OBJECT_TYPE type) : m_Type(type) {}
  virtual ~CWin32Object() = default;
  CWin32Object(const CWin32Object&) = delete;
  CWin32Object& operator=(const CWin32Object&) = delete;

  WIN32_OBJECT_TYPE Type() const { return m_Type; }
  void Reference() { m_References.fetch_add(1, std::memory_order_relaxed); }
  void Dereference();

  // Called once, when the last handle naming the object is closed; device files end their file object here.
  virtual BOOL OnLastHandleClosed() { return TRUE; }

  // Dispatcher interface. All of these run with the dispatcher lock held.
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignaled(const CWin32Thread* thread) const;
  // Consumes one signal for the thread whose wait it ends; answers true when that was an abandoned mutex.
  virtual bool Satisfy(CWin32Thread* thread);

  std::vector<CWin32Thread*> m_Waiters;

private:
  const WIN32_OBJECT_TYPE m_Type;
  std::atomic<LONG> m_References{1};
};

// One lock for the signal state of every waitable object, as the NT dispatcher database has.
class CDispatcher {
public:
  static std::mutex& Lock();
  // Wakes the threads waiting on the object; the caller holds the lock and has changed its state.
  static void SignalObject(CWin32Object* object);
  // The wait of WaitForMultipleObjectsEx on referenced objects; answers a WAIT_* value.
  static DWORD Wait(DWORD count, CWin32Object* const* objects, BOOL waitAll, DWORD milliseconds, BOOL alertable);
};
