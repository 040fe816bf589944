// The line trace: each line's D-channel frames as a pcap file (LAPD with the Linux pseudo-header, captured on the
// network side, so that tshark shows the direction and decodes Q.931), and each B-channel's octets as raw files,
// one per direction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvexchange {

enum LineDirection { LineFromUser, LineToUser };

class CLineTrace {
public:
  explicit CLineTrace(std::string directory) : m_Directory(std::move(directory)) {}
  ~CLineTrace();
  CLineTrace(const CLineTrace&) = delete;
  CLineTrace& operator=(const CLineTrace&) = delete;

  void DFrame(const std::string& line, LineDirection direction, uint64_t timeMs, const uint8_t* frame, size_t length);
  void BOctets(const std::string& line, uint32_t channel, LineDirection direction, const uint8_t* octets,
               size_t length);
  void Flush();

  // Where a line's files go; a line name may contain anything, a file name only letters, digits, '-', '_', '.'.
  std::string DFramePath(const std::string& line) const;
  std::string BPath(const std::string& line, uint32_t channel, LineDirection direction) const;

private:
  struct LapdCounters {
    uint8_t ToUser = 0;
    uint8_t FromUser = 0;
  };
  FILE* Open(const std::string& path, bool pcap);

  std::string m_Directory;
  std::mutex m_Lock;
  std::map<std::string, FILE*> m_Files;
  std::map<std::string, LapdCounters> m_Counters;
};

} // namespace kvexchange
