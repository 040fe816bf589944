// The integrated call manager of the TAPI proxy address family: its SAPs, its VCs and the TAPI capabilities of
// its lines. The calls run in the VCs.
#pragma once

#include <ndis.h>
#include <ndistapi.h>

#include "CDoubleList.h"
#include "CNdisMiniPortVC.h"

class CCallManager;

// A registered SAP: the TAPI line, address and media modes incoming calls are offered for.
class CSAP final : public CDoubleListNode {
public:
  CSAP();

  NDIS_STATUS init(CCallManager* callManager, PCO_SAP sap, NDIS_HANDLE ndisSapHandle);
  ULONG getLineID() const { return m_sap.ulLineID; }
  ULONG getAddressID() const { return m_sap.ulAddressID; }
  // The media mode offered with incoming calls.
  ULONG getMediaMode() const { return m_incomingMediaMode; }
  NDIS_HANDLE ndisSapHandle() const { return m_ndisSapHandle; }
  NDIS_STATUS deregister();

private:
  CCallManager* m_callManager;
  CO_AF_TAPI_SAP m_sap;
  NDIS_HANDLE m_ndisSapHandle;
  ULONG m_incomingMediaMode;
};

class CCallManager {
public:
  CCallManager();
  virtual ~CCallManager();

  CCallManager(const CCallManager&) = delete;
  CCallManager& operator=(const CCallManager&) = delete;

  virtual NDIS_STATUS init(NDIS_HANDLE bindingContext, PCO_ADDRESS_FAMILY addressFamily, NDIS_HANDLE ndisAfHandle,
                           ULONG lines, NDIS_HANDLE adapterHandle);
  virtual NDIS_STATUS createSap(PCO_SAP sap, NDIS_HANDLE ndisSapHandle, CSAP** sapContext);
  virtual NDIS_STATUS deleteSap(CSAP* sap);
  virtual NDIS_STATUS queryInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                       PULONG bytesNeeded);

  // A VC from the free queue or the factory, handed out and in vcQueue; NULL when memory is short.
  CNdisMiniPortVC* getVc(NDIS_HANDLE ndisVcHandle, CSAP* sap);
  void releaseVC(CNdisMiniPortVC* vc);
  void getLineCaps(ULONG lineId, PLINE_DEV_CAPS caps);
  void getAddressCaps(ULONG lineId, ULONG addressId, PLINE_ADDRESS_CAPS caps);

  NDIS_STATUS request(PNDIS_REQUEST request);
  bool holdsSap(CSAP* sap) const { return m_sapQueue.contains(sap); }
  NDIS_HANDLE ndisAfHandle() const { return m_ndisAfHandle; }
  ULONG lines() const { return m_lines; }

  // The handlers NDIS calls, in NDIS_CALL_MANAGER_CHARACTERISTICS.
  static NDIS_CALL_MANAGER_CHARACTERISTICS characteristics();

  static constexpr ULONG CoTapiVersion = 0x30000;

protected:
  // The VC bound to the SAP, or NULL.
  CNdisMiniPortVC* vcOfSap(CSAP* sap);

private:
  template <class RECORD, class CAPS>
  NDIS_STATUS answerCaps(PVOID buffer, ULONG length, PULONG bytesWritten, PULONG bytesNeeded, CAPS RECORD::*caps,
                         ULONG probeNeeded, void (CCallManager::*fill)(RECORD*));
  void fillLineCaps(PCO_TAPI_LINE_CAPS record);
  void fillAddressCaps(PCO_TAPI_ADDRESS_CAPS record);

  NDIS_HANDLE m_bindingContext;
  NDIS_HANDLE m_ndisAfHandle;
  ULONG m_lines;
  NDIS_HANDLE m_adapterHandle;
  CDoubleList<CSAP> m_sapQueue;
  CDoubleList<CNdisMiniPortVC> m_vcQueue;
  CDoubleList<CNdisMiniPortVC> m_vcFreeQueue;
};

// The ISDN call manager: two TAPI lines, one listening VC per SAP.
class CIsdnCallManager : public CCallManager {
public:
  CIsdnCallManager();

  NDIS_STATUS createSap(PCO_SAP sap, NDIS_HANDLE ndisSapHandle, CSAP** sapContext) override;
  NDIS_STATUS deleteSap(CSAP* sap) override;

  static constexpr ULONG IsdnLines = 2;
};

CCallManager* newIsdnCallManager();
