// The CAPI messages kvcapi builds itself, in the layouts its callers and libcapi20-style decoders expect.
#include "CCapiMessageBuilder.h"

VOID CCapiMessageBuilder::header(PUCHAR message, USHORT length, USHORT commandWord)
{
  capiWriteWord(message, length);
  capiWriteWord(message + 4, commandWord);
}

VOID CCapiMessageBuilder::indicationHeader(PUCHAR message, USHORT length, USHORT commandWord, ULONG address)
{
  header(message, length, commandWord);
  capiWriteWord(message + 2, 0);
  capiWriteWord(message + 6, 0);
  capiWriteDword(message + 8, address);
}

VOID CCapiMessageBuilder::confirmation(PUCHAR message, ULONG id, USHORT info)
{
  USHORT request = capiReadWord(message + 4);
  header(message, CAPI_CONF_LENGTH, static_cast<USHORT>((request & ~CAPI_SUBCOMMAND_MASK) | CAPI_CONF_BITS));
  capiWriteDword(message + 8, id);
  capiWriteWord(message + 12, info);
}

VOID CCapiMessageBuilder::facilityConfirmation(PUCHAR message, ULONG id, USHORT info)
{
  confirmation(message, id, info);
  header(message, CAPI_FACILITY_CONF_LENGTH, CapiFacilityConf);
  capiWriteWord(message + 14, 0); // facility selector
  message[16] = 0;                // empty facility confirmation parameter
}

VOID CCapiMessageBuilder::manufacturerConfirmation(PUCHAR message, USHORT info)
{
  header(message, CAPI_MANUFACTURER_CONF_LENGTH, CapiManufacturerConf);
  for (ULONG i = 8; i < 18; i++) {
    message[i] = 0;
  }
  capiWriteWord(message + 18, info);
}

VOID CCapiMessageBuilder::dataB3Confirmation(PUCHAR message, USHORT info)
{
  USHORT dataHandle = capiReadWord(message + CAPI_DATA_B3_HANDLE);
  header(message, CAPI_DATA_B3_CONF_LENGTH, CapiDataB3Conf);
  capiWriteWord(message + 12, dataHandle);
  capiWriteWord(message + 14, info);
}

VOID CCapiMessageBuilder::disconnectIndication(PUCHAR message, ULONG plci, USHORT reason)
{
  indicationHeader(message, CAPI_DISCONNECT_IND_LENGTH, CapiDisconnectInd, plci);
  capiWriteWord(message + 12, reason);
}

VOID CCapiMessageBuilder::infoIndication(PUCHAR message, ULONG plci, ULONG units, ULONG currency)
{
  indicationHeader(message, CAPI_INFO_IND_LENGTH, CapiInfoInd, plci);
  if (units != 0) {
    capiWriteWord(message + 12, CAPI_INFO_CHARGE_UNITS);
    capiWriteDword(message + 15, units);
  } else {
    capiWriteWord(message + 12, CAPI_INFO_CHARGE_CURRENCY);
    capiWriteDword(message + 15, currency);
  }
  message[14] = 4;
}

VOID CCapiMessageBuilder::connectB3Indication(PUCHAR message, ULONG ncci)
{
  indicationHeader(message, CAPI_CONNECT_B3_IND_LENGTH, CapiConnectB3Ind, ncci);
  message[12] = 0; // empty NCPI
}

VOID CCapiMessageBuilder::connectB3ActiveIndication(PUCHAR message, ULONG ncci)
{
  indicationHeader(message, CAPI_CONNECT_B3_IND_LENGTH, CapiConnectB3ActiveInd, ncci);
  message[12] = 0;
}

VOID CCapiMessageBuilder::disconnectB3Indication(PUCHAR message, ULONG ncci, USHORT reasonB3)
{
  indicationHeader(message, CAPI_DISCONNECT_B3_IND_LENGTH, CapiDisconnectB3Ind, ncci);
  capiWriteWord(message + 12, reasonB3);
  message[14] = 0;
}

VOID CCapiMessageBuilder::dataB3Indication(PUCHAR message, ULONG ncci, const VOID* data, USHORT dataLength,
                                           USHORT dataHandle)
{
  indicationHeader(message, CAPI_DATA_B3_IND_LENGTH, CapiDataB3Ind, ncci);
  ULONGLONG address = reinterpret_cast<ULONG_PTR>(data);
  capiWriteDword(message + CAPI_DATA_B3_DATA, static_cast<ULONG>(address));
  capiWriteDword(message + CAPI_DATA_B3_DATA + 4, static_cast<ULONG>(address >> 32));
  capiWriteWord(message + CAPI_DATA_B3_LENGTH, dataLength);
  capiWriteWord(message + CAPI_DATA_B3_HANDLE, dataHandle);
  capiWriteWord(message + CAPI_DATA_B3_FLAGS, 0);
}
