// Install's device walk and removal by hardware ID over the root devices of a running PC.
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "InstallDevices.h"
#include "SetupPcFixture.h"

namespace {

// Checks the walk over the PC's devices and the removal built on hardware IDs. AddRootDevice
// creates devices, and HardwareIds lists what is present by passing Collect to the same
// EnumerateDevices that other tests call with callbacks of their own. A callback gets its data
// through the userData pointer, and its return value decides whether the walk goes on.
class InstallDevicesTest : public SetupPcFixture {
protected:
  // A root device without a driver, hardware ID "ROOT\<deviceId>", of the class given. simpc answers the failed
  // start of its missing driver; the device is there all the same.
  void AddRootDevice(const std::string& deviceId, const char* classGuid)
  {
    m_Pc->Request("root", {deviceId, "kvnone", classGuid});
  }
  std::vector<std::string> HardwareIds()
  {
    std::vector<std::string> ids;
    EnumerateDevices(DIGCF_ALLCLASSES, "", Collect, &ids);
    return ids;
  }
  static int Collect(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD, PVOID userData)
  {
    char text[kDevicePropertyTextSize + 1];
    EXPECT_EQ(GetDeviceRegistryProperty(deviceSet, device, SPDRP_HARDWAREID, text), 1);
    static_cast<std::vector<std::string>*>(userData)->push_back(text);
    // Zero lets the walk continue, so the list covers all devices it visits.
    return 0;
  }
};

const char kClassA[] = "{4B565054-0003-4000-8000-000000000003}";
const char kClassB[] = "{4B565054-0004-4000-8000-000000000004}";

// The ID is matched as a part of the text: xkvcapix goes too, although it is of another class than
// the two kvcapi devices. KvCapi differs in case and stays.
TEST_F(InstallDevicesTest, RemovalByHardwareIdTakesEveryClassesMatchesCaseSensitively)
{
  AddRootDevice("kvcapi", kClassA);
  AddRootDevice("kvcapi", kClassA);
  AddRootDevice("xkvcapix", kClassB);
  AddRootDevice("kvmpa", kClassA);
  AddRootDevice("KvCapi", kClassB);
  EXPECT_FALSE(RemoveDevicesByHardwareId("kvcapi"));
  const std::vector<std::string> left = HardwareIds();
  // The PC may have other root devices, so the two expected ones are counted by name and the size
  // of the list is left alone.
  EXPECT_EQ(std::count(left.begin(), left.end(), "ROOT\\kvmpa"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "ROOT\\KvCapi"), 1);
  for (const std::string& id : left) {
    EXPECT_EQ(id.find("kvcapi"), std::string::npos) << id;
  }
}

TEST_F(InstallDevicesTest, NonzeroCallbackResultEndsTheWalk)
{
  AddRootDevice("kvcapi", kClassA);
  AddRootDevice("kvcapi", kClassA);
  int calls = 0;
  auto stop = [](HDEVINFO, PSP_DEVINFO_DATA, DWORD, PVOID userData) {
    ++*static_cast<int*>(userData);
    return 7;
  };
  // Two devices match, but the first callback's 7 ends the walk and becomes its result, so the
  // counter stays at 1.
  EXPECT_EQ(EnumerateDevices(DIGCF_ALLCLASSES, "kvcapi", stop, &calls), 7);
  EXPECT_EQ(calls, 1);
}

TEST_F(InstallDevicesTest, PropertyTextIsEmptyForAMissingPropertyAndCutAtItsLimit)
{
  // 252 characters, which must exceed kDevicePropertyTextSize, or nothing would be cut.
  const std::string longId = "kv" + std::string(250, 'x');
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\KVLONG\\0000", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // One zero ends the text and a second ends the list, as REG_MULTI_SZ requires: 254 bytes in all.
  const std::string ids = longId + std::string(2, '\0');
  RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                 static_cast<DWORD>(ids.size()));
  RegCloseKey(key);
  struct SEEN {
    std::string HardwareId;
    std::string Driver;
  } seen;
  auto read = [](HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD, PVOID userData) {
    auto* result = static_cast<SEEN*>(userData);
    char text[kDevicePropertyTextSize + 1];
    EXPECT_EQ(GetDeviceRegistryProperty(deviceSet, device, SPDRP_HARDWAREID, text), 1);
    result->HardwareId = text;
    // Old text in the buffer shows that a missing property is written as an empty text and not
    // just left alone. The call answers 1 in that case too.
    strcpy(text, "stale");
    EXPECT_EQ(GetDeviceRegistryProperty(deviceSet, device, SPDRP_DRIVER, text), 1);
    result->Driver = text;
    return 1;
  };
  // "kvxxx" is the beginning of the long ID, so the walk finds the device by a part of it.
  EXPECT_EQ(EnumerateDevices(DIGCF_ALLCLASSES, "kvxxx", read, &seen), 1);
  EXPECT_EQ(seen.HardwareId, longId.substr(0, kDevicePropertyTextSize));
  EXPECT_EQ(seen.Driver, "");
}

} // namespace
