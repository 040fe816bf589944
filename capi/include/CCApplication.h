// One registered CAPI application: its pools of transfer control blocks, its queues of messages toward the application,
// its listen parameters, its NCCIs, and the rules that turn each of its messages into work for a PLCI or an NCCI.
// putMessage runs in the caller's thread; everything else on the manager's worker, except signalMessage, which
// completion routines and the PLCI timer call too.
#pragma once

#include "CCapiTracer.h"
#include "CTCBResource.h"
#include "CTransferControlBlock.h"
#include "CapiEngineInfo.h"
#include "KList.h"
#include "KObjects.h"
#include "KStateMachine.h"
#include "wdm.h"

class CCapiL1Interface;
class CCapiManager;
class CCApplication;
class CBroadcast;
class CListenDescriptor;
class CNcci;
class CPlci;

// The device instance's side of an application: its next message can be fetched, and its release has ended.
class CCapiSignalInterface {
public:
  virtual void onSignalMessage(CCApplication* application) = 0;

protected:
  ~CCapiSignalInterface() = default;
};

class CCapiReleaseInterface {
public:
  // On the worker, once the release has finished; the application may be queued for deletion from here.
  virtual void onApplicationReleased(CCApplication* application) = 0;

protected:
  ~CCapiReleaseInterface() = default;
};

// The internal command word that carries a release to the worker.
constexpr USHORT TcbCommandRelease = 0x0094;
// The same block once the release has closed the NCCIs: queued behind the completions their closes brought, so that
// those are taken before the NCCIs are deleted.
constexpr USHORT TcbCommandReleaseNccisClosed = 0x0095;

// The most a registration may ask for: the pools of 16 applications must fit in non-paged pool. The package's own
// kernel client registers up to 12 blocks of at most 256 octets, or 8 of 2048.
constexpr ULONG CapiMaxB3DataBlocks = 12;
constexpr ULONG CapiMaxB3DataBlockLength = 2048;
constexpr ULONG CapiMessageBlocksPerConnection = 8;

class CCApplication {
public:
  enum State : ULONG { Failed = 0, Initialising = 1, Ready = 2, Releasing = 3 };
  // Events by their source: the manager's register, the application's release request, the release block on the worker.
  enum Event : ULONG { EventRegister, EventReleaseRequest, EventRelease, EventNccisClosed, EventCount };

  // How long the release waits for one close of a PLCI or NCCI to be signalled.
  static constexpr ULONG ReleaseCloseWaitMs = 3000;

  explicit CCApplication(ULONG applicationId);
  // Virtual so that the link lies behind the vtable, where the manager's queue of unused applications expects it.
  virtual ~CCApplication();

  CCApplication(const CCApplication&) = delete;
  CCApplication& operator=(const CCApplication&) = delete;

  // 0; 0x1008 for numbers the pools must not serve; 0x1108 when a pool cannot be built.
  USHORT init(ULONG maxLogicalConnections, ULONG maxB3DataBlocks, ULONG maxB3DataBlockLength,
              CCapiSignalInterface* signal, CCapiL1Interface* l1, CCapiManager* manager);
  // The caller's thread. The buffer holds at least the message's total length; its ApplID must be this application's.
  USHORT putMessage(const UCHAR* message);
  USHORT getMessage(PUCHAR* message);
  bool hasMessage() { return !m_pendingQueue.spinListIsEmpty(); }
  // STATUS_PENDING: the release runs on the worker and ends at the release interface.
  NTSTATUS requestRelease(CCapiReleaseInterface* release);

  // On the worker.
  TcbDispatchResult dispatchMessage(CTransferControlBlock* block);
  void onLayer1Removed();
  // Any thread: a closed NCCI of the release has its last request back from kvusb.
  void onNcciRequestsBack();

  // Used by PLCIs, NCCIs and the broadcast.
  void signalMessage(CTransferControlBlock* block);
  void confirm(CTransferControlBlock* block, ULONG value, USHORT info);
  void confirmCopy(const UCHAR* message, ULONG value, USHORT info);
  void disconnectIndication(ULONG plci, USHORT reason, CTransferControlBlock* block);
  // A block of the message pool with a copy of the message; also when the copy was refused (traced).
  CTransferControlBlock* allocTcb(const UCHAR* message);
  CPlci* newPlci();
  void freePlci(CPlci* plci);
  CPlci* findPlci(ULONG value);
  CNcci* newNcci(CPlci* plci);
  void freeNcci(CNcci* ncci);
  CNcci* findNcci(ULONG value);
  USHORT nextMessageNumber();

  // Listen parameters and the offer of an incoming call.
  void connectIndication(CBroadcast* broadcast, CListenDescriptor* descriptor, const UCHAR* connectInd);
  USHORT addListen(const UCHAR* listenReq);
  bool findListen(const UCHAR* listenReq);
  CListenDescriptor* matchListen(USHORT cip);
  void cancelListen(ULONG controller);
  ULONG listenCount() { return m_listens.spinListCount(); }

