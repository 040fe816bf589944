// A test double of kvusb's channel devices for kvapi's tests: "\Device\Telvex3000_1" and "_3" with their links.
// Each open is one channel reference: the open request takes any stream from 3 on that no other open holds (0 to
// 2 are refused as kvusb refuses them), the close request or the handle's cleanup ends it; a write loops its block back
// as a read of the same open unless a script says otherwise; reads pend until a block is there. The test scripts
// failures through IOCTL_CHANNELDOUBLE_SCRIPT. What it is asked is printed to the PC's debug log as "kvdouble: <event>
// pid <process>".
#include <string.h>

#include <wdm.h>

#include "ChannelDoubleCodes.h"

namespace {

// Works on two shared records: the device's, with the scripted behaviour and the list of opens,
// and the open's, hung on the file object from create to close. Reads and held writes wait as
// queued IRPs, and ServeReads matches waiting reads with blocks after each event that may satisfy
// one. The device's spin lock covers the lists; IRPs taken under it are gathered on a local list
// and completed once it is released. Cleanup empties the queues before close frees the open. A
// scripted failure is used up by the first request that meets it, whichever open of the device
// sent it.
constexpr ULONG PoolTag = 0x6443764B; // "KvCd"
constexpr ULONG kMaxBlock = 4096;
constexpr ULONG kUnitCount = sizeof(CHANNELDOUBLE_UNITS) / sizeof(CHANNELDOUBLE_UNITS[0]);

// Data has a fixed size, so a block of any length costs a full kMaxBlock of nonpaged pool until a
// read or OnClose frees it.
struct QUEUED_BLOCK {
  LIST_ENTRY Link;
  ULONG Length;
  UCHAR Data[kMaxBlock];
};

// Allocated by OnCreate and freed by OnClose. One open carries at most one stream at a time, but
// may close it and open another on the same handle.
struct CHANNEL_OPEN {
  LIST_ENTRY Link;         // in the opens of the device
  LIST_ENTRY Blocks;       // QUEUED_BLOCK, oldest first
  LIST_ENTRY PendingReads; // IRPs
  LIST_ENTRY HeldWrites;   // IRPs
  ULONG ProcessId;
  ULONG Stream; // KV_STREAM_NONE while no stream is open
};

struct CHANNEL_DOUBLE {
  KSPIN_LOCK Lock; // guards everything below and every open's lists
  LIST_ENTRY Opens;
  ULONG Unit;
  ULONG BlockSize;
  // In the four Next fields STATUS_SUCCESS means that nothing is scripted, which is why zeroed
  // memory is a valid start.
  NTSTATUS NextOpen;
  NTSTATUS NextWrite;
  BOOLEAN NextWriteLater; // NextWrite pends before it completes
  NTSTATUS NextName;
  NTSTATUS NextRead;
  // Unlike the one-shot failures, this switch and ReadsIgnoreCancel stay as set until another
  // script changes them.
  BOOLEAN HoldWrites;
  BOOLEAN ReadsIgnoreCancel;
  KVUSB_TRACE_MASKS TraceMasks;
};

// Runs parallel to CHANNELDOUBLE_UNITS; a null entry is a device that does not exist, which Unload
// skips.
PDEVICE_OBJECT g_Devices[kUnitCount] = {};

CHANNEL_DOUBLE* DoubleOf(PDEVICE_OBJECT device)
{
  return static_cast<CHANNEL_DOUBLE*>(device->DeviceExtension);
}

// OnCreate sets FsContext, so the result holds for the requests that follow a successful create,
// up to the point where OnClose frees the open.
CHANNEL_OPEN* OpenOf(PIRP irp)
{
  return static_cast<CHANNEL_OPEN*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

// Returns the status it stored, so that a handler can end with it. The IRP may be gone once
// IoCompleteRequest is called; nothing may touch it afterwards, and the spin lock must not be
// held.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Reads and writes have an MDL because DriverEntry sets DO_DIRECT_IO. The system mapping can be
// used under the spin lock and in any process context, which matters as a read is often filled by
// another thread's write.
PVOID SystemAddress(PIRP irp)
{
  return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
}

// A queued IRP passes from its cancel routine to the driver; false when the routine has it. Under the lock.
bool TakeFromCancel(CHANNEL_DOUBLE* state, PIRP irp)
{
  // Reads queued in ReadsIgnoreCancel mode carry no cancel routine, so a null from the exchange
  // would say nothing about them. For the others the exchange decides ownership: whoever gets the
  // non-null pointer completes the IRP.
  return (state->ReadsIgnoreCancel && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) ||
         IoSetCancelRoutine(irp, nullptr) != nullptr;
}

// Serves the open's waiting reads from its blocks, or the one scripted failure; under the lock, into done.
VOID ServeReads(CHANNEL_DOUBLE* state, CHANNEL_OPEN* open, PLIST_ENTRY done)
{
  // A scripted failure needs no block and uses none up. With one block, two reads waiting and
  // NextRead set, the first read fails and the second gets the block.
  while (!IsListEmpty(&open->PendingReads) && (state->NextRead != STATUS_SUCCESS || !IsListEmpty(&open->Blocks))) {
    PIRP read = CONTAINING_RECORD(open->PendingReads.Flink, IRP, Tail.Overlay.ListEntry);
    if (!TakeFromCancel(state, read)) {
      // The cancel routine is waiting for the lock to unlink this read itself, so the entry has to
      // stay on the list.
      return;
    }
    RemoveEntryList(&read->Tail.Overlay.ListEntry);
    if (state->NextRead != STATUS_SUCCESS) {
      read->IoStatus.Status = state->NextRead;
      read->IoStatus.Information = 0;
      state->NextRead = STATUS_SUCCESS;
    } else {
      auto* block = CONTAINING_RECORD(open->Blocks.Flink, QUEUED_BLOCK, Link);
      RemoveEntryList(&block->Link);
      // A block is never split or put back: a read of 100 bytes that meets a block of 200 fails,
      // the block is freed, and the next read gets the block after it.
      if (IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length < block->Length) {
        read->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        read->IoStatus.Information = 0;
      } else {
        memcpy(SystemAddress(read), block->Data, block->Length);
        read->IoStatus.Status = STATUS_SUCCESS;
        read->IoStatus.Information = block->Length;
      }
      ExFreePoolWithTag(block, PoolTag);
    }
    InsertTailList(done, &read->Tail.Overlay.ListEntry);
  }
}

// Completes IRPs whose status was already stored under the lock. The lock must be free by now,
// since a completion can run code that calls back into this driver.
VOID CompleteDone(PLIST_ENTRY done)
{
  while (!IsListEmpty(done)) {
    // The list link lives inside the IRP, so it is unlinked before the completion gives the IRP
    // away.
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Copies the data, because the writer's buffer is no longer ours once the write completes. Longer
// data is cut to kMaxBlock: 5000 bytes queue 4096. Without memory nothing is queued. The caller
// holds the lock.
VOID QueueBlock(CHANNEL_OPEN* open, const UCHAR* data, ULONG length)
{
  auto* block = static_cast<QUEUED_BLOCK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QUEUED_BLOCK), PoolTag));
  if (block != nullptr) {
    block->Length = length < kMaxBlock ? length : kMaxBlock;
    memcpy(block->Data, data, block->Length);
    InsertTailList(&open->Blocks, &block->Link);
  }
}

VOID CancelQueued(PDEVICE_OBJECT device, PIRP irp)
{
  // The I/O manager calls a cancel routine with the system-wide cancel spin lock held. It is
  // released before the device's lock is taken, so the two are never nested.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&DoubleOf(device)->Lock, &irql);
  // The unlinking relies on the IRP still being on a list: code that loses the exchange in
  // TakeFromCancel leaves the entry where it is for this line.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&DoubleOf(device)->Lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Queues the IRP on the list with the cancel routine set; false when it was cancelled already (completed then).
bool QueueCancelable(CHANNEL_DOUBLE* state, PLIST_ENTRY list, PIRP irp, KIRQL irql)
{
  // Called with the lock held. On true the lock is still held; on false it has been released and
  // the IRP is gone, so the caller must just return.
  IoSetCancelRoutine(irp, CancelQueued);
  // A cancel that came before the routine was set would never call it, so the flag is checked
  // afterwards. If the exchange gives null instead, CancelQueued is already running and waiting
  // for the lock; the IRP is then queued as usual and CancelQueued unlinks it.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&state->Lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
    return false;
  }
  // Marked while the lock is held, because another thread may complete the IRP as soon as the lock
  // is free.
  IoMarkIrpPending(irp);
  InsertTailList(list, &irp->Tail.Overlay.ListEntry);
  return true;
}

// Takes every IRP of the list that its cancel routine has not taken into taken; under the lock.
VOID TakeQueued(CHANNEL_DOUBLE* state, PLIST_ENTRY list, PLIST_ENTRY taken)
{
  for (PLIST_ENTRY entry = list->Flink; entry != list;) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    // Steps on before the IRP is moved, since InsertTailList overwrites the link that the walk
    // would follow.
    entry = entry->Flink;
    if (TakeFromCancel(state, irp)) {
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      InsertTailList(taken, &irp->Tail.Overlay.ListEntry);
    }
  }
}

