// A capture as tshark's dissectors read it, for tests that check a trace against an independent reader.
#pragma once

#include <string>
#include <vector>

// What tshark is told beyond the fields to print.
struct TsharkReading {
  // The dissector that packets of link type USER0 (147) are handed to, for captures of frames that have no link
  // type of their own ("q931" for bare layer-3 frames); none when empty.
  std::string User0Protocol = {};
  // Only the packets that pass this display filter give a row; all when empty.
  std::string DisplayFilter = {};
};

// A row for each packet of Pcap with each of Fields as tshark prints it: "" where the packet has none, every
// occurrence joined by commas where it has several. Program is the tshark to run. No rows when tshark cannot be
// started.
std::vector<std::vector<std::string>> TsharkFields(const std::string& Program, const std::string& Pcap,
                                                   const std::vector<std::string>& Fields,
                                                   const TsharkReading& Reading = {});
