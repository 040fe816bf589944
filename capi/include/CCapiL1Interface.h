// kvcapi's binding to one adapter of kvusb: watches for the adapter's device
// interface, opens the first that arrives, keeps two D-channel reads posted,
// hands every received frame to the manager's worker, sends every block's
// layer-1 request, makes and deletes the NCCI objects, and ends the calls when
// the adapter goes away.
#pragma once

#include "CKernelPnpWatch.h"
#include "CLayer1Port.h"
#include "CLayerObject.h"
#include "CTCBResource.h"
#include "KLowerDevice.h"
#include "KObjects.h"

class CCapiManager;
class CNcci;

class CCapiL1Interface : public CLayerObject, public CLayer1Port, public CPnpWatchClient {
public:
  static constexpr ULONG PoolBlocks = 16;
  // Two reads are kept at kvusb, so that a frame arriving while the worker
  // takes the last one is not lost.
  static constexpr ULONG PostedReads = 2;
  static constexpr ULONG DChannelBlockSize = 1024;
  // kvusb's header octet in front of every D-channel frame, until its open says
  // otherwise.
  static constexpr ULONG DefaultPayloadOffset = 1;

  CCapiL1Interface();
  ~CCapiL1Interface() override;

  NTSTATUS start(PDRIVER_OBJECT driverObject, CCapiManager* manager);
  NTSTATUS stop();
  NTSTATUS dchOpenChannel();

  // Follow the contract of CTransferControlBlock: a status other than
  // STATUS_PENDING means the request never left.
  NTSTATUS sendRequest(CTransferControlBlock* block, ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine) override;
  NTSTATUS sendToManager(CTransferControlBlock* block, ULONG ioControlCode) override;
  void onRequestSent() override;
  void onRequestReturned() override;
  // After a stop: waits until kvusb has given back every request sent to it, since a completion still to come runs
  // into this object and the driver's image. At the device's removal and when this object goes, never at a shutdown
  // or a plain stop: a powered-down kvusb may keep a request until its own removal, which comes after.
  void waitForRequestsBack();

  CTransferControlBlock* allocMessage();
  CNcci* newNcci();
  void deleteNcci(CNcci* ncci);

  // An adapter is open.
  bool isConnected() const;
  bool frameReceived() const;
  ULONG payloadOffset() const;

  void onDeviceRemoved(PCWSTR symbolicLinkName) override;
  void onDeviceArrived(PCWSTR symbolicLinkName) override;
  void onRemoveCancelled() override;

private:
  // The D-channel's two sinks: a read, or the open, in the first slot goes to the handler; the second slot (a write
  // or a close, which kvcapi never sends on the D-channel with these sinks) frees the block.
  class CBlockSink : public CNotifySink {
  public:
    using Handler = void (CCapiL1Interface::*)(CTransferControlBlock* block);
    CBlockSink(CCapiL1Interface* owner, Handler handler) : m_owner(owner), m_handler(handler) {}
    void notifyGone(PVOID subject) override;
    void notifyReady(PVOID subject) override;

  private:
    CCapiL1Interface* m_owner;
    Handler m_handler;
  };

  void onDChannelOpened(CTransferControlBlock* block);
  void onDChannelRead(CTransferControlBlock* block);
  NTSTATUS dchSetupRead();
  // The layer-1 pool's free callback: posts a read missed for lack of a block.
  static void retriggerRead(PVOID context);
  // Opens the adapter by its link name as the lower device; true when it is
  // open.
  bool openAdapter(PCWSTR symbolicLinkName);
  // Takes the lower device away from the senders, waits for those still inside
  // a call to it, then deletes it (which closes kvusb's file, so that kvusb
  // ends the requests still there).
  void closeAdapter();
  // The calls end on the worker, as every change of CAPI state does.
  void queueRemoval();
  // Holds the lower device for one call to it; none while no adapter is open.
  KLowerDeviceBase* referenceLowerDevice();
  void releaseLowerDevice();

  CBlockSink m_readSink;
  CBlockSink m_openSink;
  PDRIVER_OBJECT m_driverObject;
  CKernelPnpWatch m_interfaceWatch;
  CKernelPnpWatch m_targetWatch;
  // Written under the lock and the PnP mutex, read by any sender.
  KLowerDeviceBase* m_lowerDevice;
  CCapiManager* m_manager;
  CTCBResource m_pool;
  // One block of its own, so that a removal always reaches the worker.
  CTCBResource m_removalPool;
  bool m_poolsBuilt;
  KSpinLockedList m_postedReads;
  ULONG m_dchBlockSize;
  ULONG m_payloadOffset;
  UCHAR m_frameReceived;
  volatile LONG m_missedReads;
  // Guards the lower-device pointer, the count of senders inside a call to
  // it and the count of requests at kvusb.
  KSPIN_LOCK m_lowerLock;
  ULONG m_senders;
  bool m_closing;
  KEVENT m_sendersGone;
  ULONG m_requestsOut;
  // Signalled while no request is at kvusb.
  KEVENT m_requestsBack;
  // Serialises arrival, removal and a cancelled removal, which come on
  // different system threads.
  KMutexObject m_pnpLock;
  // The adapter served: kept while a query-remove has closed it, so that a
  // cancelled removal can open it again.
  WCHAR m_linkName[CKernelPnpWatch::NameLength];
};
