// An incoming call offered to every application whose listen parameters accept it, followed until every application has
// answered. Runs on the manager's worker.
#pragma once

#include "KList.h"
#include "wdm.h"

class CCApplication;
class CListenDescriptor;
class CPlci;
class CTransferControlBlock;

class CBroadcast {
public:
  static constexpr ULONG MaxEntries = 8;

  explicit CBroadcast(ULONG callReference);
  virtual ~CBroadcast() = default;

  bool addApplication(CCApplication* application, CListenDescriptor* descriptor);
  // True: the block's CONNECT_RESP goes to the line.
  bool connectResponse(CTransferControlBlock* block);
  bool alertRequest(CTransferControlBlock* block);
  void disconnectResponse(CTransferControlBlock* block);
  void disconnectIndication();
  void disconnectOthers(ULONG winner);
  bool isComplete();
  void dump();
  // An application being released forgets its PLCIs here first.
  void forgetApplication(CCApplication* application);

  ULONG callReference() const;
};
