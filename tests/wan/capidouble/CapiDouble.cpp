/*
 * Plays a CAPI driver at \Device\CAPI201, so that tests can script its answers and inspect what a
 * client sends. IRPs enter at Dispatch: registrations and information requests are answered, puts
 * are copied into their application's record, and gets wait in a cancel-safe queue. A worker
 * thread pairs a waiting get with the oldest pending entry of the same application and completes
 * it. All of this shares one global State: its mutex guards the application lists, a separate spin
 * lock the get queue, and the Wait functions sleep on its condition variable. Create must succeed
 * before the control functions are used, and Destroy ends the double.
 */
#include "CapiDouble.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "CapiDeviceIo.h"
#include "CapiType3Input.h"
#include "ke_control.h"
#include "ldr_loader.h"

namespace capidouble {
namespace {

constexpr ULONG MaxApplications = 16;
// The high byte is the subcommand and the low byte the command, as CommandWord builds it.
constexpr USHORT DataB3Req = 0x8086;
constexpr USHORT DataB3Conf = 0x8186;
constexpr USHORT DataB3Ind = 0x8286;
// The data pointer at 12 is eight bytes wide, so the length follows at 20 and the two-byte handle
// at 22.
constexpr ULONG DataPointerOffset = 12;
constexpr ULONG DataLengthOffset = 20;
constexpr ULONG DataHandleOffset = 22;

// Reads a little-endian word, so the bytes 10 00 give 16. The caller must know that the message
// reaches Offset + 1.
USHORT Word(const UCHAR* Message, ULONG Offset)
{
  return static_cast<USHORT>(Message[Offset] | Message[Offset + 1] << 8);
}

USHORT CommandWord(const UCHAR* Message)
{
  return static_cast<USHORT>(Message[5] << 8 | Message[4]);
}

// What one get will be answered with: a message with optional data, a failure status, or success
// without a message. HasMessage tells the last from the first.
struct ENTRY {
  NTSTATUS Status = STATUS_SUCCESS;
  bool HasMessage = true;
  std::vector<UCHAR> Message;
  std::vector<UCHAR> Data;
};

// One opened file object. AppId stays 0 until a registration succeeds, and FileObject becomes NULL
// at close while the rest stays readable for the tests.
struct APPLICATION {
  PFILE_OBJECT FileObject = NULL;
  ULONG AppId = 0;
  std::vector<UCHAR> Record;
  std::deque<PUT> Puts;
  std::deque<ENTRY> Pending;
  // Set from the moment an entry leaves Pending until its get is completed; without it
  // WaitDelivered would take an entry still on its way for delivered.
  bool Delivering = false;
  // What the last completed get points at; replaced by the next one.
  std::vector<UCHAR> DeliveredMessage;
  std::vector<UCHAR> DeliveredData;
};
using APP = std::shared_ptr<APPLICATION>;

struct DOUBLE_STATE {
  PDRIVER_OBJECT Driver = NULL;
  PDEVICE_OBJECT Device = NULL;
  PVOID Worker = NULL;
  KEVENT Wake;
  bool Stopping = false;

  IO_CSQ Csq;
  KSPIN_LOCK CsqLock;
  // The list and its count change only under CsqLock, not under the mutex.
  LIST_ENTRY QueuedGets;
  ULONG QueuedCount = 0;

  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<APP> Open;
  // Closed applications are kept so that tests can still read their puts and registration records.
  std::vector<APP> Closed;
  ULONG Releases = 0;

