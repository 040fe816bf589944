// The device installer of a running PC through setupapi: root devices registered and removed, the property size
// protocol, a removal walk over several devices, dispatch to a class installer, and the structure sizes of both
// process widths.
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "PcFixture.h"

namespace {

// As the device installer's callers compile them: 64-bit aligned, 32-bit packed to one byte.
static_assert(sizeof(SP_DEVINFO_DATA) == (sizeof(void*) == 8 ? 32 : 28));
// With 64-bit alignment, 4 + 16 + 4 bytes of padding + an 8-byte handle + a name of 263 make 295,
// rounded up to 296. Packed with a 4-byte handle it is 4 + 16 + 4 + 263 = 287.
static_assert(sizeof(SP_DEVINFO_LIST_DETAIL_DATA_A) == (sizeof(void*) == 8 ? 296 : 287));
// The 64-bit size is three DWORDs and 4 bytes of padding, five pointer-sized fields, a DWORD and a
// path of 260: 16 + 40 + 4 + 260 = 320. The 32-bit one is 12 + 20 + 4 + 260 = 296.
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == (sizeof(void*) == 8 ? 320 : 296));
// Four DWORDs and no pointer, so both process widths share one size.
static_assert(sizeof(SP_REMOVEDEVICE_PARAMS) == 16);

constexpr GUID kTestClass = {0x4B565054, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
// Has to spell the same GUID as kTestClass: InstallClassInstaller writes under this key, while
// Register passes the binary form. If the two drift apart, the class installer is not found for
// the devices.
const char kTestClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4B565054-0002-4000-8000-000000000002}";
// Ends in a backslash so that an instance ID can be appended as it is.
const char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\";

// Drives setupapi against the PC that PcFixture provides as m_Pc. Register makes devices, Devices
// and HasEnumKey look at the result from two sides (a setupapi walk and the registry), and
// InstallClassInstaller puts a class installer in the way of the default actions.
class DeviceInstallerTest : public PcFixture {
protected:
  void TearDown() override
  {
    // Environment variables belong to the process, not to the PC of one test, so an answer left
    // set would steer the class installer in the next test.
    unsetenv("KV_CLASS_INSTALLER_ANSWER");
    unsetenv("KV_CLASS_INSTALLER_LAST");
    PcFixture::TearDown();
  }

