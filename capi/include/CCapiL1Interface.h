// kvcapi's binding to one adapter of kvusb: watches for the adapter's device interface, opens the first that arrives,
// keeps two D-channel reads posted, hands every received frame to the manager's worker, sends every block's layer-1
// request, makes and deletes the NCCI objects, and ends the calls when the adapter goes away.
#pragma once

#include "CKernelPnpWatch.h"
#include "CLayer1Port.h"
#include "CLayerObject.h"
#include "CTCBResource.h"
#include "KLowerDevice.h"

class CCapiManager;
class CNcci;

class CCapiL1Interface : public CLayerObject, public CLayer1Port, public CPnpWatchClient {
public:
  static constexpr ULONG PoolBlocks = 16;

  CCapiL1Interface();
  ~CCapiL1Interface() override;

  NTSTATUS start(PDRIVER_OBJECT driverObject, CCapiManager* manager);
  NTSTATUS stop();
  NTSTATUS dchOpenChannel();

  // Follow the contract of CTransferControlBlock: a status other than STATUS_PENDING means the request never left.
  NTSTATUS sendRequest(CTransferControlBlock* block, ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine) override;
  NTSTATUS sendToManager(CTransferControlBlock* block, ULONG ioControlCode) override;

  CTransferControlBlock* allocMessage();
  CNcci* newNcci();
  void deleteNcci(CNcci* ncci);

  bool isConnected() const;
  bool frameReceived() const;
  ULONG payloadOffset() const;

  void onDeviceRemoved(PCWSTR symbolicLinkName) override;
  void onDeviceArrived(PCWSTR symbolicLinkName) override;
};
