// The heart of kvcapi: the one worker thread on which all CAPI work runs, the table of registered applications, the
// work queue through which every message, received D-channel frame and B-channel completion reaches the worker, and the
// incoming calls being offered. One per driver, a member of the device interface.
#pragma once

#include "CDss1Message.h"
#include "CKernelWorkThread.h"
#include "CapiEngineInfo.h"
#include "KList.h"
#include "KStateMachine.h"
#include "wdm.h"

class CBroadcast;
class CCApplication;
class CCapiL1Interface;
class CCapiReleaseInterface;
class CCapiSignalInterface;
class CLayerObject;
class CPlci;
class CTransferControlBlock;

// The internal command word of a received D-channel frame.
constexpr USHORT TcbCommandDChannelFrame = 0x8299;
// The internal command word that carries the adapter's removal to the worker, which ends the calls.
constexpr USHORT TcbCommandLayer1Removed = 0x0096;

class CCapiManager {
public:
  static constexpr ULONG MaxApplications = 16;
  static constexpr LONG SemaphoreLimit = 128;

  enum State : ULONG { StateStopped = 0, StateRunning = 1 };
  // Events by their source: the device's start and stop.
  enum Event : ULONG { EventDeviceStart, EventDeviceStop, EventCount };

  CCapiManager();
  ~CCapiManager();

  CCapiManager(const CCapiManager&) = delete;
  CCapiManager& operator=(const CCapiManager&) = delete;

  NTSTATUS start(CCapiL1Interface* l1);
  NTSTATUS stop();

  // None when all 16 IDs are taken, memory is short or the application cannot be initialised; info (when given) then
  // says why in CAPI register terms.
  CCApplication* registerApplication(ULONG maxLogicalConnections, ULONG maxB3DataBlocks, ULONG maxB3DataBlockLength,
                                     CCapiSignalInterface* signal, USHORT* info = nullptr);
  // STATUS_PENDING once the release has started; STATUS_INVALID_HANDLE for an ID without application.
  NTSTATUS releaseApplication(ULONG applicationId, CCapiReleaseInterface* release);
  // Any IRQL up to DISPATCH_LEVEL.
  void queueTcb(CTransferControlBlock* block);
  // Frees the blocks queued for an object that goes, while their pools still exist.
  void freeQueuedWorkOf(CLayerObject* owner);
  void triggerSignal();
  void queueUnusedApplication(CCApplication* application);
  void onLayer1Removed();
  void setPayloadOffset(ULONG offset);
  CPlci* findPlciByCr(ULONG callReference);
  // The application registered under the ID; none outside 1..16. Read by the worker, written at register and release
  // under the table lock.
  CCApplication* application(ULONG applicationId);

  // Frames the manager sends itself: the CAPI message in the block, translated, on the D-channel without a sink.
  void sendFrame(CTransferControlBlock* block, ULONG callReference);
  // The answer to a STATUS ENQUIRY: STATUS with cause 30 and the call state, in the block.
  void sendStatus(CTransferControlBlock* block, ULONG callReference, UCHAR callState);

  // The incoming-call broadcast.
  void handleBroadcastMessage(CTransferControlBlock* block);
  void onConnectResponse(CTransferControlBlock* block);
  void onAlertRequest(CTransferControlBlock* block);
  // The call reference is the freed PLCI's line call reference, 0 when the application knew no such PLCI.
  void onDisconnectResponse(CTransferControlBlock* block, ULONG lineCallReference);
  void onBroadcastRelease(CBroadcast* broadcast, CTransferControlBlock* block);
  void onBroadcastDisconnect(CBroadcast* broadcast, CTransferControlBlock* block);
  CBroadcast* findBroadcast(USHORT applicationId, ULONG plci);
  // On the worker, from an application's release: the offers it was part of no longer wait for it.
  void forgetOffers(ULONG applicationId);
  CBroadcast* findBroadcastByCr(ULONG callReference);

  ULONG state() const { return m_machine.state(); }

  // The manager of the driver, set at construction: the B-channel completion routine reaches the work queue through it.
  static CCapiManager* global() { return s_global; }

private:
  using Machine = KStateMachine<CCapiManager, PVOID>;
  static const Machine::Row machineRows[];

  void onStart(PVOID);
  void onStopRunning(PVOID);
  void onUnlistedEvent(PVOID);

  static VOID onWork(PVOID context);
  static VOID onSignal(PVOID context);
  void work();
  void workOne(CTransferControlBlock* block);
  void signal();
  void onDChannelDataIndication(CTransferControlBlock* block);
  // A frame for no call kvcapi knows: RELEASE COMPLETE (cause 81 unless it answers a RELEASE), or for a STATUS
  // ENQUIRY a STATUS of the null state.
  void answerUnknownCall(CTransferControlBlock* block, ULONG messageType, ULONG callReference);
  // Sends the frame the manager's coder holds; frees the block when it cannot go.
  void transmitFrame(CTransferControlBlock* block);
  void removeBroadcast(CBroadcast* broadcast);
  // The line dropped an offered call: every application not yet told hears of it, the line gets RELEASE COMPLETE.
  void endOffer(CBroadcast* broadcast, CTransferControlBlock* block);
  // A timer's expiry or a lost frame to its PLCI, if that is still there.
  void toPlci(CTransferControlBlock* block);
  // Deletes the released applications whose blocks are all back; the others wait for a later call. evenBusy: all
  // of them, once nothing can bring a block back any more.
  void deleteUnusedApplications(bool evenBusy = false);

  CKernelWorkThread m_worker;
  CCApplication* m_applications[MaxApplications + 1];
  // Guards the table against register and release in other threads; the worker reads it under the lock too.
  KSPIN_LOCK m_tableLock;
  CCapiL1Interface* m_l1;
  PRKSEMAPHORE m_hTriggerWork;
  PRKSEMAPHORE m_hTriggerSignal;
  // Releases the semaphore could not take (its count was full): the worker makes them up.
  volatile LONG m_missedWork;
  volatile LONG m_missedSignals;
  // IDs held by registrations whose application is being built (bit n for ID n).
  ULONG m_reservedIds;
  KSpinLockedList m_broadcasts;
  KSpinLockedList m_workQueue;
  KSpinLockedList m_unusedApplications;
  CDss1Message m_dss1;
  Machine m_machine;
  NTSTATUS m_result;

  static CCapiManager* s_global;
};
