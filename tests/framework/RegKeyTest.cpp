#include <string>

#include "KRegKey.h"
#include "io_manager.h"
#include "ldr_loader.h"
#include "FwFixture.h"

namespace {

// Values below "\Registry\Machine\Software\fwreg\Debug", written the way a setup tool would.
class RegKeyTest : public FrameworkTest {
protected:
  static constexpr const char16_t* Parent = u"\\Registry\\Machine\\Software\\fwreg";

  void SetUp() override
  {
    FrameworkTest::SetUp();
    // Keys are created one level at a time, as on Windows.
    m_parent = createKey(u"\\Registry\\Machine\\Software\\fwreg");
    m_key = createKey(u"\\Registry\\Machine\\Software\\fwreg\\Debug");
    ASSERT_NE(nullptr, m_key);
  }

  void TearDown() override
  {
    for (HANDLE key : {m_key, m_parent}) {
      if (key != nullptr) {
        ZwDeleteKey(key);
        ZwClose(key);
      }
    }
    FrameworkTest::TearDown();
  }

  static HANDLE createKey(const char16_t* pathText)
  {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, pathText);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    ULONG disposition;
    HANDLE key = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition));
    return key;
  }

  void set(const char16_t* name, ULONG type, const void* data, ULONG size)
  {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ASSERT_EQ(STATUS_SUCCESS, ZwSetValueKey(m_key, &valueName, 0, type, const_cast<void*>(data), size));
  }

  HANDLE m_parent = nullptr;
  HANDLE m_key = nullptr;
};

struct DwordCase {
  const char* what;
  ULONG type; // 0: no value
  std::u16string text;
  ULONG dword;
  NTSTATUS status;
  ULONG value;
  std::vector<std::string> lines;
};

TEST_F(RegKeyTest, QueryDwordFallsBackToTheDefaultForMissingAndMistypedValues)
{
  const DwordCase cases[] = {
      {"dword", REG_DWORD, u"", 0x1234, STATUS_SUCCESS, 0x1234, {}},
      {"missing",
       0,
       u"",
       0,
       STATUS_OBJECT_NAME_NOT_FOUND,
       3,
       {"registry entry <mask> missing error C0000034, use default 3"}},
      {"short string",
       REG_SZ,
       u"a",
       0,
       STATUS_OBJECT_TYPE_MISMATCH,
       3,
       {"! object type mismatch type 1, reading 61", "registry entry <mask> missing error C0000024, use default 3"}},
      {"long string",
       REG_SZ,
       u"abc",
       0,
       STATUS_BUFFER_OVERFLOW,
       3,
       {"registry entry <mask> missing error 80000005, use default 3"}},
  };
  UNICODE_STRING parent;
  RtlInitUnicodeString(&parent, Parent);
  for (const DwordCase& c : cases) {
    kvdbg::DbgClearCapture();
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"mask");
    ZwDeleteValueKey(m_key, &valueName);
    if (c.type == REG_DWORD) {
      set(u"mask", REG_DWORD, &c.dword, sizeof(c.dword));
    } else if (c.type == REG_SZ) {
      set(u"mask", REG_SZ, c.text.c_str(), static_cast<ULONG>((c.text.size() + 1) * 2));
    }
    KRegKey key(&parent, u"Debug", false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
    ASSERT_EQ(STATUS_SUCCESS, key.Status());
    ULONG value = 0xDEAD;
    EXPECT_EQ(c.status, key.QueryDword(u"mask", &value, 3)) << c.what;
    EXPECT_EQ(c.value, value) << c.what;
    EXPECT_EQ(c.lines, traceTexts()) << c.what;
  }
}

TEST_F(RegKeyTest, MissingKeyMakesEveryQueryFailToTheDefault)
{
  UNICODE_STRING parent;
  RtlInitUnicodeString(&parent, u"\\Registry\\Machine\\Software\\fwreg-absent");
  KRegKey key(&parent, u"Debug", false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, key.Status());
  ULONG value = 1;
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, key.QueryDword(u"common", &value, 0));
  EXPECT_EQ(0u, value);
}

TEST_F(RegKeyTest, PathGetsExactlyOneSeparator)
{
  const ULONG one = 1;
  set(u"common", REG_DWORD, &one, sizeof(one));
  const char16_t* parents[] = {u"\\Registry\\Machine\\Software\\fwreg", u"\\Registry\\Machine\\Software\\fwreg\\"};
  const char16_t* subkeys[] = {u"Debug", u"\\Debug"};
  for (const char16_t* parentText : parents) {
    for (const char16_t* subkey : subkeys) {
      if (parentText[std::u16string(parentText).size() - 1] == u'\\' && subkey[0] == u'\\') {
        continue;
      }
      UNICODE_STRING parent;
      RtlInitUnicodeString(&parent, parentText);
      KRegKey key(&parent, subkey, false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
      EXPECT_EQ(STATUS_SUCCESS, key.Status());
      ULONG value = 0;
      EXPECT_EQ(STATUS_SUCCESS, key.QueryDword(u"COMMON", &value, 0));
      EXPECT_EQ(1u, value);
    }
  }
}

NTSTATUS NTAPI busEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return STATUS_SUCCESS;
}

// The device's software key is found by the driver key name the PDO reports, below the Control root.
TEST_F(RegKeyTest, DeviceSoftwareKeyIsTheClassKeyOfTheDriverKeyName)
{
  const char16_t* chain[] = {
      u"\\Registry\\Machine\\System",
      u"\\Registry\\Machine\\System\\CurrentControlSet",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{fw}",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{fw}\\0003",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{fw}\\0003\\Parameters",
  };
  HANDLE parameters = nullptr;
  for (const char16_t* path : chain) {
    if (parameters != nullptr) {
      ZwClose(parameters);
    }
    parameters = createKey(path);
  }
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"unit");
  ULONG three = 3;
  ASSERT_EQ(STATUS_SUCCESS, ZwSetValueKey(parameters, &valueName, 0, REG_DWORD, &three, sizeof(three)));
  ZwClose(parameters);

  PDRIVER_OBJECT bus = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwregbus", busEntry, &bus));
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo));
  {
    KRegKey noProperty(pdo, u"Parameters", false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
    ULONG value = 9;
    EXPECT_FALSE(NT_SUCCESS(noProperty.QueryDword(u"unit", &value, 0)));
    EXPECT_EQ(0u, value);
  }
  const char16_t driverKey[] = u"{fw}\\0003";
  KvIoSetDeviceProperty(pdo, DevicePropertyDriverKeyName, driverKey, sizeof(driverKey));
  {
    KRegKey key(pdo, u"Parameters", false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
    EXPECT_EQ(STATUS_SUCCESS, key.Status());
    ULONG value = 0;
    EXPECT_EQ(STATUS_SUCCESS, key.QueryDword(u"unit", &value, 0));
    EXPECT_EQ(3u, value);
  }
  IoDeleteDevice(pdo);
  KvUnloadDriver(bus);
}

} // namespace
