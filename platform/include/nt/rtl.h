// Run-time library of the kernel: doubly and singly linked lists, counted strings, object attributes, memory
// helpers and the version query. Everything else in nt/ stands on these types.
#pragma once

#include <string.h>

#include "../wintypes.h"
#include "../ntstatus.h"

#ifndef NTAPI
#define NTAPI
#endif
#ifndef FORCEINLINE
// Forces these small list helpers to be inlined, and `inline` also lets several source files
// include the header without duplicate definitions. The #ifndef keeps a definition made earlier by
// another header.
#define FORCEINLINE inline __attribute__((always_inline))
#endif
#ifndef DECLSPEC_NORETURN
#define DECLSPEC_NORETURN [[noreturn]]
#endif

typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef const CHAR* PCSZ;

// ---- lists ---------------------------------------------------------------------------------------------------

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// A head must go through this before any other doubly linked list call: an empty list is a head
// pointing at itself, not one holding NULL links, and the insert and remove code follows both
// links without testing them.
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead)
{
  ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
  return (BOOLEAN)(ListHead->Flink == ListHead);
}

// Returns TRUE when the list the entry was on is now empty.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
  // Both neighbours are read up front, and the entry's own links are left as they were. Removing
  // the same entry twice would write through those stale links into whatever list the old
  // neighbours are on now.
  PLIST_ENTRY Flink = Entry->Flink;
  PLIST_ENTRY Blink = Entry->Blink;
  Blink->Flink = Flink;
  Flink->Blink = Blink;
  // The neighbours coincide when the head alone remains: in H-A-H removing A gives Flink == Blink
  // == H, while in H-A-B-H it gives B and H, so FALSE.
  return (BOOLEAN)(Flink == Blink);
}

// Unlinks and returns the first entry. On an empty list Entry is the head itself, so the caller
// gets ListHead back rather than NULL and has to test IsListEmpty first.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
  PLIST_ENTRY Entry = ListHead->Flink;
  PLIST_ENTRY Flink = Entry->Flink;
  ListHead->Flink = Flink;
  Flink->Blink = ListHead;
  return Entry;
}

// Mirror image of RemoveHeadList, with the same result on an empty list: the head comes back, not
// NULL. Combined with InsertTailList it gives last-in first-out order; RemoveHeadList with
// InsertTailList gives a queue.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
  PLIST_ENTRY Entry = ListHead->Blink;
  PLIST_ENTRY Blink = Entry->Blink;
  ListHead->Blink = Blink;
  Blink->Flink = ListHead;
  return Entry;
}

FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
  // The old last entry is saved because ListHead->Blink is overwritten at the end. On an empty
  // list Blink is the head, so the write to Blink->Flink sets the head's forward link and no
  // special case is needed.
  PLIST_ENTRY Blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = Blink;
  Blink->Flink = Entry;
  ListHead->Blink = Entry;
}

// Puts Entry in front of the current first entry. Entry must not be on a list at this point, since
// its links are overwritten without unlinking it from its old neighbours.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
  PLIST_ENTRY Flink = ListHead->Flink;
  Entry->Flink = Flink;
  Entry->Blink = ListHead;
  Flink->Blink = Entry;
  ListHead->Flink = Entry;
}

// Splices the list that ListToAppend heads (the head entry included, as on Windows) before ListHead.
FORCEINLINE VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend)
{
  // The old tail is kept for the last step, because ListHead->Blink is replaced before
  // ListToAppend->Blink can be pointed at it. With H-A-B and X-C the result is H-A-B-X-C: X ends
  // up as an ordinary element, so a pure head has to be unlinked from its entries beforehand and
  // the first entry passed instead.
  PLIST_ENTRY ListEnd = ListHead->Blink;
  ListHead->Blink->Flink = ListToAppend;
  ListHead->Blink = ListToAppend->Blink;
  // Must run before ListToAppend->Blink changes, as that field still names the last entry of the
  // appended list, which now has to close the ring.
  ListToAppend->Blink->Flink = ListHead;
  ListToAppend->Blink = ListEnd;
}

// Takes the most recently pushed entry. Unlike the doubly linked removals it returns NULL on an
// empty list and leaves the head alone. No lock is taken here, so concurrent users have to
// serialize access themselves.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
  PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
  if (FirstEntry != NULL) {
    ListHead->Next = FirstEntry->Next;
  }
  return FirstEntry;
}

// The new entry is linked to the rest before the head points to it. A head is empty when its Next
// is NULL, so it must be zeroed before first use.
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
  Entry->Next = ListHead->Next;
  ListHead->Next = Entry;
}

// ---- counted strings -----------------------------------------------------------------------------------------

