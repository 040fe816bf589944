// The logical (B3) connection on top of an active PLCI: opens the PLCI's B-channel stream of kvusb, moves DATA_B3 data
// to and from it, and closes it again. Runs on the manager's worker, except the close of an application's release,
// which completes in completion context.
#pragma once

#include "CLayerObject.h"
#include "CNotifySink.h"
#include "CTCBResource.h"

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

  ULONG state() const { return m_state; }

private:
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

  CDataSink m_dataSink;
  CChannelSink m_channelSink;
  ULONG m_state;
  ULONG m_stream;
  ULONG m_blockSize;
  volatile LONG m_missedReads;
  CTCBResource m_sendPool;
  CTCBResource m_receivePool;
  USHORT m_b1Protocol;
  CTransferControlBlock* m_disconnectBlock;
  USHORT m_dataHandle;
};