  ULONG applicationId() const { return m_applicationId; }
  ULONG state() const { return m_machine.state(); }
  bool chargeInformation() const { return m_chargeInformation != 0; }
  CTCBResource& messagePool() { return m_messagePool; }
  CTCBResource& b3Pool() { return m_b3Pool; }
  // Every block of the application's pools is back, so that deleting it leaves no late completion or queued block
  // to free into a deleted pool.
  bool blocksHome();
  // A message of the PLCI or NCCI waits in the queue of messages not yet fetched.
  bool holdsMessageOf(CLayerObject* owner);
  CCapiManager* manager() const { return m_manager; }
  CCapiSignalInterface* signalInterface() const { return m_signal; }
  ULONG maxB3DataBlocks() const { return m_maxB3DataBlocks; }
  ULONG maxB3DataBlockLength() const { return m_maxB3DataBlockLength; }

private:
  using Machine = KStateMachine<CCApplication, CTransferControlBlock*>;
  static const Machine::Row machineRows[];
  using MessageHandler = TcbDispatchResult (CCApplication::*)(CTransferControlBlock* block);
  struct DispatchRow {
    USHORT command;
    MessageHandler handler;
  };
  static const DispatchRow dispatchTable[];

  // Handlers of the state machine; the argument is the release block where there is one.
  void onRegister(CTransferControlBlock*);
  void onReleaseRequest(CTransferControlBlock* block);
  void onRelease(CTransferControlBlock* block);
  void onNccisClosed(CTransferControlBlock* block);
  void onUnlistedEvent(CTransferControlBlock* block);

  // Handlers of the dispatch table.
  TcbDispatchResult connectRequest(CTransferControlBlock* block);
  TcbDispatchResult plciRequest(CTransferControlBlock* block);
  TcbDispatchResult listenRequest(CTransferControlBlock* block);
  TcbDispatchResult notSupported(CTransferControlBlock* block);
  TcbDispatchResult connectB3Request(CTransferControlBlock* block);
  TcbDispatchResult ncciRequest(CTransferControlBlock* block);
  TcbDispatchResult plciResponse(CTransferControlBlock* block);
  TcbDispatchResult ncciResponse(CTransferControlBlock* block);
  TcbDispatchResult dataB3Response(CTransferControlBlock* block);
  TcbDispatchResult dropResponse(CTransferControlBlock* block);
  TcbDispatchResult releaseMessage(CTransferControlBlock* block);

  USHORT putDataB3Request(const UCHAR* message);
  CTransferControlBlock* allocCopy(const UCHAR* message, bool* copied);
  void traceMessage(const UCHAR* message);
  void simulateB3Failure(ULONG plci, USHORT reason);
  // Frees an NCCI that is in no list: the PLCI that records it forgets it, its blocks go back to the B3 pool.
  void deleteNcci(CNcci* ncci);
  CPlci* firstPlci();
  void freePendingMessages();
  void closeNccis();
  CNcci* closedNcciWithRequestsOut();
  void closePlcis();
  // A block for a PLCI's close at the release.
  CTransferControlBlock* allocCloseBlock();
  void freeListens();
  // Waits, bounded, for a close of the release to signal its DISCONNECT_B3_IND or DISCONNECT_IND.
  void waitForClose();

  LIST_ENTRY m_link; // first behind the vtable: the offset the spin-locked
                     // lists expect
  CCapiManager* m_manager;
  CCapiL1Interface* m_l1;
  KSpinLockedList m_nccis;
  // NCCIs the release has closed, deleted once the completions queued meanwhile have been taken and nothing of
  // theirs is at kvusb any more; until then the release's block waits here.
  KSpinLockedList m_closedNccis;
  CTransferControlBlock* volatile m_releaseWaiting;
  CCapiSignalInterface* m_signal;
  CCapiReleaseInterface* m_release;
  KEVENT m_releaseEvent;
  ULONG m_applicationId;
  KSpinLockedList m_pendingQueue;
  KSpinLockedList m_deliveredQueue;
  KSpinLockedList m_listens;
  CTCBResource m_messagePool;
  CTCBResource m_b3Pool;
  // One block of its own, so that a release always has its block to the worker.
  CTCBResource m_releasePool;
  ULONG m_maxLogicalConnections;
  ULONG m_maxB3DataBlocks;
  ULONG m_maxB3DataBlockLength;
  CCapiTracer m_tracerFromApplication;
  CCapiTracer m_tracerToApplication;
  // A tracer keeps the message it decodes: callers of put and get on several threads take turns.
  KSpinLockObject m_traceLock;
  Machine m_machine;
  char m_label[24];
  UCHAR m_chargeInformation;
  ULONG m_messageNumber;
  USHORT m_initResult;
};