  NTSTATUS RegisterStatus = STATUS_SUCCESS;
  bool RegisterZero = false;
  NTSTATUS PutStatus = STATUS_SUCCESS;
  bool GetsAtDispatch = false;
  bool KeepAtClose = false;
  bool Held = false;
  bool ConfirmData = false;
  // Zero asks for no pause. PausedThread is non-null while a put is parked and is reset to let it
  // go on.
  USHORT PauseCommand = 0;
  PKTHREAD PausedThread = NULL;
  bool AnswerLater = false;
  std::vector<std::thread> Answerers;
};

DOUBLE_STATE* State = nullptr;

// The caller holds State->Lock. Numbers are reused after a close, so open applications are
// searched first and closed ones from the latest back: if number 1 was closed twice and is not
// open, the second holder is found. Null means nobody had the number.
APP FindLocked(ULONG AppId)
{
  for (const APP& App : State->Open) {
    if (App->AppId == AppId) {
      return App;
    }
  }
  for (auto It = State->Closed.rbegin(); It != State->Closed.rend(); ++It) {
    if ((*It)->AppId == AppId) {
      return *It;
    }
  }
  return nullptr;
}

// FsContext is a bare pointer. It stays valid after the close because the shared pointer moves
// from Open to Closed and lives until Destroy.
APPLICATION* AppOf(PIO_STACK_LOCATION Stack)
{
  return static_cast<APPLICATION*>(Stack->FileObject->FsContext);
}

// The event resets itself and does not count, so several wakes can merge into one. That loses
// nothing, because the worker delivers until nothing more fits.
void WakeWorker()
{
  KeSetEvent(&State->Wake, IO_NO_INCREMENT, FALSE);
}

// The status has to be stored before IoCompleteRequest, after which the IRP no longer belongs to
// this driver. Status is returned from the parameter for the same reason.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// ---- the get queue -----------------------------------------------------------------------------------------------

VOID NTAPI CsqInsert(PIO_CSQ, PIRP Irp)
{
  // The IoCsq functions call CsqAcquire before this and the removal, so neither takes the lock
  // itself and the count stays in step with the list.
  InsertTailList(&State->QueuedGets, &Irp->Tail.Overlay.ListEntry);
  State->QueuedCount++;
}

VOID NTAPI CsqRemove(PIO_CSQ, PIRP Irp)
{
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  State->QueuedCount--;
}

// The peek context is the file object of the application whose get is wanted; NULL takes any.
PIRP NTAPI CsqPeekNext(PIO_CSQ, PIRP Irp, PVOID PeekContext)
{
  PLIST_ENTRY Head = &State->QueuedGets;
  // A null Irp starts the search at the head, any other continues behind that IRP.
  for (PLIST_ENTRY Entry = Irp == NULL ? Head->Flink : Irp->Tail.Overlay.ListEntry.Flink; Entry != Head;
       Entry = Entry->Flink) {
    PIRP Next = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
    if (PeekContext == NULL || IoGetCurrentIrpStackLocation(Next)->FileObject == PeekContext) {
      return Next;
    }
  }
  return NULL;
}

VOID NTAPI CsqAcquire(PIO_CSQ, PKIRQL Irql)
{
  KeAcquireSpinLock(&State->CsqLock, Irql);
}

VOID NTAPI CsqRelease(PIO_CSQ, KIRQL Irql)
{
  KeReleaseSpinLock(&State->CsqLock, Irql);
}

VOID NTAPI CsqCompleteCanceled(PIO_CSQ, PIRP Irp)
{
  // The IRP is already out of the queue when this is called, so it only has to be completed.
  Complete(Irp, STATUS_CANCELLED);
  State->Changed.notify_all();
}

ULONG QueuedCountNow()
{
  KIRQL Irql;
  KeAcquireSpinLock(&State->CsqLock, &Irql);
  ULONG Count = State->QueuedCount;
  KeReleaseSpinLock(&State->CsqLock, Irql);
  return Count;
}

// ---- the worker ----------------------------------------------------------------------------------------------

void CompleteGet(PIRP Irp, const ENTRY& Entry, APPLICATION* App)
{
  // The answer goes into the caller's own record, reached through Type3InputBuffer, and not into a
  // system buffer.
  auto* Record =
      static_cast<type3InputBuffer*>(IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer);
  if (Entry.HasMessage && NT_SUCCESS(Entry.Status)) {
    App->DeliveredMessage = Entry.Message;
    App->DeliveredData = Entry.Data;
    UCHAR* Data = App->DeliveredData.empty() ? nullptr : App->DeliveredData.data();
    // A test cannot know where the data will lie, so the address is written into the data
    // indication here. The message must hold at least 12 + 8 = 20 bytes for that; without data the
    // pointer becomes null.
    if (App->DeliveredMessage.size() >= DataPointerOffset + sizeof(ULONGLONG) &&
        CommandWord(App->DeliveredMessage.data()) == DataB3Ind) {
      ULONGLONG Pointer = reinterpret_cast<ULONG_PTR>(Data);
      memcpy(App->DeliveredMessage.data() + DataPointerOffset, &Pointer, sizeof(Pointer));
    }
    Record->capiMessage = reinterpret_cast<ULONG_PTR>(App->DeliveredMessage.data());
    Record->b3Data = reinterpret_cast<ULONG_PTR>(Data);
  } else {
    Record->capiMessage = 0;
    Record->b3Data = 0;
  }
  KIRQL Old = PASSIVE_LEVEL;
  // Raising the IRQL around the completion makes the client's completion routine run at
  // DISPATCH_LEVEL.
  if (State->GetsAtDispatch) {
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
  }
  Complete(Irp, Entry.Status, NT_SUCCESS(Entry.Status) ? sizeof(type3InputBuffer) : 0);
  if (State->GetsAtDispatch) {
    KeLowerIrql(Old);
  }
}

// One delivery: the oldest application (by open order) with an entry and a waiting get.
bool DeliverOne()
{
  APP App;
  PIRP Irp = NULL;
  ENTRY Entry;
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    // While held, entries and gets both stay where they are and simply pile up.
    if (State->Held) {
      return false;
    }
    for (const APP& Candidate : State->Open) {
      if (Candidate->Pending.empty()) {
        continue;
      }
      // The entry is popped only once a get is in hand, so an entry without a get stays first in
      // line. The spin lock is taken inside the mutex here; code holding the spin lock must not
      // take the mutex.
      Irp = IoCsqRemoveNextIrp(&State->Csq, Candidate->FileObject);
      if (Irp != NULL) {
        App = Candidate;
        Entry = std::move(App->Pending.front());
        App->Pending.pop_front();
        App->Delivering = true;
        break;
      }
    }
  }
  if (Irp == NULL) {
    return false;
  }
  // Completed outside the mutex, because the client's completion routine may send its next request
  // at once, and that needs the same non-recursive mutex.
  CompleteGet(Irp, Entry, App.get());
  std::lock_guard<std::mutex> Guard(State->Lock);
  App->Delivering = false;
  State->Changed.notify_all();
  return true;
}

VOID NTAPI WorkerThread(PVOID)
{
  for (;;) {
    KeWaitForSingleObject(&State->Wake, Executive, KernelMode, FALSE, NULL);
    while (DeliverOne()) {
    }
    // Stopping is checked after each round of deliveries. Unload sets it before waking the worker,
    // so the last wake cannot be missed.
    std::lock_guard<std::mutex> Guard(State->Lock);
    if (State->Stopping) {
      // Leaving the loop unlocks the mutex first; PsTerminateSystemThread does not return and
      // would run no destructor.
      break;
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- dispatch ------------------------------------------------------------------------------------------------

NTSTATUS Create(PIO_STACK_LOCATION Stack)
{
  auto App = std::make_shared<APPLICATION>();
  App->FileObject = Stack->FileObject;
  Stack->FileObject->FsContext = App.get();
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->Open.push_back(App);
  return STATUS_SUCCESS;
}

NTSTATUS Close(PIO_STACK_LOCATION Stack)
{
  APPLICATION* Closing = AppOf(Stack);
  bool CancelGet;
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    auto It = std::find_if(State->Open.begin(), State->Open.end(),
                           [Closing](const APP& App) { return App.get() == Closing; });
    if (It == State->Open.end()) {
      // A file object that is not in the open list is accepted without counting or cancelling.
      return STATUS_SUCCESS;
    }
    (*It)->FileObject = NULL;
    // Only a registered application counts as released; one that was merely opened does not.
    if ((*It)->AppId != 0) {
      State->Releases++;
    }
    // Copied into Closed before the erase, so the object that FsContext points to always has an
    // owner.
    State->Closed.push_back(*It);
    State->Open.erase(It);
    CancelGet = !State->KeepAtClose;
    State->Changed.notify_all();
  }
  if (CancelGet) {
    // The search goes by the file object from the stack, since the application's own pointer has
    // been cleared. With KeepAtClose these gets stay queued until Unload.
    while (PIRP Irp = IoCsqRemoveNextIrp(&State->Csq, Stack->FileObject)) {
      Complete(Irp, STATUS_CANCELLED);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS Register(PIRP Irp, PIO_STACK_LOCATION Stack)
{
  if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(capiRegisterParams)) {
    return Complete(Irp, STATUS_INVALID_PARAMETER);
  }
  if (Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
    return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
  }
  APPLICATION* App = AppOf(Stack);
  ULONG AppId = 0;
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    // A scripted failure comes before any change, so the application stays unregistered without a
    // record.
    if (!NT_SUCCESS(State->RegisterStatus)) {
      return Complete(Irp, State->RegisterStatus);
    }
    if (App->AppId != 0) {
      return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* Input = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    // Input and output share the system buffer, so the parameters are saved before the number
    // overwrites them.
    App->Record.assign(Input, Input + sizeof(capiRegisterParams));
    if (!State->RegisterZero) {
      // Takes the lowest number no open application has: with 1 and 3 in use it gives 2. With all
      // 16 taken the loop ends at 17 and the request fails. With RegisterZero it is skipped, and
      // the client gets success with number 0.
      for (AppId = 1; AppId <= MaxApplications; AppId++) {
        if (std::none_of(State->Open.begin(), State->Open.end(), [AppId](const APP& A) { return A->AppId == AppId; })) {
          break;
        }
      }
      if (AppId > MaxApplications) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
      }
      App->AppId = AppId;
    }
    State->Changed.notify_all();
  }
  memcpy(Irp->AssociatedIrp.SystemBuffer, &AppId, sizeof(AppId));
  return Complete(Irp, STATUS_SUCCESS, sizeof(AppId));
}

NTSTATUS Information(PIRP Irp, PIO_STACK_LOCATION Stack, ULONG Needed)
{
  ULONG Length = Stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (Length < Needed) {
    return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
  }
  auto* Output = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
  ULONG Controller = 0;
  if (Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_CAPI_GET_PROFILE &&
      Stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(ULONG)) {
    // The controller number must be read before the memset, because the answer is built in the
    // same buffer.
    memcpy(&Controller, Output, sizeof(Controller));
  }
  memset(Output, 0, Needed);
  switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_CAPI_GET_MANUFACTURER:
    strcpy(reinterpret_cast<char*>(Output), "kvcapi double");
    break;
  case IOCTL_CAPI_GET_VERSION:
    Output[0] = 2;
    break;
  case IOCTL_CAPI_GET_SERIAL_NUMBER:
    strcpy(reinterpret_cast<char*>(Output), "0000001");
    break;
  case IOCTL_CAPI_GET_PROFILE:
    // One controller with two B-channels.
    Output[0] = 1;
    // For controller 0 the answer is only four bytes long and carries just the number of
    // controllers.
    if (Controller != 0) {
      Output[2] = 2;
    }
    break;
  }
  return Complete(Irp, STATUS_SUCCESS, Needed);
}

NTSTATUS AnswerDeviceControl(PIRP Irp, PIO_STACK_LOCATION Stack)
{
  switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_CAPI_REGISTER:
    return Register(Irp, Stack);
  case IOCTL_CAPI_GET_MANUFACTURER:
    return Information(Irp, Stack, CAPI_MANUFACTURER_SIZE);
  case IOCTL_CAPI_GET_VERSION:
    return Information(Irp, Stack, CAPI_VERSION_SIZE);
  case IOCTL_CAPI_GET_SERIAL_NUMBER:
    return Information(Irp, Stack, CAPI_SERIAL_NUMBER_SIZE);
  case IOCTL_CAPI_GET_PROFILE: {
    ULONG Controller = 0;
    if (Stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(ULONG)) {
      memcpy(&Controller, Irp->AssociatedIrp.SystemBuffer, sizeof(Controller));
    }
    return Information(Irp, Stack, Controller == 0 ? sizeof(ULONG) : CAPI_PROFILE_SIZE);
  }
  default:
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS DeviceControl(PIRP Irp, PIO_STACK_LOCATION Stack)
{
  std::unique_lock<std::mutex> Guard(State->Lock);
  if (!State->AnswerLater) {
    // Register locks the same mutex, so it must be free before the request is answered.
    Guard.unlock();
    return AnswerDeviceControl(Irp, Stack);
  }
  // The IRP is marked pending before another thread can complete it, as this routine returns
  // STATUS_PENDING.
  IoMarkIrpPending(Irp);
  PKTHREAD Caller = KeGetCurrentThread();
  State->Answerers.emplace_back([Irp, Stack, Caller] {
    // Holds the answer back until the caller is really waiting for it. After 2000 polls of a
    // millisecond it answers anyway, so a caller that never waits does not hang the test.
    for (int Waited = 0; Waited < 2000 && !KiIsThreadWaiting(Caller); Waited++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    AnswerDeviceControl(Irp, Stack);
  });
  return STATUS_PENDING;
}

// Builds the 16-byte confirmation from its request: application number, message number and
// connection are copied from the same offsets, while the data handle moves from 22 to 12. The last
// two bytes stay 0, which reports success.
std::vector<UCHAR> DataB3Confirmation(const UCHAR* Request)
{
  std::vector<UCHAR> Conf(16, 0);
  Conf[0] = 16;
  memcpy(&Conf[2], Request + 2, 2);
  Conf[4] = DataB3Conf & 0xFF;
  Conf[5] = DataB3Conf >> 8;
  memcpy(&Conf[6], Request + 6, 2);
  memcpy(&Conf[8], Request + 8, 4);
  memcpy(&Conf[12], Request + DataHandleOffset, 2);
  return Conf;
}

void PauseIfAsked(USHORT Command)
{
  std::unique_lock<std::mutex> Guard(State->Lock);
  if (State->PauseCommand == 0 || State->PauseCommand != Command) {
    return;
  }
  // Cleared at once, so one put is parked and later ones with the same command pass.
  State->PauseCommand = 0;
  State->PausedThread = KeGetCurrentThread();
  State->Changed.notify_all();
  // The wait gives up the mutex while parked, so other requests and the test can go on using
  // State.
  State->Changed.wait(Guard, [] { return State->PausedThread == NULL; });
}

NTSTATUS Put(PIRP Irp, PIO_STACK_LOCATION Stack)
{
  auto* Record = static_cast<type3InputBuffer*>(Stack->Parameters.DeviceIoControl.Type3InputBuffer);
  if (Record == NULL || Record->capiMessage == 0) {
    return Complete(Irp, STATUS_INVALID_PARAMETER);
  }
  const auto* Message = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Record->capiMessage));
  PUT Recorded;
  // Kept so that a test can check at which IRQL the client sent the message.
  Recorded.Irql = KeGetCurrentIrql();
  // The first word of a message is its total length. The bytes are copied because the client may
  // reuse its buffer once the put is completed.
  Recorded.Message.assign(Message, Message + Word(Message, 0));
  bool IsData = Recorded.Message.size() >= DataHandleOffset + sizeof(USHORT) && CommandWord(Message) == DataB3Req;
  if (IsData && Record->b3Data != 0) {
    const auto* Data = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Record->b3Data));
    Recorded.Data.assign(Data, Data + Word(Message, DataLengthOffset));
  }
  APPLICATION* App = AppOf(Stack);
  NTSTATUS Status;
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    Status = State->PutStatus;
    // A refused put gets no confirmation, but it is still recorded below.
    if (NT_SUCCESS(Status) && IsData && State->ConfirmData) {
      App->Pending.push_back(ENTRY{STATUS_SUCCESS, true, DataB3Confirmation(Message), {}});
    }
    App->Puts.push_back(std::move(Recorded));
    State->Changed.notify_all();
  }
  WakeWorker();
  // Parks before the completion, with the put already recorded, so WaitPut can see the message
  // while its sender is still inside the call.
  PauseIfAsked(CommandWord(Message));
  return Complete(Irp, Status);
}