// Lengths are in bytes; Buffer need not be NUL-terminated.
typedef struct _STRING {
  USHORT Length;
  // Capacity of Buffer in bytes, against which appends and copies are measured; Length is the part
  // in use and must not exceed it.
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

// Same layout as STRING, but Buffer holds WCHARs while both lengths still count bytes: three
// characters are Length 6. Divide by sizeof(WCHAR) before indexing Buffer.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)
// The largest even value a USHORT holds, as a length has to cover whole two-byte characters: 65534
// bytes are 32767 of them.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)

// The two overloads let one RTL_CONSTANT_STRING serve wide and narrow literals. The cast only
// removes const to fit Buffer; the literal stays read-only, so nothing may write through the
// result. The macro takes sizes with sizeof, so it needs an array and not a pointer: u"AB" gives
// Length 4 and MaximumLength 6.
inline PWSTR RtlpConstantStringBuffer(const WCHAR* String)
{
  return const_cast<PWSTR>(String);
}
inline PCHAR RtlpConstantStringBuffer(const CHAR* String)
{
  return const_cast<PCHAR>(String);
}
// For a literal: RTL_CONSTANT_STRING(u"\\Device\\X").
#define RTL_CONSTANT_STRING(s)                                                                                         \
  {                                                                                                                    \
    (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), RtlpConstantStringBuffer(s)                               \
  }

// ---- object attributes ---------------------------------------------------------------------------------------

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
// The OR of the eight OBJ_ flags above, 0x2 + 0x10 + 0x20 + 0x40 + 0x80 + 0x100 + 0x200 + 0x400 =
// 0x7F2. A new flag has to be added here too.
#define OBJ_VALID_ATTRIBUTES 0x000007F2L

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

#if UINTPTR_MAX > 0xFFFFFFFFu
// Two ULONGs, each padded to 8 bytes, plus four 8-byte pointers make 48; with 4-byte pointers
// there is no padding and six fields make 24.
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48, "OBJECT_ATTRIBUTES is 48 bytes on x64");
#else
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24, "OBJECT_ATTRIBUTES is 24 bytes on x86");
#endif

// Stores the name pointer, not a copy, so the UNICODE_STRING and its buffer must outlive the use
// of the attributes. The argument p is evaluated once per assignment and should have no side
// effects.
#define InitializeObjectAttributes(p, n, a, r, s)                                                                      \
  do {                                                                                                                 \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                                           \
    (p)->RootDirectory = (r);                                                                                          \
    (p)->Attributes = (a);                                                                                             \
    (p)->ObjectName = (n);                                                                                             \
    (p)->SecurityDescriptor = (s);                                                                                     \
    (p)->SecurityQualityOfService = NULL;                                                                              \
  } while (0)

// ---- memory --------------------------------------------------------------------------------------------------

#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Source and destination may overlap here, which RtlCopyMemory does not allow.
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// Length comes before Fill, the reverse of memset's order; swapped arguments would still compile.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))

// ---- versions ------------------------------------------------------------------------------------------------

#define NTDDI_WINXP 0x05010000
// The high word is the OS version and the next byte the service pack, so 0x05010200 is 5.1 with
// service pack 2 and plain numeric comparison orders releases.
#define NTDDI_WINXPSP2 0x05010200
#define NTDDI_WINXPSP3 0x05010300
#define NTDDI_WS03 0x05020000
#define NTDDI_WS03SP1 0x05020100
#define NTDDI_VISTA 0x06000000
#define NTDDI_VISTASP1 0x06000100
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000

// Matches the signature of RtlIsNtDdiVersionAvailable, so that routine can be called through a
// pointer.
typedef BOOLEAN(NTAPI* PFN_RTL_IS_NTDDI_VERSION_AVAILABLE)(ULONG Version);

extern "C" {

// ---- string calls --------------------------------------------------------------------------------------------

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString);
// Returns nothing, so a source longer than the destination's MaximumLength is cut without notice;
// compare the lengths beforehand when that matters.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
VOID NTAPI RtlCopyString(PSTRING DestinationString, const STRING* SourceString);
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
LONG NTAPI RtlCompareString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlEqualString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive);
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// With AllocateDestinationString TRUE the routine supplies the buffer and the caller releases it
// with RtlFreeUnicodeString; with FALSE the destination must bring its own Buffer and
// MaximumLength. The ANSI and Unicode conversions below follow the same scheme.
NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
ULONG NTAPI RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString);
ULONG NTAPI RtlxAnsiStringToUnicodeSize(PCANSI_STRING AnsiString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// Number of leading bytes that match.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);

} // extern "C"
