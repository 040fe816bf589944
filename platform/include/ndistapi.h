// Records of the TAPI proxy address family: the SAP, the call parameters and the TAPI capability records that a
// call manager of CO_ADDRESS_FAMILY_TAPI_PROXY answers, in TAPI's own field order.
#pragma once

#include "ndis.h"

#define AF_TAPI_SAP_TYPE 0x00008000

#define CO_TAPI_FLAG_OUTGOING_CALL 0x00000001
#define CO_TAPI_FLAG_INCOMING_CALL 0x00000002
#define CO_TAPI_FLAG_USE_DEFAULT_CALLPARAMS 0x00000004

#define STRINGFORMAT_ASCII 0x00000001
#define STRINGFORMAT_DBCS 0x00000002
#define STRINGFORMAT_UNICODE 0x00000003
#define STRINGFORMAT_BINARY 0x00000004

#define LINEADDRESSMODE_ADDRESSID 0x00000001
#define LINEADDRESSMODE_DIALABLEADDR 0x00000002

#define LINEBEARERMODE_VOICE 0x00000001
#define LINEBEARERMODE_SPEECH 0x00000002
#define LINEBEARERMODE_MULTIUSE 0x00000004
#define LINEBEARERMODE_DATA 0x00000008
#define LINEBEARERMODE_ALTSPEECHDATA 0x00000010
#define LINEBEARERMODE_NONCALLSIGNALING 0x00000020
#define LINEBEARERMODE_PASSTHROUGH 0x00000040
#define LINEBEARERMODE_RESTRICTEDDATA 0x00000080

#define LINEMEDIAMODE_UNKNOWN 0x00000002
#define LINEMEDIAMODE_INTERACTIVEVOICE 0x00000004
#define LINEMEDIAMODE_AUTOMATEDVOICE 0x00000008
#define LINEMEDIAMODE_DATAMODEM 0x00000010
#define LINEMEDIAMODE_G3FAX 0x00000020
#define LINEMEDIAMODE_TDD 0x00000040
#define LINEMEDIAMODE_G4FAX 0x00000080
#define LINEMEDIAMODE_DIGITALDATA 0x00000100

#define LINEDEVCAPFLAGS_CROSSADDRCONF 0x00000001
#define LINEDEVCAPFLAGS_HIGHLEVCOMP 0x00000002
#define LINEDEVCAPFLAGS_LOWLEVCOMP 0x00000004
#define LINEDEVCAPFLAGS_MEDIACONTROL 0x00000008
#define LINEDEVCAPFLAGS_MULTIPLEADDR 0x00000010
#define LINEDEVCAPFLAGS_CLOSEDROP 0x00000020
#define LINEDEVCAPFLAGS_DIALBILLING 0x00000040
#define LINEDEVCAPFLAGS_DIALQUIET 0x00000080
#define LINEDEVCAPFLAGS_DIALDIALTONE 0x00000100

#define LINEANSWERMODE_NONE 0x00000001
#define LINEANSWERMODE_DROP 0x00000002
#define LINEANSWERMODE_HOLD 0x00000004

#define LINEDEVSTATE_OTHER 0x00000001
#define LINEDEVSTATE_RINGING 0x00000002
#define LINEDEVSTATE_CONNECTED 0x00000004
#define LINEDEVSTATE_DISCONNECTED 0x00000008
#define LINEDEVSTATE_MSGWAITON 0x00000010
#define LINEDEVSTATE_MSGWAITOFF 0x00000020
#define LINEDEVSTATE_INSERVICE 0x00000040
#define LINEDEVSTATE_OUTOFSERVICE 0x00000080
#define LINEDEVSTATE_MAINTENANCE 0x00000100
#define LINEDEVSTATE_OPEN 0x00000200
#define LINEDEVSTATE_CLOSE 0x00000400
#define LINEDEVSTATE_REINIT 0x00040000

#define LINEFEATURE_DEVSPECIFIC 0x00000001
#define LINEFEATURE_DEVSPECIFICFEAT 0x00000002
#define LINEFEATURE_FORWARD 0x00000004
#define LINEFEATURE_MAKECALL 0x00000008

#define LINEADDRESSSHARING_PRIVATE 0x00000001

#define LINECALLSTATE_IDLE 0x00000001
#define LINECALLSTATE_OFFERING 0x00000002
#define LINECALLSTATE_ACCEPTED 0x00000004
#define LINECALLSTATE_DIALTONE 0x00000008
#define LINECALLSTATE_DIALING 0x00000010
#define LINECALLSTATE_RINGBACK 0x00000020
#define LINECALLSTATE_BUSY 0x00000040
#define LINECALLSTATE_SPECIALINFO 0x00000080
#define LINECALLSTATE_CONNECTED 0x00000100
#define LINECALLSTATE_PROCEEDING 0x00000200
#define LINECALLSTATE_ONHOLD 0x00000400
#define LINECALLSTATE_CONFERENCED 0x00000800
#define LINECALLSTATE_ONHOLDPENDCONF 0x00001000
#define LINECALLSTATE_ONHOLDPENDTRANSFER 0x00002000
#define LINECALLSTATE_DISCONNECTED 0x00004000

