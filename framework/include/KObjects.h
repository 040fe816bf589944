// Wrappers of kernel dispatcher objects and locks, each holding its object embedded.
#pragma once

#include "wdm.h"

// Designates the wrapped object: embedded in the wrapper or allocated by the holder. Every wrapper here holds
// its object embedded; none holds a referenced object.
class KObjectHolder {
public:
  static constexpr ULONGLONG Embedded = 0;
  static constexpr ULONGLONG Allocated = ~0ull;

  explicit KObjectHolder(PVOID object) : m_mode(Embedded), m_object(object) {}
  ~KObjectHolder() { Release(); }

  KObjectHolder(const KObjectHolder&) = delete;
  KObjectHolder& operator=(const KObjectHolder&) = delete;

  PVOID Object() const { return m_object; }
  bool IsValid() const { return m_object != nullptr; }
  void Release();

private:
  ULONGLONG m_mode;
  PVOID m_object;
};

class KEventObject {
public:
  KEventObject(EVENT_TYPE type, BOOLEAN initialState);

  NTSTATUS Wait(KPROCESSOR_MODE mode = KernelMode, BOOLEAN alertable = FALSE, PLARGE_INTEGER timeout = nullptr,
                KWAIT_REASON reason = Executive);
  LONG Set(KPRIORITY increment = IO_NO_INCREMENT, BOOLEAN wait = FALSE);
  void Clear();
  PRKEVENT Event() { return &m_event; }

private:
  KObjectHolder m_holder;
  KEVENT m_event;
};

class KMutexObject {
public:
  explicit KMutexObject(ULONG level = 1);

  NTSTATUS Wait(KPROCESSOR_MODE mode = KernelMode, BOOLEAN alertable = FALSE, PLARGE_INTEGER timeout = nullptr,
                KWAIT_REASON reason = Executive);
  LONG Release(BOOLEAN wait = FALSE);

private:
  KObjectHolder m_holder;
  KMUTEX m_mutex;
};

// A spin lock that keeps the holder's old IRQL; released on the acquiring thread. No lock above DISPATCH_LEVEL.
class KSpinLockObject {
public:
  KSpinLockObject();

  KSpinLockObject(const KSpinLockObject&) = delete;
  KSpinLockObject& operator=(const KSpinLockObject&) = delete;

  void Lock(bool atDispatchLevel = false);
  void Unlock();

private:
  PKSPIN_LOCK m_pLock;
  KSPIN_LOCK m_lock;
  KIRQL m_savedIrql;
};

class KAtomicCounter {
public:
  KAtomicCounter() : m_value(0) {}

  ULONG increment() { return static_cast<ULONG>(InterlockedIncrement(&m_value)); }
  ULONG decrement() { return static_cast<ULONG>(InterlockedDecrement(&m_value)); }
  ULONG exchange(ULONG value) { return static_cast<ULONG>(InterlockedExchange(&m_value, static_cast<LONG>(value))); }
  ULONG value() const { return static_cast<ULONG>(__atomic_load_n(&m_value, __ATOMIC_SEQ_CST)); }

private:
  volatile LONG m_value;
};

// State bits read on any thread (dispatch, completion routines) while handlers on others change them: every change
// is interlocked, every read a full-barrier load, so a reader sees each change whole and in order.
class KAtomicFlags {
public:
  KAtomicFlags() : m_value(0) {}

  ULONG value() const { return static_cast<ULONG>(__atomic_load_n(&m_value, __ATOMIC_SEQ_CST)); }
  void set(ULONG bits) { InterlockedOr(&m_value, static_cast<LONG>(bits)); }
  // Answers the bits as they were before.
  ULONG clear(ULONG bits) { return static_cast<ULONG>(InterlockedAnd(&m_value, ~static_cast<LONG>(bits))); }

private:
  volatile LONG m_value;
};