NTSTATUS Get(PIRP Irp, PIO_STACK_LOCATION Stack)
{
  if (Stack->Parameters.DeviceIoControl.Type3InputBuffer == NULL) {
    return Complete(Irp, STATUS_INVALID_PARAMETER);
  }
  // IoCsqInsertIrp marks the IRP pending itself. The wake must follow the insertion: an entry may
  // already be waiting for this get, and a wake before it could find nothing to pair.
  IoCsqInsertIrp(&State->Csq, Irp, NULL);
  WakeWorker();
  return STATUS_PENDING;
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  switch (Stack->MajorFunction) {
  case IRP_MJ_CREATE:
    return Complete(Irp, Create(Stack));
  case IRP_MJ_CLEANUP:
    // Cleanup leaves queued gets alone; they are cancelled at close, if at all.
    return Complete(Irp, STATUS_SUCCESS);
  case IRP_MJ_CLOSE:
    return Complete(Irp, Close(Stack));
  case IRP_MJ_DEVICE_CONTROL:
    return DeviceControl(Irp, Stack);
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_CAPI_PUT_MESSAGE:
      return Put(Irp, Stack);
    case IOCTL_CAPI_GET_MESSAGE:
      return Get(Irp, Stack);
    }
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  default:
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

VOID NTAPI Unload(PDRIVER_OBJECT)
{
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->Stopping = true;
  }
  WakeWorker();
  // The worker has to be gone before State and the device are, and once it is, no other thread is
  // pairing gets during the loop below.
  KeWaitForSingleObject(State->Worker, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(State->Worker);
  // The NULL context matches gets of any application, including those kept past their close.
  while (PIRP Irp = IoCsqRemoveNextIrp(&State->Csq, NULL)) {
    Complete(Irp, STATUS_CANCELLED);
  }
  IoDeleteDevice(State->Device);
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
  for (PDRIVER_DISPATCH& Routine : Driver->MajorFunction) {
    Routine = Dispatch;
  }
  Driver->DriverUnload = Unload;
  UNICODE_STRING Name;
  RtlInitUnicodeString(&Name, u"\\Device\\CAPI201");
  NTSTATUS Status = IoCreateDevice(Driver, 0, &Name, FILE_DEVICE_UNKNOWN, 0, FALSE, &State->Device);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  State->Device->Flags |= DO_BUFFERED_IO;
  State->Device->Flags &= ~DO_DEVICE_INITIALIZING;
  HANDLE Handle;
  Status = PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, WorkerThread, NULL);
  if (NT_SUCCESS(Status)) {
    // The handle is turned into an object reference, which Unload waits on and then drops.
    Status = ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &State->Worker, NULL);
    ZwClose(Handle);
  }
  if (!NT_SUCCESS(Status)) {
    IoDeleteDevice(State->Device);
  }
  return Status;
}

