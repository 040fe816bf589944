// Requests of user processes, as the system services NtCreateFile, NtReadFile, NtWriteFile,
// NtDeviceIoControlFile, NtCancelIoFile and NtClose serve them on Windows.
#include "io_user.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <set>

#include "io_internal.h"
#include "ke_thread.h"
#include "ob_object.h"
#include "vf_stop.h"

struct _KV_PROCESS {
  ULONG ProcessId = 0;
  BOOLEAN Is32Bit = FALSE;
  std::atomic<LONG> References{1}; // the creator's, and one per request in flight

  std::mutex Lock;
  std::condition_variable Ended;
  std::map<ULONG_PTR, PFILE_OBJECT> Handles;
  ULONG_PTR NextHandle = 4;
  std::set<IOP_IRP_RECORD*> Pending; // each holds a reference on its record
  bool Terminated = false;
  KEVENT PendingDrained; // set once the process has ended and its last request is done
  // Requests between their completion and their end: the callback, then the drop of their file reference.
  ULONG Ending = 0;
};

namespace {

thread_local PKV_PROCESS CurrentProcess = NULL;

// How long process exit waits for its cancelled requests before it goes on without them, as on Windows.
const LONGLONG CancelWait100ns = 5LL * 60 * 10000000;

// Maximum path length of the Windows object manager, in characters.
const ULONG MaximumPathLength = 32767;

void ReleaseProcess(PKV_PROCESS Process)
{
  if (--Process->References == 0) {
    delete Process;
  }
}

PFILE_OBJECT ReferenceHandle(PKV_PROCESS Process, HANDLE Handle)
{
  std::lock_guard<std::mutex> Guard(Process->Lock);
  auto Found = Process->Handles.find((ULONG_PTR)Handle);
  if (Found == Process->Handles.end() || Process->Terminated) {
    return NULL;
  }
  ObReferenceObject(Found->second);
  return Found->second;
}

void CloseFileHandle(PFILE_OBJECT FileObject)
{
  if (--IopFileExtension(FileObject)->HandleCount == 0) {
    IopCleanupFile(FileObject);
  }
  ObDereferenceObject(FileObject);
}

// The driver works on the I/O manager's copy of the caller's buffers: the caller's memory is read only during
// the request call and written only right before its callback, so a process that is gone is never touched.
bool MakeShadow(IOP_IRP_RECORD* Record, const VOID* Input, ULONG InputLength, PVOID Output, ULONG OutputLength)
{
  SIZE_T Size = (SIZE_T)InputLength + OutputLength;
  if (Size == 0) {
    return true;
  }
  Record->Shadow = static_cast<PUCHAR>(malloc(Size));
  if (Record->Shadow == NULL) {
    return false;
  }
  if (InputLength != 0) {
    memcpy(Record->Shadow, Input, InputLength);
  }
  if (OutputLength != 0) {
    // Bytes the driver leaves alone stay as the caller had them.
    memcpy(Record->Shadow + InputLength, Output, OutputLength);
  }
  Record->CallerOutput = Output;
  Record->CallerOutputLength = OutputLength;
  Record->ShadowOutputOffset = InputLength;
  return true;
}

void DropShadow(IOP_IRP_RECORD* Record)
{
  free(Record->Shadow);
  Record->Shadow = NULL;
}

VOID FinishUserRequest(PIRP Irp, IOP_IRP_RECORD* Record)
{
  IopReleaseTransfer(Irp, Record);
  NTSTATUS Status = Irp->IoStatus.Status;
  ULONG_PTR Information = Irp->IoStatus.Information;
  PKV_PROCESS Process = Record->Process;
  bool Deliver;
  bool WasPending;
  bool Drained;
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    WasPending = Process->Pending.erase(Record) != 0;
    Deliver = !Process->Terminated;
    Drained = Process->Terminated && WasPending && Process->Pending.empty();
    Process->Ending++;
  }
  if (Deliver) {
    if (Record->CallerOutputLength != 0) {
      memcpy(Record->CallerOutput, Record->Shadow + Record->ShadowOutputOffset, Record->CallerOutputLength);
    }
    Record->UserCompletion(Record->UserContext, Status, Information);
  }
  if (WasPending) {
    IopReleaseIrpRecord(Record);
  }
  DropShadow(Record);
  PFILE_OBJECT FileObject = Record->FileObject;
  // On Windows this part runs in the issuing thread, by an APC: a CLOSE the request's end owes comes from there,
  // never from inside the IoCompleteRequest of a driver's own thread, which may be the one the CLOSE waits for.
  const bool OnIssuingThread = Irp->Tail.Overlay.Thread == PsGetCurrentThread();
  IopRetireIrpRecord(Record);
  if (OnIssuingThread) {
    ObDereferenceObject(FileObject);
  } else {
    ObpDereferenceDeferDelete(FileObject);
  }
  // Only now: the exit closes the handles next, and a file this request still held would owe its CLOSE later.
  if (Drained) {
    KeSetEvent(&Process->PendingDrained, IO_NO_INCREMENT, FALSE);
  }
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    if (--Process->Ending == 0) {
      Process->Ended.notify_all();
    }
  }
  ReleaseProcess(Process);
}