#define LINEDIALTONEMODE_NORMAL 0x00000001

#define LINEDISCONNECTMODE_NORMAL 0x00000001
#define LINEDISCONNECTMODE_UNKNOWN 0x00000002
#define LINEDISCONNECTMODE_REJECT 0x00000004
#define LINEDISCONNECTMODE_PICKUP 0x00000008
#define LINEDISCONNECTMODE_FORWARDED 0x00000010
#define LINEDISCONNECTMODE_BUSY 0x00000020
#define LINEDISCONNECTMODE_NOANSWER 0x00000040
#define LINEDISCONNECTMODE_BADADDRESS 0x00000080
#define LINEDISCONNECTMODE_UNREACHABLE 0x00000100

#define LINEADDRCAPFLAGS_DIALED 0x00000020

#define LINECALLFEATURE_ACCEPT 0x00000001
#define LINECALLFEATURE_ADDTOCONF 0x00000002
#define LINECALLFEATURE_ANSWER 0x00000004
#define LINECALLFEATURE_BLINDTRANSFER 0x00000008
#define LINECALLFEATURE_COMPLETECALL 0x00000010
#define LINECALLFEATURE_COMPLETETRANSF 0x00000020
#define LINECALLFEATURE_DIAL 0x00000040
#define LINECALLFEATURE_DROP 0x00000080

#define LINEADDRFEATURE_FORWARD 0x00000001
#define LINEADDRFEATURE_MAKECALL 0x00000002

#define LINECALLORIGIN_OUTBOUND 0x00000001
#define LINECALLORIGIN_INTERNAL 0x00000002
#define LINECALLORIGIN_EXTERNAL 0x00000004

#define LINECALLREASON_DIRECT 0x00000001

#define LINECALLPARTYID_BLOCKED 0x00000001
#define LINECALLPARTYID_OUTOFAREA 0x00000002
#define LINECALLPARTYID_NAME 0x00000004
#define LINECALLPARTYID_ADDRESS 0x00000008

#define LINEADDRESSTYPE_PHONENUMBER 0x00000001

typedef struct _CO_AF_TAPI_SAP {
  ULONG ulLineID;
  ULONG ulAddressID;
  ULONG ulMediaModes;
} CO_AF_TAPI_SAP, *PCO_AF_TAPI_SAP;

// Variable-length data of a TAPI record; Offset counts from the descriptor itself.
typedef struct _NDIS_VAR_DATA_DESC {
  USHORT Length;
  USHORT MaximumLength;
  ULONG_PTR Offset;
} NDIS_VAR_DATA_DESC, *PNDIS_VAR_DATA_DESC;

typedef struct _CO_AF_TAPI_MAKE_CALL_PARAMETERS {
  ULONG ulLineID;
  ULONG ulAddressID;
  ULONG ulFlags;
  NDIS_VAR_DATA_DESC DestAddress;
  NDIS_VAR_DATA_DESC LineCallParams;
} CO_AF_TAPI_MAKE_CALL_PARAMETERS, *PCO_AF_TAPI_MAKE_CALL_PARAMETERS;

typedef struct _CO_AF_TAPI_INCOMING_CALL_PARAMETERS {
  ULONG ulLineID;
  ULONG ulAddressID;
  ULONG ulFlags;
  NDIS_VAR_DATA_DESC LineCallInfo;
} CO_AF_TAPI_INCOMING_CALL_PARAMETERS, *PCO_AF_TAPI_INCOMING_CALL_PARAMETERS;

typedef struct _LINE_DIAL_PARAMS {
  ULONG ulDialPause;
  ULONG ulDialSpeed;
  ULONG ulDigitDuration;
  ULONG ulWaitForDialtone;
} LINE_DIAL_PARAMS, *PLINE_DIAL_PARAMS;

