// The exports of capi2064 / capi2032: the process's registered applications, the controller-info cache behind the
// information functions, and the DLL's entry point.
#include "capi20.h"

#include <string.h>

#include <atomic>
#include <new>

#include <CDoubleList.h>
#include <CapiDeviceIo.h>
#include <CapiMessage.h>
#include <debugOut.h>

#include "CCapiDevice.h"
#include "CapiInfo.h"

namespace {

#if defined(__i386__)
constexpr const char* kModuleName = "capi2032";
#else
constexpr const char* kModuleName = "capi2064";
#endif

constexpr ULONG kProfileEntries = 4;
constexpr DWORD kHighestController = 4;

struct CONTROLLER_FACTS {
  char SerialNumber[CAPI_SERIAL_NUMBER_SIZE];
  DWORD Version[4];
  char Manufacturer[CAPI_MANUFACTURER_SIZE];
  // Entry 0 is the answer for controller 0 (its first u16 the number of controllers), entries 1 to 3 the profiles.
  UCHAR Profiles[kProfileEntries][CAPI_PROFILE_SIZE];
};

// Filled once per process and never invalidated. The driver is asked once, under the lock, and the facts are written
// whole before Valid is set, so that no reader ever sees a field still being written.
struct CONTROLLER_INFO {
  std::atomic<bool> Valid{false};
  CRITICAL_SECTION Lock;
  CONTROLLER_FACTS Facts;
};

CDoubleList<CCapiDevice> g_Applications;
CONTROLLER_INFO g_ControllerInfo;

// A registered application for the call of one export; the reference keeps the device while the call uses it.
class CApplicationReference {
public:
  explicit CApplicationReference(DWORD applicationId)
  {
    g_Applications.lock();
    for (CCapiDevice* device = g_Applications.getHead(); device != nullptr; device = g_Applications.getNext(device)) {
      if (device->applicationId() == applicationId) {
        device->reference();
        m_Device = device;
        break;
      }
    }
    g_Applications.unlock();
  }
  ~CApplicationReference()
  {
    if (m_Device != nullptr) {
      m_Device->dereference();
    }
  }
  CApplicationReference(const CApplicationReference&) = delete;
  CApplicationReference& operator=(const CApplicationReference&) = delete;

  CCapiDevice* operator->() const { return m_Device; }
  explicit operator bool() const { return m_Device != nullptr; }
  CCapiDevice* get() const { return m_Device; }

private:
  CCapiDevice* m_Device = nullptr;
};

// Takes the device out of the application list, once whoever asks, and ends it; the list's reference goes.
void EndApplication(CCapiDevice* device)
{
  if (g_Applications.remove(device)) {
    device->shutdown();
    device->dereference();
  }
}

// Asks a device of its own for the controller's facts; a request that fails leaves its field empty.
void AskControllerFacts(CCapiDevice* device, CONTROLLER_FACTS* facts)
{
  memset(facts, 0, sizeof(*facts));
  device->deviceIoControl(IOCTL_CAPI_GET_SERIAL_NUMBER, nullptr, 0, facts->SerialNumber, sizeof(facts->SerialNumber));
  // The driver's own version words are not what the library reports.
  UCHAR version[16];
  device->deviceIoControl(IOCTL_CAPI_GET_VERSION, nullptr, 0, version, sizeof(version));
  const DWORD reported[4] = {2, 0, 4, 0};
  memcpy(facts->Version, reported, sizeof(facts->Version));
  device->deviceIoControl(IOCTL_CAPI_GET_MANUFACTURER, nullptr, 0, facts->Manufacturer, sizeof(facts->Manufacturer));
  ULONG controller = 0;
  device->deviceIoControl(IOCTL_CAPI_GET_PROFILE, &controller, sizeof(controller), facts->Profiles[0],
                          CAPI_PROFILE_SIZE);
  USHORT controllers;
  memcpy(&controllers, facts->Profiles[0], sizeof(controllers));
  for (controller = 1; controller <= controllers && controller < kProfileEntries; controller++) {
    device->deviceIoControl(IOCTL_CAPI_GET_PROFILE, &controller, sizeof(controller), facts->Profiles[controller],
                            CAPI_PROFILE_SIZE);
  }
}

// Under the lock: threads that find the cache empty at once wait for the first one's answer rather than asking the
// driver again.
ULONG FillControllerInfo(CONTROLLER_INFO* info)
{
  CCapiDevice* device = new (std::nothrow) CCapiDevice();
  if (device == nullptr) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  if (!device->openDevice()) {
    device->dereference();
    return CAPI_NOT_INSTALLED;
  }
  CONTROLLER_FACTS facts;
  AskControllerFacts(device, &facts);
  device->dereference();
  info->Facts = facts;
  info->Valid.store(true);
  return CAPI_NOERROR;
}

ULONG EnsureControllerInfo()
{
  CONTROLLER_INFO& info = g_ControllerInfo;
  if (info.Valid.load()) {
    return CAPI_NOERROR;
  }
  EnterCriticalSection(&info.Lock);
  const ULONG result = info.Valid.load() ? CAPI_NOERROR : FillControllerInfo(&info);
  LeaveCriticalSection(&info.Lock);
  return result;
}

// A cached string into the caller's buffer of size bytes, cut to fit with its terminator.
ULONG CopyCachedString(char* target, const char* cached, size_t size)
{
  if (IsBadWritePtr(target, size)) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  const ULONG result = EnsureControllerInfo();
  if (result != CAPI_NOERROR) {
    return result;
  }
  const size_t length = strnlen(cached, size - 1);
  memcpy(target, cached, length);
  target[length] = 0;
  return CAPI_NOERROR;
}

} // namespace