enum class REQUEST { Read, Write, DeviceControl };

struct USER_REQUEST {
  REQUEST Kind;
  PVOID Buffer; // read or write data, or the output buffer
  ULONG Length;
  PLARGE_INTEGER ByteOffset;
  ULONG IoControlCode;
  const VOID* InputBuffer;
  ULONG InputBufferLength;
};

bool Granted(PFILE_OBJECT FileObject, const USER_REQUEST& Request)
{
  ACCESS_MASK Access = IopFileExtension(FileObject)->GrantedAccess;
  switch (Request.Kind) {
  case REQUEST::Read:
    return (Access & FILE_READ_DATA) != 0;
  case REQUEST::Write:
    return (Access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  case REQUEST::DeviceControl: {
    ULONG Required = (Request.IoControlCode >> 14) & 3;
    return (!(Required & FILE_READ_ACCESS) || (Access & FILE_READ_DATA)) &&
           (!(Required & FILE_WRITE_ACCESS) || (Access & FILE_WRITE_DATA));
  }
  }
  return false;
}

NTSTATUS Reject(PKV_USER_IO_COMPLETION Completion, PVOID Context, NTSTATUS Status)
{
  Completion(Context, Status, 0);
  return Status;
}

NTSTATUS SendUserRequest(PKV_PROCESS Process, HANDLE Handle, const USER_REQUEST& Request, ULONG ThreadId,
                         PKV_USER_IO_COMPLETION Completion, PVOID Context)
{
  PFILE_OBJECT FileObject = ReferenceHandle(Process, Handle);
  if (FileObject == NULL) {
    return Reject(Completion, Context, STATUS_INVALID_HANDLE);
  }
  if (!Granted(FileObject, Request)) {
    ObDereferenceObject(FileObject);
    return Reject(Completion, Context, STATUS_ACCESS_DENIED);
  }
  PDEVICE_OBJECT Top = IoGetRelatedDeviceObject(FileObject);
  IOP_IRP_RECORD* Record = NULL;
  PIRP Irp = IopAllocateIrp(Top->StackSize, IOP_IRP_KIND::User, NULL, &Record);
  if (Irp == NULL) {
    ObDereferenceObject(FileObject);
    return Reject(Completion, Context, STATUS_INSUFFICIENT_RESOURCES);
  }
  Irp->RequestorMode = UserMode;
  Irp->Tail.Overlay.OriginalFileObject = FileObject;
  Irp->Tail.Overlay.Thread = PsGetCurrentThread();
  NTSTATUS Status = STATUS_SUCCESS;
  bool Shadowed;
  if (Request.Kind == REQUEST::DeviceControl) {
    Shadowed = MakeShadow(Record, Request.InputBuffer, Request.InputBufferLength, Request.Buffer, Request.Length);
  } else if (Request.Kind == REQUEST::Write) {
    Shadowed = MakeShadow(Record, Request.Buffer, Request.Length, NULL, 0);
  } else {
    Shadowed = MakeShadow(Record, NULL, 0, Request.Buffer, Request.Length);
  }
  if (!Shadowed) {
    Status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (Request.Kind == REQUEST::DeviceControl) {
    Status = IopMapDeviceControl(Irp, Record, IRP_MJ_DEVICE_CONTROL, Request.IoControlCode,
                                 Request.InputBufferLength ? Record->Shadow : NULL, Request.InputBufferLength,
                                 Request.Length ? Record->Shadow + Record->ShadowOutputOffset : NULL, Request.Length);
  } else {
    Status = IopMapReadWrite(Irp, Record, Top, Request.Kind == REQUEST::Read ? IRP_MJ_READ : IRP_MJ_WRITE,
                             Request.Length ? Record->Shadow : NULL, Request.Length, Request.ByteOffset);
  }
  if (!NT_SUCCESS(Status)) {
    DropShadow(Record);
    IopReleaseTransfer(Irp, Record);
    IopRetireIrpRecord(Record);
    ObDereferenceObject(FileObject);
    return Reject(Completion, Context, Status);
  }
  IoGetNextIrpStackLocation(Irp)->FileObject = FileObject;
  bool Terminating = false;
  Record->Process = Process;
  Record->FileObject = FileObject;
  Record->ThreadId = ThreadId;
  Record->UserContext = Context;
  Record->UserCompletion = Completion;
  Record->UserFinish = FinishUserRequest;
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    if (Process->Terminated) {
      // The process ended while this request was being built: it is owed no callback.
      Record->Process = NULL;
      Record->FileObject = NULL;
      Terminating = true;
    } else {
      Process->References++;
      Record->References++;
      Process->Pending.insert(Record);
    }
  }
  if (Terminating) {
    DropShadow(Record);
    IopReleaseTransfer(Irp, Record);
    IopRetireIrpRecord(Record);
    ObDereferenceObject(FileObject);
    return STATUS_PROCESS_IS_TERMINATING;
  }
  PKV_PROCESS Previous = CurrentProcess;
  CurrentProcess = Process;
  Status = IopCallDriverChecked(Top, Irp);
  CurrentProcess = Previous;
  return Status;
}

// The driver that holds a request: the dispatch routine of its current stack location.
const void* HolderOf(IOP_IRP_RECORD* Record)
{
  CCHAR Location = Record->Irp->CurrentLocation;
  if (Location < 1 || Location > IOP_MAXIMUM_STACK_SIZE) {
    return NULL;
  }
  return Record->LocationDispatch[(UCHAR)Location];
}

// A request that ignores its cancel keeps the exiting process, and its handles, for the bound; after that the
// process goes on ending and the request is left to the driver. The records are referenced by the caller.
void WaitForCancelledRequests(PKV_PROCESS Process, const std::set<IOP_IRP_RECORD*>& Cancelled)
{
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    if (Process->Pending.empty()) {
      return;
    }
  }
  LARGE_INTEGER Bound;
  Bound.QuadPart = -CancelWait100ns;
  if (KeWaitForSingleObject(&Process->PendingDrained, Executive, KernelMode, FALSE, &Bound) != STATUS_TIMEOUT) {
    return;
  }
  for (IOP_IRP_RECORD* Record : Cancelled) {
    if (!Record->Completed.load()) {
      VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, HolderOf(Record),
             "request not completed after cancel at process exit", (ULONG_PTR)Record->Irp);
    }
  }
}

} // namespace