// Done runs with State->Lock held, so it may call FindLocked but must not lock. It is evaluated
// again at each notification and once more at the timeout.
template <typename PREDICATE>
bool WaitUntil(ULONG TimeoutMilliseconds, PREDICATE Done)
{
  std::unique_lock<std::mutex> Guard(State->Lock);
  return State->Changed.wait_for(Guard, std::chrono::milliseconds(TimeoutMilliseconds), Done);
}

void AddEntry(ULONG AppId, ENTRY Entry)
{
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    APP App = FindLocked(AppId);
    if (App == nullptr) {
      // An entry for an unknown number is dropped silently. One for a closed application is queued
      // but stays there, as the worker looks at open ones only.
      return;
    }
    App->Pending.push_back(std::move(Entry));
  }
  WakeWorker();
}

} // namespace

NTSTATUS Create()
{
  State = new DOUBLE_STATE;
  KeInitializeEvent(&State->Wake, SynchronizationEvent, FALSE);
  KeInitializeSpinLock(&State->CsqLock);
  InitializeListHead(&State->QueuedGets);
  IoCsqInitialize(&State->Csq, CsqInsert, CsqRemove, CsqPeekNext, CsqAcquire, CsqRelease, CsqCompleteCanceled);
  // The event, lock and queue are initialised before this call because Entry starts the worker,
  // which uses them at once.
  NTSTATUS Status = KvCreateDriver(u"kvcapidouble", Entry, &State->Driver);
  if (!NT_SUCCESS(Status)) {
    delete State;
    State = nullptr;
  }
  return Status;
}

