// The exports of kvapi: the process's open and closed channels, the adapter probe, the device manager behind
// kvInit and the dispatcher that turns its events into channel actions and events to the caller.
#include <kvapi.h>

#include <string.h>

#include <new>
#include <type_traits>
#include <vector>

#include <KvUsbInterface.h>
#include <debugOut.h>
#include <wincrt.h>

#include "BoundedCopy.h"
#include "CDeviceManager.h"
#include "CKvChannel.h"
#include "CTraceHelper.h"

namespace {

constexpr const char* kModuleName = "kvapi64";
constexpr const char* kFirstAdapter = "\\\\.\\Telvex3000_1";
constexpr int kLastProbedUnit = 6;
constexpr DWORD kProductStringSize = KV_DEVICE_NAME_SIZE;

// kvOpen puts a channel in the first list once it is open; kvClose moves it to the second, where
// it stays until DeleteDeferredChannels finds it deletable. Exports look handles up in the first
// list only.
CDoubleList<CKvChannel> g_OpenChannels;
CDoubleList<CKvChannel> g_DeferredDelete;

// The event callback, the device-events flag and the device manager, guarded by one lock.
struct EVENT_STATE {
  CRITICAL_SECTION Lock;
  kvEventCallback Callback = nullptr;
  void* UserData = nullptr;
  ULONG DeviceEvents = 0;
  CDeviceManager* Manager = nullptr;
  EVENT_STATE() { InitializeCriticalSection(&Lock); }
  ~EVENT_STATE() { DeleteCriticalSection(&Lock); }
};
EVENT_STATE g_Events;

// An open channel for the call of one export; the reference keeps a kvClose or deferred delete on another thread
// from freeing it while the call uses it.
class CChannelReference {
public:
  // The handle is only compared with the addresses in the list, never followed, so a null or
  // unknown one just leaves the reference empty. The count is raised under the list's lock;
  // otherwise kvClose could remove the channel between the match and the reference.
  explicit CChannelReference(HANDLE handle)
  {
    g_OpenChannels.lock();
    for (CKvChannel* channel = g_OpenChannels.getHead(); channel != nullptr;
         channel = g_OpenChannels.getNext(channel)) {
      if (channel == handle) {
        channel->reference();
        m_Channel = channel;
        break;
      }
    }
    g_OpenChannels.unlock();
  }
  ~CChannelReference()
  {
    if (m_Channel != nullptr) {
      m_Channel->dereference();
    }
  }
  CChannelReference(const CChannelReference&) = delete;
  CChannelReference& operator=(const CChannelReference&) = delete;

