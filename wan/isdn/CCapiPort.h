// A CAPI 2.0 application as kvmpa's connections see it: registration numbers, message numbers, message buffers,
// and the dispatch of received messages to up to 40 connections (message handlers). CCapiPortNT binds it to
// kvcapi's device.
#pragma once

#include <wdm.h>

#include "CDoubleList.h"

// Holds the state one CAPI application shares among its connections and leaves the transport to a
// derived class, whose overrides open the device, register and move messages. The base class keeps
// the handler slots, the buffer tables and the registration parameters. The application ID and the
// handler slots are read with acquire loads, so a dispatch in a completion routine can read them
// while another thread changes them. An application ID of 0 means that nothing is registered.
class CCapiMessageHandlerBase;

class CCapiPort : public CDoubleListNode {
public:
  CCapiPort();
  virtual ~CCapiPort() = default;

  // A copy would hold the same raw buffer and handler pointers as the original, with no way to
  // tell which of the two owns them.
  CCapiPort(const CCapiPort&) = delete;
  CCapiPort& operator=(const CCapiPort&) = delete;

  // Goes through the virtual shutDown(), so a cleanup started from the list node base also runs
  // the derived port's teardown.
  void cleanup() override { shutDown(); }
  virtual void shutDown();
  virtual ULONG init(ULONG messageBufferUnits, ULONG connections, ULONG blocks, ULONG blockSize, ULONG_PTR signalA,
                     ULONG_PTR signalB, const char* deviceName, ULONG_PTR unused);
  virtual ULONG reinit(USHORT blockSize);
  virtual ULONG putMessage(const UCHAR* message) = 0;
  virtual ULONG getManufacturer(PUCHAR buffer) = 0;
  virtual ULONG getVersion(PUCHAR buffer) = 0;
  virtual PUCHAR getMessage() = 0;
  // The default reports 0 without touching the buffer; CCapiPortNT replaces it with a real
  // request.
  virtual ULONG getProfile(PUCHAR, ULONG) { return 0; }
  virtual void setSignalTarget(ULONG_PTR a, ULONG_PTR b) = 0;
  virtual void detach() = 0;
  virtual ULONG registerPort(ULONG flag);
  virtual PUCHAR allocMessageBuffer();
  virtual PUCHAR allocDataBuffer();
  virtual PUCHAR allocBuffer(ULONG size);
  virtual void freeMessageBuffer(PUCHAR buffer);
  virtual void freeDataBuffer(PUCHAR buffer);
  virtual void freeRegisterBuffer();
  virtual void pumpMessages();
  virtual USHORT dispatchMessage(PUCHAR message);
  virtual ULONG createAccess(const char* deviceName, ULONG_PTR unused) = 0;
  virtual ULONG registerApplication(PUCHAR registerBuffer, ULONG messageBufferUnits, ULONG connections, ULONG blocks,
                                    ULONG blockSize) = 0;
  virtual PVOID allocMemory(ULONG size) = 0;
  virtual void freeMemory(PVOID block) = 0;
  // Empty for a port with nothing tied to the old application; CCapiPortNT drops its nodes and
  // opens the device again here.
  virtual void resetHook() {}

  USHORT nextMessageNumber();
  ULONG getApplicationId() const { return __atomic_load_n(&m_appID, __ATOMIC_ACQUIRE); }
  bool addHandler(CCapiMessageHandlerBase* handler);
  bool removeHandler(CCapiMessageHandlerBase* handler);
  bool hasHandler(const CCapiMessageHandlerBase* handler) const;
  // Tells every connection that the port receives nothing any more.
  void endReception();
  ULONG blockSize() const { return m_blockSize; }

  static constexpr ULONG MaxHandlers = 40;
  static constexpr ULONG MaxBuffers = 200;
  // Size of one message buffer unit: 3 units make CCapiPortNT register with 3072 bytes.
  static constexpr ULONG MessageBufferSize = 1024;
  static constexpr USHORT LastMessageNumber = 32766;
  // CAPI info values of the port's own failures.
  static constexpr ULONG InfoResourceError = 0x1108;
  // CCapiPortNT returns this both when the device cannot be opened and when the registration
  // request fails.
  static constexpr ULONG InfoNotInstalled = 0x1109;
  static constexpr ULONG InfoNoRegisterBuffer = 0xA000;

protected:
  // The release store pairs with the acquire load in getApplicationId(): whoever sees the new ID
  // also sees what was written before it.
  void setApplicationId(ULONG appID) { __atomic_store_n(&m_appID, appID, __ATOMIC_RELEASE); }
  // The slot is not checked here, so callers must stay below MaxHandlers.
  CCapiMessageHandlerBase* handlerAt(ULONG slot) const { return __atomic_load_n(&m_handlers[slot], __ATOMIC_ACQUIRE); }
  ULONG connections() const { return m_connections; }
  ULONG blocks() const { return m_blocks; }
  ULONG messageBufferUnits() const { return m_messageBufferUnits; }
  PUCHAR registerBuffer() const { return m_registerBuffer; }

private:
  PUCHAR allocInto(PUCHAR* table, ULONG size);
  void freeFrom(PUCHAR* table, PUCHAR buffer);
  void freeTable(PUCHAR* table);
  USHORT fallback(CCapiMessageHandlerBase* first, PUCHAR message, bool offeredToAll);
  void traceHandlers(const char* format);

  volatile ULONG m_appID;
  CCapiMessageHandlerBase* m_handlers[MaxHandlers];
  PUCHAR m_registerBuffer;
  ULONG m_registerBufferSize;
  PUCHAR m_messageBuffers[MaxBuffers];
  PUCHAR m_dataBuffers[MaxBuffers];
  ULONG m_blockSize;
  ULONG m_connections;
  ULONG m_blocks;
  ULONG m_messageBufferUnits;
  ULONG_PTR m_signalValues[2];
  volatile USHORT m_messageNumber;
  volatile ULONG m_activeHandlers;
  ULONG m_messageBufferSize;
  ULONG m_registerOnInit;
};