// Gives all the IRPs one status, where CompleteDone keeps the one each already has. Called without
// the lock.
VOID CompleteAll(PLIST_ENTRY taken, NTSTATUS status)
{
  while (!IsListEmpty(taken)) {
    Complete(CONTAINING_RECORD(RemoveHeadList(taken), IRP, Tail.Overlay.ListEntry), status, 0);
  }
}

NTSTATUS OnRead(PDEVICE_OBJECT device, PIRP irp)
{
  CHANNEL_DOUBLE* state = DoubleOf(device);
  CHANNEL_OPEN* open = OpenOf(irp);
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&state->Lock, &irql);
  // Without a cancel routine a cancel request only sets the IRP's flag; the read then stays until
  // a block, a scripted failure, a channel close or the cleanup ends it.
  if (state->ReadsIgnoreCancel) {
    IoMarkIrpPending(irp);
    InsertTailList(&open->PendingReads, &irp->Tail.Overlay.ListEntry);
  } else if (!QueueCancelable(state, &open->PendingReads, irp, irql)) {
    // QueueCancelable has released the lock already.
    return STATUS_CANCELLED;
  }
  // The read joins the queue even when a block is there, so that it cannot overtake older reads.
  // It may land on done at once, yet the caller still sees STATUS_PENDING.
  ServeReads(state, open, &done);
  KeReleaseSpinLock(&state->Lock, irql);
  CompleteDone(&done);
  return STATUS_PENDING;
}

