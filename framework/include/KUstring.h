// Counted UTF-16 strings that own their buffer, and the builder of names with a unit number.
#pragma once

#include "wdm.h"

class KUstring {
public:
  KUstring();
  // Over the caller's text, not owned.
  explicit KUstring(PCWSTR text);
  // Takes the string over as it is.
  KUstring(const UNICODE_STRING& string, bool owned);
  // An owned, empty string with room for capacity bytes; without a buffer when the pool has none.
  KUstring(USHORT capacityBytes, POOL_TYPE poolType);
  ~KUstring();

  KUstring(const KUstring&) = delete;
  KUstring& operator=(const KUstring&) = delete;

  operator PUNICODE_STRING() { return &m_string; }
  PCUNICODE_STRING Get() const { return &m_string; }
  bool IsValid() const { return m_string.Buffer != nullptr; }
  // In characters.
  USHORT Length() const { return m_string.Length / sizeof(WCHAR); }
  USHORT MaximumLength() const { return m_string.MaximumLength / sizeof(WCHAR); }
  PCWSTR Buffer() const { return m_string.Buffer; }

  // STATUS_BUFFER_TOO_SMALL when the text does not fit; no terminator is added.
  NTSTATUS Assign(PCUNICODE_STRING text);
  NTSTATUS Assign(PCWSTR text);
  // RtlAppendUnicodeStringToString: terminated when there is room.
  NTSTATUS Append(PCUNICODE_STRING text);
  NTSTATUS Append(PCWSTR text);
  NTSTATUS GrowMaxBy(USHORT extraCharacters, POOL_TYPE poolType);
  NTSTATUS AssignConcat(PCWSTR prefix, PCWSTR text, POOL_TYPE poolType);
  void Free();

private:
  UNICODE_STRING m_string;
  UCHAR m_owned;
};

// base followed by unit in the radix (10 or 16), NUL-terminated, in PagedPool.
class KUnitName {
public:
  KUnitName(PCWSTR base, ULONG unit, ULONG radix = 10);
  ~KUnitName();

  KUnitName(const KUnitName&) = delete;
  KUnitName& operator=(const KUnitName&) = delete;

  bool IsValid() const { return m_buffer != nullptr; }
  PCWSTR Text() const { return m_buffer; }
  PUNICODE_STRING String() { return &m_string; }

private:
  PWCHAR m_buffer;
  // Unit and radix stay in the record for whoever inspects it; the name is built from them once.
  [[maybe_unused]] ULONG m_unit;
  ULONG m_baseLength;
  [[maybe_unused]] ULONG m_radix;
  UNICODE_STRING m_string;
  UCHAR m_owned;
};

size_t wideLength(PCWSTR text);
