// The tracer's fixed fields against messages that libcapi20's encoder built: info, reason, reject, selector,
// masks, NCPI and data handle must be read where the peer puts them.
#include <gtest/gtest.h>

#include <capiutils.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "CCapiTracer.h"
#include "TraceCapture.h"

namespace {

const std::string Indent = "        ";

// In these arrays the first byte is the length of what follows. The _cmsg members only point at
// them, so they must stay alive until the message has been encoded.
UCHAR g_ncpi[] = {3, 0x01, 0x02, 0x03};
UCHAR g_disconnectNcpi[] = {5, 0, 0, 0, 0x13, 0x07};
UCHAR g_dtmfDigits[] = {3, '1', '2', '3'};
// The 10 bytes are function 3, the durations 40 and 50 as little-endian words, and a nested
// structure with the three digits.
UCHAR g_dtmfSend[] = {10, 3, 0, 40, 0, 50, 0, 3, '4', '5', '6'};
UCHAR g_suppRequest[] = {3, 2, 0, 0};
// Function 0, then a nested structure of 6 bytes: the word 1234h and the 32-bit value 5. Its bits
// 0 and 2 produce the two service lines expected below.
UCHAR g_suppConfirmation[] = {9, 0, 0, 6, 0x34, 0x12, 0x05, 0, 0, 0};
UCHAR g_suppIndication[] = {5, 4, 0, 2, 0x11, 0x00};
UCHAR g_channelIdentification[] = {1, 0x89};
UCHAR g_callingNumber[] = {6, 0x01, 0x80, '4', '7', '1', '1'};

struct TracerPeerCase {
  const char* name;
  UCHAR command;
  UCHAR subcommand;
  // Sets only what distinguishes the row; application, command, message number and address come
  // from the test body.
  std::function<void(_cmsg*)> fill;
  // The expected lines in order, without hex-dump lines.
  std::vector<std::string> lines;
};

void PrintTo(const TracerPeerCase& c, std::ostream* os)
{
  *os << c.name;
}

std::vector<TracerPeerCase> tracerPeerCases()
{
  // Every row uses the address 101h, but the tracer does not print it alike everywhere: LISTEN_REQ
  // shows it as the decimal controller 257, while the other lines show it in hexadecimal, some
  // padded to eight digits and some not.
  return {
      {"ConnectConf",
       0x02,
       0x81,
       [](_cmsg* m) { m->Info = 0x2003; },
       {"[ 3:   77] connectConfirmation plci 00000101  info 2003 (Out of PLCI)"}},
      {"DisconnectInd",
       0x04,
       0x82,
       [](_cmsg* m) { m->Reason = 0x3491; },
       {"[ 3:   77] disconnectIndication plci 00000101  info 3491h", Indent + " <User busy>"}},
      {"ListenReq",
       0x05,
       0x80,
       [](_cmsg* m) {
         m->InfoMask = 0x40;
         m->CIPmask = 0x10012;
         m->CallingPartyNumber = g_callingNumber;
       },
       {"[ 3:   77] listenRequest ctrl. 257 info 00000040h  cip 00010012h",
        Indent + "  calling party number <4711> type 1", Indent + " info charging info"}},
      {"ConnectResp",
       0x02,
       0x83,
       [](_cmsg* m) { m->Reject = 3; },
       {"[ 3:   77] connectResponse plci 00000101  reject 0003"}},
      {"InfoInd",
       0x08,
       0x82,
       [](_cmsg* m) {
         m->InfoNumber = 0x0018;
         m->InfoElement = g_channelIdentification;
       },
       {"[ 3:   77] InfoIndication 00000101  number 0018", "  " + Indent + "channel identification : 89"}},
      {"ConnectB3Ind",
       0x82,
       0x82,
       [](_cmsg* m) { m->NCPI = g_ncpi; },
       {"[ 3:   77] connectB3Indication ncci 00000101, npci length 3", Indent + " flags=01 lg=02  lc=03"}},
      {"DisconnectB3Ind",
       0x84,
       0x82,
       [](_cmsg* m) {
         m->Reason_B3 = 0x3301;
         m->NCPI = g_disconnectNcpi;
       },
       {"[ 3:   77] disconnectB3Indication ncci 00000101, info 3301h, ncpi length 5", Indent + "cause 13 diag 07"}},
      {"ConnectB3Resp",
       0x82,
       0x83,
       [](_cmsg* m) {
         m->Reject = 2;
         m->NCPI = g_ncpi;
       },
       {"[ 3:   77] connectB3Response ncci 00000101,reject 0002h,ncpi length 3", Indent + " flags=01 lg=02  lc=03"}},
      {"DataB3Conf",
       0x86,
       0x81,
       [](_cmsg* m) {
         m->DataHandle = 9;
         m->Info = 0x300C;
       },
       {"[ 3:   77] dataB3Confirmation ncci 00000101,no     9,info 300Ch"}},
      {"DataB3Resp",
       0x86,
       0x83,
       [](_cmsg* m) { m->DataHandle = 12; },
       {"[ 3:   77] dataB3Response     ncci 00000101,no    12"}},
      {"FacilityReqDtmfSend",
       0x80,
       0x80,
       [](_cmsg* m) {
         m->FacilitySelector = 1;
         m->FacilityRequestParameter = g_dtmfSend;
       },
       {"[ 3:   77] FacilityRequest identifier 101, DTMF send digit <456>, 40 50"}},
      {"FacilityIndDtmf",
       0x80,
       0x82,
       [](_cmsg* m) {
         m->FacilitySelector = 1;
         m->FacilityIndicationParameter = g_dtmfDigits;
       },
       {"[ 3:   77] FacilityIndication identifier 101, DTMF <123>"}},
      {"FacilityReqHold",
       0x80,
       0x80,
       [](_cmsg* m) {
         m->FacilitySelector = 3;
         m->FacilityRequestParameter = g_suppRequest;
       },
       {"[ 3:   77] FacilityRequest identifier 101, (2 Hold)"}},
      {"FacilityConfSupportedServices",
       0x80,
       0x81,
       [](_cmsg* m) {
         m->Info = 0;
         m->FacilitySelector = 3;
         m->FacilityConfirmationParameter = g_suppConfirmation;
       },
       {"[ 3:   77] FacilityConfirmation identifier 101, (0 getSupportedServices), info 0, suppInfo 1234",
        Indent + " hold & retrieve", Indent + " ECT supported"}},
      {"FacilityIndSuspend",
       0x80,
       0x82,
       [](_cmsg* m) {
         m->FacilitySelector = 3;
         m->FacilityIndicationParameter = g_suppIndication;
       },
       {"[ 3:   77] FacilityIndication identifier 101, (4 Suspend), reason 11"}},
      {"FacilityRespHold",
       0x80,
       0x83,
       [](_cmsg* m) {
         m->FacilitySelector = 3;
         m->FacilityResponseParameters = g_suppRequest;
       },
       {"[ 3:   77] FacilityResponse identifier 101, (2 Hold)"}},
  };
}

class LibCapi20TracerPeer : public ::testing::TestWithParam<TracerPeerCase> {};

TEST_P(LibCapi20TracerPeer, FixedFieldsAreReadWhereThePeerPutThem)
{
  const TracerPeerCase& c = GetParam();
  _cmsg cmsg;
  // A member that neither the header call nor the row sets stays zero or null.
  memset(&cmsg, 0, sizeof(cmsg));
  capi_cmsg_header(&cmsg, 3, c.command, c.subcommand, 77, 0x101);
  // CAPI_DEFAULT makes the encoder send these two as empty structures. Left at zero they would be
  // CAPI_COMPOSE, and the encoder would assemble them from their individual members.
  cmsg.AdditionalInfo = CAPI_DEFAULT;
  cmsg.BProtocol = CAPI_DEFAULT;
  // Runs after the header and the defaults, so that the row's values are the ones that stand.
  c.fill(&cmsg);
  std::vector<UCHAR> message(2048, 0);
  // Zero means success. Without an encoded message the length bytes read next would mean nothing,
  // so the test stops here otherwise.
  ASSERT_EQ(capi_cmsg2message(&cmsg, message.data()), 0u);
  // The vector is cut to the total length the encoder wrote, low byte first, so it ends exactly
  // where the message does.
  message.resize(message[0] | message[1] << 8);

  // This suite has no SetUp of its own, so lines captured by earlier tests are dropped here,
  // before the tracer runs.
  kvtest::clearTraceLines();
  CCapiTracer tracer;
  // The result 1 says that the tracer knew the command.
  EXPECT_EQ(tracer.traceMessage(message.data(), dbPrint), 1u);
  std::vector<std::string> lines;
  for (const kvtest::TraceLine& line : kvtest::traceLines()) {
    // Lines with flags 0 belong to hex dumps and are not part of the expected text.
    if (line.flags != 0) {
      lines.push_back(line.text);
    }
  }
  EXPECT_EQ(lines, c.lines);
}

// Each row becomes a test of its own, named after the row.
INSTANTIATE_TEST_SUITE_P(Messages, LibCapi20TracerPeer, ::testing::ValuesIn(tracerPeerCases()),
                         [](const ::testing::TestParamInfo<TracerPeerCase>& info) { return info.param.name; });

} // namespace