// A completed write loops its block back to the writer's open.
VOID LoopBack(CHANNEL_DOUBLE* state, CHANNEL_OPEN* open, PIRP write, PLIST_ENTRY done)
{
  const ULONG length = IoGetCurrentIrpStackLocation(write)->Parameters.Write.Length;
  QueueBlock(open, static_cast<const UCHAR*>(SystemAddress(write)), length);
  write->IoStatus.Status = STATUS_SUCCESS;
  write->IoStatus.Information = length;
  // The write goes on the list ahead of any read its block satisfies, so CompleteDone completes
  // the write first.
  InsertTailList(done, &write->Tail.Overlay.ListEntry);
  ServeReads(state, open, done);
}

NTSTATUS OnWrite(PDEVICE_OBJECT device, PIRP irp)
{
  CHANNEL_DOUBLE* state = DoubleOf(device);
  CHANNEL_OPEN* open = OpenOf(irp);
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  DbgPrint("kvdouble: write %u stream %u pid %u\n", length, open->Stream, open->ProcessId);
  // Comes before the scripted failure is looked at, so a write without a stream leaves that
  // failure for a later write.
  if (open->Stream == KV_STREAM_NONE) {
    return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&state->Lock, &irql);
  if (state->NextWrite != STATUS_SUCCESS) {
    const NTSTATUS status = state->NextWrite;
    const BOOLEAN later = state->NextWriteLater;
    // Copied and cleared in one hold of the lock, so that just one write takes the failure.
    state->NextWrite = STATUS_SUCCESS;
    KeReleaseSpinLock(&state->Lock, irql);
    if (!later) {
      return Complete(irp, status, 0);
    }
    // The later form pends and then fails: the caller gets STATUS_PENDING and finds the error only
    // in the completed IRP, which exercises its asynchronous path.
    IoMarkIrpPending(irp);
    Complete(irp, status, 0);
    return STATUS_PENDING;
  }
  // A held write has looped nothing back yet. It waits with its buffer still locked down until a
  // script ends the hold, a cancel takes it or the handle is cleaned up.
  if (state->HoldWrites) {
    if (!QueueCancelable(state, &open->HeldWrites, irp, irql)) {
      return STATUS_CANCELLED;
    }
    KeReleaseSpinLock(&state->Lock, irql);
    return STATUS_PENDING;
  }
  IoMarkIrpPending(irp);
  LoopBack(state, open, irp, &done);
  KeReleaseSpinLock(&state->Lock, irql);
  CompleteDone(&done);
  return STATUS_PENDING;
}

