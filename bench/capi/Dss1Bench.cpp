// Goal: each operation well under 1 microsecond; nothing is allocated on either path.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "CCapiMessageBuilder.h"
#include "CDss1Message.h"

// Static storage starts both masks at zero. pCommonMask holds the address of commonMask, so a
// write through the pointer changes that same variable.
ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;

namespace {

// SETUP with every element kvcapi reads: BC, CHI, calling and called numbers and subaddresses, LLC, HLC,
// and a display and sending complete that are passed over.
const UCHAR g_setup[] = {
    0x08, 0x01, 0x05, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89, 0x28, 0x08, 'K',  'o',  'r',
    'v',  'e',  'l',  ' ',  '1',  0x6C, 0x0B, 0x21, 0x80, '0',  '3',  '0',  '1',  '2',  '3',  '4',  '5',
    '6',  0x6D, 0x03, 0x80, 0x50, 0x51, 0x70, 0x0A, 0xC1, '0',  '8',  '9',  '7',  '6',  '5',  '4',  '3',
    '2',  0x71, 0x03, 0x80, 0x50, 0x52, 0x7C, 0x03, 0x88, 0x90, 0xA3, 0x7D, 0x02, 0x91, 0x81, 0xA1,
};

std::vector<UCHAR> fullConnectRequest()
{
  // Fixed part of 14 octets: total length (0 until the end), application 1, command 0x8002 low
  // octet first, message number 7, controller 1, CIP 1. The structures must follow in the order
  // CAPI lays down for CONNECT_REQ, since only their position tells them apart.
  std::vector<UCHAR> m = {0, 0, 1, 0, 0x02, 0x80, 7, 0, 1, 0, 0, 0, 1, 0};
  auto structure = [&m](std::initializer_list<UCHAR> contents) {
    m.push_back(static_cast<UCHAR>(contents.size()));
    m.insert(m.end(), contents);
  };
  structure({0x81, '0', '8', '9', '7', '6', '5', '4', '3', '2'});
  structure({0x21, 0x80, '0', '3', '0', '1', '2', '3', '4', '5', '6'});
  structure({0x80, 0x50, 0x52});
  structure({0x80, 0x50, 0x51});
  structure({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  structure({0x80, 0x90, 0xA3});
  structure({0x88, 0x90, 0xA3});
  structure({0x91, 0x81});
  // Empty additional info still takes one octet, a length of 0; leaving it out would cut the
  // message short by a parameter.
  structure({});
  // The total is known only now: 14 octets and 53 of structures make 67.
  capiWriteWord(m.data(), static_cast<USHORT>(m.size()));
  return m;
}

void parseSetup(benchmark::State& state)
{
  CDss1Message message;
  UCHAR block[sizeof(g_setup)];
  memcpy(block, g_setup, sizeof(block));
  for (auto _ : state) {
    // scan takes no arguments and works on what parse left in message, so this order must stay.
    message.parse(block, sizeof(block));
    message.scan();
    benchmark::DoNotOptimize(message.infoElement(DSS1_IE_CALLED_NUMBER));
  }
}
BENCHMARK(parseSetup);

void parseSetupToConnectIndication(benchmark::State& state)
{
  CDss1Message message;
  UCHAR block[sizeof(g_setup)];
  memcpy(block, g_setup, sizeof(block));
  UCHAR capi[1024];
  for (auto _ : state) {
    message.parse(block, sizeof(block));
    message.scan();
    // This call is the only work added to parseSetup's loop, so the difference between the two
    // figures is its cost.
    message.buildCapiMessage(capi, sizeof(capi), CapiConnectInd);
    benchmark::DoNotOptimize(capi[0]);
  }
}
BENCHMARK(parseSetupToConnectIndication);

void buildSetupFromConnectRequest(benchmark::State& state)
{
  CDss1Message message;
  std::vector<UCHAR> request = fullConnectRequest();
  for (auto _ : state) {
    // One message object serves all iterations, so reset runs before each build and its time
    // counts in the figure.
    message.reset(1);
    message.buildFromCapi(request.data(), 2);
    benchmark::DoNotOptimize(message.frameLength());
  }
}
BENCHMARK(buildSetupFromConnectRequest);

} // namespace
