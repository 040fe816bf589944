// The CAPI library of the caller's width, loaded as a CAPI application loads it, with its exports found by ordinal.
#pragma once

#include <capi20.h>

struct CAPI_LIBRARY {
  HMODULE Module = nullptr;
  CAPI_REGISTER_ROUTINE Register = nullptr;
  CAPI_RELEASE_ROUTINE Release = nullptr;
  CAPI_PUT_MESSAGE_ROUTINE PutMessage = nullptr;
  CAPI_GET_MESSAGE_ROUTINE GetMessage = nullptr;
  CAPI_WAIT_FOR_SIGNAL_ROUTINE WaitForSignal = nullptr;
  CAPI_GET_MANUFACTURER_ROUTINE GetManufacturer = nullptr;
  CAPI_GET_VERSION_ROUTINE GetVersion = nullptr;
  CAPI_GET_SERIAL_NUMBER_ROUTINE GetSerialNumber = nullptr;
  CAPI_GET_PROFILE_ROUTINE GetProfile = nullptr;
  CAPI_INSTALLED_ROUTINE Installed = nullptr;

  // False when the library or one of its ordinals 1 to 10 is missing.
  bool Load(const char* path)
  {
    Module = LoadLibraryA(path);
    if (Module == nullptr) {
      return false;
    }
    Register = reinterpret_cast<CAPI_REGISTER_ROUTINE>(Ordinal(1));
    Release = reinterpret_cast<CAPI_RELEASE_ROUTINE>(Ordinal(2));
    PutMessage = reinterpret_cast<CAPI_PUT_MESSAGE_ROUTINE>(Ordinal(3));
    GetMessage = reinterpret_cast<CAPI_GET_MESSAGE_ROUTINE>(Ordinal(4));
    WaitForSignal = reinterpret_cast<CAPI_WAIT_FOR_SIGNAL_ROUTINE>(Ordinal(5));
    GetManufacturer = reinterpret_cast<CAPI_GET_MANUFACTURER_ROUTINE>(Ordinal(6));
    GetVersion = reinterpret_cast<CAPI_GET_VERSION_ROUTINE>(Ordinal(7));
    GetSerialNumber = reinterpret_cast<CAPI_GET_SERIAL_NUMBER_ROUTINE>(Ordinal(8));
    GetProfile = reinterpret_cast<CAPI_GET_PROFILE_ROUTINE>(Ordinal(9));
    Installed = reinterpret_cast<CAPI_INSTALLED_ROUTINE>(Ordinal(10));
    return Register && Release && PutMessage && GetMessage && WaitForSignal && GetManufacturer && GetVersion &&
           GetSerialNumber && GetProfile && Installed;
  }

  void* Ordinal(WORD ordinal) const
  {
    return reinterpret_cast<void*>(GetProcAddress(Module, MAKEINTRESOURCEA(ordinal)));
  }
};
