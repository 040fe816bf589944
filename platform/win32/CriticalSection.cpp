// Critical sections: recursive for the owning thread. The lock is a pthread mutex behind DebugInfo, so that
// thread sanitizers see the ordering the lock gives.
#include <pthread.h>

#include <new>

#include <windows.h>

namespace {

// Backs each critical section with a recursive pthread mutex that is allocated at initialisation
// and reached through DebugInfo, so initialisation comes before the first enter and deletion after
// the last leave. Once set up, RecursionCount and OwningThread change only under that mutex:
// entering locks and then counts up, leaving counts down and then unlocks.
pthread_mutex_t* LockOf(LPCRITICAL_SECTION section)
{
  return static_cast<pthread_mutex_t*>(section->DebugInfo);
}

} // namespace

extern "C" {

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
  auto* lock = new (std::nothrow) pthread_mutex_t;
  if (lock == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  lpCriticalSection->DebugInfo = lock;
  // -1 is how Windows marks a section nobody holds. Entering and leaving do not update it here, so
  // it does not tell whether the section is taken.
  lpCriticalSection->LockCount = -1;
  lpCriticalSection->RecursionCount = 0;
  lpCriticalSection->OwningThread = nullptr;
  lpCriticalSection->LockSemaphore = nullptr;
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
  pthread_mutex_lock(LockOf(lpCriticalSection));
  lpCriticalSection->RecursionCount++;
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
  // The mutex is recursive, so this also succeeds for the thread that already holds it, and
  // RecursionCount goes from 1 to 2.
  if (pthread_mutex_trylock(LockOf(lpCriticalSection)) != 0) {
    return FALSE;
  }
  lpCriticalSection->RecursionCount++;
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
  // Done before the unlock, since afterwards another thread may be writing its own ID. After two
  // enters the first leave keeps the owner.
  if (--lpCriticalSection->RecursionCount == 0) {
    lpCriticalSection->OwningThread = nullptr;
  }
  pthread_mutex_unlock(LockOf(lpCriticalSection));
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
  pthread_mutex_t* lock = LockOf(lpCriticalSection);
  if (lock != nullptr) {
    pthread_mutex_destroy(lock);
    delete lock;
  }
  lpCriticalSection->DebugInfo = nullptr;
}

} // extern "C"
