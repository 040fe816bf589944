// Wireshark's Q.931 dissector as an independent reader of DSS1 frames: frames go into a pcap of link type USER0,
// which tshark is told to hand to its Q.931 dissector, and come back as the fields the tests look at.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wintypes.h"

namespace kvtest {

inline const char* const g_fields[] = {
    "q931.message_type",
    "q931.call_ref",
    "q931.call_ref_flag",
    "q931.cause_value",
    "q931.cause_location",
    "q931.information_transfer_capability",
    "q931.information_transfer_rate",
    "q931.uil1",
    "q931.channel.selection",
    "q931.calling_party_number.digits",
    "q931.called_party_number.digits",
    "q931.connected_number.digits",
    "q931.party_subaddr",
    "q931.number_type",
    "_ws.malformed",
    "_ws.expert.message",
};

using Decoded = std::map<std::string, std::string>;

// Layer-3 frames in a pcap of link type USER0, which tshark is told to hand to its Q.931 dissector.
class TsharkDecoder {
public:
  TsharkDecoder()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvdss1-XXXXXX.pcap").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = mkstemps(name.data(), 5);
    if (fd >= 0) {
      close(fd);
      m_path = name.data();
    }
  }
  ~TsharkDecoder()
  {
    if (!m_path.empty()) {
      unlink(m_path.c_str());
    }
  }

  void add(const UCHAR* frame, ULONG length) { m_frames.emplace_back(frame, frame + length); }

  std::vector<Decoded> decode()
  {
    std::vector<Decoded> result;
    writePcap();
    std::string command = std::string(KV_TSHARK) +
                          " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"q931\",\"0\",\"\",\"0\",\"\"'"
                          " -r " +
                          m_path + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const char* field : g_fields) {
      command += std::string(" -e ") + field;
    }
    command += " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return result;
    }
    char line[4096];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
      }
      Decoded decoded;
      size_t start = 0;
      for (const char* field : g_fields) {
        size_t tab = text.find('\t', start);
        decoded[field] = text.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        start = tab == std::string::npos ? text.size() : tab + 1;
      }
      result.push_back(decoded);
    }
    pclose(pipe);
    return result;
  }

private:
  void writePcap()
  {
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](ULONG v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](USHORT v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(147); // LINKTYPE_USER0
    ULONG second = 0;
    for (const std::vector<UCHAR>& frame : m_frames) {
      u32(second++);
      u32(0);
      u32(static_cast<ULONG>(frame.size()));
      u32(static_cast<ULONG>(frame.size()));
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }

  std::string m_path;
  std::vector<std::vector<UCHAR>> m_frames;
};

} // namespace kvtest
