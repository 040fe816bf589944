// kvapi.dll loaded as its callers load it, with its exports bound by name.
#pragma once

#include <kvapi.h>

struct KVAPI_LIBRARY {
  HMODULE Module = nullptr;
  PFN_kvOpen Open = nullptr;
  PFN_kvClose Close = nullptr;
  PFN_kvWrite Write = nullptr;
  PFN_kvEnumAdapter EnumAdapter = nullptr;
  PFN_kvSetProperty SetProperty = nullptr;
  PFN_kvGetProperty GetProperty = nullptr;
  PFN_kvEnumAdapterEx EnumAdapterEx = nullptr;
  PFN_kvGetTraceSetting GetTraceSetting = nullptr;
  PFN_kvSetTraceSetting SetTraceSetting = nullptr;
  PFN_kvInit Init = nullptr;
  PFN_kvDone Done = nullptr;

  template <typename T>
  void Bind(T& entry, const char* name)
  {
    entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(Module, name)));
  }

  bool Load(const char* path)
  {
    Module = LoadLibraryA(path);
    if (Module == nullptr) {
      return false;
    }
    Bind(Open, "kvOpen");
    Bind(Close, "kvClose");
    Bind(Write, "kvWrite");
    Bind(EnumAdapter, "kvEnumAdapter");
    Bind(SetProperty, "kvSetProperty");
    Bind(GetProperty, "kvGetProperty");
    Bind(EnumAdapterEx, "kvEnumAdapterEx");
    Bind(GetTraceSetting, "kvGetTraceSetting");
    Bind(SetTraceSetting, "kvSetTraceSetting");
    Bind(Init, "kvInit");
    Bind(Done, "kvDone");
    return Open && Close && Write && EnumAdapter && SetProperty && GetProperty && EnumAdapterEx && GetTraceSetting &&
           SetTraceSetting && Init && Done;
  }
};
