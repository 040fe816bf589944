// The stand-in of NDISWAN and the TAPI proxy as a driver image that a simulated PC loads as the service ndiswan:
// the protocol binds to kvmpa when its adapter starts, and a Win32 program drives it through the control device
// "\\.\NdisWanStandIn" (StandInControl.h). Incoming calls are answered from a work item, as NDISWAN answers them
// from a worker thread; the client's own VCs are deleted by the close request, at PASSIVE_LEVEL.
#include <string.h>

#include <wdm.h>

#include <atomic>
#include <string>
#include <vector>

#include "NdisWanStandIn.h"
#include "StandInControl.h"

namespace {

constexpr ULONG PoolTag = 0x6E57764B; // "KvWn"
// A call through the exchange, or a window of blocks on a 64 kbit/s line, is over well within this.
constexpr int kBoundMilliseconds = 30000;
// The step in which both waits count their time: 30000 / 5 makes at most 6000 pauses.
constexpr int kPollMilliseconds = 5;
// A packet holds its descriptor until SendCompleted frees it, so the pool serves the packets in
// flight, not the whole of a send request.
constexpr UINT kPacketDescriptors = 16;
// The proxy's buffer for a line's or an address's capabilities and their variable part.
constexpr ULONG kCapsBytes = 512;

// Also the device that the work items of AnswerLater are allocated for.
PDEVICE_OBJECT g_Control = nullptr;
NDIS_HANDLE g_PacketPool = NULL;
// Written by the control request and read by the worker thread, hence atomic.
std::atomic<ULONG> g_AnswerMode{StandInAnswerAccept};
// Packets handed to NDIS and not completed yet. Send resets the two counters below but not this
// one, because packets left over from an earlier request still count it down when they complete.
std::atomic<LONG> g_Outstanding{0};
std::atomic<ULONG> g_Succeeded{0};
std::atomic<ULONG> g_Failed{0};
// What the protocol received, taken from the stand-in as the control device is asked for it.
std::vector<std::vector<UCHAR>> g_Received;

void Pause()
{
  LARGE_INTEGER Interval;
  // A negative interval is relative and in units of 100 ns: 5 ms is -50000. The wait needs an IRQL
  // below DISPATCH_LEVEL.
  Interval.QuadPart = -10000LL * kPollMilliseconds;
  KeDelayExecutionThread(KernelMode, FALSE, &Interval);
}

// The first callback recorded after the first Since ones whose line starts with Text, waited for a bounded time.
bool WaitForEvent(size_t Since, const std::string& Text, std::string* Found)
{
  for (int Waited = 0; Waited < kBoundMilliseconds; Waited += kPollMilliseconds) {
    std::vector<std::string> Events = StandIn.Events();
    // Since is the number of lines logged before the awaited action began, so an equal line from
    // an earlier call is not taken for this one. The log must not be cleared in between.
    for (size_t Index = Since; Index < Events.size(); Index++) {
      if (Events[Index].compare(0, Text.size(), Text) == 0) {
        *Found = Events[Index];
        return true;
      }
    }
    Pause();
  }
  return false;
}

// The status in a recorded "... complete <hex> @<irql>".
ULONG StatusOf(const std::string& Event, size_t Prefix)
{
  // Parsing stops at the blank before the IRQL: "make call complete C0000001 @2" with a Prefix of
  // 19 gives 0xC0000001.
  return (ULONG)strtoul(Event.c_str() + Prefix, nullptr, 16);
}

STANDIN_VC* ConnectedVc()
{
  std::vector<STANDIN_VC*> Up = StandIn.VcsWithCallUp();
  // With several calls up, the one whose VC was listed first is used.
  return Up.empty() ? nullptr : Up.front();
}

// An incoming call whose answer a work item gives.
struct PENDED_ANSWER {
  // Carried along so that the worker can free the work item it runs from.
  PIO_WORKITEM Item;
  STANDIN_VC* Vc;
};

VOID NTAPI AnswerWorker(PDEVICE_OBJECT, PVOID Context)
{
  auto* Answer = static_cast<PENDED_ANSWER*>(Context);
  // The mode is read when the worker runs, so a change made after the call came in still decides
  // its answer.
  StandIn.IncomingCallComplete(Answer->Vc,
                               g_AnswerMode == StandInAnswerReject ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
  // Freed before Answer, which holds the only pointer to the item.
  IoFreeWorkItem(Answer->Item);
  ExFreePoolWithTag(Answer, PoolTag);
}

// ClIncomingCall answered PENDING: the answer follows from a work item.
void AnswerLater(STANDIN_VC* Vc)
{
  // Nonpaged, since protocol callbacks can run at DISPATCH_LEVEL, where paged memory must not be
  // touched.
  auto* Answer = static_cast<PENDED_ANSWER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDED_ANSWER), PoolTag));
  // Tried only when the first allocation succeeded, so a null Item stands for either failure and
  // the branch below releases whichever part exists.
  PIO_WORKITEM Item = Answer != nullptr ? IoAllocateWorkItem(g_Control) : NULL;
  if (Item == NULL) {
    if (Answer != nullptr) {
      ExFreePoolWithTag(Answer, PoolTag);
    }
    StandIn.Violation("no memory to answer an incoming call");
    return;
  }
  *Answer = {Item, Vc};
  IoQueueWorkItem(Item, AnswerWorker, DelayedWorkQueue, Answer);
}