typedef struct _LINE_DEV_CAPS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulProviderInfoSize;
  ULONG ulProviderInfoOffset;
  ULONG ulSwitchInfoSize;
  ULONG ulSwitchInfoOffset;
  ULONG ulPermanentLineID;
  ULONG ulLineNameSize;
  ULONG ulLineNameOffset;
  ULONG ulStringFormat;
  ULONG ulAddressModes;
  ULONG ulNumAddresses;
  ULONG ulBearerModes;
  ULONG ulMaxRate;
  ULONG ulMediaModes;
  ULONG ulGenerateToneModes;
  ULONG ulGenerateToneMaxNumFreq;
  ULONG ulGenerateDigitModes;
  ULONG ulMonitorToneMaxNumFreq;
  ULONG ulMonitorToneMaxNumEntries;
  ULONG ulMonitorDigitModes;
  ULONG ulGatherDigitsMinTimeout;
  ULONG ulGatherDigitsMaxTimeout;
  ULONG ulMedCtlDigitMaxListSize;
  ULONG ulMedCtlMediaMaxListSize;
  ULONG ulMedCtlToneMaxListSize;
  ULONG ulMedCtlCallStateMaxListSize;
  ULONG ulDevCapFlags;
  ULONG ulMaxNumActiveCalls;
  ULONG ulAnswerMode;
  ULONG ulRingModes;
  ULONG ulLineStates;
  ULONG ulUUIAcceptSize;
  ULONG ulUUIAnswerSize;
  ULONG ulUUIMakeCallSize;
  ULONG ulUUIDropSize;
  ULONG ulUUISendUserUserInfoSize;
  ULONG ulUUICallInfoSize;
  LINE_DIAL_PARAMS MinDialParams;
  LINE_DIAL_PARAMS MaxDialParams;
  LINE_DIAL_PARAMS DefaultDialParams;
  ULONG ulNumTerminals;
  ULONG ulTerminalCapsSize;
  ULONG ulTerminalCapsOffset;
  ULONG ulTerminalTextEntrySize;
  ULONG ulTerminalTextSize;
  ULONG ulTerminalTextOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
  ULONG ulLineFeatures;
  ULONG ulSettableDevStatus;
  ULONG ulDeviceClassesSize;
  ULONG ulDeviceClassesOffset;
  GUID PermanentLineGuid;
  ULONG ulAddressTypes;
  GUID ProtocolGuid;
  ULONG ulAvailableTracking;
} LINE_DEV_CAPS, *PLINE_DEV_CAPS;

typedef struct _LINE_ADDRESS_CAPS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulLineDeviceID;
  ULONG ulAddressSize;
  ULONG ulAddressOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
  ULONG ulAddressSharing;
  ULONG ulAddressStates;
  ULONG ulCallInfoStates;
  ULONG ulCallerIDFlags;
  ULONG ulCalledIDFlags;
  ULONG ulConnectedIDFlags;
  ULONG ulRedirectionIDFlags;
  ULONG ulRedirectingIDFlags;
  ULONG ulCallStates;
  ULONG ulDialToneModes;
  ULONG ulBusyModes;
  ULONG ulSpecialInfo;
  ULONG ulDisconnectModes;
  ULONG ulMaxNumActiveCalls;
  ULONG ulMaxNumOnHoldCalls;
  ULONG ulMaxNumOnHoldPendingCalls;
  ULONG ulMaxNumConference;
  ULONG ulMaxNumTransConf;
  ULONG ulAddrCapFlags;
  ULONG ulCallFeatures;
  ULONG ulRemoveFromConfCaps;
  ULONG ulRemoveFromConfState;
  ULONG ulTransferModes;
  ULONG ulParkModes;
  ULONG ulForwardModes;
  ULONG ulMaxForwardEntries;
  ULONG ulMaxSpecificEntries;
  ULONG ulMinFwdNumRings;
  ULONG ulMaxFwdNumRings;
  ULONG ulMaxCallCompletions;
  ULONG ulCallCompletionConds;
  ULONG ulCallCompletionModes;
  ULONG ulNumCompletionMessages;
  ULONG ulCompletionMsgTextEntrySize;
  ULONG ulCompletionMsgTextSize;
  ULONG ulCompletionMsgTextOffset;
  ULONG ulAddressFeatures;
  ULONG ulPredictiveAutoTransferStates;
  ULONG ulNumCallTreatments;
  ULONG ulCallTreatmentListSize;
  ULONG ulCallTreatmentListOffset;
  ULONG ulDeviceClassesSize;
  ULONG ulDeviceClassesOffset;
  ULONG ulMaxCallDataSize;
  ULONG ulCallFeatures2;
  ULONG ulMaxNoAnswerTimeout;
  ULONG ulConnectedModes;
  ULONG ulOfferingModes;
  ULONG ulAvailableMediaModes;
} LINE_ADDRESS_CAPS, *PLINE_ADDRESS_CAPS;

