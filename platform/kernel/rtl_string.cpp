#include <nt/rtl.h>

namespace {

template <typename CH>
SIZE_T CountChars(const CH* Text) {
  SIZE_T Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

}  // namespace

extern "C" {

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString == NULL) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = NULL;
    return;
  }
  SIZE_T Bytes = CountChars(SourceString) * sizeof(WCHAR);
  if (Bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) {
    Bytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
  }
  DestinationString->Length = (USHORT)Bytes;
  DestinationString->MaximumLength = (USHORT)(Bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
  if (SourceString == NULL) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = NULL;
    return;
  }
  SIZE_T Bytes = CountChars(SourceString);
  if (Bytes > 0xFFFE) {
    Bytes = 0xFFFE;
  }
  DestinationString->Length = (USHORT)Bytes;
  DestinationString->MaximumLength = (USHORT)(Bytes + 1);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  RtlInitString(DestinationString, SourceString);
}

SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const UCHAR* A = static_cast<const UCHAR*>(Source1);
  const UCHAR* B = static_cast<const UCHAR*>(Source2);
  SIZE_T Matching = 0;
  while (Matching < Length && A[Matching] == B[Matching]) {
    Matching++;
  }
  return Matching;
}

}  // extern "C"
