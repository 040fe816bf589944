// A user-mode DLL for the loader tests: it writes what happens to it into the journal file named by
// KV_TEST_JOURNAL, so the test sees the order of static construction, DllMain and static destruction.
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

namespace {

void Journal(const char* line)
{
  const char* path = getenv("KV_TEST_JOURNAL");
  if (path == nullptr) {
    return;
  }
  if (FILE* file = fopen(path, "a")) {
    fprintf(file, "%s\n", line);
    fclose(file);
  }
}

struct CStaticProbe {
  CStaticProbe() { Journal("construct"); }
  ~CStaticProbe() { Journal("destroy"); }
};

CStaticProbe g_Probe;
LONG g_AttachCount = 0;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
  if (reason == DLL_PROCESS_ATTACH) {
    g_AttachCount++;
    Journal("attach");
    if (getenv("KV_TEST_NO_THREAD_CALLS") != nullptr && !DisableThreadLibraryCalls(module)) {
      Journal("thread calls stay on");
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    Journal(reserved == nullptr ? "detach free" : "detach exit");
  } else if (reason == DLL_THREAD_ATTACH) {
    Journal("thread attach");
  } else if (reason == DLL_THREAD_DETACH) {
    Journal("thread detach");
  }
  return getenv("KV_TEST_REFUSE_ATTACH") == nullptr ? TRUE : FALSE;
}

extern "C" __attribute__((visibility("default"))) LONG WINAPI TestDllAttachCount(VOID)
{
  return g_AttachCount;
}

extern "C" __attribute__((visibility("default"))) const KV_EXPORT_ORDINAL KvExportOrdinals[] = {
    {7, "TestDllAttachCount"},
    {0, nullptr},
};