  // A root device of the test class made as Install makes one; its instance ID.
  std::string Register(const char* hardwareId, BOOL* registered = nullptr)
  {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kTestClass, nullptr);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // With DICD_GENERATE_ID the name is just the middle part of the ID, and setupapi adds a free
    // number: "KvTest" becomes ROOT\KVTEST\0000, then ROOT\KVTEST\0001.
    EXPECT_TRUE(SetupDiCreateDeviceInfoA(set, "KvTest", &kTestClass, nullptr, nullptr, DICD_GENERATE_ID, &device));
    // A REG_MULTI_SZ ends in an empty string, so two NULs follow the ID. For "kvsample" that makes
    // 8 + 2 = 10 bytes, the length passed below.
    std::string ids = std::string(hardwareId) + std::string(2, '\0');
    EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE*>(ids.data()),
                                                  static_cast<DWORD>(strlen(hardwareId) + 2)));
    // The result is handed out and not expected to be TRUE, since some tests want a refusal. The
    // dispatch test also reads the last error after Register returns, so a call added below must
    // not change it.
    const BOOL done = SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
    if (registered != nullptr) {
      *registered = done;
    }
    char id[200] = "";
    // The generated ID belongs to the element of the set and can be read even when the
    // registration failed. The dispatch test relies on this to see which number a refused device
    // was given.
    EXPECT_EQ(CM_Get_Device_ID_ExA(device.DevInst, id, sizeof(id), 0, nullptr), static_cast<CONFIGRET>(CR_SUCCESS));
    SetupDiDestroyDeviceInfoList(set);
    return id;
  }

  bool HasEnumKey(const std::string& instanceId)
  {
    HKEY key = nullptr;
    // Any failure to open counts as no key, not just a missing one.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kEnumKey + instanceId).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // The instance IDs a walk over every class finds, with their first hardware ID.
  std::vector<std::pair<std::string, std::string>> Devices(DWORD flags)
  {
    std::vector<std::pair<std::string, std::string>> found;
    HDEVINFO set =
        SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | flags, nullptr, nullptr, nullptr);
    // Without DIGCF_PRESENT in the flags the set also holds devices that are known but not plugged
    // in, which is how the tests tell the two apart.
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); index++) {
      char id[200] = "";
      CM_Get_Device_ID_ExA(device.DevInst, id, sizeof(id), 0, nullptr);
      // A device without a hardware ID keeps the empty string, as the result of the query is not
      // checked. Read as a C string, the multi-string ends at its first NUL, which leaves the
      // first ID.
      char hardware[256] = "";
      SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(hardware),
                                        sizeof(hardware), nullptr);
      found.emplace_back(id, hardware);
    }
    // The loop ends on any failure of the enumeration; this error tells the regular end of the set
    // from a walk that broke off. It has to be read before the set is destroyed.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    return found;
  }

  // Installer32 of the test class names the test class installer, copied into the system folder of this process
  // (SysWOW64 for a 32-bit one).
  void InstallClassInstaller()
  {
    const std::filesystem::path system =
        std::filesystem::path(m_Pc->Machine()) / (sizeof(void*) == 4 ? "C/Windows/SysWOW64" : "C/Windows/System32");
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(KV_TEST_CLASS_INSTALLER, system / "kvtestci.dll",
                               std::filesystem::copy_options::overwrite_existing);
    HKEY key = nullptr;
    // A failed ASSERT in a helper returns from the helper alone; the calling test is marked as
    // failed but runs on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestClassKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The value holds the DLL and its exported entry point, separated by a comma. The array's
    // sizeof includes the NUL that a REG_SZ needs.
    const char installer[] = "kvtestci.dll,TestClassInstaller";
    ASSERT_EQ(
        RegSetValueExA(key, "Installer32", 0, REG_SZ, reinterpret_cast<const BYTE*>(installer), sizeof(installer)),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(DeviceInstallerTest, RegisteredRootDeviceHasItsKeyItsDevnodeAndItsHardwareId)
{
  const std::string id = Register("kvsample");
  EXPECT_EQ(id, "ROOT\\KVTEST\\0000");
  EXPECT_TRUE(HasEnumKey(id));
  EXPECT_EQ(Register("kvsample"), "ROOT\\KVTEST\\0001");
  // The device tree as simpc lists it, with the INF its driver key names.
  char driver[64] = "";
  // The Driver value is a path below the Class key, so appending it to that key gives the device's
  // driver key.
  DWORD driverSize = sizeof(driver);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kEnumKey + id).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExA(key, "Driver", nullptr, nullptr, reinterpret_cast<LPBYTE>(driver), &driverSize),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          (std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + driver).c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  // 9 bytes are the 8 characters of "oem3.inf" and the NUL.
  RegSetValueExA(key, "InfPath", 0, REG_SZ, reinterpret_cast<const BYTE*>("oem3.inf"), 9);
  RegCloseKey(key);
  EXPECT_TRUE(m_Pc->Answers("devices", {}, id + " class=- hardware=kvsample present=yes service=- inf=oem3.inf"));
  const auto present = Devices(DIGCF_PRESENT);
  EXPECT_NE(std::find(present.begin(), present.end(), std::make_pair(id, std::string("kvsample"))), present.end());

  // The size protocol: no buffer, then the size asked for.
  HDEVINFO set = SetupDiGetClassDevsExA(&kTestClass, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  // The set is limited to the test class, so it holds the two devices registered above, at index 0
  // and 1.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  EXPECT_EQ(memcmp(&device.ClassGuid, &kTestClass, sizeof(GUID)), 0);
  DWORD type = 0, size = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, static_cast<DWORD>(strlen("kvsample") + 2));
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type, buffer.data(), size, &size));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // The length is given because a string built from the literal alone would stop at its first NUL.
  // The 10 bytes include both terminators.
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("kvsample\0\0", 10));

  SP_DEVINFO_DATA wrong{};
  // One byte more than the real size stands for a caller compiled with another layout, which must
  // be refused before anything is written to the structure.
  wrong.cbSize = sizeof(wrong) + 1;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  // Index 2 is the first one past the two devices, so this is the end of the set and not a bad
  // structure.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  SP_DEVINFO_LIST_DETAIL_DATA_A detail{};
  detail.cbSize = sizeof(detail);
  EXPECT_TRUE(SetupDiGetDeviceInfoListDetailA(set, &detail));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceInstallerTest, UnpluggedDeviceIsKnownButNotPresentAndAMissingPropertyIsInvalidData)
{
  // Writing the Enum key by hand gives the PC a record of the device without a devnode, which is
  // what an unplugged device looks like.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumKey) + "USB\\VID_1234&PID_0001\\5&1").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The explicit NUL and the one the literal adds end the multi-string: 21 characters + 2 = 23
  // bytes, the sizeof stored below.
  const char ids[] = "USB\\VID_1234&PID_0001\0";
  RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids), sizeof(ids));
  RegCloseKey(key);
  const auto known = Devices(DIGCF_PROFILE);
  const auto present = Devices(DIGCF_PRESENT);
  const auto unplugged =
      std::make_pair(std::string("USB\\VID_1234&PID_0001\\5&1"), std::string("USB\\VID_1234&PID_0001"));
  EXPECT_NE(std::find(known.begin(), known.end(), unplugged), known.end());
  EXPECT_EQ(std::find(present.begin(), present.end(), unplugged), present.end());
  EXPECT_TRUE(m_Pc->Answers(
      "devices", {}, "USB\\VID_1234&PID_0001\\5&1 class=- hardware=USB\\VID_1234&PID_0001 present=no service=- inf=-"));

  // The enumerator "USB" limits the set to that branch of Enum, so index 0 is the device made
  // above. DIGCF_PRESENT is left out, or the set would not contain it.
  HDEVINFO set = SetupDiGetClassDevsExA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES, nullptr, nullptr, nullptr);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  DWORD size = 0;
  // The same call with no buffer as for a property that exists, but the error differs:
  // ERROR_INVALID_DATA says there is no value, where ERROR_INSUFFICIENT_BUFFER would give its
  // size.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DRIVER, nullptr, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // Its removal takes its key; nothing had to be stopped, so no restart is asked for.
  EXPECT_TRUE(SetupDiRemoveDevice(set, &device));
  // The restart flags are kept with the device's element in the set, so they are read through the
  // same set after the removal and before it is destroyed.
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof(params);
  EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set, &device, &params));
  EXPECT_EQ(params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT), 0u);
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_FALSE(HasEnumKey("USB\\VID_1234&PID_0001\\5&1"));
}

