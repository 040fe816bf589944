/*
 * Implements the kernel's string runtime: counted strings are set up, copied, compared, converted
 * to and from numbers, ANSI text and GUIDs, and freed. Length and MaximumLength are USHORT byte
 * counts, not characters, and Length, not a terminator, says where a string ends. The exported
 * routines are mostly thin fronts over templates that serve both character widths. Initialized
 * strings borrow the caller's text, while the allocating conversions take a pool buffer that the
 * caller gives back through the matching free routine. No state is kept between calls.
 */
#include <type_traits>

#include <nt/rtl.h>

#include "ex_pool.h"
#include "rtl_upcase.h"
#include "vf_stop.h"

namespace {

// Tag of the string buffers the kernel allocates for its callers, "Strg" in memory.
constexpr ULONG StringTag = 0x67727453;

// Counts up to the terminator, which is not included. Text must be non-NULL; the exported routines
// filter NULL out first.
template <typename CH>
SIZE_T CountChars(const CH* Text)
{
  SIZE_T Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// Windows' ANSI code page for the system locale of this PC is 1252; only its Latin-1 part maps here.
CHAR UnicodeToAnsiChar(WCHAR Ch)
{
  // Anything above 0xFF becomes a question mark, so the conversion loses information: U+20AC comes
  // back as '?'.
  return Ch <= 0xFF ? (CHAR)(UCHAR)Ch : '?';
}

// The step through UCHAR prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
WCHAR AnsiToUnicodeChar(CHAR Ch)
{
  return (WCHAR)(UCHAR)Ch;
}

// Points Destination at Source without copying, so the text must outlive the string. "abc" as
// Unicode gives Length 6 and MaximumLength 8, the terminator counting only in the second.
template <typename STR>
void InitCounted(STR* Destination, decltype(Destination->Buffer) Source, SIZE_T Chars, SIZE_T MaxBytes)
{
  using CH = std::remove_pointer_t<decltype(Destination->Buffer)>;
  SIZE_T Bytes = Chars * sizeof(CH);
  // Leaves room for the terminator within MaxBytes, so both sums below fit a USHORT. A longer text
  // is silently cut: Unicode at 65532 bytes, ANSI at 65534.
  if (Bytes > MaxBytes - sizeof(CH)) {
    Bytes = MaxBytes - sizeof(CH);
  }
  Destination->Length = (USHORT)Bytes;
  Destination->MaximumLength = (USHORT)(Bytes + sizeof(CH));
  Destination->Buffer = Source;
}

// Copies what fits and terminates when there is room, as RtlCopyUnicodeString and RtlCopyString do.
template <typename STR>
void CopyCounted(STR* Destination, const STR* Source)
{
  using CH = std::remove_pointer_t<decltype(Destination->Buffer)>;
  // A missing source empties the destination but leaves its buffer and MaximumLength for later
  // use.
  if (Source == NULL) {
    Destination->Length = 0;
    return;
  }
  // Truncation is silent, as the routine returns nothing. A 10-byte source into a MaximumLength of
  // 8 copies 8 bytes and leaves no room for a terminator, so readers must go by Length.
  USHORT Bytes = Source->Length < Destination->MaximumLength ? Source->Length : Destination->MaximumLength;
  // Rounds down to whole characters, so that a wide character is not cut in half.
  Bytes -= Bytes % sizeof(CH);
  memmove(Destination->Buffer, Source->Buffer, Bytes);
  Destination->Length = Bytes;
  if (Bytes < Destination->MaximumLength) {
    Destination->Buffer[Bytes / sizeof(CH)] = 0;
  }
}

// Appends everything or nothing: if the text does not fit, Destination stays as it was. Bytes is a
// SIZE_T, so the sum is computed wider than the USHORT fields and cannot wrap there.
NTSTATUS AppendBytes(PUNICODE_STRING Destination, const WCHAR* Source, SIZE_T Bytes)
{
  if (Bytes == 0) {
    return STATUS_SUCCESS;
  }
  if (Destination->Length + Bytes > Destination->MaximumLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memmove((PUCHAR)Destination->Buffer + Destination->Length, Source, Bytes);
  Destination->Length = (USHORT)(Destination->Length + Bytes);
  if (Destination->Length < Destination->MaximumLength) {
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = UNICODE_NULL;
  }
  return STATUS_SUCCESS;
}

// Compares by numeric character value, not by any language's sort order. The sign of the result
// gives the order; its size has no meaning.
template <typename CH, typename UPCASE>
LONG CompareCounted(const CH* A, USHORT LengthA, const CH* B, USHORT LengthB, BOOLEAN CaseInSensitive, UPCASE Upcase)
{
  USHORT Chars = (LengthA < LengthB ? LengthA : LengthB) / sizeof(CH);
  for (USHORT i = 0; i < Chars; i++) {
    LONG Ca = (LONG)A[i];
    LONG Cb = (LONG)B[i];
    if (CaseInSensitive) {
      // Both sides are folded, so the result does not depend on which string has the capitals.
      Ca = (LONG)Upcase(A[i]);
      Cb = (LONG)Upcase(B[i]);
    }
    if (Ca != Cb) {
      return Ca - Cb;
    }
  }
  // With equal common parts the shorter string sorts first. The difference is in bytes: "AB"
  // against "ABC" in Unicode gives 4 - 6 = -2.
  return (LONG)LengthA - (LONG)LengthB;
}

// Folds a to z only; bytes above 0x7F come back unchanged, so accented letters stay case-sensitive
// in ANSI comparisons.
UCHAR UpperAnsi(CHAR Ch)
{
  UCHAR U = (UCHAR)Ch;
  return U >= 'a' && U <= 'z' ? (UCHAR)(U - 'a' + 'A') : U;
}

} // namespace

extern "C" {

// NULL is valid and gives an empty string without a buffer, which RtlFreeUnicodeString also
// accepts.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
  if (SourceString == NULL) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = NULL;
    return;
  }
  InitCounted(DestinationString, const_cast<PWSTR>(SourceString), CountChars(SourceString), UNICODE_STRING_MAX_BYTES);
}

VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString)
{
  if (SourceString == NULL) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = NULL;
    return;
  }
  InitCounted(DestinationString, const_cast<PCHAR>(SourceString), CountChars(SourceString), 0xFFFF);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
  RtlInitString(DestinationString, SourceString);
}

