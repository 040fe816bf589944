/*
 * Binds kvapi at run time and runs USB channels on it for callers that hold only an int handle.
 * openChannel makes a record, opens the kvapi channel with that record as callback data and enters
 * it in the table. The calls that take a handle look the record up and work on their own
 * shared_ptr, so a close in another thread cannot free it under them. Received blocks travel the
 * other way, from kvapi's callback into the record's ring, until readNextBlock takes them. m_Lock
 * guards the table and the flags and is released before kvapi's open, close, write and property
 * calls.
 */
#include "CKvUsbBridge.h"

#include <string.h>

#include <new>

#include <debugOut.h>

namespace {

// A name the module does not export leaves null in entry, which bind and its callers test for.
template <typename T>
void BindEntry(HMODULE module, T* entry, const char* name)
{
  *entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace

// Never destroyed: at process end kvapi's threads may still store into the rings of open channels.
CKvUsbBridge& CKvUsbBridge::Instance()
{
  static CKvUsbBridge* bridge = new CKvUsbBridge();
  return *bridge;
}

CKvUsbBridge::CKvUsbBridge()
{
  InitializeCriticalSection(&m_Lock);
}

// Affects only a load that has not happened yet: bind keeps the module it once loaded, so the
// folder must be set before the first getDeviceList or openChannel.
void CKvUsbBridge::setModuleFolder(const std::string& folder)
{
  EnterCriticalSection(&m_Lock);
  m_ModuleFolder = folder;
  LeaveCriticalSection(&m_Lock);
}

void CKvUsbBridge::resetForTest()
{
  EnterCriticalSection(&m_Lock);
  m_Bound = false;
  m_InitCalled = false;
  m_DevicePresent = false;
  m_Suspended = false;
  m_Kvapi = nullptr;
  LeaveCriticalSection(&m_Lock);
}

// With the lock held. kvapi is loaded by its full path beside the bridge, never by a search.
bool CKvUsbBridge::bind()
{
  if (m_Bound) {
    return true;
  }
  // A module loaded by an earlier call that lacked an entry is used again, not loaded a second
  // time.
  if (m_Kvapi == nullptr) {
    const char separator = m_ModuleFolder.find('\\') != std::string::npos ? '\\' : '/';
    const std::string path = m_ModuleFolder + separator + "Kvapi.dll";
    // The flag makes the loader look for Kvapi.dll's own dependencies in its folder first, not in
    // the program's.
    m_Kvapi = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m_Kvapi == nullptr) {
      debugLastError("Cannot load library KvApi");
      return false;
    }
  }
  PFN_kvEnumAdapter enumAdapter = nullptr;
  BindEntry(m_Kvapi, &enumAdapter, "kvEnumAdapter");
  BindEntry(m_Kvapi, &m_EnumAdapterEx, "kvEnumAdapterEx");
  BindEntry(m_Kvapi, &m_Open, "kvOpen");
  BindEntry(m_Kvapi, &m_Close, "kvClose");
  BindEntry(m_Kvapi, &m_Write, "kvWrite");
  BindEntry(m_Kvapi, &m_SetProperty, "kvSetProperty");
  BindEntry(m_Kvapi, &m_GetProperty, "kvGetProperty");
  BindEntry(m_Kvapi, &m_Init, "kvInit");
  BindEntry(m_Kvapi, &m_Done, "kvDone");
  // kvInit and kvDone are optional, so they are left out here and tested where they are called.
  // kvEnumAdapter must exist but is not kept, as only kvEnumAdapterEx is called.
  m_Bound = enumAdapter != nullptr && m_EnumAdapterEx != nullptr && m_Open != nullptr && m_Close != nullptr &&
            m_Write != nullptr && m_SetProperty != nullptr && m_GetProperty != nullptr;
  return m_Bound;
}

// With the lock held: device events stay off, so no window and no message loop are needed.
void CKvUsbBridge::ensureInit()
{
  if (!m_InitCalled && m_Init != nullptr) {
    m_Init(eventCallback, nullptr, 0);
    m_InitCalled = true;
  }
}

std::shared_ptr<CUsbRawTransmit> CKvUsbBridge::findLocked(int handle)
{
  auto it = m_Records.find(handle);
  return it == m_Records.end() ? nullptr : it->second;
}

std::shared_ptr<CUsbRawTransmit> CKvUsbBridge::find(int handle)
{
  EnterCriticalSection(&m_Lock);
  std::shared_ptr<CUsbRawTransmit> record = findLocked(handle);
  LeaveCriticalSection(&m_Lock);
  return record;
}

bool CKvUsbBridge::hasRecord(int handle)
{
  return find(handle) != nullptr;
}

// The calls that move data need the record and an adapter seen by an enumeration of this process.
std::shared_ptr<CUsbRawTransmit> CKvUsbBridge::findWithAdapterSeen(int handle, BRIDGE_OUTCOME* outcome)
{
  // One look under the lock: the handle lookup is on the path of every call that polls the channel.
  EnterCriticalSection(&m_Lock);
  std::shared_ptr<CUsbRawTransmit> record = findLocked(handle);
  const bool present = m_DevicePresent;
  LeaveCriticalSection(&m_Lock);
  if (record == nullptr) {
    *outcome = BridgeNoLine;
    return nullptr;
  }
  *outcome = present ? BridgeOk : BridgeDeviceRemoved;
  return present ? record : nullptr;
}

BRIDGE_OUTCOME CKvUsbBridge::getDeviceList(std::vector<std::string>* names)
{
  names->clear();
  EnterCriticalSection(&m_Lock);
  m_Devices.clear();
  if (bind()) {
    ensureInit();
    // Without captures the lambda converts to the plain function pointer kvapi takes; the bridge
    // arrives as context. It changes m_Devices without locking because m_Lock is held around the
    // enumeration.
    auto collect = [](void* context, const char* name, const char* product) {
      auto* bridge = static_cast<CKvUsbBridge*>(context);
      bridge->m_DevicePresent = true;
      if (bridge->m_Devices.size() < kMaxDevices) {
        bridge->m_Devices.emplace_back(name != nullptr ? name : "", product != nullptr ? product : "");
      }
    };
    m_EnumAdapterEx(this, collect);
  }
  // Flattened in pairs: two adapters give four strings, name, product, name, product.
  for (const auto& [name, product] : m_Devices) {
    names->push_back(name);
    names->push_back(product);
  }
  LeaveCriticalSection(&m_Lock);
  // A failed bind also ends here with an empty list, so the caller sees BridgeDeviceRemoved.
  return names->empty() ? BridgeDeviceRemoved : BridgeOk;
}

BRIDGE_OUTCOME CKvUsbBridge::openChannel(const char* device, int channel, int queueSize, int* handle, int* usableSize)
{
  *handle = 0;
  *usableSize = 0;
  const ULONG ringSize = CUsbRawTransmit::ringSizeFor(queueSize);
  // The name must fit deviceName with its terminator: 127 characters pass, 128 do not. The strcpy
  // below relies on this test.
  if (device == nullptr || strnlen(device, CUsbRawTransmit::kNameSize) >= CUsbRawTransmit::kNameSize || ringSize == 0) {
    return BridgeInitFailed;
  }
  auto record = std::shared_ptr<CUsbRawTransmit>(new (std::nothrow) CUsbRawTransmit(ringSize));
  if (record == nullptr) {
    return BridgeInitFailed;
  }
  strcpy(record->deviceName, device);
  EnterCriticalSection(&m_Lock);
  m_Suspended = false;
  const bool bound = bind();
  if (bound) {
    ensureInit();
  }
  LeaveCriticalSection(&m_Lock);
  if (!bound) {
    return BridgeInitFailed;
  }
  int header = 0;
  // The callback may run from here on, before the header size is known. Blocks are therefore
  // stored with their header, and takeBlock, which strips it, is reachable only once the record is
  // in the table.
  if (m_Open(&record->channel, &header, record->deviceName, channel, CUsbRawTransmit::channelCallback, record.get()) !=
      0) {
    return BridgeInitFailed;
  }
  int maxTransfer = 0;
  int length = sizeof(maxTransfer);
  const DWORD maxResult = m_GetProperty(record->channel, KV_PROPERTY_MAX_TRANSFER_SIZE, &maxTransfer, &length);
  length = sizeof(header);
  const DWORD headerResult = m_GetProperty(record->channel, KV_PROPERTY_HEADER_SIZE, &header, &length);
  // At least one payload byte must remain beside the header: 1024 and 8 leave 1016, while 8 and 8
  // is refused. The channel is closed before the record goes, as its callback holds the raw
  // pointer.
  if (maxResult != 0 || headerResult != 0 || maxTransfer <= header || header < 0) {
    m_Close(record->channel);
    return BridgeInitFailed;
  }
  record->maxTransferSize = static_cast<ULONG>(maxTransfer);
  record->headerSize = static_cast<ULONG>(header);
  EnterCriticalSection(&m_Lock);
  *handle = m_NextHandle++;
  // The table's reference now keeps the record alive for the callback. Handles count from 1, which
  // leaves 0 to mean no channel.
  m_Records[*handle] = record;
  LeaveCriticalSection(&m_Lock);
  *usableSize = maxTransfer - header;
  return BridgeOk;
}

// kvClose returns once the channel's callback can no longer run, so the ring goes only after it.
void CKvUsbBridge::closeChannel(int handle)
{
  EnterCriticalSection(&m_Lock);
  auto it = m_Records.find(handle);
  std::shared_ptr<CUsbRawTransmit> record = it == m_Records.end() ? nullptr : it->second;
  if (record != nullptr) {
    // Taken out of the table first, so a second close of the same handle finds nothing and kvClose
    // runs once, without the lock.
    m_Records.erase(it);
  }
  const bool bound = m_Bound;
  LeaveCriticalSection(&m_Lock);
  if (record == nullptr || !bound) {
    return;
  }
  m_Close(record->channel);
  EnterCriticalSection(&m_Lock);
  if (m_Done != nullptr) {
    m_Done();
  }
  m_InitCalled = false;
  LeaveCriticalSection(&m_Lock);
}

BRIDGE_OUTCOME CKvUsbBridge::write(int handle, const UCHAR* payload, int length, int flags)
{
  BRIDGE_OUTCOME outcome;
  std::shared_ptr<CUsbRawTransmit> record = findWithAdapterSeen(handle, &outcome);
  if (record == nullptr) {
    return outcome;
  }
  // The sign is tested before the cast, which would turn -1 into a huge value. With a maximum of
  // 1024 and a header of 8, a payload of 1016 bytes passes and 1017 does not.
  if (length < 0 || static_cast<ULONG>(length) > record->maxTransferSize - record->headerSize) {
    return BridgeInvalidValue;
  }
  const ULONG total = record->headerSize + static_cast<ULONG>(length);
  auto* buffer = new (std::nothrow) UCHAR[total];
  if (buffer == nullptr) {
    return BridgeWriteError;
  }
  // The header is left for kvusb to fill.
  memset(buffer, 0, record->headerSize);
  memcpy(buffer + record->headerSize, payload, static_cast<size_t>(length));
  // Counted first: kvapi may hand it back before kvWrite returns.
  record->writeSent();
  // On success the buffer belongs to kvapi until KV_EVENT_WRITE_DONE, where channelCallback frees
  // it, so it must not be touched here afterwards.
  const DWORD result = m_Write(record->channel, buffer, total, static_cast<DWORD>(flags));
  if (result == 0) {
    return BridgeOk;
  }
  // A refused buffer is still ours: writeDone frees it and evens out the count, or
  // transmitterReady would see it as outstanding for good.
  record->writeDone(buffer);
  return result == KV_ERROR_MEMORY ? BridgeWriteError : BridgeDeviceRemoved;
}

BRIDGE_OUTCOME CKvUsbBridge::readDataAvailable(int handle, bool* available)
{
  *available = false;
  BRIDGE_OUTCOME outcome;
  std::shared_ptr<CUsbRawTransmit> record = findWithAdapterSeen(handle, &outcome);
  if (record == nullptr) {
    return outcome;
  }
  *available = record->blockAvailable();
  return BridgeOk;
}

BRIDGE_OUTCOME CKvUsbBridge::readNextBlock(int handle, std::vector<UCHAR>* payload)
{
  BRIDGE_OUTCOME outcome;
  std::shared_ptr<CUsbRawTransmit> record = findWithAdapterSeen(handle, &outcome);
  if (record == nullptr) {
    return outcome;
  }
  return record->takeBlock(payload) ? BridgeOk : BridgeNoData;
}

BRIDGE_OUTCOME CKvUsbBridge::getProperty(int handle, int id, int* values, int count, int* result)
{
  *result = 0;
  std::shared_ptr<CUsbRawTransmit> record = find(handle);
  if (record == nullptr) {
    return BridgeNoLine;
  }
  int length = count * static_cast<int>(sizeof(int));
  // length goes in as the room in bytes and comes back as the answered size: room for 4 ints is
  // 16, and an answer of 8 gives a result of 2. A first value of 0 counts as an invalid property
  // even when kvapi reports success.
  if (count <= 0 || m_GetProperty(record->channel, id, values, &length) != 0 || values[0] == 0) {
    return BridgeInvalidProperty;
  }
  *result = length / static_cast<int>(sizeof(int));
  return BridgeOk;
}

BRIDGE_OUTCOME CKvUsbBridge::setProperty(int handle, int id, const int* values, int count)
{
  std::shared_ptr<CUsbRawTransmit> record = find(handle);
  if (record == nullptr) {
    return BridgeNoLine;
  }
  m_SetProperty(record->channel, id, values, static_cast<DWORD>(count) * sizeof(int));
  return BridgeOk;
}

// With 8 writes outstanding the answer is true, with 9 it is false until writeDone runs for one of
// them. write itself does not check this limit.
BRIDGE_OUTCOME CKvUsbBridge::transmitterReady(int handle, bool* ready)
{
  *ready = false;
  BRIDGE_OUTCOME outcome;
  std::shared_ptr<CUsbRawTransmit> record = findWithAdapterSeen(handle, &outcome);
  if (record == nullptr) {
    return outcome;
  }
  *ready = record->outstandingWrites() < kMaxOutstandingWrites;
  return BridgeOk;
}

bool CKvUsbBridge::isSuspended(int handle)
{
  // A handle without a record counts as suspended.
  if (find(handle) == nullptr) {
    return true;
  }
  EnterCriticalSection(&m_Lock);
  const bool suspended = m_Suspended;
  LeaveCriticalSection(&m_Lock);
  return suspended;
}