TEST_F(DeviceInstallerTest, RemovalWalkTakesEveryMatchingDeviceAndLeavesTheOthers)
{
  for (int i = 0; i < 3; i++) {
    Register("kvwalk");
  }
  const std::string other = Register("kvother");
  HDEVINFO set = SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES, nullptr, nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  int removed = 0;
  // The index moves on after a removal too, because removing a device does not shift the elements
  // of the set. If it did, the walk would step over neighbours and count fewer than 3.
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); index++) {
    char hardware[256] = "";
    // A device without a hardware ID makes the query fail and is passed over like one with another
    // ID.
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(hardware),
                                           sizeof(hardware), nullptr) ||
        strcmp(hardware, "kvwalk") != 0) {
      continue;
    }
    SP_REMOVEDEVICE_PARAMS params{};
    // The header's cbSize covers the header alone, 8 bytes; the size of the whole structure, 16,
    // goes in as the last argument of the call.
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    // The parameters are meant for one DIF code, so this has to be the code passed to
    // SetupDiCallClassInstaller below.
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof(params)));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &device));
    removed++;
  }
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(removed, 3);
  // Devices builds a new set, since the walked one was taken before the removals and could not
  // show their effect.
  for (const auto& [id, hardware] : Devices(DIGCF_PROFILE)) {
    EXPECT_NE(hardware, "kvwalk") << id;
  }
  EXPECT_TRUE(HasEnumKey(other));
}

// One answer of the class installer and what a caller of DIF_REGISTERDEVICE then sees: the result,
// the error (compared on failure only) and whether the Enum key was made.
struct DISPATCH_CASE {
  const char* Answer;
  BOOL Result;
  DWORD Error;
  bool Registered;
};

TEST_F(DeviceInstallerTest, ClassInstallerAnswersDecideWhetherTheDefaultActionRuns)
{
  InstallClassInstaller();
  const DISPATCH_CASE cases[] = {
      {"default", TRUE, NO_ERROR, true},
      {"done", TRUE, NO_ERROR, false},
      {"0xE0000219", FALSE, 0xE0000219, false},
  };
  int instance = 0;
  for (const DISPATCH_CASE& dispatch : cases) {
    SCOPED_TRACE(dispatch.Answer);
    setenv("KV_CLASS_INSTALLER_ANSWER", dispatch.Answer, 1);
    // Cleared in each round so that the value checked below comes from this round's call and not
    // from the one before.
    unsetenv("KV_CLASS_INSTALLER_LAST");
    BOOL result = FALSE;
    const std::string id = Register("kvdispatch", &result);
    // Read straight after Register, before a check or another call can overwrite it.
    const DWORD error = GetLastError();
    EXPECT_EQ(result, dispatch.Result);
    if (!dispatch.Result) {
      EXPECT_EQ(error, dispatch.Error);
    }
    ASSERT_NE(getenv("KV_CLASS_INSTALLER_LAST"), nullptr);
    // The test class installer leaves the last DIF code it was called with as decimal text, here
    // "25" for DIF_REGISTERDEVICE.
    EXPECT_EQ(std::string(getenv("KV_CLASS_INSTALLER_LAST")), std::to_string(DIF_REGISTERDEVICE));
    EXPECT_EQ(HasEnumKey(id), dispatch.Registered);
    char expected[32];
    // A number is used up only by a device that was registered: "default" takes 0000 and raises
    // the counter to 1, "done" is offered 0001 without keeping it, and the failing case is offered
    // 0001 again.
    snprintf(expected, sizeof(expected), "ROOT\\KVTEST\\%04d", dispatch.Registered ? instance++ : instance);
    EXPECT_EQ(id, expected);
  }
}

TEST_F(DeviceInstallerTest, ProcessWithoutElevationCannotRegisterOrRemoveDevices)
{
  // Registered while the process still has its rights, so that there is a device whose removal can
  // be refused.
  const std::string id = Register("kvkept");
  setenv("KV_NOT_ELEVATED", "1", 1);
  // Starts as TRUE so that the FALSE below must come from the refused call.
  BOOL registered = TRUE;
  Register("kvrefused", &registered);
  EXPECT_FALSE(registered);
  HDEVINFO set = SetupDiGetClassDevsExA(&kTestClass, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
  EXPECT_FALSE(SetupDiRemoveDevice(set, &device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetupDiDestroyDeviceInfoList(set);
  // The refused removal must not have taken the key before it failed.
  EXPECT_TRUE(HasEnumKey(id));
}

} // namespace