// The destination needs its Buffer and MaximumLength set beforehand; this routine does not
// allocate.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
  CopyCounted(DestinationString, SourceString);
}

VOID NTAPI RtlCopyString(PSTRING DestinationString, const STRING* SourceString)
{
  CopyCounted(DestinationString, SourceString);
}

// Source must be a valid string here, while RtlAppendUnicodeToString takes NULL as nothing to
// append.
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
  return AppendBytes(Destination, Source->Buffer, Source->Length);
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
  return Source == NULL ? STATUS_SUCCESS : AppendBytes(Destination, Source, CountChars(Source) * sizeof(WCHAR));
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
  return RtlpUpcaseChar(SourceCharacter);
}

LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
  return CompareCounted(String1->Buffer, String1->Length, String2->Buffer, String2->Length, CaseInSensitive,
                        RtlpUpcaseChar);
}

// Differing lengths settle the answer without looking at the text, since case folding works
// character by character and never changes a length.
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
  return (BOOLEAN)(String1->Length == String2->Length &&
                   RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0);
}

BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
  if (String1->Length > String2->Length) {
    return FALSE;
  }
  // String1's length is passed for both sides, which limits the comparison to the prefix and makes
  // the final length difference zero.
  return (BOOLEAN)(CompareCounted(String1->Buffer, String1->Length, String2->Buffer, String1->Length, CaseInSensitive,
                                  RtlpUpcaseChar) == 0);
}

LONG NTAPI RtlCompareString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
  // Viewed as UCHAR so that bytes above 0x7F compare as 128 to 255. As signed characters they
  // would sort before the ASCII ones.
  return CompareCounted(reinterpret_cast<const UCHAR*>(String1->Buffer), String1->Length,
                        reinterpret_cast<const UCHAR*>(String2->Buffer), String2->Length, CaseInSensitive,
                        [](UCHAR Ch) { return UpperAnsi((CHAR)Ch); });
}