  CKvChannel* operator->() const { return m_Channel; }
  explicit operator bool() const { return m_Channel != nullptr; }

private:
  CKvChannel* m_Channel = nullptr;
};

// Deletes the closed channels no call uses; one whose I/O thread is the caller waits for the next delete.
void DeleteDeferredChannels()
{
  std::vector<CKvChannel*> deletable;
  g_DeferredDelete.lock();
  for (CKvChannel* channel = g_DeferredDelete.getHead(); channel != nullptr;) {
    // Taken before the channel may be removed, since the walk could not go on from an entry that
    // has left the list.
    CKvChannel* next = g_DeferredDelete.getNext(channel);
    if (channel->deletable()) {
      g_DeferredDelete.remove(channel);
      deletable.push_back(channel);
    }
    channel = next;
  }
  g_DeferredDelete.unlock();
  // The destructors run after the list's lock is released, so a slow one does not hold up a
  // kvClose that is adding its channel.
  for (CKvChannel* channel : deletable) {
    delete channel;
  }
}

// The open channels, each referenced, for a walk without the list's lock.
std::vector<CKvChannel*> OpenChannelSnapshot()
{
  // Whoever takes the snapshot must dereference every channel in it; one left referenced would
  // never become deletable. Without the lock held, a handler may run caller code that itself calls
  // kvClose.
  std::vector<CKvChannel*> channels;
  g_OpenChannels.lock();
  for (CKvChannel* channel = g_OpenChannels.getHead(); channel != nullptr; channel = g_OpenChannels.getNext(channel)) {
    channel->reference();
    channels.push_back(channel);
  }
  g_OpenChannels.unlock();
  return channels;
}

void Dispatcher(void*, ULONG type, void*, ULONG_PTR)
{
  // One device event becomes two steps: a method run on each open channel, then one event to the
  // kvInit callback. On removal, for instance, onDeviceRemoved has returned for every channel in
  // the snapshot before the caller gets KV_EVENT_REMOVED. An unknown type returns before either
  // step.
  void (CKvChannel::*handler)() = nullptr;
  int event = 0;
  switch (type) {
  case DeviceEventArrival:
    handler = &CKvChannel::onDeviceArrived;
    event = KV_EVENT_ARRIVED;
    break;
  case DeviceEventRemoval:
    handler = &CKvChannel::onDeviceRemoved;
    event = KV_EVENT_REMOVED;
    break;
  case DeviceEventSuspend:
    handler = &CKvChannel::onSuspend;
    event = KV_EVENT_SUSPEND;
    break;
  case DeviceEventResume:
    handler = &CKvChannel::onResume;
    event = KV_EVENT_RESUME;
    break;
  default:
    return;
  }
  for (CKvChannel* channel : OpenChannelSnapshot()) {
    (channel->*handler)();
    channel->dereference();
  }
  // Callback and user data are copied as a pair, so a kvInit on another thread cannot mix a new
  // callback with old data. The call itself is made outside the lock, which is therefore not held
  // while caller code runs.
  EnterCriticalSection(&g_Events.Lock);
  kvEventCallback callback = g_Events.Callback;
  void* userData = g_Events.UserData;
  LeaveCriticalSection(&g_Events.Lock);
  if (callback != nullptr) {
    callback(userData, event, 0, nullptr, 0);
  }
}

// Every handle a channel opens is watched while device events are on, and no longer once it is closed.
void WatchChannelHandle(HANDLE device, bool opened)
{
  // The lock is held across the manager call because kvDone clears Manager under the same lock
  // before deleting it; the manager cannot vanish in between. With no manager this does nothing.
  EnterCriticalSection(&g_Events.Lock);
  if (g_Events.Manager != nullptr) {
    if (opened) {
      g_Events.Manager->addHandle(Dispatcher, &g_OpenChannels, device);
    } else {
      g_Events.Manager->removeHandle(device);
    }
  }
  LeaveCriticalSection(&g_Events.Lock);
}

// The length of a name readable up to its terminator within limit characters; false when a byte cannot be
// read, limit when there is no terminator within it.
bool ProbeString(const char* text, size_t limit, size_t* length)
{
  // Each byte is tested just before it is read, so a short name that ends right before an
  // unreadable page still passes. With a limit of 50, "abc" gives length 3, and 50 characters
  // without a terminator give 50, which kvOpen rejects.
  for (size_t i = 0; i < limit; i++) {
    if (IsBadReadPtr(text + i, 1)) {
      return false;
    }
    if (text[i] == 0) {
      *length = i;
      return true;
    }
  }
  *length = limit;
  return true;
}

// The adapter probe: the overlapped open of a channel without its stream or thread.
class CAdapterProbe : public CDeviceIoThread {
public:
  explicit CAdapterProbe(const char* path) { CopyBounded(m_DevicePath, path); }
  // Covers the ways out of the loop that skip the explicit stop, namely a failed open and an
  // exception; after the explicit stop this is a second call.
  ~CAdapterProbe() override { stop(0); }
  void onReadComplete(DWORD, UCHAR*, ULONG) override {}
  void onWriteComplete(DWORD, void*, ULONG) override {}
};

template <typename CALLBACK_TYPE>
DWORD EnumerateAdapters(void* context, CALLBACK_TYPE callback)
{
  // Counts the units that open, not the highest unit number: if only 1 and 3 answer, the result is
  // 2. Gaps do not end the search, and a null callback just counts.
  DWORD found = 0;
  for (int unit = 1; unit <= kLastProbedUnit; unit++) {
    char name[80];
    sprintf(name, KVUSB_USER_DEVICE_FORMAT, unit);
    CAdapterProbe probe(name);
    if (probe.openDevice() != 0) {
      continue;
    }
    char product[kProductStringSize] = {};
    // One byte less than the array is offered, so the zeroed last byte always ends the string. If
    // the request fails the name is emptied, and the adapter still counts.
    if (probe.deviceRequest(IOCTL_KV_GET_DEVICE_NAME, nullptr, 0, product, sizeof(product) - 1, nullptr) != 0) {
      product[0] = 0;
    }
    // Stopped before the callback, so that the caller's code does not run with the probe still
    // active.
    probe.stop(0);
    found++;
    if (callback != nullptr) {
      // The choice must be made at compile time, because the two callback types take different
      // numbers of arguments and only one call compiles for each.
      if constexpr (std::is_same_v<CALLBACK_TYPE, kvEnumCallbackEx>) {
        callback(context, name, product);
      } else {
        callback(context, name);
      }
    }
  }
  return found;
}

void FreeChannels(CDoubleList<CKvChannel>& list, bool unloading)
{
  while (CKvChannel* channel = list.removeHead()) {
    // At process end the threads and the PC's side may be gone already: a channel kvClose closed holds no handle
    // and no thread, so it goes without a request; the others are left as they are.
    if (unloading || (channel->state() == KvChannelClosed && !channel->threadAlive() && channel->deletable())) {
      delete channel;
    }
  }
}

} // namespace

