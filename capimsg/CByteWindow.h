// The bytes of a message that one field may be read from: the whole message, or the contents of one structure.
// A read outside the window gives 0; offsets are message offsets.
#pragma once

#include "CMessageCracker.h"

class CByteWindow {
public:
  CByteWindow(const UCHAR* message, ULONG begin, ULONG end) : m_message(message), m_begin(begin), m_end(end) {}

  // The contents of a found structure, inside this window.
  CByteWindow inner(const CCapiStruct& found) const
  {
    if (found.isEmpty() || found.contents() < m_message + m_begin || found.contents() > m_message + m_end) {
      return CByteWindow(m_message, m_begin, m_begin);
    }
    ULONG begin = (ULONG)(found.contents() - m_message);
    return clipped(begin, begin + found.length);
  }

  // The contents of the structure whose length byte lies at offset, taken as it stands (no escape).
  CByteWindow structureAt(ULONG offset) const
  {
    if (!holds(offset, 1)) {
      return CByteWindow(m_message, m_begin, m_begin);
    }
    return clipped(offset + 1, offset + 1 + m_message[offset]);
  }

  bool holds(ULONG offset, ULONG count) const
  {
    return offset >= m_begin && offset <= m_end && count <= m_end - offset;
  }

  ULONG available(ULONG offset) const { return offset >= m_begin && offset < m_end ? m_end - offset : 0; }

  ULONG byteAt(ULONG offset) const { return holds(offset, 1) ? m_message[offset] : 0; }
  ULONG wordAt(ULONG offset) const
  {
    return holds(offset, 2) ? (ULONG)(m_message[offset] | m_message[offset + 1] << 8) : 0;
  }
  ULONG dwordAt(ULONG offset) const { return holds(offset, 4) ? wordAt(offset) | wordAt(offset + 2) << 16 : 0; }
  ULONGLONG qwordAt(ULONG offset) const
  {
    return holds(offset, 8) ? (ULONGLONG)dwordAt(offset) | (ULONGLONG)dwordAt(offset + 4) << 32 : 0;
  }

  const UCHAR* at(ULONG offset) const { return m_message + offset; }
  ULONG begin() const { return m_begin; }
  ULONG end() const { return m_end; }

private:
  CByteWindow clipped(ULONG begin, ULONG end) const
  {
    if (begin < m_begin) {
      begin = m_begin;
    }
    if (end > m_end) {
      end = m_end;
    }
    return CByteWindow(m_message, begin, end < begin ? begin : end);
  }

  const UCHAR* m_message;
  ULONG m_begin;
  ULONG m_end;
};