NTSTATUS Script(CHANNEL_DOUBLE* state, const CHANNELDOUBLE_SCRIPT* script)
{
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&state->Lock, &irql);
  switch (script->Action) {
  case ChannelDoubleFailNextOpen:
    state->NextOpen = static_cast<NTSTATUS>(script->Status);
    break;
  case ChannelDoubleFailNextWrite:
  case ChannelDoubleFailNextWriteLater:
    state->NextWrite = static_cast<NTSTATUS>(script->Status);
    // Both actions share NextWrite, so a second script before the next write replaces the first in
    // status and in manner.
    state->NextWriteLater = script->Action == ChannelDoubleFailNextWriteLater;
    break;
  case ChannelDoubleFailNextName:
    state->NextName = static_cast<NTSTATUS>(script->Status);
    break;
  case ChannelDoubleFailNextRead:
    state->NextRead = static_cast<NTSTATUS>(script->Status);
    break;
  case ChannelDoubleSetBlockSize:
    // Status carries the size here. Only the answer to the open request reports it; the blocks
    // that are queued do not change.
    state->BlockSize = script->Status;
    break;
  case ChannelDoubleHoldWrites:
    state->HoldWrites = script->Status != 0;
    break;
  case ChannelDoubleReadsIgnoreCancel:
    state->ReadsIgnoreCancel = script->Status != 0;
    break;
  case ChannelDoubleInjectBlock:
    for (PLIST_ENTRY entry = state->Opens.Flink; entry != &state->Opens; entry = entry->Flink) {
      auto* open = CONTAINING_RECORD(entry, CHANNEL_OPEN, Link);
      // Each open with a stream gets its own copy of the block, and opens without one get nothing.
      if (open->Stream != KV_STREAM_NONE) {
        QueueBlock(open, script->Data, script->Length < sizeof(script->Data) ? script->Length : sizeof(script->Data));
      }
    }
    break;
  default:
    // This return passes by the common end of the function, so the lock is released here.
    KeReleaseSpinLock(&state->Lock, irql);
    return STATUS_INVALID_PARAMETER;
  }
  // Runs after every accepted action, so an injected block or a scripted read failure reaches
  // reads that are already waiting. A failure goes to the oldest open that has a read pending.
  for (PLIST_ENTRY entry = state->Opens.Flink; entry != &state->Opens; entry = entry->Flink) {
    auto* open = CONTAINING_RECORD(entry, CHANNEL_OPEN, Link);
    while (!state->HoldWrites && !IsListEmpty(&open->HeldWrites)) {
      PIRP write = CONTAINING_RECORD(open->HeldWrites.Flink, IRP, Tail.Overlay.ListEntry);
      if (IoSetCancelRoutine(write, nullptr) == nullptr) {
        // The cancel routine can unlink this write only when the lock is free; going round again
        // would meet the same head entry forever.
        break;
      }
      RemoveEntryList(&write->Tail.Overlay.ListEntry);
      // Released writes loop back in the order they were held.
      LoopBack(state, open, write, &done);
    }
    ServeReads(state, open, &done);
  }
  KeReleaseSpinLock(&state->Lock, irql);
  CompleteDone(&done);
  return STATUS_SUCCESS;
}

