// What kvmpa answers to every request: the adapter's OIDs (no AF, no VC), the call manager's (through the AF) and
// a VC's, each with the length rule.
#include "KvmpaBench.h"

#include <string.h>

namespace {

enum class ROUTE { Adapter, CallManager, Vc };

struct OID_CASE {
  const char* Name;
  ROUTE Route;
  NDIS_REQUEST_TYPE Type;
  NDIS_OID Oid;
  ULONG Length;
  NDIS_STATUS Status;
  ULONG BytesDone;
  ULONG BytesNeeded;
  std::vector<UCHAR> Answer; // the first bytes of the buffer afterwards
  void (*Prepare)(PUCHAR Buffer) = nullptr;
};

constexpr ULONG Untouched = 0xEEEE;

std::vector<UCHAR> Le32(std::initializer_list<ULONG> Values)
{
  std::vector<UCHAR> Bytes;
  for (ULONG Value : Values) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Bytes.push_back((UCHAR)(Value >> Shift));
    }
  }
  return Bytes;
}

void LineCapsOf(PUCHAR Buffer, ULONG TotalSize)
{
  auto* Caps = reinterpret_cast<PCO_TAPI_LINE_CAPS>(Buffer);
  Caps->ulLineID = 1;
  Caps->LineDevCaps.ulTotalSize = TotalSize;
}

void AddressCapsOf(PUCHAR Buffer, ULONG TotalSize)
{
  auto* Caps = reinterpret_cast<PCO_TAPI_ADDRESS_CAPS>(Buffer);
  Caps->ulLineID = 1;
  Caps->ulAddressID = 0;
  Caps->AddressCaps.ulTotalSize = TotalSize;
  Caps->AddressCaps.ulAddressSize = 0x77; // cleared by the answer
}

class OidTest : public KvmpaTest, public ::testing::WithParamInterface<OID_CASE> {};

TEST_P(OidTest, AnswersByTheLengthRule)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  const OID_CASE& Case = GetParam();
  STANDIN_VC* Vc = Case.Route == ROUTE::Vc ? StandIn.CreateVc() : nullptr;
  std::vector<UCHAR> Buffer(Case.Length + 16, 0xCC);
  if (Case.Prepare != nullptr) {
    Case.Prepare(Buffer.data());
  }
  bool ThroughAf = Case.Route == ROUTE::CallManager;
  STANDIN_REQUEST Answer = Case.Type == NdisRequestSetInformation
                               ? StandIn.Set(Case.Oid, Buffer.data(), Case.Length, ThroughAf, Vc)
                               : StandIn.Query(Case.Oid, Buffer.data(), Case.Length, ThroughAf, Vc, Case.Type);
  EXPECT_EQ(Case.Status, Answer.Status);
  EXPECT_EQ(Case.BytesDone, Answer.BytesDone);
  EXPECT_EQ(Case.BytesNeeded, Answer.BytesNeeded);
  EXPECT_EQ(Case.Answer, std::vector<UCHAR>(Buffer.begin(), Buffer.begin() + Case.Answer.size()));
  if (Case.Status == NDIS_STATUS_INVALID_LENGTH) {
    EXPECT_EQ(std::vector<UCHAR>(Case.Length, 0xCC), std::vector<UCHAR>(Buffer.begin(), Buffer.begin() + Case.Length))
        << "a short buffer gets nothing";
  }
  if (Vc != nullptr) {
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  }
}

