// The fake kvapi. One channel at a time; its callback gets the blocks and write completions the test asks for,
// from a thread of the fake as kvapi's I/O thread would call it, never after kvClose returned.
#include "FakeKvapi.h"

#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FAKE_STATE {
  std::mutex Lock;
  std::mutex CallbackLock; // held while a callback runs, so that kvClose can wait for it
  std::vector<std::pair<std::string, std::string>> Adapters;
  DWORD OpenResult = 0;
  DWORD WriteResult = 0;
  int MaxTransferSize = 65;
  int HeaderSize = 1;
  bool Hold = false;
  std::vector<void*> Held;
  std::vector<UCHAR> LastWrite;
  kvChannelCallback Callback = nullptr;
  void* UserData = nullptr;
  bool Open = false;
  DWORD Calls[6] = {};
};

FAKE_STATE& State()
{
  static FAKE_STATE* state = new FAKE_STATE();
  return *state;
}

HANDLE kChannel = reinterpret_cast<HANDLE>(0x4B560001);

// Runs the callback on a thread of the fake for each event, in order, unless the channel is closed by then.
void Deliver(int event, std::vector<std::vector<UCHAR>> blocks, std::vector<void*> buffers)
{
  std::thread([=] {
    FAKE_STATE& state = State();
    for (size_t i = 0; i < (event == KV_EVENT_DATA ? blocks.size() : buffers.size()); i++) {
      std::lock_guard<std::mutex> callback(state.CallbackLock);
      kvChannelCallback function;
      void* userData;
      {
        std::lock_guard<std::mutex> guard(state.Lock);
        if (!state.Open) {
          return;
        }
        function = state.Callback;
        userData = state.UserData;
      }
      if (event == KV_EVENT_DATA) {
        function(userData, event, 19, const_cast<UCHAR*>(blocks[i].data()), blocks[i].size());
      } else {
        function(userData, event, 19, buffers[i], 0);
      }
    }
  }).join();
}

} // namespace

FAKE_EXPORT void WINAPI FakeKvapiSetAdapters(const char* namesAndProducts)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Adapters.clear();
  std::vector<std::string> parts;
  std::string text = namesAndProducts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    state.Adapters.emplace_back(parts[i], parts[i + 1]);
  }
}

FAKE_EXPORT void WINAPI FakeKvapiSetResults(DWORD open, DWORD write, int maxTransferSize, int headerSize)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.OpenResult = open;
  state.WriteResult = write;
  state.MaxTransferSize = maxTransferSize;
  state.HeaderSize = headerSize;
}

FAKE_EXPORT void WINAPI FakeKvapiHoldWrites(BOOL hold)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Hold = hold != FALSE;
}

FAKE_EXPORT DWORD WINAPI FakeKvapiReleaseWrites(void)
{
  FAKE_STATE& state = State();
  std::vector<void*> buffers;
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    buffers.swap(state.Held);
  }
  Deliver(KV_EVENT_WRITE_DONE, {}, buffers);
  return static_cast<DWORD>(buffers.size());
}

FAKE_EXPORT DWORD WINAPI FakeKvapiInjectBlocks(const UCHAR* block, DWORD length, DWORD count)
{
  Deliver(KV_EVENT_DATA, std::vector<std::vector<UCHAR>>(count, std::vector<UCHAR>(block, block + length)), {});
  return count;
}

FAKE_EXPORT DWORD WINAPI FakeKvapiLastWrite(UCHAR* buffer, DWORD size)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  const DWORD length = static_cast<DWORD>(state.LastWrite.size());
  memcpy(buffer, state.LastWrite.data(), length < size ? length : size);
  return length;
}

FAKE_EXPORT DWORD WINAPI FakeKvapiCalls(DWORD which)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  return which < 6 ? state.Calls[which] : 0;
}