BOOLEAN NTAPI RtlEqualString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
  return (BOOLEAN)(String1->Length == String2->Length && RtlCompareString(String1, String2, CaseInSensitive) == 0);
}

NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
  // The new buffer holds the text only, with no terminator, so MaximumLength equals Length.
  if (AllocateDestinationString) {
    DestinationString->Buffer =
        static_cast<PWSTR>(ExpAllocatePoolFor(PagedPool, SourceString->Length, StringTag, KI_CALLER()));
    if (DestinationString->Buffer == NULL) {
      return STATUS_NO_MEMORY;
    }
    DestinationString->MaximumLength = SourceString->Length;
  } else if (SourceString->Length > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // Each character is read before its own position is written, so without allocation source and
  // destination may share a buffer.
  for (USHORT i = 0; i < SourceString->Length / sizeof(WCHAR); i++) {
    DestinationString->Buffer[i] = RtlpUpcaseChar(SourceString->Buffer[i]);
  }
  DestinationString->Length = SourceString->Length;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
  if (Base == 0) {
    Base = 10;
  }
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  // The longest result is base 2, where 0xFFFFFFFF takes 32 digits.
  WCHAR Digits[33];
  SIZE_T Count = 0;
  // Runs at least once, so that 0 gives "0". Digits come out lowest first: 26 in base 16 stores
  // 'A', then '1', and the copy loop below reverses them to "1A".
  do {
    ULONG Digit = Value % Base;
    Digits[Count++] = (WCHAR)(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
    Value /= Base;
  } while (Value != 0);
  SIZE_T Bytes = Count * sizeof(WCHAR);
  // Checked before anything is written, so on overflow the caller's string is unchanged. The
  // terminator is not counted as needed space.
  if (Bytes > String->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (SIZE_T i = 0; i < Count; i++) {
    String->Buffer[i] = Digits[Count - 1 - i];
  }
  String->Length = (USHORT)Bytes;
  if (Bytes < String->MaximumLength) {
    String->Buffer[Count] = UNICODE_NULL;
  }
  return STATUS_SUCCESS;
}

// Parses blanks, an optional sign, an optional prefix and then digits, stopping at the first
// character that does not belong. Text without digits gives 0 and still succeeds, so success does
// not prove there was a number.
NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
  const WCHAR* Ch = String->Buffer;
  const WCHAR* End = String->Buffer + String->Length / sizeof(WCHAR);
  while (Ch < End && (*Ch == u' ' || *Ch == u'\t')) {
    Ch++;
  }
  bool Negative = false;
  if (Ch < End && (*Ch == u'-' || *Ch == u'+')) {
    Negative = *Ch == u'-';
    Ch++;
  }
  if (Base == 0) {
    Base = 10;
    // Prefixes count only with Base 0 and in lower case. With an explicit Base 16, "0x1F" stops at
    // the 'x' and gives 0; with Base 0 it gives 1 * 16 + 15 = 31.
    if (End - Ch >= 2 && Ch[0] == u'0') {
      switch (Ch[1]) {
      case u'x':
        Base = 16;
        Ch += 2;
        break;
      case u'o':
        Base = 8;
        Ch += 2;
        break;
      case u'b':
        Base = 2;
        Ch += 2;
        break;
      default:
        break;
      }
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG Result = 0;
  for (; Ch < End; Ch++) {
    ULONG Digit;
    if (*Ch >= u'0' && *Ch <= u'9') {
      Digit = *Ch - u'0';
    } else if (*Ch >= u'A' && *Ch <= u'F') {
      Digit = *Ch - u'A' + 10;
    } else if (*Ch >= u'a' && *Ch <= u'f') {
      Digit = *Ch - u'a' + 10;
    } else {
      break;
    }
    // A digit too large for the base ends the number without an error: "129" in base 8 gives 1 * 8
    // + 2 = 10.
    if (Digit >= Base) {
      break;
    }
    // There is no overflow check; the value wraps modulo 2^32. A minus sign is applied to it
    // afterwards, so "-10" is returned as 0xFFFFFFF6.
    Result = Result * Base + Digit;
  }
  *Value = Negative ? (ULONG)(0u - Result) : Result;
  return STATUS_SUCCESS;
}

ULONG NTAPI RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString)
{
  return UnicodeString->Length / sizeof(WCHAR) + 1;
}

// The terminator is included. The result can exceed what a USHORT holds, so it must be checked
// before it goes into MaximumLength.
ULONG NTAPI RtlxAnsiStringToUnicodeSize(PCANSI_STRING AnsiString)
{
  return (AnsiString->Length + 1) * sizeof(WCHAR);
}

NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString)
{
  ULONG Size = RtlxUnicodeStringToAnsiSize(SourceString);
  NTSTATUS Status = STATUS_SUCCESS;
  ULONG Chars = Size - 1;
  if (AllocateDestinationString) {
    DestinationString->Buffer = static_cast<PCHAR>(ExpAllocatePoolFor(PagedPool, Size, StringTag, KI_CALLER()));
    if (DestinationString->Buffer == NULL) {
      return STATUS_NO_MEMORY;
    }
    DestinationString->MaximumLength = (USHORT)Size;
  } else if (Size > DestinationString->MaximumLength) {
    // What fits is converted, terminated and reported as an overflow.
    if (DestinationString->MaximumLength == 0) {
      // Not even a terminator would fit, so the destination is left alone.
      return STATUS_BUFFER_OVERFLOW;
    }
    Status = STATUS_BUFFER_OVERFLOW;
    // Keeps one byte for the terminator: 10 characters into a MaximumLength of 6 give 5
    // characters, a terminator and STATUS_BUFFER_OVERFLOW.
    Chars = DestinationString->MaximumLength - 1u;
  }
  for (ULONG i = 0; i < Chars; i++) {
    DestinationString->Buffer[i] = UnicodeToAnsiChar(SourceString->Buffer[i]);
  }
  DestinationString->Buffer[Chars] = ANSI_NULL;
  DestinationString->Length = (USHORT)Chars;
  return Status;
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString)
{
  ULONG Size = RtlxAnsiStringToUnicodeSize(SourceString);
  // Keeps the later USHORT casts exact. The longest source that passes has 32766 characters.
  if (Size > 0xFFFF) {
    return STATUS_INVALID_PARAMETER_2;
  }
  if (AllocateDestinationString) {
    DestinationString->Buffer = static_cast<PWSTR>(ExpAllocatePoolFor(PagedPool, Size, StringTag, KI_CALLER()));
    if (DestinationString->Buffer == NULL) {
      return STATUS_NO_MEMORY;
    }
    DestinationString->MaximumLength = (USHORT)Size;
  } else if (Size > DestinationString->MaximumLength) {
    // Unlike the conversion to ANSI, a short buffer gets no partial result.
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < SourceString->Length; i++) {
    DestinationString->Buffer[i] = AnsiToUnicodeChar(SourceString->Buffer[i]);
  }
  DestinationString->Buffer[SourceString->Length] = UNICODE_NULL;
  DestinationString->Length = (USHORT)(SourceString->Length * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// Meant for buffers allocated by the routines here, not for strings from RtlInitUnicodeString,
// which point at memory the caller owns. The fields are cleared so that freeing the same string
// again does nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
  if (UnicodeString->Buffer != NULL) {
    ExpFreePoolFor(UnicodeString->Buffer, KI_CALLER());
  }
  UnicodeString->Buffer = NULL;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString)
{
  if (AnsiString->Buffer != NULL) {
    ExpFreePoolFor(AnsiString->Buffer, KI_CALLER());
  }
  AnsiString->Buffer = NULL;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Returns how many leading bytes agree, not an order as memcmp does; the blocks are equal when the
// result is Length.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
  const UCHAR* A = static_cast<const UCHAR*>(Source1);
  const UCHAR* B = static_cast<const UCHAR*>(Source2);
  SIZE_T Matching = 0;
  while (Matching < Length && A[Matching] == B[Matching]) {
    Matching++;
  }
  return Matching;
}

NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
  // 32 digits, 4 hyphens and 2 braces. Length covers these 76 bytes; the buffer and MaximumLength
  // add 2 for the terminator.
  constexpr USHORT Chars = 38;
  PWSTR Buffer = static_cast<PWSTR>(ExpAllocatePoolFor(PagedPool, (Chars + 1) * sizeof(WCHAR), StringTag, KI_CALLER()));
  if (Buffer == NULL) {
    return STATUS_NO_MEMORY;
  }
  static const char Hex[] = "0123456789ABCDEF";
  // Lays the bytes out in printing order. The three integers are split by shifts, highest byte
  // first, so Data1 0x1A2B3C4D prints as "1A2B3C4D"; Data4 is a byte array and is copied as it
  // stands.
  UCHAR Bytes[16] = {
      (UCHAR)(Guid.Data1 >> 24), (UCHAR)(Guid.Data1 >> 16), (UCHAR)(Guid.Data1 >> 8), (UCHAR)Guid.Data1,
      (UCHAR)(Guid.Data2 >> 8),  (UCHAR)Guid.Data2,         (UCHAR)(Guid.Data3 >> 8), (UCHAR)Guid.Data3,
  };
  memcpy(Bytes + 8, Guid.Data4, 8);
  SIZE_T Out = 0;
  Buffer[Out++] = u'{';
  for (int i = 0; i < 16; i++) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      Buffer[Out++] = u'-';
    }
    Buffer[Out++] = (WCHAR)Hex[Bytes[i] >> 4];
    Buffer[Out++] = (WCHAR)Hex[Bytes[i] & 0xF];
  }
  Buffer[Out++] = u'}';
  Buffer[Out] = UNICODE_NULL;
  GuidString->Buffer = Buffer;
  GuidString->Length = Chars * sizeof(WCHAR);
  GuidString->MaximumLength = (Chars + 1) * sizeof(WCHAR);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
  // Braces, 8-4-4-4-12 hex digits.
  static const char Shape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // The exact length also keeps every index of the loop below inside the string; text before or
  // after the braces is refused.
  if (GuidString->Length != (sizeof(Shape) - 1) * sizeof(WCHAR)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Starts at zero because the digits are combined in with OR.
  UCHAR Bytes[16] = {};
  int Nibble = 0;
  for (SIZE_T i = 0; i < sizeof(Shape) - 1; i++) {
    WCHAR Ch = GuidString->Buffer[i];
    if (Shape[i] != 'X') {
      if (Ch != (WCHAR)Shape[i]) {
        return STATUS_INVALID_PARAMETER;
      }
      continue;
    }
    ULONG Value;
    if (Ch >= u'0' && Ch <= u'9') {
      Value = Ch - u'0';
    } else if (Ch >= u'A' && Ch <= u'F') {
      Value = Ch - u'A' + 10;
    } else if (Ch >= u'a' && Ch <= u'f') {
      Value = Ch - u'a' + 10;
    } else {
      return STATUS_INVALID_PARAMETER;
    }
    // Two digits make a byte, the high half first: '1' gives 0x10, then 'A' makes it 0x1A.
    Bytes[Nibble / 2] = (UCHAR)(Bytes[Nibble / 2] | (Nibble % 2 == 0 ? Value << 4 : Value));
    Nibble++;
  }
  // Guid is written only once the whole text has been accepted, so a failed parse leaves the
  // caller's value as it was.
  Guid->Data1 = (ULONG)Bytes[0] << 24 | (ULONG)Bytes[1] << 16 | (ULONG)Bytes[2] << 8 | Bytes[3];
  Guid->Data2 = (USHORT)(Bytes[4] << 8 | Bytes[5]);
  Guid->Data3 = (USHORT)(Bytes[6] << 8 | Bytes[7]);
  memcpy(Guid->Data4, Bytes + 8, 8);
  return STATUS_SUCCESS;
}

} // extern "C"