CAPI20_EXPORT DWORD APIENTRY CAPI_REGISTER(DWORD MessageBufferSize, DWORD maxLogicalConnection, DWORD maxBDataBlocks,
                                           DWORD maxBDataLen, DWORD* pApplID)
{
  if (IsBadWritePtr(pApplID, sizeof(*pApplID))) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  CCapiDevice* device = new (std::nothrow) CCapiDevice();
  if (device == nullptr) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  ULONG applicationId = 0;
  const ULONG result =
      device->registerApplication(MessageBufferSize, maxLogicalConnection, maxBDataBlocks, maxBDataLen, &applicationId);
  if (result == CAPI_NOERROR) {
    g_Applications.insertTail(device);
  } else {
    device->dereference();
    applicationId = 0;
  }
  *pApplID = applicationId;
  return result;
}

CAPI20_EXPORT DWORD APIENTRY CAPI_RELEASE(DWORD ApplID)
{
  CApplicationReference application(ApplID);
  if (!application) {
    return CAPI_ILLEGAL_APPL_ID;
  }
  EndApplication(application.get());
  return CAPI_NOERROR;
}

CAPI20_EXPORT DWORD APIENTRY CAPI_PUT_MESSAGE(DWORD ApplID, LPVOID pCAPIMessage)
{
  CApplicationReference application(ApplID);
  if (!application) {
    return CAPI_ILLEGAL_APPL_ID;
  }
  const auto* message = static_cast<const UCHAR*>(pCAPIMessage);
  if (IsBadReadPtr(message, CAPI_MESSAGE_HEADER_SIZE)) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  USHORT total;
  memcpy(&total, message + CAPI_OFFSET_TOTAL_LENGTH, sizeof(total));
  if (IsBadReadPtr(message, total)) {
    return CAPI_ILLEGAL_MSG_PARAMETER_CODING;
  }
  // Nothing is read beyond what the length field covers: a message shorter than its own form is not one.
  if (total < CMessage::minimumLength(message)) {
    return CAPI_ILLEGAL_MSG_PARAMETER_CODING;
  }
  if (CMessage::commandWord(message) == CapiDataB3Req) {
    const CMessage::B3_DATA b3 = CMessage::requestData(message);
    if (IsBadReadPtr(b3.Data, b3.Length)) {
      return CAPI_ILLEGAL_MSG_PARAMETER_CODING;
    }
  }
  return application->putMessage(message);
}

CAPI20_EXPORT DWORD APIENTRY CAPI_GET_MESSAGE(DWORD ApplID, LPVOID* ppCAPIMessage)
{
  CApplicationReference application(ApplID);
  if (!application) {
    return CAPI_ILLEGAL_APPL_ID;
  }
  if (IsBadWritePtr(ppCAPIMessage, sizeof(*ppCAPIMessage))) {
    return CAPI_ILLEGAL_MSG_PARAMETER_CODING;
  }
  return application->getMessage(ppCAPIMessage);
}

