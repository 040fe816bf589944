/*
 * Carves one nonpaged area into equal slices, gives each block its own slice, and lends the blocks
 * out through a spin-locked free queue. Both init methods end in build, which fills the queue;
 * alloc takes from its head and free returns to its tail before running the optional callback. A
 * second list, m_blocks, records the blocks built here whether they are free or lent out, and it
 * is this list that dump and destroy walk.
 */
#include "CTCBResource.h"

#include "CapiTraceBits.h"
#include "KMemory.h"

CTCBResource::CTCBResource()
    : m_area(nullptr), m_areaSize(0), m_blockCount(0), m_name(""), m_freeCallback(nullptr), m_freeContext(nullptr),
      m_blocks(nullptr)
{
}

CTCBResource::~CTCBResource()
{
  destroy();
}

NTSTATUS CTCBResource::initMessagePool(ULONG count, CLayer1Port* l1, const char* name)
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "init resource queue %p for %s (%d, bufferSize %d)", this, name, count, TcbMessageSliceSize);
  }
  // Data length 0 makes the slice hold the message alone.
  return build(count, l1, name, TcbMessageSliceSize, 0);
}

NTSTATUS CTCBResource::initDataPool(ULONG count, CLayer1Port* l1, const char* name, ULONG dataLength)
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "init resource queue %p for %s (%d %d)", this, name, count, dataLength);
  }
  // Checked before TcbDataMessageSize is added: a length near the ULONG maximum would wrap to a
  // small slice size, which build could accept.
  if (dataLength == 0 || dataLength > MaxAreaSize) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTCBResource %p '%s' data length %u refused", this, name, dataLength);
    }
    return STATUS_INVALID_PARAMETER;
  }
  return build(count, l1, name, dataLength + TcbDataMessageSize, dataLength);
}

NTSTATUS CTCBResource::build(ULONG count, CLayer1Port* l1, const char* name, ULONG sliceSize, ULONG dataLength)
{
  m_name = name;
  // The area must hold every slice: a count or a slice size that would wrap the size is refused, as is a pool without
  // blocks.
  ULONGLONG areaSize = static_cast<ULONGLONG>(count) * sliceSize;
  if (count == 0 || areaSize > MaxAreaSize) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CTCBResource %p '%s' cannot hold %u blocks of %u bytes", this, name, count, sliceSize);
    }
    return STATUS_INVALID_PARAMETER;
  }
  m_areaSize = static_cast<ULONG>(areaSize);
  m_area = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_areaSize, poolTag));
  m_blocks = new (NonPagedPool) CTransferControlBlock*[count];
  // An early return here or in the loop frees nothing; destroy later releases whatever was made
  // and copes with either pointer being null.
  if (m_area == nullptr || m_blocks == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PUCHAR slice = m_area;
  for (ULONG made = 0; made < count; ++made) {
    auto* block = new (NonPagedPool) CTransferControlBlock;
    if (block == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A block without IRP is dropped; the next block takes its slice.
    if (!NT_SUCCESS(block->init(this, l1, slice, dataLength))) {
      // The slice pointer does not advance, so slices stay contiguous. With count 4 and a failure
      // on the second pass, three blocks use slices 0 to 2, m_blockCount is 3 and build still
      // succeeds.
      delete block;
      continue;
    }
    m_blocks[m_blockCount++] = block;
    m_freeQueue.spinListInsertTail(block);
    slice += sliceSize;
  }
  return STATUS_SUCCESS;
}

CTransferControlBlock* CTCBResource::alloc()
{
  auto* block = static_cast<CTransferControlBlock*>(m_freeQueue.spinListRemoveHead());
  if (block != nullptr) {
    block->m_inUse = 1;
    return block;
  }
  // An exhausted pool is traced and dumped; one that has no blocks just returns null.
  if (m_blockCount != 0 && capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! CTCBResource %p alloc tcb failed (%s)", this, m_name);
    dump();
  }
  return nullptr;
}

void CTCBResource::free(CTransferControlBlock* block)
{
  if (block->m_homePool != this) {
    dbPrint(dbError, "! free tcb %p cmd %X to bad home queue %p, this is %p ", block, block->commandWord(),
            block->m_homePool, this);
  }
  // Read before the block is back: once the last one is, the pool's owner may delete it.
  FreeCallback callback = m_freeCallback;
  PVOID context = m_freeContext;
  m_freeQueue.spinListInsertTail(block);
  if (callback != nullptr) {
    callback(context);
  }
}

// Changes the block's home but neither pool's m_blocks, so the pool that built the block still
// deletes it and owns its slice.
void CTCBResource::adopt(CTransferControlBlock* block)
{
  block->m_inUse = 0;
  block->m_homePool = this;
  m_freeQueue.spinListInsertTail(block);
}

// Moves only blocks that are free now; those lent out keep this pool as their home.
void CTCBResource::moveAll(CTCBResource* pool)
{
  while (auto* block = static_cast<CTransferControlBlock*>(m_freeQueue.spinListRemoveHead())) {
    pool->adopt(block);
  }
}

// The callback runs in the context of whoever calls free, after the block is queued and outside
// the queue's lock. Null turns it off.
void CTCBResource::setFreeCallback(FreeCallback callback, PVOID context)
{
  m_freeCallback = callback;
  m_freeContext = context;
}

void CTCBResource::dump()
{
  m_freeQueue.spinListLock();
  KLinkedList& queue = m_freeQueue.lockedList();
  dbPrint(dbInfo, "# %p '%s',head %X tail %X, size %d", this, m_name,
          static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(queue.Head())),
          static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(queue.Tail())), queue.Count());
  // The lock covers only the queue summary, so block states may change while they are printed
  // below.
  m_freeQueue.spinListUnlock();
  for (ULONG index = 0; index < m_blockCount; ++index) {
    CTransferControlBlock* block = m_blocks[index];
    dbPrint(dbInfo, "tcb %p in use %d,homeQueue %p, capi command %X", block, block->m_inUse, block->m_homePool,
            block->commandWord());
  }
}

void CTCBResource::destroy()
{
  if (m_area != nullptr) {
    ULONG found = freeCount();
    if (found < m_blockCount && capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! Resource %p '%s' mismatch, %d found from %d", this, m_name, found, m_blockCount);
      dump();
    }
  }
  // Only unlinks, so that no deleted block stays queued; deletion goes through m_blocks, which
  // also reaches blocks still lent out.
  while (m_freeQueue.spinListRemoveHead() != nullptr) {
  }
  // A block whose IRP kvusb still holds is its owner's fault: its completion will still run on the block and its slice.
  // It is cancelled and kept, with the area, until a later destroy finds it idle.
  ULONG kept = 0;
  for (ULONG index = 0; index < m_blockCount; ++index) {
    CTransferControlBlock* block = m_blocks[index];
    if (block->irpPending()) {
      if (capiTraceOn(CAPI_DBG_ERROR)) {
        dbPrint(dbError, "! don't free pending IRP ! ");
      }
      IoCancelIrp(block->irp());
      // Compacts in place, as kept never passes index: if blocks 1 and 3 of 4 are pending, they
      // move to slots 0 and 1 and m_blockCount becomes 2.
      m_blocks[kept++] = block;
    } else {
      delete block;
    }
  }
  m_blockCount = kept;
  if (kept != 0) {
    return;
  }
  delete[] m_blocks;
  m_blocks = nullptr;
  if (m_area != nullptr) {
    ExFreePoolWithTag(m_area, poolTag);
    m_area = nullptr;
  }
}
