/*
 * Exercises the registry emulation from two sides: the Zw key and value calls, and the text hive
 * that keeps the tree across a restart. The tests share one CmRegistryStore instance, so the
 * Registry fixture empties it before and after each test and closes the handles its Open and
 * Create helpers collected. HiveFile adds a temporary file that the store is attached to, and
 * simulates a restart by detaching, resetting and attaching again. Tables drive the value types,
 * the short-buffer answers and the hive round trips; the last of these call the formatter and
 * parser directly, without the store.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <wdm.h>

#include <kernel/reg_hive.h>
#include <kernel/reg_store.h>

#include "StopRecorder.h"

namespace {

// A freshly reset store has the Services key but no kvusb beneath it, so tests that need this key
// build it with CreatePath.
const char16_t DebugKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvusb\\Debug";
const char16_t ServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

std::vector<UCHAR> Bytes(const void* Data, size_t Size)
{
  return std::vector<UCHAR>(static_cast<const UCHAR*>(Data), static_cast<const UCHAR*>(Data) + Size);
}

// Takes exactly the units in Text, two bytes each. A terminating NUL is part of the result only if
// the caller put it into the string, as in std::u16string(u"1\0", 2), which gives 4 bytes.
std::vector<UCHAR> Utf16Bytes(const std::u16string& Text)
{
  return Bytes(Text.data(), Text.size() * 2);
}

// Gives each test an empty store and keeps track of the handles it opens. Tests may open keys into
// the same variable again and again, because each successful handle is also recorded in Open_.
class Registry : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Detached first, so that the reset works on a store with no file behind it.
    CmRegistryStore::Instance().DetachHive();
    CmRegistryStore::Instance().Reset();
  }
  void TearDown() override
  {
    // Handles to keys that the test deleted are in this list too; a deleted key still has a handle
    // to close.
    for (HANDLE Handle : Open_) {
      ZwClose(Handle);
    }
    CmRegistryStore::Instance().DetachHive();
    CmRegistryStore::Instance().Reset();
  }

  // With Root left NULL the path must be absolute; with a key handle as Root it is relative and
  // has no leading backslash. A failed open is returned to the caller and records nothing.
  NTSTATUS Open(const char16_t* Path, HANDLE* Handle, HANDLE Root = NULL)
  {
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, (PCWSTR)Path);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, NULL);
    NTSTATUS Status = ZwOpenKey(Handle, KEY_READ, &Attributes);
    if (NT_SUCCESS(Status)) {
      Open_.push_back(*Handle);
    }
    return Status;
  }
  // Creates one key, the last component of the path; the parents must exist already. Success
  // covers both a new and an existing key, and Disposition tells the two apart.
  NTSTATUS Create(const char16_t* Path, HANDLE* Handle, ULONG* Disposition = NULL, ULONG Options = 0)
  {
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, (PCWSTR)Path);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // Stands in when the caller does not care about the disposition, so the call is always given a
    // place to write it.
    ULONG Ignored;
    NTSTATUS Status =
        ZwCreateKey(Handle, KEY_ALL_ACCESS, &Attributes, 0, NULL, Options, Disposition ? Disposition : &Ignored);
    if (NT_SUCCESS(Status)) {
      Open_.push_back(*Handle);
    }
    return Status;
  }
  // Creates every key of the path, as setup does before a driver starts.
  HANDLE CreatePath(const std::u16string& Path)
  {
    HANDLE Handle = NULL;
    // Walks the path one prefix at a time, since a create does not supply missing parents. The
    // search starts at 1 to step over the leading backslash: for DebugKey the first End is 9,
    // giving \Registry, the next is 17, giving \Registry\Machine, and so on down. Prefixes that
    // exist are simply opened, and the handle of each prefix stays open until TearDown.
    for (size_t End = Path.find(u'\\', 1);; End = Path.find(u'\\', End + 1)) {
      std::u16string Prefix = Path.substr(0, End);
      EXPECT_EQ(Create(Prefix.c_str(), &Handle), STATUS_SUCCESS) << "creating a prefix of the path";
      // With no backslash left, substr has taken the whole path and Handle is the key asked for.
      // Returning here also matters for the loop: End + 1 would wrap to 0 and start the walk
      // again.
      if (End == std::u16string::npos) {
        return Handle;
      }
    }
  }
  // Stores Data as it stands, with no terminator added for string types. An empty vector is passed
  // on as a size of 0.
  static NTSTATUS Set(HANDLE Key, const char16_t* Name, ULONG Type, const std::vector<UCHAR>& Data)
  {
    UNICODE_STRING ValueName;
    RtlInitUnicodeString(&ValueName, (PCWSTR)Name);
    return ZwSetValueKey(Key, &ValueName, 0, Type, (PVOID)Data.data(), (ULONG)Data.size());
  }
  // Stores the four bytes of Value in the machine's own order, low byte first on the little-endian
  // targets of Windows.
  static NTSTATUS SetDword(HANDLE Key, const char16_t* Name, ULONG Value)
  {
    return Set(Key, Name, REG_DWORD, Bytes(&Value, 4));
  }

  std::vector<HANDLE> Open_;
};

} // namespace

// ---- keys ----------------------------------------------------------------------------------------------------

TEST_F(Registry, MissingKeysAndMalformedPathsFailAsOnWindows)
{
  HANDLE Key;
  EXPECT_EQ(Open(DebugKey, &Key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(ServicesKey, &Key), STATUS_SUCCESS);
  EXPECT_EQ(Open(u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion", &Key), STATUS_SUCCESS);
  // An empty component in the middle is a bad name, while a missing leading backslash, below, is a
  // bad path: two different statuses.
  EXPECT_EQ(Open(u"\\Registry\\Machine\\\\System", &Key), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(Open(u"Registry\\Machine", &Key), STATUS_OBJECT_PATH_SYNTAX_BAD);
  ULONG Disposition = 0;
  EXPECT_EQ(Create(DebugKey, &Key, &Disposition), STATUS_OBJECT_NAME_NOT_FOUND) << "the service key is missing";

  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Registry\\Machine");
  OBJECT_ATTRIBUTES Attributes;
  InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
  // Any Length other than sizeof(OBJECT_ATTRIBUTES), 48 on 64-bit Windows, must be rejected even
  // though the name is good.
  Attributes.Length = 40;
  EXPECT_EQ(ZwOpenKey(&Key, KEY_READ, &Attributes), STATUS_INVALID_PARAMETER);
}

TEST_F(Registry, CreateTellsNewFromExistingAndNamesIgnoreCase)
{
  HANDLE Services, Again, Lower;
  ULONG Disposition = 0;
  EXPECT_EQ(Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvusb", &Services, &Disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(Disposition, (ULONG)REG_CREATED_NEW_KEY);
  EXPECT_EQ(Create(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\KVUSB", &Again, &Disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(Disposition, (ULONG)REG_OPENED_EXISTING_KEY);
  // Written through the first handle and read through a handle opened with other casing, under a
  // value name in other casing again, which shows that the handles share one key.
  EXPECT_EQ(SetDword(Services, u"Start", 3), STATUS_SUCCESS);
  EXPECT_EQ(Open(u"\\registry\\MACHINE\\system\\CurrentControlSet\\Services\\KvUsb", &Lower), STATUS_SUCCESS);

  UNICODE_STRING Value = RTL_CONSTANT_STRING(u"START");
  UCHAR Buffer[32];
  ULONG Result = 0;
  ASSERT_EQ(ZwQueryValueKey(Lower, &Value, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Result),
            STATUS_SUCCESS);
  // The low byte of the DWORD 3.
  EXPECT_EQ(((PKEY_VALUE_PARTIAL_INFORMATION)Buffer)->Data[0], 3);

  // Enumeration shows the case the key was created with.
  HANDLE Parent;
  ASSERT_EQ(Open(ServicesKey, &Parent), STATUS_SUCCESS);
  ASSERT_EQ(ZwEnumerateKey(Parent, 0, KeyBasicInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  PKEY_BASIC_INFORMATION Basic = (PKEY_BASIC_INFORMATION)Buffer;
  // NameLength counts bytes and the name carries no terminator, so the string is built from 10 / 2
  // = 5 characters.
  EXPECT_EQ(std::u16string(Basic->Name, Basic->NameLength / 2), u"kvusb");
}

TEST_F(Registry, OpenThroughARootDirectoryHandle)
{
  HANDLE Service = CreatePath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvcapi\\Parameters");
  ASSERT_NE(Service, nullptr);
  HANDLE Services, Relative;
  ASSERT_EQ(Open(ServicesKey, &Services), STATUS_SUCCESS);
  // Relative to Services, and in lower case although the key was created as Parameters.
  EXPECT_EQ(Open(u"kvcapi\\parameters", &Relative, Services), STATUS_SUCCESS);
  // The query below still uses Relative, so it depends on a failed open leaving the handle
  // variable as it was.
  EXPECT_EQ(Open(u"kvcapi\\Missing", &Relative, Services), STATUS_OBJECT_NAME_NOT_FOUND);
  UCHAR Buffer[256];
  ULONG Result;
  ASSERT_EQ(ZwQueryKey(Relative, KeyNameInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  PKEY_NAME_INFORMATION Name = (PKEY_NAME_INFORMATION)Buffer;
  // The full path comes back although the handle was opened by a relative one, and with the casing
  // of creation, Parameters, not the casing of the open.
  EXPECT_EQ(std::u16string(Name->Name, Name->NameLength / 2),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvcapi\\Parameters");
}

TEST_F(Registry, DeleteOnlyLeavesAndDeletedKeysAnswerSo)
{
  HANDLE Debug = CreatePath(DebugKey);
  HANDLE Service;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvusb", &Service), STATUS_SUCCESS);
  // Refused while Debug is still beneath it; the same call succeeds further down, after Debug has
  // gone.
  EXPECT_EQ(ZwDeleteKey(Service), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(Debug), STATUS_SUCCESS);
  // The handle outlives its key: it is still a handle, but both writing through it and deleting
  // again answer that the key is deleted.
  EXPECT_EQ(SetDword(Debug, u"common", 1), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(Debug), STATUS_KEY_DELETED);
  HANDLE Gone;
  EXPECT_EQ(Open(DebugKey, &Gone), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwDeleteKey(Service), STATUS_SUCCESS);
  HANDLE Machine;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Sam", &Machine), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(Machine), STATUS_CANNOT_DELETE) << "a root of the hive stays";
}

TEST_F(Registry, EnumeratesSubkeysByNameAndValuesInCreationOrder)
{
  HANDLE Service = CreatePath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvmpa");
  HANDLE Sub;
  // Created in an order that differs from the sorted one. The expected alpha, Beta, Zeta also
  // needs a comparison that ignores case; by character code, Beta and Zeta would come before
  // alpha.
  for (const char16_t* Name : {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvmpa\\Zeta",
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvmpa\\alpha",
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvmpa\\Beta"}) {
    ASSERT_EQ(Create(Name, &Sub), STATUS_SUCCESS);
  }
  SetDword(Service, u"Start", 3);
  SetDword(Service, u"Type", 1);
  SetDword(Service, u"ErrorControl", 1);
  // Overwrites Start instead of adding a fourth value. The entry keeps its first place in the
  // order and the spelling it was first set with.
  SetDword(Service, u"start", 2);

  UCHAR Buffer[128];
  ULONG Result;
  std::vector<std::u16string> Keys, Values;
  // An index loop needs an end of its own: the status for no more entries stops it, and any other
  // failure ends the test instead of looping on.
  for (ULONG Index = 0;; Index++) {
    NTSTATUS Status = ZwEnumerateKey(Service, Index, KeyBasicInformation, Buffer, sizeof(Buffer), &Result);
    if (Status == STATUS_NO_MORE_ENTRIES) {
      break;
    }
    ASSERT_EQ(Status, STATUS_SUCCESS);
    PKEY_BASIC_INFORMATION Info = (PKEY_BASIC_INFORMATION)Buffer;
    Keys.push_back(std::u16string(Info->Name, Info->NameLength / 2));
  }
  for (ULONG Index = 0;; Index++) {
    NTSTATUS Status = ZwEnumerateValueKey(Service, Index, KeyValueBasicInformation, Buffer, sizeof(Buffer), &Result);
    if (Status == STATUS_NO_MORE_ENTRIES) {
      break;
    }
    ASSERT_EQ(Status, STATUS_SUCCESS);
    PKEY_VALUE_BASIC_INFORMATION Info = (PKEY_VALUE_BASIC_INFORMATION)Buffer;
    Values.push_back(std::u16string(Info->Name, Info->NameLength / 2));
  }
  EXPECT_EQ(Keys, (std::vector<std::u16string>{u"alpha", u"Beta", u"Zeta"}));
  EXPECT_EQ(Values, (std::vector<std::u16string>{u"Start", u"Type", u"ErrorControl"}));

  ASSERT_EQ(ZwQueryKey(Service, KeyFullInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  PKEY_FULL_INFORMATION Full = (PKEY_FULL_INFORMATION)Buffer;
  EXPECT_EQ(Full->SubKeys, 3u);
  EXPECT_EQ(Full->Values, 3u);
  // The maxima are in bytes: alpha has 5 characters, so 10, and ErrorControl has 12, so 24. The
  // longest data is a DWORD of 4.
  EXPECT_EQ(Full->MaxNameLen, 10u);
  EXPECT_EQ(Full->MaxValueNameLen, 24u);
  EXPECT_EQ(Full->MaxValueDataLen, 4u);
}

// ---- values --------------------------------------------------------------------------------------------------

struct VALUE_CASE {
  const char* Name;
  ULONG Type;
  std::vector<UCHAR> Data;
};

// Joins the fixture's store handling with a table row, so each row runs against a freshly reset
// store.
class RegistryTypes : public Registry, public ::testing::WithParamInterface<VALUE_CASE> {};

TEST_P(RegistryTypes, ReadBackInEveryInformationClass)
{
  const VALUE_CASE& Case = GetParam();
  HANDLE Key = CreatePath(DebugKey);
  // Set as "value" but queried as "Value" below, so a class that returns the name shows which
  // spelling was kept.
  ASSERT_EQ(Set(Key, u"value", Case.Type, Case.Data), STATUS_SUCCESS);
  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"Value");
  // The Align64 class expects a buffer aligned to 8, which a plain byte array does not promise.
  alignas(8) UCHAR Buffer[256];
  ULONG Result = 0;

  ASSERT_EQ(ZwQueryValueKey(Key, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  PKEY_VALUE_PARTIAL_INFORMATION Partial = (PKEY_VALUE_PARTIAL_INFORMATION)Buffer;
  // The partial form is three ULONGs, 12 bytes, followed directly by the data: 16 in all for a
  // DWORD and 12 for the empty binary value.
  EXPECT_EQ(Result, 12 + Case.Data.size());
  EXPECT_EQ(Partial->Type, Case.Type);
  EXPECT_EQ(Bytes(Partial->Data, Partial->DataLength), Case.Data);

  ASSERT_EQ(ZwQueryValueKey(Key, &Name, KeyValueFullInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  PKEY_VALUE_FULL_INFORMATION Full = (PKEY_VALUE_FULL_INFORMATION)Buffer;
  EXPECT_EQ(std::u16string(Full->Name, Full->NameLength / 2), u"value") << "the name as first set";
  EXPECT_EQ(Full->DataOffset, 32u) << "20 + 10 bytes of name, aligned to 4";
  EXPECT_EQ(Bytes(Buffer + Full->DataOffset, Full->DataLength), Case.Data);
  // The padding before the data counts in the length: 32 + 4 = 36 for a DWORD, although name and
  // header end at 30.
  EXPECT_EQ(Result, Full->DataOffset + Case.Data.size());

  ASSERT_EQ(ZwQueryValueKey(Key, &Name, KeyValueBasicInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  // The basic form has a header of three ULONGs and the 5-character name, with no data.
  EXPECT_EQ(Result, 12u + 10u);
  EXPECT_EQ(((PKEY_VALUE_BASIC_INFORMATION)Buffer)->Type, Case.Type);

  ASSERT_EQ(ZwQueryValueKey(Key, &Name, KeyValuePartialInformationAlign64, Buffer, sizeof(Buffer), &Result),
            STATUS_SUCCESS);
  EXPECT_EQ(Bytes(((PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64)Buffer)->Data, Case.Data.size()), Case.Data);
}

const ULONG DwordOne = 1;
// The string rows pass explicit lengths because the NULs, inner and final, belong to the data;
// built from the pointer alone, a string would stop at the first NUL.
const VALUE_CASE ValueCases[] = {
    {"Dword", REG_DWORD, Bytes(&DwordOne, 4)},
    {"String", REG_SZ, Utf16Bytes(std::u16string(u"Telvex3000_\0", 12))},
    {"ExpandString", REG_EXPAND_SZ, Utf16Bytes(std::u16string(u"%SystemRoot%\\kvusb.sys\0", 23))},
    {"MultiString", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"USB\\VID_1234\0USB\\Class_FF\0\0", 27))},
    {"Binary", REG_BINARY, {0x00, 0xFF, 0x10}},
    {"EmptyBinary", REG_BINARY, {}},
};

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, RegistryTypes, ::testing::ValuesIn(ValueCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct SHORT_BUFFER_CASE {
  const char* Name;
  std::u16string Stored; // REG_SZ data, terminator included
  // The buffer size told to the query, not the real size. It must stay below the 64 bytes of the
  // test's buffer, because the byte at this index is checked as well.
  ULONG Length;
  NTSTATUS Status;
  // The size the whole answer needs, reported on failure too, so that a caller can allocate and
  // ask again.
  ULONG ResultLength;
  // Whether type and data length are valid after the call; they are on an overflow, but not when
  // the header itself does not fit.
  bool HeaderFilled;
};

class RegistryShortBuffers : public Registry, public ::testing::WithParamInterface<SHORT_BUFFER_CASE> {};

// The framework's QueryDword asks for 4 data bytes: a short string fits and reads as a type mismatch, a longer
// one overflows and reads as missing.
TEST_P(RegistryShortBuffers, AnswerAsWindowsDoes)
{
  const SHORT_BUFFER_CASE& Case = GetParam();
  HANDLE Key = CreatePath(DebugKey);
  Set(Key, u"common", REG_SZ, Utf16Bytes(Case.Stored));
  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"common");
  UCHAR Buffer[64];
  // A fill that the answer would not leave intact, so that untouched bytes can be told from
  // written ones.
  memset(Buffer, 0xEE, sizeof(Buffer));
  ULONG Result = 0;
  EXPECT_EQ(ZwQueryValueKey(Key, &Name, KeyValuePartialInformation, Buffer, Case.Length, &Result), Case.Status);
  EXPECT_EQ(Result, Case.ResultLength);
  PKEY_VALUE_PARTIAL_INFORMATION Partial = (PKEY_VALUE_PARTIAL_INFORMATION)Buffer;
  if (Case.HeaderFilled) {
    EXPECT_EQ(Partial->Type, (ULONG)REG_SZ);
    // The length of the stored data, not of the part that fitted: 8 for the overflowing string,
    // though only 4 bytes had room.
    EXPECT_EQ(Partial->DataLength, Case.Stored.size() * 2);
  } else {
    EXPECT_EQ(Buffer[0], 0xEE) << "nothing written";
  }
  EXPECT_EQ(Buffer[Case.Length], 0xEE) << "nothing written past the buffer";
}

// The header takes 12 bytes. "1" with its NUL is 4 bytes, 12 + 4 = 16, and fits; "123" with its
// NUL is 8, so 20 are needed, 16 are there, and the answer overflows with the header filled. A
// length of 11 cannot hold the header, and 0 is the usual way to ask for the size; both are too
// small and write nothing.
const SHORT_BUFFER_CASE ShortBufferCases[] = {
    {"ShortStringFits", std::u16string(u"1\0", 2), 16, STATUS_SUCCESS, 16, true},
    {"LongStringOverflows", std::u16string(u"123\0", 4), 16, STATUS_BUFFER_OVERFLOW, 20, true},
    {"NoRoomForTheHeader", std::u16string(u"1\0", 2), 11, STATUS_BUFFER_TOO_SMALL, 16, false},
    {"SizeQuery", std::u16string(u"1\0", 2), 0, STATUS_BUFFER_TOO_SMALL, 16, false},
};

INSTANTIATE_TEST_SUITE_P(Table, RegistryShortBuffers, ::testing::ValuesIn(ShortBufferCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Registry, MissingValuesAndDeletedValues)
{
  HANDLE Key = CreatePath(DebugKey);
  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"usb");
  UCHAR Buffer[32];
  ULONG Result;
  EXPECT_EQ(ZwQueryValueKey(Key, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwDeleteValueKey(Key, &Name), STATUS_OBJECT_NAME_NOT_FOUND);
  SetDword(Key, u"USB", 0x10);
  EXPECT_EQ(ZwDeleteValueKey(Key, &Name), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(Key, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The value is looked up before the information class is judged: an unknown class on a missing
  // value reports the missing name. Once the value exists, below, the same call reports the bad
  // parameter.
  EXPECT_EQ(ZwQueryValueKey(Key, &Name, (KEY_VALUE_INFORMATION_CLASS)9, Buffer, sizeof(Buffer), &Result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  SetDword(Key, u"usb", 1);
  EXPECT_EQ(ZwQueryValueKey(Key, &Name, (KEY_VALUE_INFORMATION_CLASS)9, Buffer, sizeof(Buffer), &Result),
            STATUS_INVALID_PARAMETER);
  // A number that no open or create returned.
  EXPECT_EQ(
      ZwQueryValueKey((HANDLE)(ULONG_PTR)0x1234, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Result),
      STATUS_INVALID_HANDLE);
}

TEST_F(Registry, ZwCallsAboveDispatchStopAndKeyHandlesCountAsOpen)
{
  StopRecorder Recorder;
  HANDLE Key = CreatePath(DebugKey);
  std::vector<KI_OPEN_HANDLE> Handles = KiQueryOpenHandles(ThisModule().c_str());
  ASSERT_FALSE(Handles.empty());
  EXPECT_EQ(Handles.back().Type, "Key");
  // Lowered again right after the one call, since TearDown closes the handles with ZwClose, a Zw
  // call as well.
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  EXPECT_NE(SetDword(Key, u"common", 1), STATUS_SUCCESS);
  KeLowerIrql(Old);
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Stop.Rule, "ZwSetValueKey above PASSIVE_LEVEL");
  EXPECT_EQ(Stop.Module, ThisModule());
}

// ---- the hive file -------------------------------------------------------------------------------------------

namespace {

// Adds a private temporary folder with the path of a hive file in it. The file is not created here
// and the store is not attached; each test does that itself, so it can also put its own content
// there first.
class HiveFile : public Registry {
protected:
  void SetUp() override
  {
    Registry::SetUp();
    // An array, not a pointer to a literal, because mkdtemp writes the generated name over the X
    // characters.
    char Template[] = "/tmp/kvreg-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Folder_ = Template;
    Path_ = Folder_ + "/registry.hive";
  }
  void TearDown() override
  {
    // Detaches the store before the file is removed. The unlink must then precede rmdir, which
    // removes only an empty folder.
    Registry::TearDown();
    unlink(Path_.c_str());
    rmdir(Folder_.c_str());
  }
  std::string FileText()
  {
    std::ifstream In(Path_);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
  }
  // What a restart of the PC does: the tree goes, the file stays and is read again.
  void Restart()
  {
    // Detached before the reset, so that emptying the tree does not reach the file. The attach
    // then reads the keys back from it. Callers close their handles first, as the keys behind them
    // go with the reset.
    CmRegistryStore::Instance().DetachHive();
    CmRegistryStore::Instance().Reset();
    ASSERT_EQ(CmRegistryStore::Instance().AttachHive(Path_), STATUS_SUCCESS);
  }
  std::string Folder_;
  std::string Path_;
};

} // namespace

TEST_F(HiveFile, SurvivesARestartAsReadableText)
{
  // Attaching to a path where no file exists yet succeeds and starts with nothing to load.
  ASSERT_EQ(CmRegistryStore::Instance().AttachHive(Path_), STATUS_SUCCESS);
  HANDLE Key = CreatePath(DebugKey);
  SetDword(Key, u"common", 0x40000001);
  // 18 units with the NUL. The quotes and the backslash are there to be escaped in the file.
  Set(Key, u"usb", REG_SZ, Utf16Bytes(std::u16string(u"a \"quoted\" \\ path\0", 18)));
  HANDLE Volatile;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Hardware\\DeviceMap\\Now", &Volatile, NULL, REG_OPTION_VOLATILE),
            STATUS_SUCCESS);

  // Read while the store is still attached, so changes must have reached the file without a detach
  // or a restart.
  std::string Text = FileText();
  // A DWORD is written as eight hex digits. The string shows no terminator, and quotes and
  // backslashes are escaped with a backslash.
  EXPECT_NE(Text.find("[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvusb\\Debug]\n"
                      "\"common\"=dword:40000001\n"
                      "\"usb\"=sz:\"a \\\"quoted\\\" \\\\ path\"\n"),
            std::string::npos)
      << Text;
  EXPECT_EQ(Text.find("Now"), std::string::npos) << "volatile keys are not saved";

  for (HANDLE Handle : Open_) {
    ZwClose(Handle);
  }
  // Cleared because TearDown would otherwise close the same handles a second time.
  Open_.clear();
  Restart();
  HANDLE Again;
  ASSERT_EQ(Open(DebugKey, &Again), STATUS_SUCCESS);
  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"COMMON");
  UCHAR Buffer[32];
  ULONG Result;
  ASSERT_EQ(ZwQueryValueKey(Again, &Name, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Result), STATUS_SUCCESS);
  EXPECT_EQ(*(ULONG*)((PKEY_VALUE_PARTIAL_INFORMATION)Buffer)->Data, 0x40000001u);
  HANDLE Gone;
  // Missing from the file, so the restart cannot bring it back, whereas the Debug key above
  // returns with its data.
  EXPECT_EQ(Open(u"\\Registry\\Machine\\Hardware\\DeviceMap\\Now", &Gone), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(HiveFile, ACorruptHiveIsRefused)
{
  {
    std::ofstream Out(Path_);
    // The header, the key line and the value name are well formed; the fault is that zz is not a
    // hex number. The attach must refuse the file instead of skipping the line.
    Out << "KVREG 1\n[\\Registry\\Machine\\System]\n\"x\"=dword:zz\n";
  }
  EXPECT_EQ(CmRegistryStore::Instance().AttachHive(Path_), STATUS_REGISTRY_CORRUPT);
}

struct HIVE_CASE {
  const char* Name;
  std::u16string KeyName;
  CM_VALUE Value;
};

// Needs no Registry fixture, as it formats keys held in memory and parses the text back without
// touching the store.
class HiveRoundTrip : public ::testing::TestWithParam<HIVE_CASE> {};

TEST_P(HiveRoundTrip, ReadsBackByteForByte)
{
  const HIVE_CASE& Case = GetParam();
  // One key with one value, so a stray line in the text would show up as a wrong count after
  // parsing.
  std::vector<CM_HIVE_KEY> Keys = {{u"\\Registry\\Machine\\" + Case.KeyName, {Case.Value}}};
  std::string Text = CmpFormatHive(Keys);
  std::vector<CM_HIVE_KEY> Back;
  size_t Line = 0;
  // Fatal, because the checks below index into Back. The text and line number are printed to show
  // where parsing stopped.
  ASSERT_TRUE(CmpParseHive(Text, &Back, &Line)) << Text << " line " << Line;
  ASSERT_EQ(Back.size(), 1u);
  EXPECT_EQ(Back[0].Path, Keys[0].Path);
  ASSERT_EQ(Back[0].Values.size(), 1u);
  EXPECT_EQ(Back[0].Values[0].Name, Case.Value.Name);
  EXPECT_EQ(Back[0].Values[0].Type, Case.Value.Type);
  EXPECT_EQ(Back[0].Values[0].Data, Case.Value.Data) << Text;
}

// Rows where a readable form could lose something. Three bytes are not whole UTF-16 units, a
// string without a NUL must not gain one, and multi-strings of one and of two NULs must stay
// distinct. A DWORD of two bytes must not grow to four, and an unknown type keeps its number. The
// emoji takes two units, so with the euro sign and the NUL that string has 4; surrogates without a
// partner must survive too, in key name, value name and data.
const HIVE_CASE HiveCases[] = {
    {"DefaultValue", u"K", {u"", REG_SZ, Utf16Bytes(std::u16string(u"x\0", 2))}},
    {"OddLengthString", u"K", {u"odd", REG_SZ, {0x41, 0x00, 0x42}}},
    {"StringWithoutTerminator", u"K", {u"raw", REG_SZ, Utf16Bytes(u"ab")}},
    {"StringWithInnerNul", u"K", {u"nul", REG_SZ, Utf16Bytes(std::u16string(u"a\0b\0", 4))}},
    {"EmptyMultiString", u"K", {u"m", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"\0", 1))}},
    {"MultiWithEmptyString", u"K", {u"m", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"\0\0", 2))}},
    {"ShortDword", u"K", {u"d", REG_DWORD, {1, 2}}},
    {"UnknownType", u"K", {u"t", 0x1234, {9}}},
    {"Qword", u"K", {u"q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
    {"Unicode",
     u"Cl\u00e4ss %1 [x]",
     {u"n\u00e4me \"\\\n\t", REG_SZ, Utf16Bytes(std::u16string(u"\u20ac\U0001F600\0", 4))}},
    {"LoneSurrogate", u"K\xD800", {u"s\xDC00", REG_EXPAND_SZ, Utf16Bytes(std::u16string(u"\xD800z\0", 3))}},
    {"ControlCharacters", u"K", {u"c", REG_SZ, Utf16Bytes(std::u16string(u"\x01\x1F\r\0", 4))}},
};

INSTANTIATE_TEST_SUITE_P(Table, HiveRoundTrip, ::testing::ValuesIn(HiveCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });
