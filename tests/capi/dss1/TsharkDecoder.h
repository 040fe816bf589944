// Wireshark's Q.931 dissector as an independent reader of DSS1 frames: frames go into a pcap of link type USER0,
// which tshark is told to hand to its Q.931 dissector, and come back as the fields the tests look at.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "TsharkFields.h"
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
    writePcap();
    const std::vector<std::string> fields(std::begin(g_fields), std::end(g_fields));
    std::vector<Decoded> result;
    for (const std::vector<std::string>& values : TsharkFields(KV_TSHARK, m_path, fields, {.User0Protocol = "q931"})) {
      Decoded decoded;
      for (size_t index = 0; index < fields.size(); ++index) {
        decoded[fields[index]] = values[index];
      }
      result.push_back(decoded);
    }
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
