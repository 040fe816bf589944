#include "TapiCapsDump.h"

#include <stddef.h>

#include "KvmpaTrace.h"

namespace {

enum class FORM { Number, Mask, NumberX };

struct FIELD {
  const char* name;
  size_t offset;
  FORM form;
};

#define NUMBER(record, field)                                                                                          \
  {                                                                                                                    \
#field, offsetof(record, field), FORM::Number                                                                      \
  }
#define MASK(record, field)                                                                                            \
  {                                                                                                                    \
#field, offsetof(record, field), FORM::Mask                                                                        \
  }

// The dial-parameter records are left out.
const FIELD LineDevCapsFields[] = {NUMBER(LINE_DEV_CAPS, ulTotalSize),
                                   NUMBER(LINE_DEV_CAPS, ulNeededSize),
                                   NUMBER(LINE_DEV_CAPS, ulUsedSize),
                                   NUMBER(LINE_DEV_CAPS, ulProviderInfoSize),
                                   NUMBER(LINE_DEV_CAPS, ulProviderInfoOffset),
                                   NUMBER(LINE_DEV_CAPS, ulSwitchInfoSize),
                                   NUMBER(LINE_DEV_CAPS, ulSwitchInfoOffset),
                                   NUMBER(LINE_DEV_CAPS, ulPermanentLineID),
                                   NUMBER(LINE_DEV_CAPS, ulLineNameSize),
                                   NUMBER(LINE_DEV_CAPS, ulLineNameOffset),
                                   NUMBER(LINE_DEV_CAPS, ulStringFormat),
                                   MASK(LINE_DEV_CAPS, ulAddressModes),
                                   NUMBER(LINE_DEV_CAPS, ulNumAddresses),
                                   MASK(LINE_DEV_CAPS, ulBearerModes),
                                   NUMBER(LINE_DEV_CAPS, ulMaxRate),
                                   MASK(LINE_DEV_CAPS, ulMediaModes),
                                   MASK(LINE_DEV_CAPS, ulGenerateToneModes),
                                   NUMBER(LINE_DEV_CAPS, ulGenerateToneMaxNumFreq),
                                   MASK(LINE_DEV_CAPS, ulGenerateDigitModes),
                                   NUMBER(LINE_DEV_CAPS, ulMonitorToneMaxNumFreq),
                                   NUMBER(LINE_DEV_CAPS, ulMonitorToneMaxNumEntries),
                                   MASK(LINE_DEV_CAPS, ulMonitorDigitModes),
                                   NUMBER(LINE_DEV_CAPS, ulGatherDigitsMinTimeout),
                                   NUMBER(LINE_DEV_CAPS, ulGatherDigitsMaxTimeout),
                                   NUMBER(LINE_DEV_CAPS, ulMedCtlDigitMaxListSize),
                                   NUMBER(LINE_DEV_CAPS, ulMedCtlMediaMaxListSize),
                                   NUMBER(LINE_DEV_CAPS, ulMedCtlToneMaxListSize),
                                   NUMBER(LINE_DEV_CAPS, ulMedCtlCallStateMaxListSize),
                                   MASK(LINE_DEV_CAPS, ulDevCapFlags),
                                   NUMBER(LINE_DEV_CAPS, ulMaxNumActiveCalls),
                                   MASK(LINE_DEV_CAPS, ulAnswerMode),
                                   MASK(LINE_DEV_CAPS, ulRingModes),
                                   MASK(LINE_DEV_CAPS, ulLineStates),
                                   NUMBER(LINE_DEV_CAPS, ulUUIAcceptSize),
                                   NUMBER(LINE_DEV_CAPS, ulUUIAnswerSize),
                                   NUMBER(LINE_DEV_CAPS, ulUUIMakeCallSize),
                                   NUMBER(LINE_DEV_CAPS, ulUUIDropSize),
                                   NUMBER(LINE_DEV_CAPS, ulUUISendUserUserInfoSize),
                                   NUMBER(LINE_DEV_CAPS, ulUUICallInfoSize),
                                   {"ulNumTerminals", offsetof(LINE_DEV_CAPS, ulNumTerminals), FORM::NumberX},
                                   NUMBER(LINE_DEV_CAPS, ulTerminalCapsSize),
                                   NUMBER(LINE_DEV_CAPS, ulTerminalCapsOffset),
                                   NUMBER(LINE_DEV_CAPS, ulTerminalTextEntrySize),
                                   NUMBER(LINE_DEV_CAPS, ulTerminalTextSize),
                                   NUMBER(LINE_DEV_CAPS, ulTerminalTextOffset),
                                   NUMBER(LINE_DEV_CAPS, ulDevSpecificSize),
                                   NUMBER(LINE_DEV_CAPS, ulDevSpecificOffset)};

const FIELD LineAddressCapsFields[] = {NUMBER(LINE_ADDRESS_CAPS, ulTotalSize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulNeededSize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulUsedSize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulLineDeviceID),
                                       NUMBER(LINE_ADDRESS_CAPS, ulAddressSize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulAddressOffset),
                                       NUMBER(LINE_ADDRESS_CAPS, ulDevSpecificSize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulDevSpecificOffset),
                                       MASK(LINE_ADDRESS_CAPS, ulAddressSharing),
                                       MASK(LINE_ADDRESS_CAPS, ulAddressStates),
                                       MASK(LINE_ADDRESS_CAPS, ulCallInfoStates),
                                       MASK(LINE_ADDRESS_CAPS, ulCallerIDFlags),
                                       MASK(LINE_ADDRESS_CAPS, ulCalledIDFlags),
                                       MASK(LINE_ADDRESS_CAPS, ulConnectedIDFlags),
                                       MASK(LINE_ADDRESS_CAPS, ulRedirectionIDFlags),
                                       MASK(LINE_ADDRESS_CAPS, ulRedirectingIDFlags),
                                       MASK(LINE_ADDRESS_CAPS, ulCallStates),
                                       MASK(LINE_ADDRESS_CAPS, ulDialToneModes),
                                       MASK(LINE_ADDRESS_CAPS, ulBusyModes),
                                       MASK(LINE_ADDRESS_CAPS, ulSpecialInfo),
                                       MASK(LINE_ADDRESS_CAPS, ulDisconnectModes),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxNumActiveCalls),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxNumOnHoldCalls),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxNumOnHoldPendingCalls),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxNumConference),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxNumTransConf),
                                       MASK(LINE_ADDRESS_CAPS, ulAddrCapFlags),
                                       MASK(LINE_ADDRESS_CAPS, ulCallFeatures),
                                       MASK(LINE_ADDRESS_CAPS, ulRemoveFromConfCaps),
                                       MASK(LINE_ADDRESS_CAPS, ulRemoveFromConfState),
                                       MASK(LINE_ADDRESS_CAPS, ulTransferModes),
                                       MASK(LINE_ADDRESS_CAPS, ulParkModes),
                                       MASK(LINE_ADDRESS_CAPS, ulForwardModes),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxForwardEntries),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxSpecificEntries),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMinFwdNumRings),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxFwdNumRings),
                                       NUMBER(LINE_ADDRESS_CAPS, ulMaxCallCompletions),
                                       MASK(LINE_ADDRESS_CAPS, ulCallCompletionConds),
                                       MASK(LINE_ADDRESS_CAPS, ulCallCompletionModes),
                                       NUMBER(LINE_ADDRESS_CAPS, ulNumCompletionMessages),
                                       NUMBER(LINE_ADDRESS_CAPS, ulCompletionMsgTextEntrySize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulCompletionMsgTextSize),
                                       NUMBER(LINE_ADDRESS_CAPS, ulCompletionMsgTextOffset)};

#undef NUMBER
#undef MASK

template <size_t COUNT>
void dumpFields(const void* record, const FIELD (&fields)[COUNT])
{
  for (const FIELD& field : fields) {
    ULONG value;
    RtlCopyMemory(&value, static_cast<const UCHAR*>(record) + field.offset, sizeof(value));
    const char* format = field.form == FORM::Mask      ? " %-30s0x%X"
                         : field.form == FORM::NumberX ? " %-30s%dX"
                                                       : " %-30s%d";
    dbPrint(dbInfo, format, field.name, value);
  }
}

} // namespace

void dumpLineDevCaps(const LINE_DEV_CAPS* caps)
{
  dumpFields(caps, LineDevCapsFields);
}

void dumpLineAddressCaps(const LINE_ADDRESS_CAPS* caps)
{
  dumpFields(caps, LineAddressCapsFields);
}