FAKE_EXPORT void WINAPI FakeKvapiReset(void)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Adapters.clear();
  state.OpenResult = 0;
  state.WriteResult = 0;
  state.MaxTransferSize = 65;
  state.HeaderSize = 1;
  state.Hold = false;
  memset(state.Calls, 0, sizeof(state.Calls));
}

KVAPI_EXPORT DWORD WINAPI kvEnumAdapter(void*, kvEnumCallback)
{
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvEnumAdapterEx(void* context, kvEnumCallbackEx callback)
{
  std::vector<std::pair<std::string, std::string>> adapters;
  {
    std::lock_guard<std::mutex> guard(State().Lock);
    adapters = State().Adapters;
  }
  for (const auto& [name, product] : adapters) {
    callback(context, name.c_str(), product.c_str());
  }
  return static_cast<DWORD>(adapters.size());
}

KVAPI_EXPORT DWORD WINAPI kvOpen(HANDLE* channel, int* headerSize, const char*, int, kvChannelCallback callback,
                                 void* userData)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Calls[2]++;
  if (state.OpenResult != 0) {
    *channel = nullptr;
    return state.OpenResult;
  }
  state.Callback = callback;
  state.UserData = userData;
  state.Open = true;
  *channel = kChannel;
  *headerSize = state.HeaderSize;
  return 0;
}

// Returns once no callback runs and none can start; writes still held are handed back first, as kvapi does.
KVAPI_EXPORT DWORD WINAPI kvClose(HANDLE channel)
{
  FAKE_STATE& state = State();
  std::vector<void*> held;
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    state.Calls[3]++;
    if (channel != kChannel || !state.Open) {
      return KV_ERROR_HANDLE;
    }
    held.swap(state.Held);
  }
  Deliver(KV_EVENT_WRITE_DONE, {}, held);
  std::lock_guard<std::mutex> callback(state.CallbackLock);
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Open = false;
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvWrite(HANDLE channel, void* data, DWORD length, DWORD)
{
  FAKE_STATE& state = State();
  bool handBack = false;
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    state.Calls[4]++;
    if (channel != kChannel || !state.Open) {
      return KV_ERROR_HANDLE;
    }
    if (state.WriteResult != 0) {
      return state.WriteResult;
    }
    state.LastWrite.assign(static_cast<UCHAR*>(data), static_cast<UCHAR*>(data) + length);
    if (state.Hold) {
      state.Held.push_back(data);
    } else {
      handBack = true;
    }
  }
  if (handBack) {
    Deliver(KV_EVENT_WRITE_DONE, {}, {data});
  }
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvSetProperty(HANDLE, int, const void*, DWORD)
{
  std::lock_guard<std::mutex> guard(State().Lock);
  State().Calls[5]++;
  return KV_ERROR_PROPERTY;
}

KVAPI_EXPORT DWORD WINAPI kvGetProperty(HANDLE channel, int id, void* data, int* length)
{
  FAKE_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  if (channel != kChannel) {
    return KV_ERROR_HANDLE;
  }
  switch (id) {
  case KV_PROPERTY_MAX_TRANSFER_SIZE:
    *static_cast<int*>(data) = state.MaxTransferSize;
    return 0;
  case KV_PROPERTY_HEADER_SIZE:
    *static_cast<int*>(data) = state.HeaderSize;
    return 0;
  case KV_PROPERTY_PRODUCT_STRING: {
    const char product[] = "Fake product";
    if (*length < static_cast<int>(sizeof(product))) {
      return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(data, product, sizeof(product));
    *length = static_cast<int>(sizeof(product) - 1);
    return 0;
  }
  default:
    return KV_ERROR_PROPERTY;
  }
}

KVAPI_EXPORT DWORD WINAPI kvInit(kvEventCallback, void*, int)
{
  std::lock_guard<std::mutex> guard(State().Lock);
  State().Calls[0]++;
  return 0;
}

KVAPI_EXPORT DWORD WINAPI kvDone(void)
{
  std::lock_guard<std::mutex> guard(State().Lock);
  State().Calls[1]++;
  return 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
  return TRUE;
}
