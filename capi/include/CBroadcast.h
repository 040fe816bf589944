// An incoming call offered to every application whose listen parameters accept it, followed until every application has
// answered. Entries name their application and PLCI by ID and value, and find them again at each use, so that an
// application released meanwhile (with its PLCIs) leaves nothing behind that could be touched. Runs on the manager's
// worker.
#pragma once

#include "KList.h"
#include "wdm.h"

class CCApplication;
class CCapiManager;
class CListenDescriptor;
class CPlci;
class CTransferControlBlock;

class CBroadcast {
public:
  // One entry for every application there can be.
  static constexpr ULONG MaxEntries = 16;

  CBroadcast(CCapiManager* manager, ULONG callReference);
  // Virtual so that the link lies behind the vtable, where the manager's broadcast list expects it.
  virtual ~CBroadcast() = default;

  CBroadcast(const CBroadcast&) = delete;
  CBroadcast& operator=(const CBroadcast&) = delete;

  bool addApplication(CCApplication* application, CListenDescriptor* descriptor);
  // True: the block's CONNECT_RESP goes to the line.
  bool connectResponse(CTransferControlBlock* block);
  // True: the block's ALERT_REQ goes to the line.
  bool alertRequest(CTransferControlBlock* block);
  void disconnectResponse(CTransferControlBlock* block);
  void disconnectIndication();
  void disconnectOthers(ULONG winner);
  bool isComplete();
  void dump();
  // An application released during the offer answers no more: its entries count as answered.
  void forgetApplication(ULONG applicationId);
  // The entry of (ApplID, PLCI value); MaxEntries when there is none.
  ULONG findEntry(USHORT applicationId, ULONG plci) const;

  ULONG callReference() const { return m_callReference; }
  // Every entry has given its answers.
  bool complete() const { return m_complete != 0; }
  // An application has taken the call: the line's frames for it belong to that application's PLCI.
  bool accepted() const { return m_accepted != 0; }
  ULONG entryCount() const { return m_entries; }

private:
  struct Entry {
    ULONG applicationId;
    ULONG plci;
    UCHAR alerted;
    ULONG answers;
    UCHAR disconnectGiven;
    UCHAR responded;
  };

  CPlci* entryPlci(const Entry& entry) const;
  void signalDisconnect(Entry& entry, USHORT reason);

  LIST_ENTRY m_link; // first behind the vtable: the offset the spin-locked lists expect
  CCapiManager* m_manager;
  UCHAR m_complete;
  UCHAR m_alertSent;
  ULONG m_entries;
  ULONG m_accepted;
  ULONG m_rejected;
  ULONG m_connectResponses;
  Entry m_entry[MaxEntries];
  ULONG m_callReference;
};
