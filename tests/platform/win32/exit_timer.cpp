// A program that returns from main with a periodic multimedia timer running. Its static object stands for a
// DLL's: once its destructor began, no timer callback may run any more.
#include <unistd.h>

#include <atomic>

#include <windows.h>

namespace {

std::atomic<bool> g_Destroyed{false};

struct CExitProbe {
  ~CExitProbe()
  {
    g_Destroyed = true;
    Sleep(100);
  }
};

CExitProbe g_Probe;

VOID CALLBACK Tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
  if (g_Destroyed) {
    _exit(3);
  }
}

} // namespace

int main()
{
  if (timeSetEvent(2, 1, Tick, 0, TIME_PERIODIC) == 0) {
    return 2;
  }
  Sleep(20);
  return 0;
}
