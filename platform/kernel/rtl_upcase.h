// Upper-casing of UTF-16 code units as the kernel's case-insensitive comparisons do it (strings, registry names).
#pragma once

#include <nt/rtl.h>

inline WCHAR RtlpUpcaseChar(WCHAR Ch)
{
  if (Ch < u'a') {
    return Ch;
  }
  if (Ch <= u'z') {
    return (WCHAR)(Ch - (u'a' - u'A'));
  }
  // Latin-1 letters; U+00F7 is the division sign and U+00FF has its capital outside Latin-1.
  if (Ch >= 0xE0 && Ch <= 0xFE && Ch != 0xF7) {
    return (WCHAR)(Ch - 0x20);
  }
  if (Ch == 0xFF) {
    return 0x178;
  }
  return Ch;
}
