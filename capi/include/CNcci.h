// The logical (B3) connection on top of an active PLCI: opens the PLCI's B-channel stream of kvusb, moves DATA_B3 data
// to and from it, and closes it again. Runs on the manager's worker, except the close of an application's release,
// which completes in completion context. Its DISCONNECT_B3_IND comes only once every request it sent to kvusb has come
// back, so that the application, which frees it on DISCONNECT_B3_RESP, never frees it under a request in flight.
#pragma once

#include "CLayerObject.h"
#include "CNotifySink.h"
#include "CTCBResource.h"
#include "KStateMachine.h"

class CNcci : public CLayerObject {
public:
  enum State : ULONG {
    stateN_0 = 0x00,
    stateN_0_1 = 0x01,
    stateN_1 = 0x10,
    stateN_2 = 0x20,
    stateN_3 = 0x30,
    stateN_4 = 0x40,
    stateN_5 = 0x50,
    stateN_ACT = 0xAC,
  };
  // Events by their source: the application's messages, layer 1's answers to the open and close, the PLCI.
  enum Event : ULONG {
    EventConnectB3Req,
    EventConnectActiveResp,
    EventConnectB3Resp,
    EventDataB3Req,
    EventDisconnectB3Req,
    EventDisconnectB3Resp,
    EventOpened,
    EventClosed,
    EventClose,
    EventCount
  };

  CNcci();
  ~CNcci() override;

  void init(CCApplication* application, CCapiL1Interface* l1, ULONG stream, ULONG blockSize, USHORT b1Protocol);
  void dispatchRequest(CTransferControlBlock* block) override;
  void dispatchResponse(CTransferControlBlock* block) override;

  // True when a close was sent, or DISCONNECT_B3_IND signalled, for the waiting application.
  bool close(ULONG releaseFlag);
  // With a message: a send block with a copy of it and its data (copied says whether the copy was taken); without: a
  // receive block owned by the NCCI.
  CTransferControlBlock* allocTcb(const UCHAR* message, bool* copied = nullptr);
  void releaseResources(CTCBResource* b3Pool);
  // The NCCI's two borrowing pools, which the application fills from its B3 pool.
  CTCBResource& sendPool() { return m_sendPool; }
  CTCBResource& receivePool() { return m_receivePool; }

  ULONG state() const { return m_machine.state(); }
  // Requests at kvusb or waiting for the worker.
  LONG requestsOut() { return InterlockedCompareExchange(&m_requestsOut, 0, 0); }

private:
  using Machine = KStateMachine<CNcci, CTransferControlBlock*>;
  static const Machine::Row machineRows[];

  class CDataSink : public CNotifySink {
  public:
    void notifyGone(PVOID subject) override;  // read completed
    void notifyReady(PVOID subject) override; // write completed
  };
  class CChannelSink : public CNotifySink {
  public:
    void notifyGone(PVOID subject) override;  // open completed
    void notifyReady(PVOID subject) override; // close completed
  };

  void setState(ULONG state);
  // Handlers of the state machine; the argument is the block of the message or of the completed request.
  void onConnectB3Request(CTransferControlBlock* block);
  void onConnectActiveResponse(CTransferControlBlock* block);
  void onConnectB3Response(CTransferControlBlock* block);
  void onDataB3Request(CTransferControlBlock* block);
  void onDataB3RequestAfterDisconnect(CTransferControlBlock* block);
  void onDisconnectB3Request(CTransferControlBlock* block);
  void onDisconnectB3Response(CTransferControlBlock* block);
  void onIncomingOpened(CTransferControlBlock* block);
  void onOutgoingOpened(CTransferControlBlock* block);
  void onClosed(CTransferControlBlock* block);
  void onCloseWhileOpening(CTransferControlBlock* block);
  void onClose(CTransferControlBlock* block);
  void onUnlistedEvent(CTransferControlBlock* block);

  void onOpenChannelCompleted(CTransferControlBlock* block);
  void onCloseChannelCompleted(CTransferControlBlock* block);
  void onReadCompleted(CTransferControlBlock* block);
  void onWriteCompleted(CTransferControlBlock* block);
  // The stream open with a send block holding a copy of message; false when it never left (the block is back).
  bool openStream(const UCHAR* message);
  // Sends the close with the disconnect block; the info of a close that could not be sent.
  USHORT closeStream();
  void bchSetupRead();
  static void retriggerRead(PVOID context);
  void connectB3ActiveIndication(CTransferControlBlock* block);
  // DISCONNECT_B3_IND in the block, or in the disconnect block or a receive block; held back while requests are out.
  bool disconnectB3Indication(CTransferControlBlock* block, USHORT reason);
  // The stream is not (or no longer) open: DISCONNECT_B3_IND 0x3301, after CONNECT_B3_IND when the application has not
  // heard of the NCCI yet.
  bool endWithoutStream(bool announce);
  void requestBack();
  void signalHeldIndication();
  bool isStream() const;

  CDataSink m_dataSink;
  CChannelSink m_channelSink;
  ULONG m_stream;
  ULONG m_blockSize;
  volatile LONG m_missedReads;
  CTCBResource m_sendPool;
  CTCBResource m_receivePool;
  USHORT m_b1Protocol;
  CTransferControlBlock* m_disconnectBlock;
  USHORT m_dataHandle;
  // Requests at kvusb or on their way back; changed in any thread (reads are posted where a block comes home).
  volatile LONG m_requestsOut;
  // 1 while the stream is active: reads may be posted. Read and written with interlocked operations.
  volatile LONG m_streamOpen;
  // A DISCONNECT_B3_IND waiting for the requests still out; whoever brings back the last one signals it.
  PVOID volatile m_heldIndication;
  UCHAR m_openPending;
  // What the close under way answers its caller.
  bool m_closeAnswer;
  Machine m_machine;
  char m_label[24];
};
