#include "CCallManager.h"

#include <new>

#include "KvmpaGlobals.h"
#include "KvmpaTrace.h"
#include "CVcWork.h"
#include "OidAnswer.h"
#include "TapiCapsDump.h"

namespace {

constexpr NDIS_STATUS STATUS_BAD_CONTEXT = static_cast<NDIS_STATUS>(0xC0000022);
constexpr ULONG UnspecifiedAddressId = 0xFFFFFFFF;
constexpr ULONG LinkSpeed = 640;
constexpr ULONG MaxRate = 64000;
// What the TAPI proxy's probe with a short record is told to allocate.
constexpr ULONG LineCapsProbeNeeded = 312;
constexpr ULONG AddressCapsProbeNeeded = 248;
constexpr ULONG ProbeBytesWritten = 16;
constexpr ULONG LineStates = LINEDEVSTATE_RINGING | LINEDEVSTATE_CONNECTED | LINEDEVSTATE_DISCONNECTED |
                             LINEDEVSTATE_INSERVICE | LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_OPEN |
                             LINEDEVSTATE_CLOSE | LINEDEVSTATE_REINIT;
constexpr ULONG CallStates = LINECALLSTATE_IDLE | LINECALLSTATE_OFFERING | LINECALLSTATE_ACCEPTED |
                             LINECALLSTATE_DIALING | LINECALLSTATE_BUSY | LINECALLSTATE_CONNECTED |
                             LINECALLSTATE_PROCEEDING | LINECALLSTATE_DISCONNECTED;
constexpr ULONG DisconnectModes = LINEDISCONNECTMODE_NORMAL | LINEDISCONNECTMODE_UNKNOWN | LINEDISCONNECTMODE_BUSY |
                                  LINEDISCONNECTMODE_NOANSWER | LINEDISCONNECTMODE_UNREACHABLE;
constexpr ULONG CallFeatures =
    LINECALLFEATURE_ACCEPT | LINECALLFEATURE_ANSWER | LINECALLFEATURE_DIAL | LINECALLFEATURE_DROP;

CNdisMiniPortVC* vcOf(NDIS_HANDLE context)
{
  return static_cast<CNdisMiniPortVC*>(context);
}

NDIS_STATUS NTAPI cmCreateVC(NDIS_HANDLE protocolAfContext, NDIS_HANDLE ndisVcHandle, PNDIS_HANDLE protocolVcContext)
{
  MPTRACE(MP_CM, dbEnter, "cmCreateVC() protocolAfContext %p, ndisVcHandle %p", protocolAfContext, ndisVcHandle);
  CNdisMiniPortVC* vc = static_cast<CCallManager*>(protocolAfContext)->getVc(ndisVcHandle, nullptr);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (vc != nullptr) {
    MPTRACE(MP_LIFETIME, dbInfo, "new VC %p", vc);
  } else {
    dbPrint(dbError, "! cannot alloc mini port VC");
    status = NDIS_STATUS_RESOURCES;
  }
  *protocolVcContext = vc;
  MPTRACE(MP_CM, dbExit, "cmCreateVC() exit %X", status);
  return status;
}

NDIS_STATUS NTAPI cmDeleteVC(NDIS_HANDLE protocolVcContext)
{
  MPTRACE(MP_CM, dbEnter, "cmDeleteVC() %p", protocolVcContext);
  vcOf(protocolVcContext)->release();
  MPTRACE(MP_CM, dbExit, "cmDeleteVC() exit");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI cmOpenAF(NDIS_HANDLE callMgrBindingContext, PCO_ADDRESS_FAMILY addressFamily,
                           NDIS_HANDLE ndisAfHandle, PNDIS_HANDLE callMgrAfContext)
{
  MPTRACE(MP_CM, dbInfo, "cmOpenAF() callMgrContext %p, address family %p, ndisAfHandle %p", callMgrBindingContext,
          addressFamily, ndisAfHandle);
  CCallManager* callManager = newIsdnCallManager();
  *callMgrAfContext = callManager;
  if (callManager == nullptr) {
    dbPrint(dbError, "! cannot alloc call manager");
    return NDIS_STATUS_RESOURCES;
  }
  callManager->init(callMgrBindingContext, addressFamily, ndisAfHandle, g_tapiLines, g_adapterHandle);
  setOpenCallManager(callManager);
  MPTRACE(MP_CM, dbInfo, "new address family %p", callManager);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI cmCloseAF(NDIS_HANDLE callMgrAfContext)
{
  MPTRACE(MP_CM, dbEnter, "cmCloseAF() %p", callMgrAfContext);
  auto* callManager = static_cast<CCallManager*>(callMgrAfContext);
  if (openCallManager() == callManager) {
    setOpenCallManager(nullptr);
  }
  g_vcWork.retire(callManager);
  MPTRACE(MP_CM, dbExit, "cmCloseAF() exit");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI cmRegisterSAP(NDIS_HANDLE callMgrAfContext, PCO_SAP sap, NDIS_HANDLE ndisSapHandle,
                                PNDIS_HANDLE callMgrSapContext)
{
  MPTRACE(MP_CM, dbEnter, "cmRegisterSAP() callMgrAfContext %p, sap %p ndisSapHandle %p", callMgrAfContext, sap,
          ndisSapHandle);
  NDIS_STATUS status;
  CCallManager* callManager = openCallManager();
  if (callManager == nullptr || callManager != callMgrAfContext) {
    dbPrint(dbError, "! bad context");
    status = STATUS_BAD_CONTEXT;
  } else {
    CSAP* made = nullptr;
    status = callManager->createSap(sap, ndisSapHandle, &made);
    *callMgrSapContext = made;
  }
  MPTRACE(MP_CM, dbExit, "cmRegisterSAP() exit %X", status);
  return status;
}

NDIS_STATUS NTAPI cmDeregisterSAP(NDIS_HANDLE callMgrSapContext)
{
  auto* sap = static_cast<CSAP*>(callMgrSapContext);
  CCallManager* callManager = openCallManager();
  NDIS_STATUS status;
  if (callManager != nullptr && callManager->holdsSap(sap)) {
    MPTRACE(MP_CM, dbEnter, "cmDeregisterSAP() %p enter, line ID %p", sap,
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(sap->getLineID())));
    status = sap->deregister();
  } else {
    MPTRACE(MP_CM, dbEnter, "cmDeregisterSAP() %p enter", sap);
    status = NDIS_STATUS_INVALID_DATA;
  }
  MPTRACE(MP_CM, dbExit, "cmDeregisterSAP() exit %X", status);
  return status;
}

NDIS_STATUS NTAPI cmMakeCall(NDIS_HANDLE callMgrVcContext, PCO_CALL_PARAMETERS callParameters,
                             NDIS_HANDLE ndisPartyHandle, PNDIS_HANDLE callMgrPartyContext)
{
  MPTRACE(MP_CM, dbEnter, "cmMakeCall() enter callMgrVcContetx %p, ndisPartyHandle %p", callMgrVcContext,
          ndisPartyHandle);
  NDIS_STATUS status = vcOf(callMgrVcContext)->makeCall(callParameters, ndisPartyHandle, callMgrPartyContext);
  MPTRACE(MP_CM, dbExit, "cmMakeCall() exit %X", status);
  return status;
}

NDIS_STATUS NTAPI cmCloseCall(NDIS_HANDLE callMgrVcContext, NDIS_HANDLE callMgrPartyContext, PVOID closeData, UINT size)
{
  MPTRACE(MP_CM, dbEnter, "cmCloseCall() enter vc %p, party %p", callMgrVcContext, callMgrPartyContext);
  NDIS_STATUS status = vcOf(callMgrVcContext)->closeCall(callMgrPartyContext, closeData, size);
  MPTRACE(MP_CM, dbExit, "cmCloseCall() exit %X", status);
  return status;
}

VOID NTAPI cmIncomingCallComplete(NDIS_STATUS status, NDIS_HANDLE callMgrVcContext, PCO_CALL_PARAMETERS callParameters)
{
  MPTRACE(MP_CM, dbEnter, "cmIncomingCallComplete() enter, status %X, flags %X", status,
          callParameters != nullptr ? callParameters->Flags : 0);
  vcOf(callMgrVcContext)->incomingCallComplete(status, callParameters);
  MPTRACE(MP_CM, dbExit, "cmIncomingCallComplete() exit");
}

NDIS_STATUS NTAPI cmAddParty(NDIS_HANDLE, PCO_CALL_PARAMETERS, NDIS_HANDLE, PNDIS_HANDLE)
{
  MPTRACE(MP_CM, dbEnter, "cmAddParty() enter");
  MPTRACE(MP_CM, dbExit, "cmAddParty() exit %X", NDIS_STATUS_NOT_SUPPORTED);
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS NTAPI cmDropParty(NDIS_HANDLE, PVOID, UINT)
{
  MPTRACE(MP_CM, dbEnter, "cmDropParty() enter");
  MPTRACE(MP_CM, dbExit, "cmDropParty() exit %X", NDIS_STATUS_NOT_SUPPORTED);
  return NDIS_STATUS_NOT_SUPPORTED;
}

VOID NTAPI cmActivateVCComplete(NDIS_STATUS status, NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  MPTRACE(MP_CM, dbInfo, "cmActivateVCComplete() status %X", status);
}

VOID NTAPI cmDeactivateVCComplete(NDIS_STATUS status, NDIS_HANDLE)
{
  MPTRACE(MP_CM, dbInfo, "cmDeactivateVCComplete() %X", status);
}

NDIS_STATUS NTAPI cmModifyCallQOS(NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  MPTRACE(MP_CM, dbInfo, "cmModifyCallQOS()");
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS NTAPI cmRequest(NDIS_HANDLE callMgrAfContext, NDIS_HANDLE callMgrVcContext, NDIS_HANDLE,
                            PNDIS_REQUEST request)
{
  if (callMgrAfContext != nullptr) {
    return static_cast<CCallManager*>(callMgrAfContext)->request(request);
  }
  if (callMgrVcContext != nullptr) {
    return vcOf(callMgrVcContext)->coRequest(request);
  }
  dbPrint(dbError, "! protocolPartyContext not supported");
  return NDIS_STATUS_NOT_SUPPORTED;
}

VOID NTAPI cmRequestComplete(NDIS_STATUS, NDIS_HANDLE, NDIS_HANDLE, NDIS_HANDLE, PNDIS_REQUEST)
{
  MPTRACE(MP_CM, dbInfo, "cmRequestComplete");
}

} // namespace

// ---- CSAP --------------------------------------------------------------------------------------------------

CSAP::CSAP() : m_callManager(nullptr), m_sap{}, m_ndisSapHandle(nullptr), m_incomingMediaMode(LINEMEDIAMODE_DIGITALDATA)
{
}

NDIS_STATUS CSAP::init(CCallManager* callManager, PCO_SAP sap, NDIS_HANDLE ndisSapHandle)
{
  if (sap->SapType != AF_TAPI_SAP_TYPE) {
    MPTRACE(MP_ERROR, dbError, "! TAPI SAP type %X expected, not %X", AF_TAPI_SAP_TYPE, sap->SapType);
    return NDIS_STATUS_INVALID_DATA;
  }
  if (sap->SapLength != sizeof(CO_AF_TAPI_SAP)) {
    MPTRACE(MP_ERROR, dbError, "! TAPI sap type match not current length");
    return NDIS_STATUS_INVALID_DATA;
  }
  RtlCopyMemory(&m_sap, sap->Sap, sizeof(m_sap));
  MPTRACE(MP_SAP, dbInfo, "sap line    ID %X", m_sap.ulLineID);
  MPTRACE(MP_SAP, dbInfo, "sap address ID %X", m_sap.ulAddressID);
  MPTRACE(MP_SAP, dbInfo, "sap media mode %X", m_sap.ulMediaModes);
  if (m_sap.ulAddressID == UnspecifiedAddressId) {
    MPTRACE(MP_ERROR, dbError, "got unspecified address ID, reset to 0");
    m_sap.ulAddressID = 0;
  }
  if (m_sap.ulMediaModes & LINEMEDIAMODE_DIGITALDATA) {
    MPTRACE(MP_SAP, dbInfo, " media mode digital data");
  } else if (m_sap.ulMediaModes & (LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE)) {
    MPTRACE(MP_SAP, dbInfo, " media mode voice");
  } else if (m_sap.ulMediaModes & LINEMEDIAMODE_DATAMODEM) {
    MPTRACE(MP_SAP, dbInfo, " media mode data modem (X.75");
  } else {
    MPTRACE(MP_ERROR, dbError, "! TAPI sap unsupported media type %X", m_sap.ulMediaModes);
    return NDIS_STATUS_INVALID_DATA;
  }
  m_callManager = callManager;
  m_ndisSapHandle = ndisSapHandle;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CSAP::deregister()
{
  return m_callManager->deleteSap(this);
}

// ---- CCallManager ------------------------------------------------------------------------------------------

CCallManager::CCallManager()
    : m_bindingContext(nullptr), m_ndisAfHandle(nullptr), m_lines(0), m_adapterHandle(nullptr),
      m_sapQueue("callMgr.sapQueue"), m_vcQueue("callMgr.vcQueue"), m_vcFreeQueue("callMgr.vcFreeQueue")
{
}

CCallManager::~CCallManager()
{
  MPTRACE(MP_INIT, dbInfo, "Destructor CCallManager");
  MPTRACE(MP_INIT, dbInfo, " sap queue size     %d", m_sapQueue.count());
  MPTRACE(MP_INIT, dbInfo, " vc queue size      %d", m_vcQueue.count());
  MPTRACE(MP_INIT, dbInfo, " vc free queue size %d", m_vcFreeQueue.count());
  m_vcFreeQueue.deleteAll();
}

NDIS_CALL_MANAGER_CHARACTERISTICS CCallManager::characteristics()
{
  NDIS_CALL_MANAGER_CHARACTERISTICS table = {};
  table.MajorVersion = 5;
  table.MinorVersion = 1;
  table.CmCreateVcHandler = cmCreateVC;
  table.CmDeleteVcHandler = cmDeleteVC;
  table.CmOpenAfHandler = cmOpenAF;
  table.CmCloseAfHandler = cmCloseAF;
  table.CmRegisterSapHandler = cmRegisterSAP;
  table.CmDeregisterSapHandler = cmDeregisterSAP;
  table.CmMakeCallHandler = cmMakeCall;
  table.CmCloseCallHandler = cmCloseCall;
  table.CmIncomingCallCompleteHandler = cmIncomingCallComplete;
  table.CmAddPartyHandler = cmAddParty;
  table.CmDropPartyHandler = cmDropParty;
  table.CmActivateVcCompleteHandler = cmActivateVCComplete;
  table.CmDeactivateVcCompleteHandler = cmDeactivateVCComplete;
  table.CmModifyCallQoSHandler = cmModifyCallQOS;
  table.CmRequestHandler = cmRequest;
  table.CmRequestCompleteHandler = cmRequestComplete;
  return table;
}

NDIS_STATUS CCallManager::init(NDIS_HANDLE bindingContext, PCO_ADDRESS_FAMILY, NDIS_HANDLE ndisAfHandle, ULONG lines,
                               NDIS_HANDLE adapterHandle)
{
  m_bindingContext = bindingContext;
  m_ndisAfHandle = ndisAfHandle;
  m_lines = lines;
  m_adapterHandle = adapterHandle;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CCallManager::createSap(PCO_SAP sap, NDIS_HANDLE ndisSapHandle, CSAP** sapContext)
{
  *sapContext = nullptr;
  auto* made = new (std::nothrow) CSAP();
  if (made == nullptr) {
    return NDIS_STATUS_RESOURCES;
  }
  NDIS_STATUS status = made->init(this, sap, ndisSapHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    delete made;
    return status;
  }
  MPTRACE(MP_SAP, dbInfo, "new CSAP %p, ndis sap handle %p", made, ndisSapHandle);
  m_sapQueue.insertTail(made);
  *sapContext = made;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CCallManager::deleteSap(CSAP* sap)
{
  if (!m_sapQueue.contains(sap)) {
    return NDIS_STATUS_INVALID_SAP;
  }
  m_sapQueue.remove(sap);
  MPTRACE(MP_SAP, dbInfo, "delete sap %p", sap);
  delete sap;
  return NDIS_STATUS_SUCCESS;
}

CNdisMiniPortVC* CCallManager::getVc(NDIS_HANDLE ndisVcHandle, CSAP* sap)
{
  CNdisMiniPortVC* vc = m_vcFreeQueue.removeHead();
  if (vc == nullptr) {
    vc = newIsdnMiniPortVc();
    if (vc == nullptr) {
      return nullptr;
    }
  }
  vc->storeAdapterHandle(m_adapterHandle);
  vc->init(this, ndisVcHandle, sap);
  vc->setAdapterHandle(m_adapterHandle);
  m_vcQueue.insertTail(vc);
  return vc;
}

void CCallManager::releaseVC(CNdisMiniPortVC* vc)
{
  MPTRACE(MP_LIFETIME, dbInfo, "releaseVC %p", vc);
  vc->clearSap();
  m_vcQueue.remove(vc);
  m_vcFreeQueue.insertTail(vc);
}

CNdisMiniPortVC* CCallManager::vcOfSap(CSAP* sap)
{
  for (CNdisMiniPortVC* vc = m_vcQueue.getHead(); vc != nullptr; vc = m_vcQueue.getNext(vc)) {
    if (vc->sap() == sap) {
      return vc;
    }
  }
  return nullptr;
}

NDIS_STATUS CCallManager::request(PNDIS_REQUEST request)
{
  if (request->RequestType != NdisRequestQueryInformation) {
    dbPrint(dbError, "! unsupported ndis request type %X", request->RequestType);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  auto& query = request->DATA.QUERY_INFORMATION;
  return queryInformation(query.Oid, query.InformationBuffer, query.InformationBufferLength,
                          reinterpret_cast<PULONG>(&query.BytesWritten), reinterpret_cast<PULONG>(&query.BytesNeeded));
}

NDIS_STATUS CCallManager::queryInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                           PULONG bytesNeeded)
{
  switch (oid) {
  case OID_GEN_LINK_SPEED:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_LINK_SPEED");
    return answerOid(LinkSpeed, buffer, length, bytesWritten, bytesNeeded);
  case OID_CO_TAPI_CM_CAPS: {
    MPTRACE(MP_OID, dbInfo, "OID_CO_TAPI_CM_CAPS - size %d", length);
    CO_TAPI_CM_CAPS caps = {CoTapiVersion, m_lines, 0};
    NDIS_STATUS status = answerOid(&caps, sizeof(caps), buffer, length, bytesWritten, bytesNeeded);
    MPTRACE(MP_LIFETIME, dbInfo, " CO TAPI version %X, %d lines supported", caps.ulCoTapiVersion, caps.ulNumLines);
    return status;
  }
  case OID_CO_TAPI_LINE_CAPS:
    MPTRACE(MP_OID, dbInfo, "OID_CO_TAPI_LINE_CAPS - size %d", length);
    return answerCaps(buffer, length, bytesWritten, bytesNeeded, &CO_TAPI_LINE_CAPS::LineDevCaps, LineCapsProbeNeeded,
                      &CCallManager::fillLineCaps);
  case OID_CO_TAPI_ADDRESS_CAPS:
    MPTRACE(MP_OID, dbInfo, "OID_CO_TAPI_ADDRESS_CAPS");
    return answerCaps(buffer, length, bytesWritten, bytesNeeded, &CO_TAPI_ADDRESS_CAPS::AddressCaps,
                      AddressCapsProbeNeeded, &CCallManager::fillAddressCaps);
  default:
    MPTRACE(MP_ERROR, dbError, "! CCallManager::queryInformation OID %X not supported", oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
}

// The TAPI proxy first probes with a record too short for the caps, and is told what to allocate.
template <class RECORD, class CAPS>
NDIS_STATUS CCallManager::answerCaps(PVOID buffer, ULONG length, PULONG bytesWritten, PULONG bytesNeeded,
                                     CAPS RECORD::*caps, ULONG probeNeeded, void (CCallManager::*fill)(RECORD*))
{
  if (length < sizeof(RECORD)) {
    return refuseShortBuffer(sizeof(RECORD), bytesWritten, bytesNeeded);
  }
  auto* record = static_cast<RECORD*>(buffer);
  record->ulFlags = 0;
  if ((record->*caps).ulTotalSize < sizeof(CAPS)) {
    *bytesWritten = ProbeBytesWritten;
    (record->*caps).ulNeededSize = probeNeeded;
    (record->*caps).ulUsedSize = 0;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
  }
  (this->*fill)(record);
  *bytesWritten = length;
  return NDIS_STATUS_SUCCESS;
}

void CCallManager::fillLineCaps(PCO_TAPI_LINE_CAPS record)
{
  getLineCaps(record->ulLineID, &record->LineDevCaps);
  if (traceOn(MP_TAPI_CAPS)) {
    dumpLineDevCaps(&record->LineDevCaps);
  }
}

void CCallManager::fillAddressCaps(PCO_TAPI_ADDRESS_CAPS record)
{
  getAddressCaps(record->ulLineID, record->ulAddressID, &record->AddressCaps);
  if (traceOn(MP_TAPI_CAPS)) {
    dumpLineAddressCaps(&record->AddressCaps);
  }
}

void CCallManager::getLineCaps(ULONG lineId, PLINE_DEV_CAPS caps)
{
  MPTRACE(MP_TAPI_CAPS, dbInfo, "getLineCaps() lineID %X", lineId);
  caps->ulNeededSize = caps->ulUsedSize = sizeof(LINE_DEV_CAPS);
  caps->ulPermanentLineID = lineId + 1;
  caps->ulStringFormat = STRINGFORMAT_ASCII;
  caps->ulAddressModes = LINEADDRESSMODE_ADDRESSID | LINEADDRESSMODE_DIALABLEADDR;
  caps->ulNumAddresses = 1;
  caps->ulBearerModes = LINEBEARERMODE_DATA;
  caps->ulMaxRate = MaxRate;
  caps->ulMediaModes = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_DIGITALDATA;
  caps->ulGenerateDigitModes = 0;
  caps->ulDevCapFlags = LINEDEVCAPFLAGS_CLOSEDROP;
  caps->ulMaxNumActiveCalls = 1;
  caps->ulAnswerMode = LINEANSWERMODE_DROP;
  caps->ulRingModes = 1;
  caps->ulLineStates = LineStates;
  caps->ulLineFeatures = LINEFEATURE_MAKECALL;
}

void CCallManager::getAddressCaps(ULONG lineId, ULONG addressId, PLINE_ADDRESS_CAPS caps)
{
  MPTRACE(MP_TAPI_CAPS, dbInfo, "getAddressCaps() lineID %X addressID %X", lineId, addressId);
  ULONG totalSize = caps->ulTotalSize;
  RtlZeroMemory(caps, sizeof(*caps));
  caps->ulTotalSize = totalSize;
  caps->ulNeededSize = caps->ulUsedSize = sizeof(LINE_ADDRESS_CAPS);
  caps->ulLineDeviceID = lineId;
  caps->ulAddressSharing = LINEADDRESSSHARING_PRIVATE;
  caps->ulCallStates = CallStates;
  caps->ulDialToneModes = LINEDIALTONEMODE_NORMAL;
  caps->ulDisconnectModes = DisconnectModes;
  caps->ulMaxNumActiveCalls = 1;
  caps->ulAddrCapFlags = LINEADDRCAPFLAGS_DIALED;
  caps->ulCallFeatures = CallFeatures;
  caps->ulAddressFeatures = LINEADDRFEATURE_MAKECALL;
}

// ---- CIsdnCallManager --------------------------------------------------------------------------------------

CIsdnCallManager::CIsdnCallManager()
{
  g_tapiLines = IsdnLines;
}

NDIS_STATUS CIsdnCallManager::createSap(PCO_SAP sap, NDIS_HANDLE ndisSapHandle, CSAP** sapContext)
{
  NDIS_STATUS status = CCallManager::createSap(sap, ndisSapHandle, sapContext);
  if (status != NDIS_STATUS_SUCCESS) {
    return status;
  }
  CNdisMiniPortVC* vc = getVc(nullptr, *sapContext);
  if (vc == nullptr) {
    CCallManager::deleteSap(*sapContext);
    *sapContext = nullptr;
    return NDIS_STATUS_RESOURCES;
  }
  return vc->makeListen();
}

NDIS_STATUS CIsdnCallManager::deleteSap(CSAP* sap)
{
  CNdisMiniPortVC* vc = vcOfSap(sap);
  NDIS_STATUS status = CCallManager::deleteSap(sap);
  if (status == NDIS_STATUS_SUCCESS) {
    if (vc != nullptr) {
      vc->release();
    } else {
      dbPrint(dbError, "! cannot release vc for SAP");
    }
  }
  return status;
}

CCallManager* newIsdnCallManager()
{
  return new (std::nothrow) CIsdnCallManager();
}
