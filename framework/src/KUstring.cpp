/*
 * Counted wide strings that either borrow a caller's text or own a pool buffer, with m_owned
 * telling which. Assign and Append work within the present capacity and fail when it is too small;
 * GrowMaxBy and AssignConcat are the ones that allocate. KUnitName builds a base name followed by
 * a number in a buffer of its own.
 */
#include "KUstring.h"

#include <string.h>

#include "KDebugTrace.h"
#include "KMemory.h"

// Counts characters, not bytes; NULL counts as empty.
size_t wideLength(PCWSTR text)
{
  size_t length = 0;
  while (text != nullptr && text[length] != 0) {
    ++length;
  }
  return length;
}

namespace {

// A wide C string as a counted one; NULL or an over-long text give an empty string.
UNICODE_STRING countedOf(PCWSTR text)
{
  UNICODE_STRING string = {0, 0, nullptr};
  size_t bytes = wideLength(text) * sizeof(WCHAR);
  if (text != nullptr && bytes < UNICODE_STRING_MAX_BYTES) {
    string.Length = static_cast<USHORT>(bytes);
    string.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    string.Buffer = const_cast<PWSTR>(text);
  }
  return string;
}

} // namespace

KUstring::KUstring() : m_string{0, 0, nullptr}, m_owned(0) {}

// Borrows the text without copying it, so the text must outlive this object or the next GrowMaxBy.
KUstring::KUstring(PCWSTR text) : m_string(countedOf(text)), m_owned(0) {}

// With owned set, the buffer passes to this object, and the caller must not free it.
KUstring::KUstring(const UNICODE_STRING& string, bool owned) : m_string(string), m_owned(owned ? 1 : 0) {}

// An odd capacity is rounded down: 7 bytes give 3 characters and a MaximumLength of 6. If the
// allocation fails, the capacity stays 0 and a later Assign of any non-empty text returns
// STATUS_BUFFER_TOO_SMALL.
KUstring::KUstring(USHORT capacityBytes, POOL_TYPE poolType) : m_string{0, 0, nullptr}, m_owned(1)
{
  USHORT characters = capacityBytes / sizeof(WCHAR);
  m_string.Buffer = new (poolType) WCHAR[characters];
  if (m_string.Buffer != nullptr) {
    m_string.MaximumLength = static_cast<USHORT>(characters * sizeof(WCHAR));
  }
}

KUstring::~KUstring()
{
  Free();
}

// A borrowed text is only forgotten. Either way the object is left as an empty string.
void KUstring::Free()
{
  if (m_owned && m_string.Buffer != nullptr) {
    operator delete[](m_string.Buffer, NonPagedPool);
  }
  m_string.Buffer = nullptr;
  m_string.Length = 0;
  m_string.MaximumLength = 0;
}

NTSTATUS KUstring::Assign(PCUNICODE_STRING text)
{
  if (text->Length > m_string.MaximumLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (text->Length != 0) {
    // memmove, because the source may be part of this same buffer.
    memmove(m_string.Buffer, text->Buffer, text->Length);
  }
  m_string.Length = text->Length;
  return STATUS_SUCCESS;
}

NTSTATUS KUstring::Assign(PCWSTR text)
{
  UNICODE_STRING string = countedOf(text);
  return Assign(&string);
}

NTSTATUS KUstring::Append(PCUNICODE_STRING text)
{
  return RtlAppendUnicodeStringToString(&m_string, text);
}

NTSTATUS KUstring::Append(PCWSTR text)
{
  UNICODE_STRING string = countedOf(text);
  return Append(&string);
}

// Adds to the capacity, not to the length: a MaximumLength of 20 bytes and 5 extra characters give
// 30 bytes. The contents are copied before the old buffer goes, and a borrowed string becomes an
// owned one. On failure the string is unchanged.
NTSTATUS KUstring::GrowMaxBy(USHORT extraCharacters, POOL_TYPE poolType)
{
  size_t newBytes = m_string.MaximumLength + static_cast<size_t>(extraCharacters) * sizeof(WCHAR);
  PWCHAR buffer = newBytes <= UNICODE_STRING_MAX_BYTES ? new (poolType) WCHAR[newBytes / sizeof(WCHAR)] : nullptr;
  if (buffer == nullptr) {
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! KUstring::GrowMaxBy failed");
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (m_string.Length != 0) {
    memcpy(buffer, m_string.Buffer, m_string.Length);
  }
  if (m_owned && m_string.Buffer != nullptr) {
    operator delete[](m_string.Buffer, NonPagedPool);
  }
  m_string.Buffer = buffer;
  m_string.MaximumLength = static_cast<USHORT>(newBytes);
  m_owned = 1;
  return STATUS_SUCCESS;
}

// Replaces the contents by prefix followed by text, with room counted for a terminator.
NTSTATUS KUstring::AssignConcat(PCWSTR prefix, PCWSTR text, POOL_TYPE poolType)
{
  size_t needed = wideLength(prefix) + wideLength(text) + 1;
  if (needed > MaximumLength()) {
    if (needed * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES) {
      return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = GrowMaxBy(static_cast<USHORT>(needed - MaximumLength()), poolType);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  NTSTATUS status = Assign(prefix);
  if (NT_SUCCESS(status)) {
    status = Append(text);
  }
  return status;
}

KUnitName::KUnitName(PCWSTR base, ULONG unit, ULONG radix)
    : m_buffer(nullptr), m_unit(unit), m_baseLength(static_cast<ULONG>(wideLength(base))),
      m_radix(radix), m_string{0, 0, nullptr}, m_owned(1)
{
  // Room for four digits and the terminator.
  constexpr ULONG digitRoom = 4;
  const ULONG characters = m_baseLength + digitRoom + 1;
  if (characters * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES) {
    // The name stays empty, and the destructor finds a null buffer.
    return;
  }
  m_buffer = new (PagedPool) WCHAR[characters];
  if (m_buffer == nullptr) {
    return;
  }
  memcpy(m_buffer, base, m_baseLength * sizeof(WCHAR));
  // Describes the tail of m_buffer, so the digits are written straight behind the base. Base
  // "Unit" with number 12 in radix 10 gives "Unit12", 12 bytes long in a buffer of 9 characters.
  UNICODE_STRING digits = {0, static_cast<USHORT>(digitRoom * sizeof(WCHAR)), m_buffer + m_baseLength};
  if (!NT_SUCCESS(RtlIntegerToUnicodeString(unit, radix, &digits))) {
    // A number of more than four digits does not fit, and the name is then the base alone.
    digits.Length = 0;
  }
  m_buffer[m_baseLength + digits.Length / sizeof(WCHAR)] = 0;
  m_string.Buffer = m_buffer;
  m_string.Length = static_cast<USHORT>(m_baseLength * sizeof(WCHAR) + digits.Length);
  m_string.MaximumLength = static_cast<USHORT>(characters * sizeof(WCHAR));
}

KUnitName::~KUnitName()
{
  if (m_owned && m_buffer != nullptr) {
    operator delete[](m_buffer, PagedPool);
  }
}
