// Messages per second through the reader and the tracer. A full CONNECT_IND crack (every structure) is the
// figure kvcapi's incoming-call path and kvmpa's connection setup pay per call.
#include <benchmark/benchmark.h>

#include <capiutils.h>

#include <vector>

#include "CCapiTracer.h"

namespace {

// Low octet first whatever the host's byte order, as CAPI messages need it: 42 is appended as
// 0x2A, 0x00.
void putWord(std::vector<UCHAR>& m, USHORT value)
{
  m.push_back((UCHAR)value);
  m.push_back((UCHAR)(value >> 8));
}

// The single length octet holds for contents of up to 254 octets, because CAPI uses 0xFF to
// announce a longer length form. An empty list appends just a 0.
void putStruct(std::vector<UCHAR>& m, std::initializer_list<UCHAR> contents)
{
  m.push_back((UCHAR)contents.size());
  m.insert(m.end(), contents);
}

// Builds the 12 octets that open each message here. The total length stays 0 until finish fills it
// in; application 1 and message number 42 are fixed. The address goes in low word first, so 0x101
// (PLCI 1 on controller 1) becomes 01 01 00 00.
std::vector<UCHAR> header(USHORT command, ULONG address)
{
  std::vector<UCHAR> m;
  putWord(m, 0);
  putWord(m, 1);
  putWord(m, command);
  putWord(m, 42);
  putWord(m, (USHORT)address);
  putWord(m, (USHORT)(address >> 16));
  return m;
}

// Call it after the last append, since it stores the size reached so far in the first two octets.
// connectInd comes to 56 octets, stored as 0x38, 0x00.
std::vector<UCHAR> finish(std::vector<UCHAR> m)
{
  m[0] = (UCHAR)m.size();
  m[1] = (UCHAR)(m.size() >> 8);
  return m;
}

std::vector<UCHAR> connectInd()
{
  std::vector<UCHAR> m = header(CapiConnectInd, 0x101);
  putWord(m, 16);
  putStruct(m, {0x81, '0', '3', '0', '1', '2', '3', '4'});
  putStruct(m, {0x21, 0x83, '0', '8', '1', '5', '4', '7', '1', '1'});
  putStruct(m, {0x80, '1', '2'});
  putStruct(m, {});
  putStruct(m, {0x80, 0x90, 0xA3});
  putStruct(m, {0x88, 0x90});
  putStruct(m, {0x91, 0x81});
  // Additional info nests four structures in one: B channel information of length 2 (01 00), then
  // empty keypad, user-user and facility parts, 6 octets in all.
  putStruct(m, {2, 0x01, 0x00, 0, 0, 0});
  return finish(m);
}

std::vector<UCHAR> connectReq()
{
  std::vector<UCHAR> m = header(CapiConnectReq, 1);
  putWord(m, 1);
  putStruct(m, {0x81, '0', '3', '0', '1'});
  putStruct(m, {0x01, 0x80, '4', '7', '1', '1'});
  putStruct(m, {});
  putStruct(m, {});
  // B protocol: the words B1 = 1, B2 = 1 and B3 = 0, then three empty configuration structures, 9
  // octets together.
  putStruct(m, {1, 0, 1, 0, 0, 0, 0, 0, 0});
  putStruct(m, {});
  putStruct(m, {});
  putStruct(m, {});
  putStruct(m, {});
  return finish(m);
}

std::vector<UCHAR> connectActiveInd()
{
  std::vector<UCHAR> m = header(CapiConnectActiveInd, 0x101);
  // No CIP word here, unlike in the two connect messages: the structures start right behind the
  // header, at offset 12.
  putStruct(m, {0x01, 0x80, '0', '3', '0', '1'});
  putStruct(m, {});
  putStruct(m, {0x88, 0x90});
  return finish(m);
}

// The last four are parts inside the additional info, which is also asked for as a whole, so the
// loop covers nested lookups too.
const CAPI_PARAMETER g_connectIndParameters[] = {
    CapiCalledPartyNumber, CapiCallingPartyNumber,    CapiCalledPartySubaddress,  CapiCallingPartySubaddress,
    CapiBearerCapability,  CapiLowLayerCompatibility, CapiHighLayerCompatibility, CapiAdditionalInfo,
    CapiBChannelInfo,      CapiKeypadFacility,        CapiUserUserData,           CapiFacilityDataArray,
};

void BM_CrackConnectIndFully(benchmark::State& state)
{
  std::vector<UCHAR> message = connectInd();
  CMessageCracker cracker;
  for (auto _ : state) {
    // Set again in each iteration, so that the figure includes the start on a new message and not
    // just repeated lookups.
    cracker.setMessage(message.data());
    ULONG sum = 0;
    for (CAPI_PARAMETER parameter : g_connectIndParameters) {
      // Adding up the lengths makes every lookup's result count; without a use of them the
      // compiler could drop the work.
      sum += cracker.getParameter(parameter).length;
    }
    benchmark::DoNotOptimize(sum);
  }
  // One item is one message, so the reported items per second are messages per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrackConnectIndFully);

// The peer: libcapi20 disassembling the same CONNECT_IND into its message record, additional info parts included.
void BM_Libcapi20DecodesConnectIndFully(benchmark::State& state)
{
  // The record's structure fields point into this buffer, so it has to outlive their use.
  std::vector<UCHAR> message = connectInd();
  _cmsg cmsg;
  for (auto _ : state) {
    benchmark::DoNotOptimize(capi_message2cmsg(&cmsg, message.data()));
    benchmark::DoNotOptimize(cmsg.CalledPartyNumber);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libcapi20DecodesConnectIndFully);

// What the consumers read of a message: numbers as text, B protocol, connected number.
void BM_GettersOverMessageTable(benchmark::State& state)
{
  // Each getter runs on all three messages, also where the parameter does not exist, such as the B
  // protocol in a CONNECT_IND, so the figure mixes found and absent parameters.
  std::vector<std::vector<UCHAR>> messages = {connectInd(), connectReq(), connectActiveInd()};
  CMessageCracker cracker;
  CHAR text[128];
  for (auto _ : state) {
    for (const std::vector<UCHAR>& message : messages) {
      cracker.setMessage(message.data());
      benchmark::DoNotOptimize(cracker.getCalledPartyNumberString(text, sizeof(text)));
      benchmark::DoNotOptimize(cracker.getCallingPartyNumberString(text, sizeof(text)));
      benchmark::DoNotOptimize(cracker.getCallingPartySubaddressString(text, sizeof(text)));
      benchmark::DoNotOptimize(cracker.getBProtocol());
      benchmark::DoNotOptimize(cracker.getLLC());
      benchmark::DoNotOptimize(cracker.getConnectedNumberString(text, sizeof(text)));
    }
  }
  // One iteration handles three messages, hence the factor.
  state.SetItemsProcessed(state.iterations() * (int64_t)messages.size());
}
BENCHMARK(BM_GettersOverMessageTable);

// Ignores the format and its arguments, so neither text expansion nor output by this function
// enters the tracer's figure.
void discardLine(ULONG, const char*, ...) {}

void BM_TraceConnectInd(benchmark::State& state)
{
  std::vector<UCHAR> message = connectInd();
  CCapiTracer tracer;
  tracer.setOutputFunction(discardLine);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracer.decodeMessage(message.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceConnectInd);

} // namespace