CAPI20_EXPORT DWORD APIENTRY CAPI_WAIT_FOR_SIGNAL(DWORD ApplID)
{
  CApplicationReference application(ApplID);
  if (!application) {
    return CAPI_ILLEGAL_APPL_ID;
  }
  return application->waitForSignal();
}

CAPI20_EXPORT DWORD APIENTRY CAPI_GET_MANUFACTURER(char* szBuffer)
{
  return CopyCachedString(szBuffer, g_ControllerInfo.Facts.Manufacturer, CAPI_MANUFACTURER_SIZE);
}

CAPI20_EXPORT DWORD APIENTRY CAPI_GET_VERSION(DWORD* pCAPIMajor, DWORD* pCAPIMinor, DWORD* pManufacturerMajor,
                                              DWORD* pManufacturerMinor)
{
  DWORD* const targets[4] = {pCAPIMajor, pCAPIMinor, pManufacturerMajor, pManufacturerMinor};
  for (DWORD* target : targets) {
    if (IsBadWritePtr(target, sizeof(*target))) {
      return CAPI_MSG_OS_RESOURCE_ERROR;
    }
  }
  const ULONG result = EnsureControllerInfo();
  if (result != CAPI_NOERROR) {
    return result;
  }
  for (int i = 0; i < 4; i++) {
    *targets[i] = g_ControllerInfo.Facts.Version[i];
  }
  return CAPI_NOERROR;
}

CAPI20_EXPORT DWORD APIENTRY CAPI_GET_SERIAL_NUMBER(char* szBuffer)
{
  return CopyCachedString(szBuffer, g_ControllerInfo.Facts.SerialNumber, CAPI_SERIAL_NUMBER_SIZE);
}

CAPI20_EXPORT DWORD APIENTRY CAPI_GET_PROFILE(LPVOID pBuffer, DWORD CtrlNr)
{
  if (IsBadWritePtr(pBuffer, CAPI_PROFILE_SIZE)) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  if (CtrlNr > kHighestController) {
    memset(pBuffer, 0, CAPI_PROFILE_SIZE);
    return CAPI_NOERROR;
  }
  const ULONG result = EnsureControllerInfo();
  if (result != CAPI_NOERROR) {
    return result;
  }
  // Controller 4 is accepted like the others, but the cache holds no entry for it: no such controller.
  if (CtrlNr < kProfileEntries) {
    memcpy(pBuffer, g_ControllerInfo.Facts.Profiles[CtrlNr], CAPI_PROFILE_SIZE);
  } else {
    memset(pBuffer, 0, CAPI_PROFILE_SIZE);
  }
  return CAPI_NOERROR;
}

CAPI20_EXPORT DWORD APIENTRY CAPI_INSTALLED(VOID)
{
  return EnsureControllerInfo();
}

// ELF has no ordinals; the loader reads them from this table.
extern "C" __attribute__((visibility("default"))) const KV_EXPORT_ORDINAL KvExportOrdinals[] = {
    {1, "CAPI_REGISTER"},    {2, "CAPI_RELEASE"},           {3, "CAPI_PUT_MESSAGE"},
    {4, "CAPI_GET_MESSAGE"}, {5, "CAPI_WAIT_FOR_SIGNAL"},   {6, "CAPI_GET_MANUFACTURER"},
    {7, "CAPI_GET_VERSION"}, {8, "CAPI_GET_SERIAL_NUMBER"}, {9, "CAPI_GET_PROFILE"},
    {10, "CAPI_INSTALLED"},  {99, "debugCaptureOutput"},    {0, nullptr},
};

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
  if (reason == DLL_PROCESS_ATTACH) {
    debugInitModule(kModuleName, __DATE__, __TIME__, module);
    InitializeCriticalSection(&g_ControllerInfo.Lock);
  } else if (reason == DLL_PROCESS_DETACH) {
    while (CCapiDevice* device = g_Applications.getHead()) {
      EndApplication(device);
    }
    DeleteCriticalSection(&g_ControllerInfo.Lock);
    debugDone();
  }
  return TRUE;
}