void FreePacket(PNDIS_PACKET Packet)
{
  PNDIS_BUFFER Buffer = NULL;
  NdisQueryPacket(Packet, NULL, NULL, &Buffer, NULL);
  if (Buffer != NULL) {
    PVOID Bytes;
    UINT Length;
    // The address of the data is known only through the descriptor, so it is fetched before
    // NdisFreeBuffer. One buffer is enough to look at, as MakePacket chains just one.
    NdisQueryBufferSafe(Buffer, &Bytes, &Length, NormalPagePriority);
    NdisFreeBuffer(Buffer);
    ExFreePoolWithTag(Bytes, PoolTag);
  }
  NdisFreePacket(Packet);
}

void SendCompleted(NDIS_STATUS Status, PNDIS_PACKET Packet)
{
  FreePacket(Packet);
  (Status == NDIS_STATUS_SUCCESS ? g_Succeeded : g_Failed)++;
  // Counted down last: once Send sees 0 outstanding it reads the other two counters, which must
  // already include this packet. The descriptor is back in the pool by then as well.
  g_Outstanding--;
}

PNDIS_PACKET MakePacket(const STANDIN_SEND& Send, ULONG Index)
{
  // With Count 5, MinSize 100 and MaxSize 500 the packets are 100, 200, 300, 400 and 500 bytes
  // long. Send has refused a MinSize of 0, so there is at least one byte.
  const ULONG Length = StandInPacketLength(Send, Index);
  // From here the block belongs to the packet. SendCompleted releases it through FreePacket, or
  // the failure path below does when no packet comes about.
  auto* Bytes = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Length, PoolTag));
  if (Bytes == nullptr) {
    return NULL;
  }
  for (ULONG Offset = 0; Offset < Length; Offset++) {
    Bytes[Offset] = StandInPatternByte(Send.Seed, Index, Offset);
  }
  NDIS_STATUS Status;
  PNDIS_PACKET Packet = NULL;
  NdisAllocatePacket(&Status, &Packet, g_PacketPool);
  PNDIS_BUFFER Buffer = NULL;
  if (Status == NDIS_STATUS_SUCCESS) {
    NdisAllocateBuffer(&Status, &Buffer, NULL, Bytes, Length);
  }
  // Reached by a failure of either allocation; Packet is still NULL when the first one failed.
  // There is no buffer descriptor to free in either case.
  if (Status != NDIS_STATUS_SUCCESS) {
    if (Packet != NULL) {
      NdisFreePacket(Packet);
    }
    ExFreePoolWithTag(Bytes, PoolTag);
    return NULL;
  }
  NdisChainBufferAtBack(Packet, Buffer);
  return Packet;
}

