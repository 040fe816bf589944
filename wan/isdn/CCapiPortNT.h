// The CAPI port bound to kvcapi's device: one open of "\Device\CAPI201" is one application. Requests go as IRPs
// that the port's nodes own; exactly one get-message request is outstanding while the application is registered,
// and each completed get is dispatched in its completion routine.
#pragma once

#include "CCapiIrpNode.h"
#include "CCapiPort.h"

class CCapiPortNT final : public CCapiPort {
public:
  CCapiPortNT();
  ~CCapiPortNT() override;

  void shutDown() override;
  ULONG reinit(USHORT blockSize) override;
  ULONG putMessage(const UCHAR* message) override;
  ULONG getManufacturer(PUCHAR buffer) override;
  ULONG getVersion(PUCHAR buffer) override;
  PUCHAR getMessage() override;
  ULONG getProfile(PUCHAR buffer, ULONG controller) override;
  void setSignalTarget(ULONG_PTR a, ULONG_PTR b) override;
  void detach() override;
  ULONG createAccess(const char* deviceName, ULONG_PTR unused) override;
  ULONG registerApplication(PUCHAR registerBuffer, ULONG messageBufferUnits, ULONG connections, ULONG blocks,
                            ULONG blockSize) override;
  PVOID allocMemory(ULONG size) override;
  void freeMemory(PVOID block) override;
  void resetHook() override;
  virtual ULONG getSerialNumber(PUCHAR buffer);

  NTSTATUS attachCapiDriver(PUNICODE_STRING name);
  // Returns once no dispatch of this port runs; a connection is deleted only then.
  void waitForDispatchIdle();

  ULONG nodeCount() const { return m_nodeCount; }
  ULONG freeNodes() const { return m_freeIrpQueue.count(); }

  // How long the port waits for its get to come back at teardown before it cancels it, in milliseconds.
  static constexpr LONGLONG GetReturnTimeoutMilliseconds = 1000;

private:
  NTSTATUS makeNodes(ULONG count);
  NTSTATUS sendGetMessage();
  ULONG syncRequest(ULONG code, const void* input, ULONG inputLength, PUCHAR output, ULONG outputLength);
  // The get in flight comes back (kvcapi's close cancels it, or the port does after a second).
  void awaitOutstandingGet();
  void deleteNodes();
  static void completionHandler(CCapiIrpNode* node, PVOID context, NTSTATUS status);
  void onGetCompleted(CCapiIrpNode* node, NTSTATUS status);
  CCapiIrpNode* pendingGet() const { return __atomic_load_n(&m_pendingGetNode, __ATOMIC_ACQUIRE); }
  void setPendingGet(CCapiIrpNode* node) { __atomic_store_n(&m_pendingGetNode, node, __ATOMIC_RELEASE); }

  ULONG m_nodeCount;
  KEVENT m_syncEvent;
  PFILE_OBJECT m_capiFileObject;
  PDEVICE_OBJECT m_capiDeviceObject;
  PVOID m_fsContext;
  CDoubleList<CCapiIrpNode> m_freeIrpQueue;
  CDoubleList<CCapiIrpNode> m_receivedQueue;
  CCapiIrpNode* m_deliveredNode;
  CCapiIrpNode* volatile m_pendingGetNode;
  ULONG_PTR m_signalTarget[2];
  // Set once the port tears down: a completion then gives its node back and sends nothing.
  volatile LONG m_closing;
  // Set once a get failed outside the teardown: nothing is received any more, and nothing is put.
  volatile LONG m_receptionEnded;
  KEVENT m_getReturned;
  volatile LONG m_dispatching;
  KEVENT m_dispatchIdle;
  // The device opened last, opened again by reinit.
  char m_deviceName[64];
};
