// kvmpa's driver entry: the banner, the trace masks from the registry, the trace object, then the NDIS driver.
#include <ndis.h>

#include <new>

#include "CNdisDriver.h"
#include "CVcWork.h"
#include "KvmpaGlobals.h"
#include "KvmpaTrace.h"

NDIS_HANDLE g_adapterHandle = nullptr;
ULONG g_tapiLines = 1;

namespace {

CCallManager* g_openCallManager = nullptr;
CNdisControlDevice* g_controlDevice = nullptr;

constexpr ULONG VersionMajor = 4;
constexpr ULONG VersionMinor = 0;
constexpr ULONG BuildNumber = 68;

// A value counts only as a REG_DWORD of 4 bytes; anything else leaves the mask as it is.
void readMask(HANDLE key, const char16_t* name, ULONG* mask)
{
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  UCHAR answer[20];
  ULONG length = 0;
  auto* information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(answer);
  if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, answer, sizeof(answer), &length)) &&
      information->Type == REG_DWORD && information->DataLength == sizeof(ULONG)) {
    RtlCopyMemory(mask, information->Data, sizeof(ULONG));
  }
}

void readTraceMasks(PUNICODE_STRING registryPath)
{
  WCHAR path[128];
  UNICODE_STRING debugKey = {0, sizeof(path), path};
  if (!NT_SUCCESS(RtlAppendUnicodeStringToString(&debugKey, registryPath)) ||
      !NT_SUCCESS(RtlAppendUnicodeToString(&debugKey, u"\\Debug"))) {
    return;
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &debugKey, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) {
    return;
  }
  readMask(key, u"common", &commonMask);
  readMask(key, u"isdn", &driverMask);
  ZwClose(key);
}

} // namespace

CCallManager* openCallManager()
{
  return __atomic_load_n(&g_openCallManager, __ATOMIC_ACQUIRE);
}

void setOpenCallManager(CCallManager* callManager)
{
  __atomic_store_n(&g_openCallManager, callManager, __ATOMIC_RELEASE);
}

CNdisControlDevice* controlDevice()
{
  return __atomic_load_n(&g_controlDevice, __ATOMIC_ACQUIRE);
}

void setControlDevice(CNdisControlDevice* device)
{
  __atomic_store_n(&g_controlDevice, device, __ATOMIC_RELEASE);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
  DbgPrint("%s V %d.%02d (build %03d) %s %s\n", "kvmpa", VersionMajor, VersionMinor, BuildNumber, __DATE__, __TIME__);
  readTraceMasks(registryPath);
  g_vcWork.init();
  KDebugTrace* trace = new (std::nothrow) KDebugTrace();
  if (trace != nullptr) {
    trace->setName("kvmpa");
    g_pDebugTrace = trace;
  }
  MPTRACE(MP_INIT, dbInfo, "DriverEntry()");
  NTSTATUS status = g_ndisDriver.init(driverObject, registryPath);
  MPTRACE(MP_INIT, dbInfo, "DriverEntry() exit %X", status);
  if (!NT_SUCCESS(status)) {
    g_pDebugTrace = nullptr;
    delete trace;
  }
  return status;
}
