// Entry stub linked last into every user-mode DLL: DllMain sees DLL_PROCESS_ATTACH after the DLL's static objects
// are constructed, DLL_THREAD_ATTACH/DETACH for the threads started and ended while it is attached, and
// DLL_PROCESS_DETACH (at FreeLibrary or process end) before they are destroyed.
#include <dlfcn.h>

#include "Loader.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

namespace {

HINSTANCE ThisModule()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&ThisModule), &info) == 0) {
    return nullptr;
  }
  return static_cast<HINSTANCE>(info.dli_fbase);
}

void ProcessDetach(void*)
{
  HINSTANCE module = ThisModule();
  // lpvReserved is NULL for FreeLibrary and non-NULL at process end, as Windows passes it.
  LPVOID reserved = KvLoaderIsFreeing(module) ? nullptr : reinterpret_cast<LPVOID>(1);
  KvLoaderDetaching(module);
  DllMain(module, DLL_PROCESS_DETACH, reserved);
}

__attribute__((constructor)) void ProcessAttach()
{
  HINSTANCE module = ThisModule();
  KvLoaderAttaching(module, DllMain);
  KvLoaderAttachResult(module, DllMain(module, DLL_PROCESS_ATTACH, nullptr));
  // Registered after every static object of the DLL, so it runs before their destructors.
  __cxa_atexit(ProcessDetach, nullptr, &__dso_handle);
}

} // namespace