NTSTATUS Destroy()
{
  if (State == nullptr) {
    return STATUS_SUCCESS;
  }
  // Late answers still use State and their IRPs, so these threads are joined before the driver is
  // unloaded and State deleted.
  for (std::thread& Answerer : State->Answerers) {
    Answerer.join();
  }
  NTSTATUS Status = KvUnloadDriver(State->Driver);
  delete State;
  State = nullptr;
  return Status;
}

void SetRegisterAnswer(NTSTATUS Status, bool AnswerZero)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->RegisterStatus = Status;
  State->RegisterZero = AnswerZero;
}

void AnswerRequestsOnceTheCallerWaits(bool Later)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->AnswerLater = Later;
}

void SetPutStatus(NTSTATUS Status)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->PutStatus = Status;
}

void CompleteGetsAtDispatch(bool AtDispatch)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->GetsAtDispatch = AtDispatch;
}

void KeepGetsAtClose(bool Keep)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->KeepAtClose = Keep;
}

void HoldCompletions(bool Hold)
{
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->Held = Hold;
  }
  // Needed when the hold ends: what piled up meanwhile has used up its own wakes. When a hold
  // begins, the worker just finds nothing to do.
  WakeWorker();
}

void ConfirmDataAtOnce(bool AtOnce)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  State->ConfirmData = AtOnce;
}

