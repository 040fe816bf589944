// A trace line assembled in a caller's buffer; every append is cut at the buffer's end and the text stays
// NUL-terminated.
#pragma once

#include "wintypes.h"

class CTraceLine {
public:
  CTraceLine(PCHAR buffer, ULONG size) : m_text(buffer), m_size(size), m_length(0) { m_text[0] = 0; }

  void append(const char* text)
  {
    while (*text != 0) {
      appendChar(*text++);
    }
  }

  void appendChar(CHAR c)
  {
    if (m_length + 1 < m_size) {
      m_text[m_length++] = c;
      m_text[m_length] = 0;
    }
  }

  // Upper-case hexadecimal, at least digits wide.
  void appendHex(ULONG value, ULONG digits)
  {
    CHAR reversed[8];
    ULONG count = 0;
    do {
      reversed[count++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0 && count < sizeof(reversed));
    for (ULONG pad = count; pad < digits; pad++) {
      appendChar('0');
    }
    while (count > 0) {
      appendChar(reversed[--count]);
    }
  }

  // Right-aligned in width columns.
  void appendDecimal(ULONG value, ULONG width)
  {
    CHAR reversed[10];
    ULONG count = 0;
    do {
      reversed[count++] = (CHAR)('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (ULONG pad = count; pad < width; pad++) {
      appendChar(' ');
    }
    while (count > 0) {
      appendChar(reversed[--count]);
    }
  }

  ULONG length() const { return m_length; }
  const char* text() const { return m_text; }

private:
  PCHAR m_text;
  ULONG m_size;
  ULONG m_length;
};
