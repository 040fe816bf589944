// What the kernel side of a gate test saw, line by line, with the process it belongs to (0: not known).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <wintypes.h>

// One lock guards the lines, so threads of the kernel side can add while a test reads or waits.
class CJournal {
public:
  void Add(ULONG processId, const std::string& line)
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Lines.emplace_back(processId, line);
    m_Changed.notify_all();
  }
  void Clear()
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Lines.clear();
  }
  // Process id 0 selects the lines of all processes. The result is a copy, so the caller can use
  // it while lines are still being added.
  std::vector<std::string> Lines(ULONG processId = 0)
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<std::string> lines;
    for (auto& [owner, line] : m_Lines) {
      if (processId == 0 || owner == processId) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  // The search covers the whole journal, so a line added before the call counts at once. It gives
  // false when the time runs out.
  bool WaitFor(ULONG processId, const std::string& line, ULONG milliseconds)
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
      for (auto& [owner, text] : m_Lines) {
        if ((processId == 0 || owner == processId) && text == line) {
          return true;
        }
      }
      return false;
    });
  }

private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<std::pair<ULONG, std::string>> m_Lines;
};