PKV_PROCESS IopCurrentProcess()
{
  return CurrentProcess;
}

BOOLEAN IopProcessIs32Bit(PKV_PROCESS Process)
{
  return Process != NULL ? Process->Is32Bit : FALSE;
}

// A system service runs in its caller's process: while a thread sends a user process's request to a driver, it
// is in that process; otherwise it is in the system process.
extern "C" HANDLE NTAPI PsGetCurrentProcessId(VOID)
{
  return (HANDLE)(ULONG_PTR)(CurrentProcess != NULL ? CurrentProcess->ProcessId : KI_SYSTEM_PROCESS_ID);
}

extern "C" {

PKV_PROCESS NTAPI KvIoCreateProcess(ULONG ProcessId, BOOLEAN Is32Bit)
{
  PKV_PROCESS Process = new (std::nothrow) KV_PROCESS;
  if (Process != NULL) {
    Process->ProcessId = ProcessId;
    Process->Is32Bit = Is32Bit;
    KeInitializeEvent(&Process->PendingDrained, NotificationEvent, FALSE);
  }
  return Process;
}

VOID NTAPI KvIoTerminateProcess(PKV_PROCESS Process)
{
  std::set<IOP_IRP_RECORD*> Pending;
  std::map<ULONG_PTR, PFILE_OBJECT> Handles;
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    Process->Terminated = true;
    for (IOP_IRP_RECORD* Record : Process->Pending) {
      Record->References++;
    }
    Pending = Process->Pending;
    Handles.swap(Process->Handles);
  }
  // As at thread exit on Windows: the pending requests are cancelled first, then the handle table goes.
  for (IOP_IRP_RECORD* Record : Pending) {
    if (!Record->Completed.load()) {
      IoCancelIrp(Record->Irp);
    }
  }
  WaitForCancelledRequests(Process, Pending);
  for (IOP_IRP_RECORD* Record : Pending) {
    IopReleaseIrpRecord(Record);
  }
  // Also a request that completed just before on another thread ends first, as its I/O completion ends before
  // the thread's rundown goes on: its file reference never outlives the handles, so the last close sends CLOSE
  // here and not later from a worker.
  {
    std::unique_lock<std::mutex> Guard(Process->Lock);
    Process->Ended.wait(Guard, [Process] { return Process->Ending == 0; });
  }
  for (const auto& [Value, FileObject] : Handles) {
    CloseFileHandle(FileObject);
  }
  ReleaseProcess(Process);
}

ULONG NTAPI KvIoProcessId(PKV_PROCESS Process)
{
  return Process->ProcessId;
}

BOOLEAN NTAPI KvIoIs32BitProcess(PKV_PROCESS Process)
{
  return Process->Is32Bit;
}

