// The Windows C runtime's formatting calls for package code: sprintf, vsprintf, _snprintf and _vsnprintf with
// Windows semantics (%ws, %S, %wZ, %I64x, %p, l meaning 32 bits). They map onto the one formatter of the platform;
// glibc's printf family never sees a Windows format string, and none of its symbols is replaced.
#pragma once

// The C library's declarations come first, so the names below stay ours once the headers are in.
#include <cstdio>
#include <stdarg.h>
#include <stdio.h>

#include <type_traits>

#include "wintypes.h"

// Formats into buffer, writing at most capacity characters and no terminator. Returns the length the complete
// output has, whether or not it fitted.
size_t kvFormatV(char* buffer, size_t capacity, const char* format, va_list args);

// Windows _vsnprintf: the output and a terminator when they fit; exactly count characters and no terminator when
// the output is count long (result count) or longer (result -1).
int kv_vsnprintf(char* buffer, size_t count, const char* format, va_list args);

// Bounded vsprintf: always terminated within size bytes; the result is the length written, or -1 when cut.
int kv_vsprintf_bounded(char* buffer, size_t size, const char* format, va_list args);

inline int _vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
  return kv_vsnprintf(buffer, count, format, args);
}

inline int _snprintf(char* buffer, size_t count, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  int result = kv_vsnprintf(buffer, count, format, args);
  va_end(args);
  return result;
}

namespace kvcrt {

// The size of the destination when the compiler can see it (an array), else none (SIZE_MAX), as on Windows.
template <class T>
constexpr size_t destinationSize()
{
  using D = std::remove_reference_t<T>;
  if constexpr (std::is_array_v<D>) {
    return sizeof(D);
  } else {
    return static_cast<size_t>(-1);
  }
}

template <class T>
inline int vsprintf(T&& buffer, const char* format, va_list args)
{
  return kv_vsprintf_bounded(buffer, destinationSize<T>(), format, args);
}

template <class T>
inline int sprintf(T&& buffer, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  int result = kv_vsprintf_bounded(buffer, destinationSize<T>(), format, args);
  va_end(args);
  return result;
}

} // namespace kvcrt

#define sprintf kvcrt::sprintf
#define vsprintf kvcrt::vsprintf