bool WaitOutstandingBelow(LONG Limit)
{
  // Returns once fewer than Limit packets are out: a window of 8 lets the next send go at 7, and a
  // Limit of 1 waits for all of them.
  for (int Waited = 0; g_Outstanding >= Limit; Waited += kPollMilliseconds) {
    if (Waited >= kBoundMilliseconds) {
      return false;
    }
    Pause();
  }
  return true;
}

NTSTATUS Caps(STANDIN_CAPS* Caps)
{
  memset(Caps, 0, sizeof(*Caps));
  Caps->Bound = StandIn.Bound() ? 1 : 0;
  // Being unbound is an answer, not an error: the caller gets success and a record of zeros.
  if (!Caps->Bound) {
    return STATUS_SUCCESS;
  }
  CO_TAPI_CM_CAPS CmCaps = {};
  Caps->CmCapsStatus = StandIn.Query(OID_CO_TAPI_CM_CAPS, &CmCaps, sizeof(CmCaps), true).Status;
  Caps->CoTapiVersion = CmCaps.ulCoTapiVersion;
  // CmCaps was zeroed, so if the query fills nothing in, there are no lines and the loop is
  // skipped.
  Caps->Lines = CmCaps.ulNumLines;
  // The proxy's size probe first (a record that claims 16 bytes), then the whole record.
  for (ULONG Line = 0; Line < Caps->Lines && Line < 2; Line++) {
    // Zeroed afresh for each line and aligned by its element type: 512 / 8 = 64 elements. The loop
    // ends at two lines because PermanentLineIds has two entries.
    std::vector<ULONGLONG> Storage(kCapsBytes / sizeof(ULONGLONG));
    auto* LineCaps = reinterpret_cast<PCO_TAPI_LINE_CAPS>(Storage.data());
    LineCaps->ulLineID = Line;
    LineCaps->LineDevCaps.ulTotalSize = 16;
    StandIn.Query(OID_CO_TAPI_LINE_CAPS, LineCaps, kCapsBytes, true);
    if (Line == 0) {
      Caps->LineProbeNeeded = LineCaps->LineDevCaps.ulNeededSize;
    }
    // The total size covers LineDevCaps and what follows it, not the fields in front, so their
    // offset is taken off the 512 bytes.
    LineCaps->LineDevCaps.ulTotalSize = kCapsBytes - offsetof(CO_TAPI_LINE_CAPS, LineDevCaps);
    if (StandIn.Query(OID_CO_TAPI_LINE_CAPS, LineCaps, kCapsBytes, true).Status == NDIS_STATUS_SUCCESS) {
      // An entry stays 0 when its line's query fails.
      Caps->PermanentLineIds[Line] = LineCaps->LineDevCaps.ulPermanentLineID;
    }
  }
  std::vector<ULONGLONG> Storage(kCapsBytes / sizeof(ULONGLONG));
  auto* Address = reinterpret_cast<PCO_TAPI_ADDRESS_CAPS>(Storage.data());
  Address->AddressCaps.ulTotalSize = kCapsBytes - offsetof(CO_TAPI_ADDRESS_CAPS, AddressCaps);
  Caps->AddressCapsStatus = StandIn.Query(OID_CO_TAPI_ADDRESS_CAPS, Address, kCapsBytes, true).Status;
  NDIS_WAN_CO_INFO Wan = {};
  // Sent without the address family, since the frame size and the send window are the adapter's to
  // tell.
  StandIn.Query(OID_WAN_CO_GET_INFO, &Wan, sizeof(Wan), false);
  Caps->MaxFrameSize = Wan.MaxFrameSize;
  Caps->MaxSendWindow = Wan.MaxSendWindow;
  return STATUS_SUCCESS;
}