const OID_CASE Cases[] = {
    // The adapter.
    {"SupportedList", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, 208, NDIS_STATUS_SUCCESS,
     208, Untouched, Le32({OID_GEN_LINK_SPEED, OID_GEN_MEDIA_CONNECT_STATUS})},
    {"SupportedListShort",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_SUPPORTED_LIST,
     207,
     NDIS_STATUS_INVALID_LENGTH,
     Untouched,
     208,
     {}},
    {"HardwareStatus", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_HARDWARE_STATUS, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({0})},
    {"MediaSupported", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_MEDIA_SUPPORTED, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({12})},
    {"MaximumFrameSize", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, 4,
     NDIS_STATUS_SUCCESS, 4, Untouched, Le32({2034})},
    {"CoLinkSpeed", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_CO_LINK_SPEED, 8, NDIS_STATUS_SUCCESS, 8,
     Untouched, Le32({640, 640})},
    {"CoLinkSpeedShort",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_CO_LINK_SPEED,
     4,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     8,
     {}},
    {"VendorId",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_VENDOR_ID,
     4,
     NDIS_STATUS_SUCCESS,
     4,
     Untouched,
     {'N', 'P', 'L', 'T'}},
    {"VendorDescription",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_VENDOR_DESCRIPTION,
     19,
     NDIS_STATUS_SUCCESS,
     19,
     Untouched,
     {'N', 'p', 'l', 't', '\'', 's', ' ', 'N', 'D', 'I', 'S', ' ', 'D', 'r', 'i', 'v', 'e', 'r', 0}},
    {"VendorDescriptionShort",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_VENDOR_DESCRIPTION,
     18,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     19,
     {}},
    {"DriverVersion",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_DRIVER_VERSION,
     4,
     NDIS_STATUS_SUCCESS,
     2,
     Untouched,
     {0x00, 0x01, 0xCC}},
    {"MacOptions", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_MAC_OPTIONS, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({14})},
    {"MediaConnectStatus", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_MEDIA_CONNECT_STATUS, 4,
     NDIS_STATUS_SUCCESS, 4, Untouched, Le32({1})},
    {"MaximumSendPackets", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_MAXIMUM_SEND_PACKETS, 4,
     NDIS_STATUS_SUCCESS, 4, Untouched, Le32({6})},
    {"SupportedGuids",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_SUPPORTED_GUIDS,
     4,
     NDIS_STATUS_NOT_SUPPORTED,
     0,
     Untouched,
     {}},
    {"PhysicalMedium", ROUTE::Adapter, NdisRequestQueryInformation, OID_GEN_PHYSICAL_MEDIUM, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({3})},
    {"CurrentAddress",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_802_3_CURRENT_ADDRESS,
     6,
     NDIS_STATUS_SUCCESS,
     6,
     Untouched,
     {0, 0, 0, 0, 0, 0, 0xCC}},
    {"WanMediumSubtype", ROUTE::Adapter, NdisRequestQueryInformation, OID_WAN_MEDIUM_SUBTYPE, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({2})},
    {"WanGetInfo", ROUTE::Adapter, NdisRequestQueryInformation, OID_WAN_GET_INFO, 40, NDIS_STATUS_SUCCESS, 40,
     Untouched, Le32({2048, 8, 0, 0, 2, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x80000110, 0})},
    {"WanCoGetInfo", ROUTE::Adapter, NdisRequestQueryInformation, OID_WAN_CO_GET_INFO, 16, NDIS_STATUS_SUCCESS, 16,
     Untouched, Le32({2048, 6, 0x100, 0})},
    {"PnpCapabilities", ROUTE::Adapter, NdisRequestQueryInformation, OID_PNP_CAPABILITIES, 16, NDIS_STATUS_SUCCESS, 16,
     Untouched, Le32({0, 0, 0, 0})},
    {"ListedButAnsweredByNobody",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_WAN_CURRENT_ADDRESS,
     8,
     NDIS_STATUS_NOT_SUPPORTED,
     Untouched,
     Untouched,
     {}},
    {"LookaheadCannotBeQueried",
     ROUTE::Adapter,
     NdisRequestQueryInformation,
     OID_GEN_CURRENT_LOOKAHEAD,
     4,
     NDIS_STATUS_NOT_SUPPORTED,
     Untouched,
     Untouched,
     {}},
    {"StatisticsAnsweredAsQuery", ROUTE::Adapter, NdisRequestQueryStatistics, OID_GEN_CO_XMIT_PDUS_OK, 4,
     NDIS_STATUS_SUCCESS, 4, Untouched, Le32({0})},
    {"StatisticsOnly", ROUTE::Adapter, NdisRequestQueryStatistics, OID_GEN_CO_BYTES_XMIT, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({0})},
    {"SetPacketFilter",
     ROUTE::Adapter,
     NdisRequestSetInformation,
     OID_GEN_CURRENT_PACKET_FILTER,
     4,
     NDIS_STATUS_SUCCESS,
     4,
     0,
     {},
     [](PUCHAR B) { B[0] = 0x0F; }},
    {"SetShort",
     ROUTE::Adapter,
     NdisRequestSetInformation,
     OID_GEN_CURRENT_LOOKAHEAD,
     3,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     4,
     {}},
    {"SetPower", ROUTE::Adapter, NdisRequestSetInformation, OID_PNP_SET_POWER, 4, NDIS_STATUS_SUCCESS, 4, 0, {}},
    {"SetUnknown",
     ROUTE::Adapter,
     NdisRequestSetInformation,
     OID_GEN_MAXIMUM_FRAME_SIZE,
     4,
     NDIS_STATUS_NOT_SUPPORTED,
     0,
     0,
     {}},
    // The call manager.
    {"CmCaps", ROUTE::CallManager, NdisRequestQueryInformation, OID_CO_TAPI_CM_CAPS, 12, NDIS_STATUS_SUCCESS, 12,
     Untouched, Le32({0x30000, 2, 0})},
    {"CmCapsShort",
     ROUTE::CallManager,
     NdisRequestQueryInformation,
     OID_CO_TAPI_CM_CAPS,
     11,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     12,
     {}},
    {"CmLinkSpeed", ROUTE::CallManager, NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, 4,
     Untouched, Le32({640})},
    {"CmLinkSpeedShort",
     ROUTE::CallManager,
     NdisRequestQueryInformation,
     OID_GEN_LINK_SPEED,
     3,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     4,
     {}},
    {"LineCapsProbe", ROUTE::CallManager, NdisRequestQueryInformation, OID_CO_TAPI_LINE_CAPS, 312,
     NDIS_STATUS_BUFFER_TOO_SHORT, 16, Untouched, Le32({1, 0, 291, 312, 0}), [](PUCHAR B) { LineCapsOf(B, 291); }},
    {"LineCaps", ROUTE::CallManager, NdisRequestQueryInformation, OID_CO_TAPI_LINE_CAPS, 312, NDIS_STATUS_SUCCESS, 312,
     Untouched, Le32({1, 0, 292, 292, 292}), [](PUCHAR B) { LineCapsOf(B, 292); }},
    {"LineCapsShortBuffer",
     ROUTE::CallManager,
     NdisRequestQueryInformation,
     OID_CO_TAPI_LINE_CAPS,
     299,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     300,
     {}},
    {"AddressCapsProbe", ROUTE::CallManager, NdisRequestQueryInformation, OID_CO_TAPI_ADDRESS_CAPS, 248,
     NDIS_STATUS_BUFFER_TOO_SHORT, 16, Untouched, Le32({1, 0, 0, 227, 248, 0}),
     [](PUCHAR B) { AddressCapsOf(B, 227); }},
    {"AddressCaps", ROUTE::CallManager, NdisRequestQueryInformation, OID_CO_TAPI_ADDRESS_CAPS, 248, NDIS_STATUS_SUCCESS,
     248, Untouched, Le32({1, 0, 0, 228, 228, 228, 1, 0}), [](PUCHAR B) { AddressCapsOf(B, 228); }},
    {"AddressCapsShortBuffer",
     ROUTE::CallManager,
     NdisRequestQueryInformation,
     OID_CO_TAPI_ADDRESS_CAPS,
     239,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     240,
     {}},
    {"CmSet",
     ROUTE::CallManager,
     NdisRequestSetInformation,
     OID_GEN_LINK_SPEED,
     4,
     NDIS_STATUS_NOT_SUPPORTED,
     Untouched,
     Untouched,
     {}},
    {"CmUnknown",
     ROUTE::CallManager,
     NdisRequestQueryInformation,
     OID_GEN_VENDOR_ID,
     4,
     NDIS_STATUS_NOT_SUPPORTED,
     Untouched,
     Untouched,
     {}},
    // A VC.
    {"VcMediaConnectStatus", ROUTE::Vc, NdisRequestQueryInformation, OID_GEN_CO_MEDIA_CONNECT_STATUS, 4,
     NDIS_STATUS_SUCCESS, 4, Untouched, Le32({1})},
    {"VcVendorDriverVersion", ROUTE::Vc, NdisRequestQueryInformation, OID_GEN_CO_VENDOR_DRIVER_VERSION, 4,
     NDIS_STATUS_SUCCESS, 4, Untouched, Le32({0x100})},
    {"VcLinkInfo", ROUTE::Vc, NdisRequestQueryInformation, OID_WAN_CO_GET_LINK_INFO, 32, NDIS_STATUS_SUCCESS, 32,
     Untouched, Le32({2048, 2048, 0})},
    {"VcStats", ROUTE::Vc, NdisRequestQueryInformation, OID_WAN_CO_GET_STATS_INFO, 56, NDIS_STATUS_SUCCESS, 56,
     Untouched, Le32({0, 0, 0, 0})},
    {"VcStatsShort",
     ROUTE::Vc,
     NdisRequestQueryInformation,
     OID_WAN_CO_GET_STATS_INFO,
     55,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     56,
     {}},
    {"VcCompInfo", ROUTE::Vc, NdisRequestQueryInformation, OID_WAN_CO_GET_COMP_INFO, 104, NDIS_STATUS_SUCCESS, 104,
     Untouched, Le32({0, 0})},
    {"VcSetLinkInfo",
     ROUTE::Vc,
     NdisRequestSetInformation,
     OID_WAN_CO_SET_LINK_INFO,
     32,
     NDIS_STATUS_SUCCESS,
     32,
     Untouched,
     {}},
    {"VcSetLinkInfoShort",
     ROUTE::Vc,
     NdisRequestSetInformation,
     OID_WAN_CO_SET_LINK_INFO,
     31,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     32,
     {}},
    {"VcSetCompInfo",
     ROUTE::Vc,
     NdisRequestSetInformation,
     OID_WAN_CO_SET_COMP_INFO,
     104,
     NDIS_STATUS_SUCCESS,
     104,
     Untouched,
     {}},
    {"VcSetCompInfoShort",
     ROUTE::Vc,
     NdisRequestSetInformation,
     OID_WAN_CO_SET_COMP_INFO,
     103,
     NDIS_STATUS_INVALID_LENGTH,
     0,
     104,
     {}},
    {"VcStatistics", ROUTE::Vc, NdisRequestQueryStatistics, OID_GEN_CO_BYTES_RCV, 4, NDIS_STATUS_SUCCESS, 4, Untouched,
     Le32({0})},
    {"VcUnknown",
     ROUTE::Vc,
     NdisRequestQueryInformation,
     OID_GEN_VENDOR_ID,
     4,
     NDIS_STATUS_NOT_SUPPORTED,
     Untouched,
     Untouched,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Requests, OidTest, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(KvmpaTest, PacketFilterIsAnsweredAsZeroWhateverWasSet)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  ULONG Filter = 0x0F;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Set(OID_GEN_CURRENT_PACKET_FILTER, &Filter, 4, false).Status);
  ULONG Answer = 0xFF;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Query(OID_GEN_CURRENT_PACKET_FILTER, &Answer, 4, false).Status);
  EXPECT_EQ(0u, Answer);
}

