// A named pool of transfer control blocks, built once when its owner starts: the blocks, their buffers (slices of
// one area) and their IRPs. Usable from any thread up to DISPATCH_LEVEL.
#pragma once

#include "CTransferControlBlock.h"
#include "KList.h"

class CTCBResource {
public:
  // Called after every block that comes back, in the context of whoever freed it.
  using FreeCallback = void (*)(PVOID context);

  CTCBResource();
  virtual ~CTCBResource();

  CTCBResource(const CTCBResource&) = delete;
  CTCBResource& operator=(const CTCBResource&) = delete;

  // The largest buffer area a pool makes.
  static constexpr ULONG MaxAreaSize = 16 * 1024 * 1024;

  NTSTATUS initMessagePool(ULONG count, CLayer1Port* l1, const char* name);
  NTSTATUS initDataPool(ULONG count, CLayer1Port* l1, const char* name, ULONG dataLength);

  CTransferControlBlock* alloc();
  void free(CTransferControlBlock* block);
  // Takes a block of another pool as its own (pools that only borrow blocks, such as an NCCI's).
  void adopt(CTransferControlBlock* block);
  // Hands every free block to the other pool.
  void moveAll(CTCBResource* pool);
  void setFreeCallback(FreeCallback callback, PVOID context);
  ULONG freeCount() { return m_freeQueue.spinListCount(); }
  // Every block the pool built is back: none is at kvusb, in a queue or with a borrower.
  bool allHome() { return freeCount() == m_blockCount; }
  const char* name() const { return m_name; }
  void dump();
  // Deletes every block and the area; a block whose IRP is still at kvusb is cancelled and kept until a later destroy
  // finds it back.
  void destroy();

private:
  NTSTATUS build(ULONG count, CLayer1Port* l1, const char* name, ULONG sliceSize, ULONG dataLength);

  KSpinLockedList m_freeQueue;
  PUCHAR m_area;
  ULONG m_areaSize;
  ULONG m_blockCount;
  const char* m_name;
  FreeCallback m_freeCallback;
  PVOID m_freeContext;
  // Every block the pool built, however many; only blocks recorded here are deleted with the pool.
  CTransferControlBlock** m_blocks;
};
