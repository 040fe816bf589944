// What kvapi's callbacks were given, recorded for the checks of the test programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <kvapi.h>

// How long a test program waits for an event before it reports what it has.
constexpr int kEventBoundMilliseconds = 30000;

// What a channel's callback was given, in order.
struct CHANNEL_EVENT {
  int Event;
  int ChannelId;
  std::vector<UCHAR> Data; // a block
  void* Buffer;            // a write handed back
};

class CEvents {
public:
  void Add(CHANNEL_EVENT event)
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Counts[event.Event]++;
    m_Events.push_back(std::move(event));
    m_Changed.notify_all();
  }
  // Waits until count events of the kind arrived; false after the bound. The wait counts, it copies nothing, so
  // that the callback that records the next event is not held up by it.
  bool WaitForCount(int event, size_t count)
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(kEventBoundMilliseconds),
                              [&] { return m_Counts[event] >= count; });
  }
  // Waits until count events of the kind arrived; all of that kind so far.
  std::vector<CHANNEL_EVENT> WaitFor(int event, size_t count)
  {
    WaitForCount(event, count);
    return Snapshot(event);
  }
  std::vector<CHANNEL_EVENT> Snapshot(int event)
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    return Of(event);
  }

private:
  std::vector<CHANNEL_EVENT> Of(int event) const
  {
    std::vector<CHANNEL_EVENT> result;
    std::copy_if(m_Events.begin(), m_Events.end(), std::back_inserter(result),
                 [event](const CHANNEL_EVENT& e) { return e.Event == event; });
    return result;
  }
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<CHANNEL_EVENT> m_Events;
  std::map<int, size_t> m_Counts; // events of each kind so far
};

inline void RecordEvent(void* userData, int event, int channelId, void* data, SIZE_T length)
{
  CHANNEL_EVENT recorded{event, channelId, {}, nullptr};
  if (event == KV_EVENT_DATA) {
    recorded.Data.assign(static_cast<UCHAR*>(data), static_cast<UCHAR*>(data) + length);
  } else {
    recorded.Buffer = data;
  }
  static_cast<CEvents*>(userData)->Add(std::move(recorded));
}

// The adapters an enumeration named: device name, then product string, for each.
struct FOUND {
  std::vector<std::string> Names;
};

inline void RecordAdapter(void* context, const char* name, const char* product)
{
  static_cast<FOUND*>(context)->Names.push_back(name);
  static_cast<FOUND*>(context)->Names.push_back(product);
}