TEST_F(KvmpaTest, LinkInfoSetOnAVcIsWhatItAnswers)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  STANDIN_VC* Vc = StandIn.CreateVc();
  NDIS_WAN_CO_SET_LINK_INFO Set = {1500, 1600, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Set(OID_WAN_CO_SET_LINK_INFO, &Set, sizeof(Set), false, Vc).Status);
  NDIS_WAN_CO_GET_LINK_INFO Got = {};
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Query(OID_WAN_CO_GET_LINK_INFO, &Got, sizeof(Got), false, Vc).Status);
  EXPECT_EQ(0, memcmp(&Set, &Got, sizeof(Got)));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

} // namespace

namespace {

TEST_F(KvmpaTest, CapabilityAnswersAreDumpedFieldByFieldUnderTheirTraceBit)
{
  const ULONG Caps = 0x40000000;
  WriteMasks(u"common", REG_DWORD, &Caps, sizeof(Caps));
  ASSERT_EQ(STATUS_SUCCESS, Start());
  std::vector<UCHAR> Line(312);
  LineCapsOf(Line.data(), 312);
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Query(OID_CO_TAPI_LINE_CAPS, Line.data(), 312, true).Status);
  std::vector<UCHAR> Address(248);
  AddressCapsOf(Address.data(), 248);
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Query(OID_CO_TAPI_ADDRESS_CAPS, Address.data(), 248, true).Status);
  std::vector<std::string> Lines = DriverLines();
  EXPECT_THAT(Lines, ::testing::Contains("getLineCaps() lineID 1"));
  EXPECT_THAT(Lines, ::testing::Contains(" ulTotalSize                   312"));
  EXPECT_THAT(Lines, ::testing::Contains(" ulLineStates                  0x406CE"));
  EXPECT_THAT(Lines, ::testing::Contains(" ulNumTerminals                0X"));
  EXPECT_THAT(Lines, ::testing::Contains(" ulAddressSharing              0x1"));
  EXPECT_THAT(Lines, ::testing::Contains(" ulCompletionMsgTextOffset     0"));
}

} // namespace
