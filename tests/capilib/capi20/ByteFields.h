// Little-endian fields of CAPI messages at any offset, as the tests build and read them.
#pragma once

#include <string.h>

template <typename T>
T Read(const void* at)
{
  T value;
  memcpy(&value, at, sizeof(value));
  return value;
}

template <typename T>
void Write(void* at, T value)
{
  memcpy(at, &value, sizeof(value));
}