NTSTATUS NTAPI KvIoUserCreateFile(PKV_PROCESS Process, PCWSTR Path, ULONG PathLength, ACCESS_MASK DesiredAccess,
                                  ULONG ShareAccess, PHANDLE Handle)
{
  *Handle = NULL;
  if (Path == NULL || PathLength == 0 || PathLength > MaximumPathLength) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::u16string Name(Path, PathLength);
  while (!Name.empty() && Name.back() == 0) {
    Name.pop_back(); // a caller's terminator is no part of the name
  }
  if (Name.empty()) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  if (Name.rfind(u"\\\\.\\", 0) == 0 || Name.rfind(u"\\\\?\\", 0) == 0) {
    Name = u"\\??\\" + Name.substr(4);
  } else if (Name[0] != u'\\' || Name.rfind(u"\\\\", 0) == 0) {
    // A drive path or a UNC share: no file system lives here.
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  PFILE_OBJECT FileObject = NULL;
  PKV_PROCESS Previous = CurrentProcess;
  CurrentProcess = Process;
  NTSTATUS Status = IopCreateFile(Name, DesiredAccess, ShareAccess, UserMode, &FileObject);
  CurrentProcess = Previous;
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  IopFileExtension(FileObject)->HandleCount = 1;
  bool Inserted = false;
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    if (!Process->Terminated) {
      ULONG_PTR Value = Process->NextHandle;
      Process->NextHandle += 4;
      Process->Handles.emplace(Value, FileObject);
      *Handle = (HANDLE)Value;
      Inserted = true;
    }
  }
  if (!Inserted) {
    CloseFileHandle(FileObject);
    return STATUS_PROCESS_IS_TERMINATING;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KvIoUserRead(PKV_PROCESS Process, HANDLE Handle, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                            ULONG ThreadId, PKV_USER_IO_COMPLETION Completion, PVOID Context)
{
  USER_REQUEST Request = {REQUEST::Read, Buffer, Length, ByteOffset, 0, NULL, 0};
  return SendUserRequest(Process, Handle, Request, ThreadId, Completion, Context);
}

NTSTATUS NTAPI KvIoUserWrite(PKV_PROCESS Process, HANDLE Handle, const VOID* Buffer, ULONG Length,
                             PLARGE_INTEGER ByteOffset, ULONG ThreadId, PKV_USER_IO_COMPLETION Completion,
                             PVOID Context)
{
  USER_REQUEST Request = {REQUEST::Write, const_cast<PVOID>(Buffer), Length, ByteOffset, 0, NULL, 0};
  return SendUserRequest(Process, Handle, Request, ThreadId, Completion, Context);
}

NTSTATUS NTAPI KvIoUserDeviceIoControl(PKV_PROCESS Process, HANDLE Handle, ULONG IoControlCode, const VOID* InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                       ULONG ThreadId, PKV_USER_IO_COMPLETION Completion, PVOID Context)
{
  USER_REQUEST Request = {REQUEST::DeviceControl, OutputBuffer, OutputBufferLength, NULL,
                          IoControlCode,          InputBuffer,  InputBufferLength};
  return SendUserRequest(Process, Handle, Request, ThreadId, Completion, Context);
}

NTSTATUS NTAPI KvIoUserCancel(PKV_PROCESS Process, HANDLE Handle, ULONG ThreadId, PVOID Context)
{
  std::vector<IOP_IRP_RECORD*> Matching;
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    auto Found = Process->Handles.find((ULONG_PTR)Handle);
    if (Found == Process->Handles.end()) {
      return STATUS_INVALID_HANDLE;
    }
    for (IOP_IRP_RECORD* Record : Process->Pending) {
      if (Record->FileObject == Found->second && (ThreadId == 0 || Record->ThreadId == ThreadId) &&
          (Context == NULL || Record->UserContext == Context)) {
        Record->References++;
        Matching.push_back(Record);
      }
    }
  }
  for (IOP_IRP_RECORD* Record : Matching) {
    if (!Record->Completed.load()) {
      IoCancelIrp(Record->Irp);
    }
    IopReleaseIrpRecord(Record);
  }
  return Matching.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

PFILE_OBJECT NTAPI KvIoReferenceFileOfHandle(PKV_PROCESS Process, HANDLE Handle)
{
  return ReferenceHandle(Process, Handle);
}

NTSTATUS NTAPI KvIoUserClose(PKV_PROCESS Process, HANDLE Handle)
{
  PFILE_OBJECT FileObject;
  {
    std::lock_guard<std::mutex> Guard(Process->Lock);
    auto Found = Process->Handles.find((ULONG_PTR)Handle);
    if (Found == Process->Handles.end()) {
      return STATUS_INVALID_HANDLE;
    }
    FileObject = Found->second;
    Process->Handles.erase(Found);
  }
  CloseFileHandle(FileObject);
  return STATUS_SUCCESS;
}

} // extern "C"