KVAPI_EXPORT DWORD WINAPI kvOpen(HANDLE* channel, int* headerSize, const char* deviceName, int channelId,
                                 kvChannelCallback callback, void* userData)
{
  // Checked before all else, because every later way out, the exception handler included, writes
  // to it.
  if (IsBadWritePtr(channel, sizeof(*channel))) {
    return KV_ERROR_POINTER;
  }
  try {
    // Closed channels are freed here or in kvDone, not in kvClose, so this keeps them from piling
    // up in a process that opens and closes often.
    DeleteDeferredChannels();
    size_t nameLength = 0;
    if (IsBadWritePtr(headerSize, sizeof(*headerSize)) ||
        !ProbeString(deviceName, CKvChannel::kNameSize, &nameLength)) {
      *channel = nullptr;
      return KV_ERROR_POINTER;
    }
    *channel = nullptr;
    // A name cut to fit could name another device.
    if (nameLength >= CKvChannel::kNameSize) {
      // The longest accepted name has 49 characters, which with its terminator fills the 50 bytes
      // of kNameSize.
      return KV_ERROR_DEVICE;
    }
    auto* created = new (std::nothrow) CKvChannel();
    if (created == nullptr) {
      return KV_ERROR_MEMORY;
    }
    int header = 0;
    // The channel is not in any list yet, so on failure it can be deleted directly. It joins the
    // open list only after success, and from then on exports and device events can find it.
    const DWORD error = created->open(deviceName, channelId, callback, userData, &header);
    if (error != 0) {
      delete created;
      return error;
    }
    g_OpenChannels.insertTail(created);
    *channel = created;
    *headerSize = header;
    return 0;
  } catch (...) {
    *channel = nullptr;
    return KV_ERROR_EXCEPTION;
  }
}

KVAPI_EXPORT DWORD WINAPI kvClose(HANDLE handle)
{
  try {
    CKvChannel* channel = nullptr;
    g_OpenChannels.lock();
    for (CKvChannel* open = g_OpenChannels.getHead(); open != nullptr; open = g_OpenChannels.getNext(open)) {
      if (open == handle) {
        channel = open;
        break;
      }
    }
    if (channel != nullptr) {
      // Removal under the lock decides who closes: a second kvClose on the same handle no longer
      // finds it and gets KV_ERROR_HANDLE.
      g_OpenChannels.remove(channel);
      channel->reference();
    }
    g_OpenChannels.unlock();
    if (channel == nullptr) {
      return KV_ERROR_HANDLE;
    }
    // The reference taken above must come before this insertion. Once the channel is in the list,
    // a kvOpen on another thread may walk it, and only the count keeps the channel from being
    // deleted while close still runs.
    g_DeferredDelete.insertTail(channel);
    channel->close();
    channel->dereference();
    return 0;
  } catch (...) {
    return KV_ERROR_EXCEPTION;
  }
}