NTSTATUS Listen(ULONG Lines, ULONG* Result)
{
  CO_TAPI_CM_CAPS CmCaps = {};
  *Result = StandIn.Query(OID_CO_TAPI_CM_CAPS, &CmCaps, sizeof(CmCaps), true).Status;
  for (ULONG Line = 0; Line < CmCaps.ulNumLines && Line < Lines && *Result == NDIS_STATUS_SUCCESS; Line++) {
    NDIS_HANDLE Sap;
    *Result = StandIn.RegisterSap(Line, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA, &Sap);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Unlisten(ULONG* Result)
{
  *Result = NDIS_STATUS_SUCCESS;
  // The copy is needed because DeregisterSap removes entries from Saps. A failure does not stop
  // the loop; the first one is kept as the result.
  for (NDIS_HANDLE Sap : std::vector<NDIS_HANDLE>(StandIn.Saps)) {
    const NDIS_STATUS Status = StandIn.DeregisterSap(Sap);
    if (*Result == NDIS_STATUS_SUCCESS) {
      *Result = Status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS Call(const STANDIN_CALL& Request, STANDIN_CALL_RESULT* Result)
{
  memset(Result, 0, sizeof(*Result));
  std::u16string Number;
  // Widens each character to UTF-16 and stops at the terminator or after 40 characters.
  for (ULONG Index = 0; Index < STANDIN_MAX_DIGITS && Request.Number[Index] != 0; Index++) {
    Number.push_back((char16_t)Request.Number[Index]);
  }
  STANDIN_VC* Vc = StandIn.CreateVc();
  if (Vc == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Taken before the call is made, so a completion that arrives inside MakeCall is still found by
  // the wait.
  const size_t Since = StandIn.Events().size();
  Result->MakeCall = StandIn.MakeCall(Vc, Number, Request.Line);
  Result->Completion = Result->MakeCall;
  std::string Completed;
  if (Result->MakeCall == NDIS_STATUS_PENDING) {
    const std::string Text = "make call complete ";
    // A wait that runs out leaves NDIS_STATUS_PENDING as the completion, which the cleanup below
    // tells apart from a failure.
    Result->Completion = WaitForEvent(Since, Text, &Completed) ? StatusOf(Completed, Text.size()) : NDIS_STATUS_PENDING;
  }
  if (Result->Completion != NDIS_STATUS_SUCCESS) {
    // After a failure the VC is idle and can go. While the call is still pending its completion
    // will use the VC, so it is kept. The request itself succeeds either way, and the outcome is
    // in the record.
    if (Result->Completion != NDIS_STATUS_PENDING) {
      StandIn.DeleteVc(Vc);
    }
    return STATUS_SUCCESS;
  }
  // What NDISWAN does with a call that is up: the link's framing, then the media state.
  NDIS_WAN_CO_SET_LINK_INFO Link = {};
  Link.MaxSendFrameSize = Link.MaxRecvFrameSize = 1500;
  // All 32 bits set is the PPP default: every control character below 0x20 is escaped.
  Link.SendACCM = Link.RecvACCM = 0xFFFFFFFF;
  Result->LinkInfo = StandIn.Set(OID_WAN_CO_SET_LINK_INFO, &Link, sizeof(Link), false, Vc).Status;
  // Preset so that a query that writes nothing is not mistaken for a state of 0.
  ULONG Media = 0xFFFFFFFF;
  StandIn.Query(OID_GEN_CO_MEDIA_CONNECT_STATUS, &Media, sizeof(Media), false, Vc);
  Result->MediaConnectStatus = Media;
  return STATUS_SUCCESS;
}

NTSTATUS Send(const STANDIN_SEND& Request, STANDIN_SEND_RESULT* Result)
{
  memset(Result, 0, sizeof(*Result));
  STANDIN_VC* Vc = ConnectedVc();
  // Besides the missing call, this keeps out empty packets and a MaxSize below MinSize, whose
  // unsigned difference would wrap in the length formula.
  if (Vc == nullptr || Request.MinSize == 0 || Request.MaxSize < Request.MinSize) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  NDIS_WAN_CO_INFO Wan = {};
  StandIn.Query(OID_WAN_CO_GET_INFO, &Wan, sizeof(Wan), false);
  // At least 1: with a limit of 0 the wait in the loop could never be met and would run into its
  // bound.
  const LONG Window = Wan.MaxSendWindow != 0 ? (LONG)Wan.MaxSendWindow : 1;
  g_Succeeded = 0;
  g_Failed = 0;
  // Waits for room in the window before building the next packet. When the wait runs out or no
  // packet can be built, the loop ends early and Sent is below Count.
  for (ULONG Index = 0; Index < Request.Count && WaitOutstandingBelow(Window); Index++) {
    PNDIS_PACKET Packet = MakePacket(Request, Index);
    if (Packet == NULL) {
      break;
    }
    // Counted before the send, because the completion may run inside it and count down again.
    g_Outstanding++;
    StandIn.Send(Vc, Packet);
    Result->Sent++;
  }
  WaitOutstandingBelow(1);
  Result->Succeeded = g_Succeeded;
  Result->Failed = g_Failed;
  Result->Outstanding = (ULONG)g_Outstanding.load();
  return STATUS_SUCCESS;
}

NTSTATUS Received(ULONG Index, PUCHAR Buffer, ULONG Room, ULONG_PTR* Information)
{
  // TakeReceived gives each packet once, so the packets are collected here in order of arrival. An
  // index therefore keeps naming the same packet from one request to the next.
  for (std::vector<UCHAR>& Packet : StandIn.TakeReceived()) {
    g_Received.push_back(std::move(Packet));
  }
  if (Index >= g_Received.size()) {
    return STATUS_NO_MORE_ENTRIES;
  }
  const std::vector<UCHAR>& Packet = g_Received[Index];
  if (Packet.size() > Room) {
    // The packet stays in the list, so the caller can ask again with a larger buffer.
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(Buffer, Packet.data(), Packet.size());
  *Information = Packet.size();
  return STATUS_SUCCESS;
}

NTSTATUS Close(STANDIN_CLOSE_RESULT* Result)
{
  memset(Result, 0, sizeof(*Result));
  // What the caller sees when no call is up; both fields are replaced otherwise.
  Result->Close = NDIS_STATUS_NOT_ACCEPTED;
  Result->Completion = NDIS_STATUS_NOT_ACCEPTED;
  if (STANDIN_VC* Vc = ConnectedVc()) {
    // As in Call, the position is noted before the close so that an immediate completion is not
    // missed.
    const size_t Since = StandIn.Events().size();
    Result->Close = StandIn.CloseCall(Vc);
    Result->Completion = Result->Close;
    std::string Completed;
    const std::string Text = "close call complete ";
    if (Result->Close == NDIS_STATUS_PENDING) {
      Result->Completion =
          WaitForEvent(Since, Text, &Completed) ? StatusOf(Completed, Text.size()) : NDIS_STATUS_PENDING;
    }
  }
  for (STANDIN_VC* Vc : StandIn.OwnVcs()) {
    // Also picks up idle VCs left from earlier calls. A VC that NDIS refuses to delete stays
    // listed and is not counted, so a later close request can try it again.
    if (!Vc->CallUp && StandIn.DeleteVc(Vc) == NDIS_STATUS_SUCCESS) {
      Result->DeletedVcs++;
    }
  }
  return STATUS_SUCCESS;
}

ULONG_PTR Log(char* Buffer, ULONG Room)
{
  std::string Text;
  for (const std::string& Event : StandIn.Events()) {
    Text += Event + "\n";
  }
  for (const std::string& Rule : StandIn.Violations()) {
    Text += "violation: " + Rule + "\n";
  }
  // Text that does not fit is cut at Room, and no terminator is added: 500 characters into 256
  // bytes gives the first 256. The returned length tells the caller where the text ends.
  const ULONG Length = (ULONG)Text.size() < Room ? (ULONG)Text.size() : Room;
  memcpy(Buffer, Text.data(), Length);
  return Length;
}

NTSTATUS Control(PIRP Irp, ULONG_PTR* Information)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  const ULONG In = Stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG Out = Stack->Parameters.DeviceIoControl.OutputBufferLength;
  // With METHOD_BUFFERED the input and the output share this one buffer, so a request must be read
  // or copied out before its answer is written.
  PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;
  // The records of each request: what it reads and what it answers.
  auto Fits = [&](ULONG Needs, ULONG Answers) { return In >= Needs && Out >= Answers; };
  switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_STANDIN_CAPS:
    if (!Fits(0, sizeof(STANDIN_CAPS))) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    *Information = sizeof(STANDIN_CAPS);
    return Caps(static_cast<STANDIN_CAPS*>(Buffer));
  case IOCTL_STANDIN_LISTEN:
  case IOCTL_STANDIN_UNLISTEN:
    if (!Fits(0, sizeof(ULONG))) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    *Information = sizeof(ULONG);
    if (Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_STANDIN_UNLISTEN) {
      return Unlisten(static_cast<ULONG*>(Buffer));
    }
    // The line count is read as an argument before Listen writes its result to the same address.
    return Listen(In >= sizeof(ULONG) ? *static_cast<ULONG*>(Buffer) : 0xFFFFFFFF, static_cast<ULONG*>(Buffer));
  case IOCTL_STANDIN_ANSWER_MODE: {
    if (!Fits(sizeof(ULONG), 0)) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG Mode = *static_cast<ULONG*>(Buffer);
    if (Mode > StandInAnswerAtOnce) {
      return STATUS_INVALID_PARAMETER;
    }
    // The two settings belong together: accept and reject both pend the call and are told apart in
    // AnswerWorker, while the third mode answers in the callback and never reaches the worker.
    g_AnswerMode = Mode;
    StandIn.IncomingAnswer = Mode == StandInAnswerAtOnce ? NDIS_STATUS_SUCCESS : NDIS_STATUS_PENDING;
    return STATUS_SUCCESS;
  }
  case IOCTL_STANDIN_CALL: {
    if (!Fits(sizeof(STANDIN_CALL), sizeof(STANDIN_CALL_RESULT))) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    // Copied because Call clears its result first, which would wipe the request in the shared
    // buffer.
    STANDIN_CALL Request = *static_cast<STANDIN_CALL*>(Buffer);
    // Guarantees a terminator whatever the program sent.
    Request.Number[STANDIN_MAX_DIGITS] = 0;
    *Information = sizeof(STANDIN_CALL_RESULT);
    return Call(Request, static_cast<STANDIN_CALL_RESULT*>(Buffer));
  }
  case IOCTL_STANDIN_SEND: {
    if (!Fits(sizeof(STANDIN_SEND), sizeof(STANDIN_SEND_RESULT))) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    const STANDIN_SEND Request = *static_cast<STANDIN_SEND*>(Buffer);
    *Information = sizeof(STANDIN_SEND_RESULT);
    return Send(Request, static_cast<STANDIN_SEND_RESULT*>(Buffer));
  }
  case IOCTL_STANDIN_RECEIVED:
    if (!Fits(sizeof(ULONG), 0)) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    // The index is passed by value, as the packet's bytes then overwrite it.
    return Received(*static_cast<ULONG*>(Buffer), static_cast<PUCHAR>(Buffer), Out, Information);
  case IOCTL_STANDIN_CLOSE:
    if (!Fits(0, sizeof(STANDIN_CLOSE_RESULT))) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    *Information = sizeof(STANDIN_CLOSE_RESULT);
    return Close(static_cast<STANDIN_CLOSE_RESULT*>(Buffer));
  case IOCTL_STANDIN_LOG:
    *Information = Log(static_cast<char*>(Buffer), Out);
    return STATUS_SUCCESS;
  default:
    return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP Irp)
{
  ULONG_PTR Information = 0;
  NTSTATUS Status = STATUS_SUCCESS;
  switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
  case IRP_MJ_CREATE:
  case IRP_MJ_CLEANUP:
  case IRP_MJ_CLOSE:
    break;
  case IRP_MJ_DEVICE_CONTROL:
    Status = Control(Irp, &Information);
    // Control sets the length before it runs some of the handlers, so a handler that fails, such
    // as Send without a call, would otherwise report output.
    if (!NT_SUCCESS(Status)) {
      Information = 0;
    }
    break;
  default:
    Status = STATUS_INVALID_DEVICE_REQUEST;
  }
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  // The IRP must not be touched after this, which is why the status is returned from the local
  // variable.
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

UNICODE_STRING Name(const char16_t* Text)
{
  UNICODE_STRING String;
  // The string only points at Text, so Text must outlive it; the callers pass literals.
  RtlInitUnicodeString(&String, Text);
  return String;
}

VOID NTAPI Unload(PDRIVER_OBJECT)
{
  // Has to come first: the callbacks of the teardown still use the packet pool, the hooks and the
  // VC list that are released below.
  StandIn.DeregisterProtocol();
  UNICODE_STRING Link = Name(u"\\??\\NdisWanStandIn");
  IoDeleteSymbolicLink(&Link);
  IoDeleteDevice(g_Control);
  g_Control = nullptr;
  NdisFreePacketPool(g_PacketPool);
  for (STANDIN_VC* Vc : StandIn.Vcs()) {
    // VCs still listed are freed directly, as the protocol that could have deleted them is gone.
    delete Vc;
  }
  StandIn.VcList.clear();
  // Swapping with an empty temporary gives the memory back, where clear() could keep the capacity
  // allocated.
  std::vector<std::vector<UCHAR>>().swap(g_Received);
  std::vector<std::string>().swap(StandIn.EventList);
  std::vector<std::string>().swap(StandIn.ViolationList);
  std::vector<std::vector<UCHAR>>().swap(StandIn.Received);
  std::vector<NDIS_HANDLE>().swap(StandIn.Saps);
  StandIn.OnSendComplete = nullptr;
  StandIn.OnIncomingCall = nullptr;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
  // All requests go to one routine, which refuses the kinds it does not handle.
  for (PDRIVER_DISPATCH& Routine : Driver->MajorFunction) {
    Routine = Dispatch;
  }
  UNICODE_STRING Device = Name(u"\\Device\\NdisWanStandIn");
  // The device type is the upper half of the control codes: 0x8A00 in 0x8A002000.
  NTSTATUS Status = IoCreateDevice(Driver, 0, &Device, 0x8A00, 0, FALSE, &g_Control);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  g_Control->Flags &= ~DO_DEVICE_INITIALIZING;
  UNICODE_STRING Link = Name(u"\\??\\NdisWanStandIn");
  NDIS_STATUS PoolStatus;
  NdisAllocatePacketPoolEx(&PoolStatus, &g_PacketPool, kPacketDescriptors, 0, 16);
  Status = PoolStatus == NDIS_STATUS_SUCCESS ? IoCreateSymbolicLink(&Link, &Device) : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(Status)) {
    // The hooks are set before the registration, since binding, and then calls, may follow from it
    // at once.
    StandIn.OnSendComplete = SendCompleted;
    StandIn.OnIncomingCall = AnswerLater;
    Status = StandIn.RegisterProtocol();
    if (!NT_SUCCESS(Status)) {
      IoDeleteSymbolicLink(&Link);
    }
  }
  if (!NT_SUCCESS(Status)) {
    // Undoes only what was reached: the pool may not exist, but the device does at this point, and
    // the link was already removed above if the registration failed.
    if (g_PacketPool != NULL) {
      NdisFreePacketPool(g_PacketPool);
    }
    IoDeleteDevice(g_Control);
    return Status;
  }
  Driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
