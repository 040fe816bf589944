// A test double of kvcapi's device for the CAPI library's tests: "\Device\CAPI201" with the link "\??\CAPI201",
// serving what the library needs of the CAPI device. The register request with its refusals, one message per
// write, reads that complete with one message each, DATA_B3_REQ data taken from behind the 26-byte header and
// echoed back as DATA_B3_IND with the data appended, the information requests, and cleanup releasing the open's
// application. Every REQ is answered with its CONF (Info 0). What it is asked is printed to the PC's debug log as
// "capidouble: <event> pid <process>".
#include <string.h>

#include <wdm.h>

#include <CapiDeviceIo.h>
#include <CapiMessage.h>

#include "CapiDoubleCodes.h"

namespace {

// Answers every IRP of the device from memory. Creating a handle hangs a CAPI_OPEN on the file
// object's FsContext, and a register request gives it the application ID without which OnWrite
// refuses messages. Writes and the indicate request append QUEUED_MESSAGEs to an open's queue, and
// ServeReads pairs that queue with the waiting read IRPs whenever either side grows. One spin lock
// in the device extension guards the queues, the list of opens and the ID table, and IRPs are
// completed after it is released. Cleanup ends the waiting reads and the application; close frees
// the open.
constexpr ULONG PoolTag = 0x6443764B; // "KvCd"
constexpr ULONG kApplicationSlots = 16;
constexpr ULONG kMaxLogicalConnections = 2;
constexpr USHORT kMinB3DataBlockLength = 64;
constexpr char kManufacturer[] = "Korvel & Co. KG";

// One message waiting for the application's next read.
struct QUEUED_MESSAGE {
  LIST_ENTRY Link;
  ULONG Length;
  // First of Length bytes: NewMessage allocates the struct with its tail sized to the message, so
  // sizeof(QUEUED_MESSAGE) says nothing about a message's real size.
  UCHAR Data[1];
};

// One per file object, made by OnCreate and freed by OnClose. It holds at most one application at
// a time, but can register again after a release.
struct CAPI_OPEN {
  LIST_ENTRY Link;         // in the opens of the device
  LIST_ENTRY Messages;     // QUEUED_MESSAGE, oldest first
  LIST_ENTRY PendingReads; // IRPs, oldest first
  ULONG ProcessId;
  ULONG ApplicationId; // 0: none registered
};

struct CAPI_DOUBLE {
  KSPIN_LOCK Lock; // guards everything below and every open's lists
  LIST_ENTRY Opens;
  // Indexed by application ID, hence the extra element: IDs run from 1 to 16, and index 0 is not
  // given out because ID 0 means no application.
  BOOLEAN SlotTaken[kApplicationSlots + 1];
};

PDEVICE_OBJECT g_Device = nullptr;

CAPI_DOUBLE* Double()
{
  return static_cast<CAPI_DOUBLE*>(g_Device->DeviceExtension);
}

CAPI_OPEN* OpenOf(PIRP irp)
{
  return static_cast<CAPI_OPEN*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

// Returns the status it was passed, not irp->IoStatus.Status, because the IRP may already be freed
// once IoCompleteRequest has been called.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Message fields are read from a plain byte buffer with memcpy, so the address needs no alignment.
USHORT ReadU16(const UCHAR* at)
{
  USHORT value;
  memcpy(&value, at, sizeof(value));
  return value;
}

ULONG ReadU32(const UCHAR* at)
{
  ULONG value;
  memcpy(&value, at, sizeof(value));
  return value;
}

void WriteU16(UCHAR* at, USHORT value)
{
  memcpy(at, &value, sizeof(value));
}
void WriteU32(UCHAR* at, ULONG value)
{
  memcpy(at, &value, sizeof(value));
}

// Nonpaged pool, because the messages are linked and copied while a spin lock is held, where a
// page fault is not allowed. The zeroed data matters too: the callers leave fields such as Info
// unwritten and rely on them being 0. Returns null when the pool is exhausted.
QUEUED_MESSAGE* NewMessage(ULONG length)
{
  auto* message = static_cast<QUEUED_MESSAGE*>(
      ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(QUEUED_MESSAGE, Data) + length, PoolTag));
  if (message != nullptr) {
    message->Length = length;
    memset(message->Data, 0, length);
  }
  return message;
}

// The message's header: the length field is the message without appended B3 data.
void WriteHead(QUEUED_MESSAGE* message, USHORT length, ULONG applicationId, USHORT command, USHORT number)
{
  WriteU16(message->Data + CAPI_OFFSET_TOTAL_LENGTH, length);
  WriteU16(message->Data + CAPI_OFFSET_APPL_ID, static_cast<USHORT>(applicationId));
  WriteU16(message->Data + CAPI_OFFSET_COMMAND, command);
  WriteU16(message->Data + CAPI_OFFSET_MESSAGE_NUMBER, number);
}

// Copies queued messages into the open's waiting reads, under the lock; the reads it served go to done.
VOID ServeReads(CAPI_OPEN* open, PLIST_ENTRY done)
{
  // Each pass uses up one read, but a message only if it fits. With two messages and three reads
  // of sufficient size, two reads are served and the third stays pending.
  while (!IsListEmpty(&open->Messages) && !IsListEmpty(&open->PendingReads)) {
    PIRP read = CONTAINING_RECORD(open->PendingReads.Flink, IRP, Tail.Overlay.ListEntry);
    // Taking the cancel routine away decides who owns the read. A null result means cancellation
    // has already claimed it, so it must stay linked for CancelRead to unlink; the messages stay
    // queued for a later call.
    if (IoSetCancelRoutine(read, nullptr) == nullptr) {
      // Its cancel routine runs and takes it out.
      return;
    }
    RemoveEntryList(&read->Tail.Overlay.ListEntry);
    auto* message = CONTAINING_RECORD(open->Messages.Flink, QUEUED_MESSAGE, Link);
    // A read that is too small fails and leaves the message at the head of the queue, so nothing
    // is lost or cut short: a 14-byte message survives a 10-byte read and goes to the next one
    // that is large enough.
    if (IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length < message->Length) {
      read->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
      read->IoStatus.Information = 0;
    } else {
      RemoveEntryList(&message->Link);
      memcpy(MmGetSystemAddressForMdlSafe(read->MdlAddress, NormalPagePriority), message->Data, message->Length);
      read->IoStatus.Status = STATUS_SUCCESS;
      read->IoStatus.Information = message->Length;
      ExFreePoolWithTag(message, PoolTag);
    }
    // The read can no longer be cancelled and is out of PendingReads, so its list entry is free to
    // link it into the caller's list.
    InsertTailList(done, &read->Tail.Overlay.ListEntry);
  }
}

// Call this only after releasing the device lock: IoCompleteRequest must not run under a spin
// lock, since completion can lead straight back into the driver. The status and byte count were
// already set by ServeReads.
VOID CompleteServed(PLIST_ENTRY done)
{
  while (!IsListEmpty(done)) {
    PIRP read = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(read, IO_NO_INCREMENT);
  }
}

// Queues the messages (a NULL one is left out: no memory) for the open and serves its waiting reads.
VOID Deliver(CAPI_OPEN* open, QUEUED_MESSAGE* const* messages, ULONG count)
{
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  // The whole batch is appended under one hold of the lock, so no other message gets between a
  // confirmation and the indication that follows it. From here the open's queue owns the messages.
  KeAcquireSpinLock(&Double()->Lock, &irql);
  for (ULONG i = 0; i < count; i++) {
    if (messages[i] != nullptr) {
      InsertTailList(&open->Messages, &messages[i]->Link);
    }
  }
  ServeReads(open, &done);
  KeReleaseSpinLock(&Double()->Lock, irql);
  CompleteServed(&done);
}

VOID CancelRead(PDEVICE_OBJECT, PIRP irp)
{
  // The cancel spin lock is released before the device lock is taken, so the two are never nested
  // here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  // The entry is still linked at this point: code that finds the cancel routine already gone
  // leaves the read in its list for this removal.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&Double()->Lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS OnRead(PIRP irp)
{
  CAPI_OPEN* open = OpenOf(irp);
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  // Set under the device lock and before the read is queued. If cancellation strikes right away,
  // CancelRead blocks on the lock until the read has been linked and can be removed.
  IoSetCancelRoutine(irp, CancelRead);
  // Covers an IRP cancelled before the routine was set. If the routine can be taken back, the read
  // is completed here; if not, CancelRead is already on its way, and the read must go on into the
  // list for it.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&Double()->Lock, irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  // Must come before the read can be completed by anyone. Once marked, the function has to return
  // STATUS_PENDING even if ServeReads finds a message at once, and must not touch the IRP after
  // the lock is released.
  IoMarkIrpPending(irp);
  InsertTailList(&open->PendingReads, &irp->Tail.Overlay.ListEntry);
  ServeReads(open, &done);
  KeReleaseSpinLock(&Double()->Lock, irql);
  CompleteServed(&done);
  return STATUS_PENDING;
}

// The answers to one message the application put.
NTSTATUS OnWrite(PIRP irp)
{
  CAPI_OPEN* open = OpenOf(irp);
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  if (open->ApplicationId == 0) {
    return Complete(irp, STATUS_INVALID_HANDLE, 0);
  }
  // This check also has to precede the mapping below, as a zero-length write carries no MDL.
  if (length < CAPI_MESSAGE_HEADER_SIZE) {
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  const auto* message = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  const USHORT total = ReadU16(message + CAPI_OFFSET_TOTAL_LENGTH);
  const USHORT command = ReadU16(message + CAPI_OFFSET_COMMAND);
  const USHORT number = ReadU16(message + CAPI_OFFSET_MESSAGE_NUMBER);
  // The length field may be smaller than the write, since B3 data follows outside it, but not
  // larger; later checks against total therefore also bound reads from the buffer.
  if (total < CAPI_MESSAGE_HEADER_SIZE || total > length) {
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (command == CapiDataB3Req) {
    dataB3Header64 header;
    if (total < sizeof(header)) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    memcpy(&header, message, sizeof(header));
    // User-mode data always lies right behind the 26-byte header, whatever Data says.
    if (length < sizeof(header) + header.dataLength) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    DbgPrint("capidouble: put %04X %u bytes, data %u pid %u\n", command, length, header.dataLength, open->ProcessId);
    // The refusals come before any answer is allocated, so a refused block leaves neither a
    // confirmation nor an echo in the queue.
    if (header.dataHandle == CAPIDOUBLE_NO_B3_BLOCK_HANDLE) {
      return Complete(irp, STATUS_TOO_MANY_COMMANDS, 0);
    }
    if (header.dataHandle == CAPIDOUBLE_NO_MESSAGE_BLOCK_HANDLE) {
      return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // The confirmation holds the NCCI at 8, the handle at 12 and a zero Info at 14. The echo needs
    // room for header and data: 100 bytes of data make a 126-byte message, whose length field
    // still says 26. If one allocation fails, the other answer is delivered alone and the write
    // still succeeds.
    QUEUED_MESSAGE* answers[2] = {NewMessage(16), NewMessage(sizeof(header) + header.dataLength)};
    if (answers[0] != nullptr) {
      WriteHead(answers[0], 16, open->ApplicationId, CapiDataB3Conf, number);
      WriteU32(answers[0]->Data + 8, header.ncci);
      WriteU16(answers[0]->Data + 12, header.dataHandle);
    }
    if (answers[1] != nullptr) {
      dataB3Header64 echo = header;
      // Only the length, command, Data and flags are replaced; the message number, NCCI, data
      // handle and data length go back as the application sent them.
      WriteU16(echo.header + CAPI_OFFSET_TOTAL_LENGTH, sizeof(echo));
      WriteU16(echo.header + CAPI_OFFSET_COMMAND, CapiDataB3Ind);
      // Readers take the data from offset 26; the library sets Data itself.
      echo.data = 0xBADC0FFEE0DDF00Dull;
      echo.flags = 0;
      memcpy(answers[1]->Data, &echo, sizeof(echo));
      memcpy(answers[1]->Data + sizeof(echo), message + sizeof(header), header.dataLength);
    }
    // The answers are queued before the write completes, so a waiting read can finish before the
    // write that caused it.
    Deliver(open, answers, 2);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  DbgPrint("capidouble: put %04X %u bytes pid %u\n", command, length, open->ProcessId);
  // The high byte of the command is the subcommand: 0x80 is a REQ, and adding 0x100 makes it the
  // CONF, so 0x8005 is answered with 0x8105. Other subcommands, such as responses, are accepted
  // without an answer.
  if ((command >> 8) == 0x80) {
    // The address is copied into the confirmation, so the request must be at least 12 bytes long
    // to contain one. A shorter request still succeeds but gets no confirmation.
    QUEUED_MESSAGE* confirmation = total >= 12 ? NewMessage(14) : nullptr;
    if (confirmation != nullptr) {
      WriteHead(confirmation, 14, open->ApplicationId, static_cast<USHORT>(command + 0x100), number);
      WriteU32(confirmation->Data + 8, ReadU32(message + CAPI_OFFSET_ADDRESS));
    }
    Deliver(open, &confirmation, 1);
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

// The caller must hold the device lock and may use the returned open only while holding it, since
// OnClose unlinks and frees opens. ID 0 is excluded because every unregistered open carries it.
CAPI_OPEN* FindApplication(ULONG applicationId)
{
  for (PLIST_ENTRY entry = Double()->Opens.Flink; entry != &Double()->Opens; entry = entry->Flink) {
    CAPI_OPEN* open = CONTAINING_RECORD(entry, CAPI_OPEN, Link);
    if (open->ApplicationId == applicationId && applicationId != 0) {
      return open;
    }
  }
  return nullptr;
}

NTSTATUS Register(CAPI_OPEN* open, PVOID buffer, ULONG in, ULONG out, ULONG_PTR* information)
{
  if (in < sizeof(capiRegisterParams)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  capiRegisterParams params;
  memcpy(&params, buffer, sizeof(params));
  if (params.maxB3DataBlockLength < kMinB3DataBlockLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (params.maxLogicalConnections > kMaxLogicalConnections) {
    return STATUS_TOO_MANY_SESSIONS;
  }
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  ULONG slot = 0;
  // An open that already has an application skips the search and leaves slot at 0. Otherwise the
  // lowest free ID is taken, so a released ID is soon reused; with all 16 taken the loop ends at
  // 17. Both 0 and 17 are refused below.
  if (open->ApplicationId == 0) {
    for (slot = 1; slot <= kApplicationSlots && Double()->SlotTaken[slot]; slot++) {
    }
    if (slot <= kApplicationSlots) {
      Double()->SlotTaken[slot] = TRUE;
      open->ApplicationId = slot;
    }
  }
  KeReleaseSpinLock(&Double()->Lock, irql);
  if (slot == 0 || slot > kApplicationSlots) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  DbgPrint("capidouble: register %u pid %u\n", slot, open->ProcessId);
  if (out >= sizeof(ULONG)) {
    WriteU32(static_cast<UCHAR*>(buffer), slot);
    *information = sizeof(ULONG);
  }
  return STATUS_SUCCESS;
}

// The open's application goes, with the messages it did not read.
VOID Release(CAPI_OPEN* open, const char* how)
{
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  const ULONG applicationId = open->ApplicationId;
  open->ApplicationId = 0;
  // For an open without an application this clears the unused index 0, which is why OnCleanup can
  // call Release without checking for a registration first.
  Double()->SlotTaken[applicationId] = FALSE;
  LIST_ENTRY dropped;
  InitializeListHead(&dropped);
  // The messages move to a local list under the lock and are freed outside it. Waiting reads are
  // left alone here; OnCleanup ends those.
  while (!IsListEmpty(&open->Messages)) {
    InsertTailList(&dropped, RemoveHeadList(&open->Messages));
  }
  KeReleaseSpinLock(&Double()->Lock, irql);
  while (!IsListEmpty(&dropped)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&dropped), QUEUED_MESSAGE, Link), PoolTag);
  }
  if (applicationId != 0) {
    DbgPrint("capidouble: release %u %s pid %u\n", applicationId, how, open->ProcessId);
  }
}

NTSTATUS Indicate(const UCHAR* input, ULONG in)
{
  if (in < 2 * sizeof(ULONG)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG applicationId = ReadU32(input);
  const ULONG count = ReadU32(input + 4);
  LIST_ENTRY indications;
  InitializeListHead(&indications);
  // All messages are built before the lock is taken. If memory runs out the loop stops, and those
  // built so far are still delivered with STATUS_SUCCESS, so a caller that needs the exact number
  // can check it with the query request.
  for (ULONG i = 1; i <= count; i++) {
    QUEUED_MESSAGE* indication = NewMessage(15);
    if (indication == nullptr) {
      break;
    }
    WriteHead(indication, 15, applicationId, CapiInfoInd, static_cast<USHORT>(i));
    WriteU32(indication->Data + 8, 0x101);
    WriteU16(indication->Data + 12, CAPIDOUBLE_INFO_NUMBER);
    InsertTailList(&indications, &indication->Link);
  }
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  CAPI_OPEN* open = FindApplication(applicationId);
  // Empties the local list when the application exists. If it does not, the messages stay there
  // and are freed at the end of the function.
  while (open != nullptr && !IsListEmpty(&indications)) {
    InsertTailList(&open->Messages, RemoveHeadList(&indications));
  }
  if (open != nullptr) {
    ServeReads(open, &done);
  }
  KeReleaseSpinLock(&Double()->Lock, irql);
  CompleteServed(&done);
  while (!IsListEmpty(&indications)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&indications), QUEUED_MESSAGE, Link), PoolTag);
  }
  return open != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS Query(PVOID buffer, ULONG in, ULONG out, ULONG_PTR* information)
{
  if (in < sizeof(ULONG) || out < sizeof(CAPIDOUBLE_QUEUE_STATE)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  CAPIDOUBLE_QUEUE_STATE state = {};
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  CAPI_OPEN* open = FindApplication(ReadU32(static_cast<const UCHAR*>(buffer)));
  if (open != nullptr) {
    for (PLIST_ENTRY entry = open->Messages.Flink; entry != &open->Messages; entry = entry->Flink) {
      state.QueuedMessages++;
    }
    state.ReadPending = IsListEmpty(&open->PendingReads) ? 0 : 1;
  }
  KeReleaseSpinLock(&Double()->Lock, irql);
  if (open == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  // Input and output share this buffer, so the state is collected in a local and written only
  // after the application ID has been read.
  memcpy(buffer, &state, sizeof(state));
  *information = sizeof(state);
  return STATUS_SUCCESS;
}

NTSTATUS OnDeviceControl(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  CAPI_OPEN* open = OpenOf(irp);
  ULONG_PTR information = 0;
  NTSTATUS status;
  switch (code) {
  case IOCTL_CAPI_REGISTER:
    status = Register(open, buffer, in, out, &information);
    break;
  case IOCTL_CAPI_RELEASE:
    Release(open, "by request");
    status = STATUS_SUCCESS;
    break;
  case IOCTL_CAPI_GET_MANUFACTURER:
    DbgPrint("capidouble: manufacturer pid %u\n", open->ProcessId);
    status = out < CAPI_MANUFACTURER_SIZE ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
      // The copy includes the terminating zero, but the reported count leaves it out: 16 bytes
      // copied, 15 reported.
      memcpy(buffer, kManufacturer, sizeof(kManufacturer));
      information = sizeof(kManufacturer) - 1;
    }
    break;
  case IOCTL_CAPI_GET_VERSION: {
    DbgPrint("capidouble: version pid %u\n", open->ProcessId);
    status = out < CAPI_VERSION_SIZE ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    const USHORT version[4] = {0x0200, 0, 1, 3};
    if (NT_SUCCESS(status)) {
      memcpy(buffer, version, sizeof(version));
      information = sizeof(version);
    }
    break;
  }
  case IOCTL_CAPI_GET_SERIAL_NUMBER:
    DbgPrint("capidouble: serial number pid %u\n", open->ProcessId);
    status = out < CAPI_SERIAL_NUMBER_SIZE ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
      buffer[0] = 0;
      information = 1;
    }
    break;
  case IOCTL_CAPI_GET_PROFILE: {
    if (in < sizeof(ULONG) || out < CAPI_PROFILE_SIZE) {
      status = STATUS_BUFFER_TOO_SMALL;
      break;
    }
    const ULONG controller = ReadU32(buffer);
    DbgPrint("capidouble: profile %u pid %u\n", controller, open->ProcessId);
    // The controller number had to be read first, because the profile overwrites it in the same
    // buffer. Clearing the full size keeps input bytes and stale pool contents out of the parts
    // not written below.
    memset(buffer, 0, CAPI_PROFILE_SIZE);
    status = STATUS_SUCCESS;
    // Controller 0 asks only for the number of controllers, which is 1. Controller 1 gets the full
    // profile with 2 B channels, and any other number is refused.
    if (controller == 0) {
      WriteU16(buffer, 1);
      information = 4;
    } else if (controller == 1) {
      const ULONG profile[5] = {1, 3, 2, 1, 0};
      WriteU16(buffer, 1);
      WriteU16(buffer + 2, 2);
      memcpy(buffer + 4, profile, sizeof(profile));
      information = CAPI_PROFILE_SIZE;
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
    break;
  }
  case IOCTL_CAPIDOUBLE_INDICATE:
    status = Indicate(buffer, in);
    break;
  case IOCTL_CAPIDOUBLE_QUERY:
    status = Query(buffer, in, out, &information);
    break;
  default:
    status = STATUS_INVALID_PARAMETER;
    break;
  }
  return Complete(irp, status, NT_SUCCESS(status) ? information : 0);
}

NTSTATUS OnCleanup(PIRP irp)
{
  CAPI_OPEN* open = OpenOf(irp);
  LIST_ENTRY flushed;
  InitializeListHead(&flushed);
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  // The next entry is fetched before the read is moved, because moving it overwrites its links.
  // Reads whose cancel routine is already gone stay for CancelRead to unlink and complete.
  for (PLIST_ENTRY entry = open->PendingReads.Flink; entry != &open->PendingReads;) {
    PIRP read = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    if (IoSetCancelRoutine(read, nullptr) != nullptr) {
      RemoveEntryList(&read->Tail.Overlay.ListEntry);
      InsertTailList(&flushed, &read->Tail.Overlay.ListEntry);
    }
  }
  KeReleaseSpinLock(&Double()->Lock, irql);
  while (!IsListEmpty(&flushed)) {
    Complete(CONTAINING_RECORD(RemoveHeadList(&flushed), IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
  }
  Release(open, "at cleanup");
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnCreate(PIRP irp)
{
  auto* open = static_cast<CAPI_OPEN*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CAPI_OPEN), PoolTag));
  if (open == nullptr) {
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  InitializeListHead(&open->Messages);
  InitializeListHead(&open->PendingReads);
  // Kept from creation because later requests, cleanup included, may arrive in the context of
  // another process; the log then still names the process that opened the device.
  open->ProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
  open->ApplicationId = 0;
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  InsertTailList(&Double()->Opens, &open->Link);
  KeReleaseSpinLock(&Double()->Lock, irql);
  IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = open;
  return Complete(irp, STATUS_SUCCESS, 0);
}

// The I/O manager sends close after cleanup and after the file object's outstanding IRPs have
// completed, so no read is still linked to the open and its messages were dropped by Release.
NTSTATUS OnClose(PIRP irp)
{
  CAPI_OPEN* open = OpenOf(irp);
  KIRQL irql;
  KeAcquireSpinLock(&Double()->Lock, &irql);
  RemoveEntryList(&open->Link);
  KeReleaseSpinLock(&Double()->Lock, irql);
  ExFreePoolWithTag(open, PoolTag);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
{
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
  case IRP_MJ_CREATE:
    return OnCreate(irp);
  case IRP_MJ_READ:
    return OnRead(irp);
  case IRP_MJ_WRITE:
    return OnWrite(irp);
  case IRP_MJ_DEVICE_CONTROL:
    return OnDeviceControl(irp);
  case IRP_MJ_CLEANUP:
    return OnCleanup(irp);
  case IRP_MJ_CLOSE:
    return OnClose(irp);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Runs once no handle to the device is left, so there are no opens to free. The link goes first,
// so that it does not point to a deleted device.
VOID Unload(PDRIVER_OBJECT)
{
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\??\\CAPI201");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(g_Device);
  g_Device = nullptr;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  // Every major function gets the same routine, so the ones not handled there fail with
  // STATUS_INVALID_DEVICE_REQUEST.
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
    routine = Dispatch;
  }
  driver->DriverUnload = Unload;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\CAPI201");
  // The device type 0x8001 is also the upper half of the double's own control codes, as in
  // 0x80012200. The device is not exclusive, so several handles can be open at once.
  NTSTATUS status = IoCreateDevice(driver, sizeof(CAPI_DOUBLE), &name, 0x8001, 0, FALSE, &g_Device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  CAPI_DOUBLE* state = Double();
  KeInitializeSpinLock(&state->Lock);
  InitializeListHead(&state->Opens);
  memset(state->SlotTaken, 0, sizeof(state->SlotTaken));
  // Direct I/O makes the I/O manager supply the MDLs through which OnWrite and ServeReads reach
  // the caller's buffer; without the flag MdlAddress would not be set.
  g_Device->Flags |= DO_DIRECT_IO;
  g_Device->Flags &= ~DO_DEVICE_INITIALIZING;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\??\\CAPI201");
  status = IoCreateSymbolicLink(&link, &name);
  // Unload is not called for a driver whose DriverEntry fails, so the device has to be deleted
  // here.
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g_Device);
    g_Device = nullptr;
  }
  return status;
}