// Tells whether Operation is blocked while Held is stopped inside a put of the given command. Held
// runs on one thread until PauseIfAsked parks it, then Operation starts on a second. The result is
// true only if the pause was reached and Operation had not finished when it was looked at. Both
// threads are joined before returning, so both functions must be able to end once the put is
// released.
bool BlockedWhileHeldAtPut(USHORT CommandWord, const std::function<void()>& Held,
                           const std::function<void()>& Operation)
{
  {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->PauseCommand = CommandWord;
  }
  // PauseCommand is cleared as well, so that a put arriving after a timed-out wait is not parked
  // with nobody left to release it.
  auto Release = [] {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->PauseCommand = 0;
    State->PausedThread = NULL;
    State->Changed.notify_all();
  };
  std::thread HeldThread(Held);
  bool Paused = WaitUntil(5000, [] { return State->PausedThread != NULL; });
  std::atomic<PKTHREAD> Worker{nullptr};
  std::atomic<bool> Finished{false};
  std::atomic<bool> Released{false};
  std::thread Thread([&] {
    Worker = KeGetCurrentThread();
    Operation();
    Finished = true;
    // The thread's kernel object ends with the thread: it stays until the loops below no longer look at it.
    while (!Released.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Ends as soon as Operation finishes or its thread is seen waiting, otherwise after 5000 polls.
  // An unset Worker counts as not yet waiting.
  for (int I = 0; I < 5000 && !Finished.load() && (Worker.load() == nullptr || !KiIsThreadWaiting(Worker.load()));
       I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Taken before the release, since afterwards Operation can finish and the difference would be
  // lost.
  bool Blocked = Paused && !Finished.load();
  Release();
  for (int I = 0; I < 5000 && !Finished.load(); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Released = true;
  Thread.join();
  HeldThread.join();
  return Blocked;
}

std::vector<ULONG> Applications()
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  std::vector<ULONG> Ids;
  for (const APP& App : State->Open) {
    if (App->AppId != 0) {
      Ids.push_back(App->AppId);
    }
  }
  // The open list is in order of opening, which reused numbers can upset: if 1 closes and opens
  // again beside 2, the list holds 2, 1.
  std::sort(Ids.begin(), Ids.end());
  return Ids;
}

ULONG Opens()
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  // Counts opened file objects whether or not they have registered, unlike Applications.
  return static_cast<ULONG>(State->Open.size());
}

ULONG Releases()
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  return State->Releases;
}

std::vector<UCHAR> RegisterRecord(ULONG AppId)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  APP App = FindLocked(AppId);
  return App == nullptr ? std::vector<UCHAR>() : App->Record;
}

ULONG QueuedGets()
{
  return QueuedCountNow();
}

bool WaitPut(ULONG AppId, PUT* Put, ULONG TimeoutMilliseconds)
{
  std::unique_lock<std::mutex> Guard(State->Lock);
  APP App;
  bool Got = State->Changed.wait_for(Guard, std::chrono::milliseconds(TimeoutMilliseconds), [&] {
    // Looked up anew at each wake, because the application may register, or close and be replaced,
    // during the wait. A hit removes the oldest put, so repeated calls walk through them in order.
    App = FindLocked(AppId);
    return App != nullptr && !App->Puts.empty();
  });
  if (!Got) {
    return false;
  }
  *Put = std::move(App->Puts.front());
  App->Puts.pop_front();
  return true;
}

// Takes what has arrived so far without waiting; an unknown number gives an empty vector.
std::vector<PUT> TakePuts(ULONG AppId)
{
  std::lock_guard<std::mutex> Guard(State->Lock);
  APP App = FindLocked(AppId);
  if (App == nullptr) {
    return {};
  }
  std::vector<PUT> Puts(std::make_move_iterator(App->Puts.begin()), std::make_move_iterator(App->Puts.end()));
  App->Puts.clear();
  return Puts;
}

bool WaitRegistered(ULONG AppId, ULONG TimeoutMilliseconds)
{
  return WaitUntil(TimeoutMilliseconds, [AppId] {
    // Only open applications count, so a closed one that had this number does not satisfy the
    // wait.
    return std::any_of(State->Open.begin(), State->Open.end(), [AppId](const APP& App) { return App->AppId == AppId; });
  });
}

void Inject(ULONG AppId, const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data)
{
  AddEntry(AppId, ENTRY{STATUS_SUCCESS, true, Message, Data});
}

void InjectFailure(ULONG AppId, NTSTATUS Status)
{
  AddEntry(AppId, ENTRY{Status, false, {}, {}});
}

void InjectEmpty(ULONG AppId)
{
  // The get succeeds, but both pointers in the client's record are zero.
  AddEntry(AppId, ENTRY{STATUS_SUCCESS, false, {}, {}});
}

bool WaitDelivered(ULONG AppId, ULONG TimeoutMilliseconds)
{
  return WaitUntil(TimeoutMilliseconds, [AppId] {
    APP App = FindLocked(AppId);
    // An unknown number counts as delivered, since nothing can be pending for it.
    return App == nullptr || (App->Pending.empty() && !App->Delivering);
  });
}

} // namespace capidouble
