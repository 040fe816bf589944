// Copies a string into a fixed field, cut to the field and always terminated.
#pragma once

#include <string.h>

template <size_t N>
void CopyBounded(char (&field)[N], const char* text)
{
  const size_t length = strnlen(text, N - 1);
  memcpy(field, text, length);
  field[length] = 0;
}