KVAPI_EXPORT DWORD WINAPI kvWrite(HANDLE handle, void* data, DWORD length, DWORD flags)
{
  // The buffer is tested before the handle, so a call with both bad returns KV_ERROR_POINTER.
  if (IsBadReadPtr(data, length)) {
    return KV_ERROR_POINTER;
  }
  try {
    CChannelReference channel(handle);
    if (!channel) {
      return KV_ERROR_HANDLE;
    }
    return channel->write(data, length, flags);
  } catch (...) {
    return KV_ERROR_EXCEPTION;
  }
}

KVAPI_EXPORT DWORD WINAPI kvSetProperty(HANDLE handle, int, const void* data, DWORD length)
{
  if (IsBadReadPtr(data, length)) {
    return KV_ERROR_POINTER;
  }
  CChannelReference channel(handle);
  // No property can be set: a valid handle gives KV_ERROR_PROPERTY whatever the id.
  return channel ? KV_ERROR_PROPERTY : KV_ERROR_HANDLE;
}

KVAPI_EXPORT DWORD WINAPI kvGetProperty(HANDLE handle, int id, void* data, int* length)
{
  // The order matters: length must be accessible before it is read, and a negative value must be
  // refused before the cast, which would turn -1 into a huge size.
  if (IsBadWritePtr(length, sizeof(*length)) || *length < 0 || IsBadWritePtr(data, static_cast<UINT_PTR>(*length))) {
    return KV_ERROR_POINTER;
  }
  // Both properties need room for a whole int, so a length of 3 is refused here even if those 3
  // bytes are writable.
  if ((id == KV_PROPERTY_MAX_TRANSFER_SIZE || id == KV_PROPERTY_HEADER_SIZE) &&
      *length < static_cast<int>(sizeof(int))) {
    return KV_ERROR_POINTER;
  }
  try {
    CChannelReference channel(handle);
    if (!channel) {
      return KV_ERROR_HANDLE;
    }
    return channel->getProperty(id, data, length);
  } catch (...) {
    return KV_ERROR_EXCEPTION;
  }
}

KVAPI_EXPORT DWORD WINAPI kvEnumAdapter(void* context, kvEnumCallback callback)
{
  try {
    return EnumerateAdapters(context, callback);
  } catch (...) {
    return KV_ERROR_EXCEPTION;
  }
}

KVAPI_EXPORT DWORD WINAPI kvEnumAdapterEx(void* context, kvEnumCallbackEx callback)
{
  try {
    return EnumerateAdapters(context, callback);
  } catch (...) {
    return KV_ERROR_EXCEPTION;
  }
}

