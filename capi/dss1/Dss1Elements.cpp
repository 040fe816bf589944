#include "Dss1Elements.h"

namespace {

constexpr DSS1_ELEMENT_INFO g_elements[] = {
    {0x04, CDss1Message::SlotBearerCapability, " BC"},
    {0x08, CDss1Message::SlotCause, " CAU"},
    {0x10, CDss1Message::SlotDumpOnly, " CID"},
    {0x14, CDss1Message::SlotCallState, " CST"},
    {0x18, CDss1Message::SlotChannelId, " CHI"},
    {0x1C, CDss1Message::SlotDumpOnly, " FAC"},
    {0x1E, CDss1Message::SlotProgress, " PIN"},
    {0x20, CDss1Message::SlotDumpOnly, " NSF"},
    {0x27, CDss1Message::SlotDumpOnly, " NIN"},
    {0x28, CDss1Message::SlotDisplay, " DSP"},
    {0x29, CDss1Message::SlotDateTime, " DTE"},
    {0x2C, CDss1Message::SlotKeypad, " KEY"},
    {0x32, CDss1Message::SlotCharging, " IE32"},
    {0x38, CDss1Message::SlotDumpOnly, " FTAC"},
    {0x39, CDss1Message::SlotDumpOnly, " FTIN"},
    {0x40, CDss1Message::SlotDumpOnly, " IR"},
    {0x42, CDss1Message::SlotDumpOnly, " TRD"},
    {0x43, CDss1Message::SlotDumpOnly, " TRS"},
    {0x44, CDss1Message::SlotDumpOnly, " PBP"},
    {0x45, CDss1Message::SlotDumpOnly, " PWS"},
    {0x46, CDss1Message::SlotDumpOnly, " PS"},
    {0x4C, CDss1Message::SlotConnectedNumber, " CAD"},
    {0x4D, CDss1Message::SlotConnectedSubaddress, " CSAD"},
    {0x6C, CDss1Message::SlotCallingNumber, " OAD"},
    {0x6D, CDss1Message::SlotCallingSubaddress, " OSAD"},
    {0x70, CDss1Message::SlotCalledNumber, " DAD"},
    {0x71, CDss1Message::SlotCalledSubaddress, " DSAD"},
    {0x74, CDss1Message::SlotRedirectingNumber, " RGDN"},
    {0x76, CDss1Message::SlotRedirectionNumber, " RDNN"},
    {0x78, CDss1Message::SlotDumpOnly, " TNS"},
    {0x79, CDss1Message::SlotDumpOnly, " RI"},
    {0x7C, CDss1Message::SlotLowLayerCompatibility, " LLC"},
    {0x7D, CDss1Message::SlotHighLayerCompatibility, " HLC"},
    {0x7E, CDss1Message::SlotUserUser, " UTU"},
    {0x7F, CDss1Message::SlotDumpOnly, " ESC"},
};

constexpr UCHAR NotKnown = 0xFF;

// Identifier -> index into g_elements, so that a lookup costs one load on the receive path.
struct ElementIndex {
  UCHAR index[0x80];
  constexpr ElementIndex() : index{}
  {
    for (UCHAR& entry : index) {
      entry = NotKnown;
    }
    for (ULONG i = 0; i < ARRAYSIZE(g_elements); i++) {
      index[g_elements[i].id] = static_cast<UCHAR>(i);
    }
  }
};

constexpr ElementIndex g_index;

} // namespace

const DSS1_ELEMENT_INFO* dss1ElementInfo(ULONG id)
{
  if (id >= 0x80 || g_index.index[id] == NotKnown) {
    return NULL;
  }
  return &g_elements[g_index.index[id]];
}