typedef struct _LINE_CALL_INFO {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG hLine;
  ULONG ulLineDeviceID;
  ULONG ulAddressID;
  ULONG ulBearerMode;
  ULONG ulRate;
  ULONG ulMediaMode;
  ULONG ulAppSpecific;
  ULONG ulCallID;
  ULONG ulRelatedCallID;
  ULONG ulCallParamFlags;
  ULONG ulCallStates;
  ULONG ulMonitorDigitModes;
  ULONG ulMonitorMediaModes;
  LINE_DIAL_PARAMS DialParams;
  ULONG ulOrigin;
  ULONG ulReason;
  ULONG ulCompletionID;
  ULONG ulNumOwners;
  ULONG ulNumMonitors;
  ULONG ulCountryCode;
  ULONG ulTrunk;
  ULONG ulCallerIDFlags;
  ULONG ulCallerIDSize;
  ULONG ulCallerIDOffset;
  ULONG ulCallerIDNameSize;
  ULONG ulCallerIDNameOffset;
  ULONG ulCalledIDFlags;
  ULONG ulCalledIDSize;
  ULONG ulCalledIDOffset;
  ULONG ulCalledIDNameSize;
  ULONG ulCalledIDNameOffset;
  ULONG ulConnectedIDFlags;
  ULONG ulConnectedIDSize;
  ULONG ulConnectedIDOffset;
  ULONG ulConnectedIDNameSize;
  ULONG ulConnectedIDNameOffset;
  ULONG ulRedirectionIDFlags;
  ULONG ulRedirectionIDSize;
  ULONG ulRedirectionIDOffset;
  ULONG ulRedirectionIDNameSize;
  ULONG ulRedirectionIDNameOffset;
  ULONG ulRedirectingIDFlags;
  ULONG ulRedirectingIDSize;
  ULONG ulRedirectingIDOffset;
  ULONG ulRedirectingIDNameSize;
  ULONG ulRedirectingIDNameOffset;
  ULONG ulAppNameSize;
  ULONG ulAppNameOffset;
  ULONG ulDisplayableAddressSize;
  ULONG ulDisplayableAddressOffset;
  ULONG ulCalledPartySize;
  ULONG ulCalledPartyOffset;
  ULONG ulCommentSize;
  ULONG ulCommentOffset;
  ULONG ulDisplaySize;
  ULONG ulDisplayOffset;
  ULONG ulUserUserInfoSize;
  ULONG ulUserUserInfoOffset;
  ULONG ulHighLevelCompSize;
  ULONG ulHighLevelCompOffset;
  ULONG ulLowLevelCompSize;
  ULONG ulLowLevelCompOffset;
  ULONG ulChargingInfoSize;
  ULONG ulChargingInfoOffset;
  ULONG ulTerminalModesSize;
  ULONG ulTerminalModesOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
  ULONG ulCallTreatment;
  ULONG ulCallDataSize;
  ULONG ulCallDataOffset;
  ULONG ulSendingFlowspecSize;
  ULONG ulSendingFlowspecOffset;
  ULONG ulReceivingFlowspecSize;
  ULONG ulReceivingFlowspecOffset;
  ULONG ulCallerIDAddressType;
  ULONG ulCalledIDAddressType;
  ULONG ulConnectedIDAddressType;
  ULONG ulRedirectionIDAddressType;
  ULONG ulRedirectingIDAddressType;
} LINE_CALL_INFO, *PLINE_CALL_INFO;

typedef struct _CO_TAPI_CM_CAPS {
  ULONG ulCoTapiVersion;
  ULONG ulNumLines;
  ULONG ulFlags;
} CO_TAPI_CM_CAPS, *PCO_TAPI_CM_CAPS;

typedef struct _CO_TAPI_LINE_CAPS {
  ULONG ulLineID;
  ULONG ulFlags;
  LINE_DEV_CAPS LineDevCaps;
} CO_TAPI_LINE_CAPS, *PCO_TAPI_LINE_CAPS;

typedef struct _CO_TAPI_ADDRESS_CAPS {
  ULONG ulLineID;
  ULONG ulAddressID;
  ULONG ulFlags;
  LINE_ADDRESS_CAPS AddressCaps;
} CO_TAPI_ADDRESS_CAPS, *PCO_TAPI_ADDRESS_CAPS;

static_assert(sizeof(CO_AF_TAPI_SAP) == 12, "CO_AF_TAPI_SAP");
static_assert(sizeof(LINE_DEV_CAPS) == 292, "LINE_DEV_CAPS");
static_assert(sizeof(LINE_ADDRESS_CAPS) == 228, "LINE_ADDRESS_CAPS");
static_assert(sizeof(LINE_CALL_INFO) == 344, "LINE_CALL_INFO");
static_assert(sizeof(CO_TAPI_CM_CAPS) == 12, "CO_TAPI_CM_CAPS");
static_assert(sizeof(CO_TAPI_LINE_CAPS) == 300, "CO_TAPI_LINE_CAPS");
static_assert(sizeof(CO_TAPI_ADDRESS_CAPS) == 240, "CO_TAPI_ADDRESS_CAPS");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS) == 32 &&
                  offsetof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS, LineCallInfo) == 16,
              "LINE_CALL_INFO lies 16 bytes behind its descriptor");
#endif