// A stream belongs to one open at a time; under the lock.
bool StreamTaken(CHANNEL_DOUBLE* state, ULONG stream)
{
  for (PLIST_ENTRY entry = state->Opens.Flink; entry != &state->Opens; entry = entry->Flink) {
    if (CONTAINING_RECORD(entry, CHANNEL_OPEN, Link)->Stream == stream) {
      return true;
    }
  }
  return false;
}

NTSTATUS OnDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
  CHANNEL_DOUBLE* state = DoubleOf(device);
  CHANNEL_OPEN* open = OpenOf(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  switch (code) {
  case IOCTL_KV_OPEN_CHANNEL: {
    if (in < sizeof(OpenChannelRequest) || out < sizeof(OpenChannelResult)) {
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    OpenChannelRequest request;
    // Request and result share the system buffer, so the request is copied out before the result
    // overwrites it.
    memcpy(&request, buffer, sizeof(request));
    DbgPrint("kvdouble: open %u stream %u pid %u\n", state->Unit, request.streamID, open->ProcessId);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&state->Lock, &irql);
    // The order of the checks decides who uses up a scripted failure: with one set, an open of
    // stream 1 answers STATUS_INVALID_PARAMETER and leaves it for the next open with a stream in
    // range.
    if (request.streamID < KV_STREAM_FIRST_TRANSFER || request.streamID > KV_STREAM_LAST_TRANSFER) {
      status = STATUS_INVALID_PARAMETER;
    } else if (state->NextOpen != STATUS_SUCCESS) {
      status = state->NextOpen;
      state->NextOpen = STATUS_SUCCESS;
    } else if (StreamTaken(state, request.streamID)) {
      status = STATUS_DEVICE_BUSY;
    } else {
      // Claimed in the same hold of the lock as the StreamTaken check; otherwise two opens could
      // both find the stream free.
      open->Stream = request.streamID;
    }
    KeReleaseSpinLock(&state->Lock, irql);
    if (!NT_SUCCESS(status)) {
      return Complete(irp, status, 0);
    }
    OpenChannelResult result = {request.streamID, state->BlockSize, KV_BLOCK_HEADER_SIZE, request.mode};
    memcpy(buffer, &result, sizeof(result));
    return Complete(irp, STATUS_SUCCESS, sizeof(result));
  }
  case IOCTL_KV_CLOSE_CHANNEL: {
    DbgPrint("kvdouble: close %u stream %u pid %u\n", state->Unit, open->Stream, open->ProcessId);
    LIST_ENTRY ended;
    InitializeListHead(&ended);
    KIRQL irql;
    KeAcquireSpinLock(&state->Lock, &irql);
    open->Stream = KV_STREAM_NONE;
    // Only reads end here, with a status that sets a closed channel apart from a cancelled read.
    // Held writes stay queued until a script, a cancel or the cleanup takes them.
    TakeQueued(state, &open->PendingReads, &ended);
    KeReleaseSpinLock(&state->Lock, irql);
    CompleteAll(&ended, STATUS_VIRTUAL_CIRCUIT_CLOSED);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  case IOCTL_KV_GET_DEVICE_NAME: {
    char name[] = CHANNELDOUBLE_PRODUCT;
    // The last character before the terminator is replaced by the unit's digit, '3' for unit 3;
    // this works for units of one digit.
    name[sizeof(name) - 2] = static_cast<char>('0' + state->Unit);
    // An in-direct request: its output is the MDL.
    if (out < sizeof(name) || irp->MdlAddress == nullptr) {
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&state->Lock, &irql);
    // Reached only after the size check, so a request with too small a buffer leaves the scripted
    // failure in place.
    const NTSTATUS failure = state->NextName;
    state->NextName = STATUS_SUCCESS;
    KeReleaseSpinLock(&state->Lock, irql);
    if (failure != STATUS_SUCCESS) {
      return Complete(irp, failure, 0);
    }
    memcpy(SystemAddress(irp), name, sizeof(name));
    return Complete(irp, STATUS_SUCCESS, sizeof(name));
  }
  case IOCTL_KV_SET_TRACE_MASKS:
    if (in < sizeof(KVUSB_TRACE_MASKS)) {
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    memcpy(&state->TraceMasks, buffer, sizeof(state->TraceMasks));
    DbgPrint("kvdouble: trace masks %x %x pid %u\n", state->TraceMasks.common, state->TraceMasks.usb, open->ProcessId);
    return Complete(irp, STATUS_SUCCESS, 0);
  case IOCTL_CHANNELDOUBLE_SCRIPT:
    // Only the fields before Data are required, so that actions without a block can send a short
    // script.
    if (in < FIELD_OFFSET(CHANNELDOUBLE_SCRIPT, Data)) {
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    return Complete(irp, Script(state, reinterpret_cast<const CHANNELDOUBLE_SCRIPT*>(buffer)), 0);
  default:
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS OnCleanup(PDEVICE_OBJECT device, PIRP irp)
{
  CHANNEL_DOUBLE* state = DoubleOf(device);
  CHANNEL_OPEN* open = OpenOf(irp);
  LIST_ENTRY flushed;
  InitializeListHead(&flushed);
  KIRQL irql;
  KeAcquireSpinLock(&state->Lock, &irql);
  // An IRP whose cancel routine is already running is not taken; that routine completes it.
  TakeQueued(state, &open->PendingReads, &flushed);
  TakeQueued(state, &open->HeldWrites, &flushed);
  // Other opens look for a stream's owner under the lock: the stream is given up under it too.
  const ULONG stream = open->Stream;
  open->Stream = KV_STREAM_NONE;
  KeReleaseSpinLock(&state->Lock, irql);
  CompleteAll(&flushed, STATUS_CANCELLED);
  DbgPrint("kvdouble: cleanup %u stream %u pid %u\n", state->Unit, stream, open->ProcessId);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnCreate(PDEVICE_OBJECT device, PIRP irp)
{
  auto* open = static_cast<CHANNEL_OPEN*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CHANNEL_OPEN), PoolTag));
  if (open == nullptr) {
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  InitializeListHead(&open->Blocks);
  InitializeListHead(&open->PendingReads);
  InitializeListHead(&open->HeldWrites);
  // Create runs in the opener's process, so the later log lines name the process that opened the
  // handle.
  open->ProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
  open->Stream = KV_STREAM_NONE;
  CHANNEL_DOUBLE* state = DoubleOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&state->Lock, &irql);
  InsertTailList(&state->Opens, &open->Link);
  KeReleaseSpinLock(&state->Lock, irql);
  IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = open;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnClose(PDEVICE_OBJECT device, PIRP irp)
{
  CHANNEL_OPEN* open = OpenOf(irp);
  CHANNEL_DOUBLE* state = DoubleOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&state->Lock, &irql);
  // Close comes after the cleanup and after the handle's last IRP has completed, so only blocks
  // can be left. Once the open is off the list no other thread can find it, and they are freed
  // without the lock.
  RemoveEntryList(&open->Link);
  KeReleaseSpinLock(&state->Lock, irql);
  while (!IsListEmpty(&open->Blocks)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&open->Blocks), QUEUED_BLOCK, Link), PoolTag);
  }
  ExFreePoolWithTag(open, PoolTag);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
  case IRP_MJ_CREATE:
    return OnCreate(device, irp);
  case IRP_MJ_READ:
    return OnRead(device, irp);
  case IRP_MJ_WRITE:
    return OnWrite(device, irp);
  case IRP_MJ_DEVICE_CONTROL:
    return OnDeviceControl(device, irp);
  case IRP_MJ_CLEANUP:
    return OnCleanup(device, irp);
  case IRP_MJ_CLOSE:
    return OnClose(device, irp);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// The device name and link of a unit (1 to 9).
struct UNIT_NAMES {
  WCHAR Device[sizeof(u"\\Device\\Telvex3000_N") / sizeof(WCHAR)];
  WCHAR Link[sizeof(u"\\??\\Telvex3000_N") / sizeof(WCHAR)];
  explicit UNIT_NAMES(ULONG unit)
  {
    memcpy(Device, u"\\Device\\Telvex3000_N", sizeof(Device));
    memcpy(Link, u"\\??\\Telvex3000_N", sizeof(Link));
    // The array counts its terminator, so the N to replace is at count - 2: index 19 of the 21
    // characters here, index 15 of the 17 in Link.
    Device[sizeof(Device) / sizeof(WCHAR) - 2] = static_cast<WCHAR>(u'0' + unit);
    Link[sizeof(Link) / sizeof(WCHAR) - 2] = static_cast<WCHAR>(u'0' + unit);
  }
};

VOID Unload(PDRIVER_OBJECT)
{
  for (ULONG i = 0; i < kUnitCount; i++) {
    // DriverEntry also calls this after a partial start, when later units have no device yet.
    if (g_Devices[i] == nullptr) {
      continue;
    }
    UNIT_NAMES names(CHANNELDOUBLE_UNITS[i]);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, names.Link);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_Devices[i]);
    g_Devices[i] = nullptr;
  }
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
    routine = Dispatch;
  }
  driver->DriverUnload = Unload;
  for (ULONG i = 0; i < kUnitCount; i++) {
    UNIT_NAMES names(CHANNELDOUBLE_UNITS[i]);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, names.Device);
    NTSTATUS status = IoCreateDevice(driver, sizeof(CHANNEL_DOUBLE), &name, FILE_DEVICE_KVUSB, 0, FALSE, &g_Devices[i]);
    if (!NT_SUCCESS(status)) {
      // The system does not call DriverUnload when DriverEntry fails, so the devices and links
      // made so far are removed here.
      Unload(driver);
      return status;
    }
    CHANNEL_DOUBLE* state = DoubleOf(g_Devices[i]);
    // Zero leaves no failure scripted and both switches off; the lock, the list head, the unit and
    // the block size need values of their own.
    memset(state, 0, sizeof(*state));
    KeInitializeSpinLock(&state->Lock);
    InitializeListHead(&state->Opens);
    state->Unit = CHANNELDOUBLE_UNITS[i];
    state->BlockSize = CHANNELDOUBLE_BLOCK_SIZE;
    // Set before the link exists, so that no read or write can arrive without an MDL.
    g_Devices[i]->Flags |= DO_DIRECT_IO;
    g_Devices[i]->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, names.Link);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
      Unload(driver);
      return status;
    }
  }
  return STATUS_SUCCESS;
}