KVAPI_EXPORT DWORD WINAPI kvGetTraceSetting(DWORD* usbCommon, DWORD* usbOwn, DWORD* capiCommon, DWORD* capiOwn,
                                            DWORD* mpaCommon, DWORD* mpaOwn)
{
  // All six targets are tested before the first load, so a bad pointer leaves the others
  // untouched.
  for (DWORD* target : {usbCommon, usbOwn, capiCommon, capiOwn, mpaCommon, mpaOwn}) {
    if (IsBadWritePtr(target, sizeof(*target))) {
      return KV_ERROR_POINTER;
    }
  }
  CKvUsbTraceHelper usb;
  CKvCapiTraceHelper capi;
  CKvMpaTraceHelper mpa;
  // These are the saved masks from the registry, not those a driver is using now. A driver without
  // a key reads as 0 and 0, and the call still succeeds.
  usb.load(usbCommon, usbOwn);
  capi.load(capiCommon, capiOwn);
  mpa.load(mpaCommon, mpaOwn);
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvSetTraceSetting(DWORD usbCommon, DWORD usbOwn, DWORD capiCommon, DWORD capiOwn,
                                            DWORD mpaCommon, DWORD mpaOwn)
{
  CKvUsbTraceHelper usb;
  CKvCapiTraceHelper capi;
  CKvMpaTraceHelper mpa;
  const struct {
    CTraceHelper* Helper;
    DWORD Common;
    DWORD Own;
  } drivers[] = {{&usb, usbCommon, usbOwn}, {&capi, capiCommon, capiOwn}, {&mpa, mpaCommon, mpaOwn}};
  for (const auto& driver : drivers) {
    // The two steps do not depend on each other: when the control device cannot be opened, the
    // masks are still saved, and the next driver is still handled.
    driver.Helper->setLive(driver.Common, driver.Own);
    driver.Helper->save(driver.Common, driver.Own);
  }
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvInit(kvEventCallback callback, void* userData, int enableDeviceEvents)
{
  EnterCriticalSection(&g_Events.Lock);
  g_Events.Callback = callback;
  g_Events.UserData = userData;
  g_Events.DeviceEvents = enableDeviceEvents != 0 ? 1 : 0;
  // A repeated call replaces the callback and its data but keeps the existing manager, so
  // interfaces are not registered twice.
  if (g_Events.DeviceEvents && g_Events.Manager == nullptr) {
    auto* manager = new (std::nothrow) CDeviceManager();
    if (manager != nullptr && manager->init() == 0) {
      manager->addInterface(Dispatcher, &g_OpenChannels, GUID_DEVINTERFACE_KVUSB, kFirstAdapter);
      manager->addInterface(Dispatcher, &g_OpenChannels, GUID_DEVINTERFACE_KVUSB2, kFirstAdapter);
      manager->setPowerCallback(Dispatcher, &g_OpenChannels);
      // Published only after init and all registrations, so a non-null Manager is fully set up.
      g_Events.Manager = manager;
    } else {
      delete manager;
    }
  }
  LeaveCriticalSection(&g_Events.Lock);
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvDone(void)
{
  EnterCriticalSection(&g_Events.Lock);
  CDeviceManager* manager = g_Events.Manager;
  // Detached under the lock but shut down outside it: Dispatcher and WatchChannelHandle take the
  // same lock, and an event still in progress can finish. A second kvDone finds null and skips the
  // shutdown. Open channels stay open.
  g_Events.Manager = nullptr;
  g_Events.DeviceEvents = 0;
  LeaveCriticalSection(&g_Events.Lock);
  if (manager != nullptr) {
    manager->clearCallbacks();
    manager->shutdown();
    delete manager;
  }
  DeleteDeferredChannels();
  return 0;
}

// Programs may import by number, so an existing number must keep its name. The numbers have gaps,
// 7 to 10 and 13 to 99, and the null name ends the table.
extern "C" __attribute__((visibility("default"))) const KV_EXPORT_ORDINAL KvExportOrdinals[] = {
    {1, "kvOpen"},
    {2, "kvClose"},
    {3, "kvWrite"},
    {4, "kvEnumAdapter"},
    {5, "kvSetProperty"},
    {6, "kvGetProperty"},
    {7, "kvEnumAdapterEx"},
    {10, "kvGetTraceSetting"},
    {11, "kvSetTraceSetting"},
    {12, "kvInit"},
    {13, "kvDone"},
    {99, "debugCaptureOutput"},
    {0, nullptr},
};

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
  if (reason == DLL_PROCESS_ATTACH) {
    debugInit(kModuleName);
    CKvChannel::setHandleWatch(WatchChannelHandle);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Windows passes null here when the library is unloaded by FreeLibrary or a failed load, and
    // non-null when the process ends.
    const bool unloading = reserved == nullptr;
    // Cleared before the channels go, so that handles closed by their destructors no longer reach
    // the device manager through WatchChannelHandle.
    CKvChannel::setHandleWatch(nullptr);
    FreeChannels(g_OpenChannels, unloading);
    FreeChannels(g_DeferredDelete, unloading);
    debugDone();
  }
  return TRUE;
}
