// kernel32 device files: CreateFile on "\\.\X" (any other name opens a regular file, DiskFile.cpp), ReadFile,
// WriteFile, DeviceIoControl, overlapped completion, GetOverlappedResult, CancelIo, CloseHandle. The I/O manager
// of the PC does the method mapping; here each call becomes one gate request, and its reply or completion is
// delivered the way Windows delivers it.
#include "DeviceFile.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "DiskFile.h"
#include "GateClient.h"
#include "HandleTable.h"
#include "SyncObjects.h"
#include "Win32Internal.h"
#include "Win32Thread.h"

namespace {

// Turns Win32 file calls on devices into gate requests and brings their results back to the
// caller. Each call packs its arguments, and SubmitIo wraps them in a reference-counted CDeviceIo,
// lists it as in flight and waits for the first reply; a later completion arrives on the gate's
// receive thread through OnReply, which fills the buffer and OVERLAPPED before it signals anyone.
// The in-flight set lets cancellation find a request by file, OVERLAPPED or thread. An object's
// own lock guards its state, the dispatcher lock guards signals and the set has a third lock,
// which is not taken while a request's lock is held.
enum DEVICE_IO_STATE {
  DeviceIoSubmitted, // waiting for the first reply
  DeviceIoPending,   // the IRP pends in the PC; the completion comes later
  DeviceIoCompleted,
};

// One read, write or device control in flight. The caller's thread and the gate's receive thread share it.
class CDeviceIo final : public CGateReplySink {
public:
  // Takes references on the file, the event and, for a routine, the submitting thread, so these
  // objects outlive a handle closed while the request is in flight. It must run on the submitting
  // thread, because the thread ID and the APC target are taken from the current one.
  CDeviceIo(CDeviceFile* file, LPVOID buffer, DWORD bufferLength, LPOVERLAPPED overlapped, HANDLE event,
            LPOVERLAPPED_COMPLETION_ROUTINE routine)
      : m_File(file), m_Buffer(static_cast<UCHAR*>(buffer)), m_BufferLength(bufferLength), m_Overlapped(overlapped),
        m_Routine(routine), m_ThreadId(GetCurrentThreadId())
  {
    m_File->Reference();
    if (event != nullptr) {
      m_Event = CHandleTable::Reference(event, Win32ObjectEvent);
    }
    if (routine != nullptr) {
      m_Thread = CWin32Thread::Current();
      m_Thread->Reference();
    }
  }

  void AddReference() { m_References.fetch_add(1); }
  void Release()
  {
    // fetch_sub gives the count before the subtraction, so 1 means this was the last reference.
    if (m_References.fetch_sub(1) == 1) {
      delete this;
    }
  }

  void OnReply(const GATE_REPLY& reply) override;
  // Answers the state after the first reply; Completed means delivered as a synchronous completion.
  DEVICE_IO_STATE WaitFirstReply();
  void WaitCompleted();
  bool WaitCompletedFor(ULONG milliseconds);
  NTSTATUS Status() const { return m_Status; }
  ULONGLONG Information() const { return m_Information; }
  // Stays 0 until Submit has returned the number; the cancel functions read 0 as a request that
  // cannot be named yet.
  std::atomic<ULONG> Sequence{0};
  DWORD ThreadId() const { return m_ThreadId; }
  CDeviceFile* File() const { return m_File; }
  LPOVERLAPPED Overlapped() const { return m_Overlapped; }

private:
  // Private, so that a request goes away through Release and not while another thread still refers
  // to it.
  virtual ~CDeviceIo()
  {
    m_File->Dereference();
    if (m_Event != nullptr) {
      m_Event->Dereference();
    }
    if (m_Thread != nullptr) {
      m_Thread->Dereference();
    }
  }
  void Deliver(const GATE_REPLY& reply, bool pendingReturned);
  static VOID WINAPI CompletionApc(ULONG_PTR parameter);

  CDeviceFile* const m_File;
  // The caller's memory, written by the receive thread, so it has to stay valid until the request
  // completes. Null for writes.
  UCHAR* const m_Buffer;
  const DWORD m_BufferLength;
  const LPOVERLAPPED m_Overlapped;
  const LPOVERLAPPED_COMPLETION_ROUTINE m_Routine;
  const DWORD m_ThreadId;
  CWin32Object* m_Event = nullptr;
  // Set only when there is a completion routine; its APC is queued to this thread.
  CWin32Thread* m_Thread = nullptr;
  // Starts at 1 for the receive thread, which OnReply gives up after the final reply. The
  // submitting call, a queued APC and a cancelling thread each add their own.
  std::atomic<LONG> m_References{1};
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  DEVICE_IO_STATE m_State = DeviceIoSubmitted;
  NTSTATUS m_Status = STATUS_PENDING;
  ULONGLONG m_Information = 0;
};

// Requests in flight, for CancelIo and for the cancel of a thread's I/O when it ends. Never destroyed: threads of a
// program returning from main still submit and complete I/O while static destructors run.
struct IN_FLIGHT {
  std::mutex Lock;
  // Plain pointers without a reference of their own. They are valid under Lock because a request
  // is erased here before the receive thread's reference is released.
  std::set<CDeviceIo*> Requests;
};
IN_FLIGHT& InFlight()
{
  static IN_FLIGHT* inFlight = new IN_FLIGHT;
  return *inFlight;
}

void StoreInternal(LPOVERLAPPED overlapped, NTSTATUS status)
{
  // The cast through ULONG keeps the upper half zero: 0xC0000001 is stored as 0x00000000C0000001
  // and not sign-extended. The release order makes the buffer and InternalHigh, written before,
  // visible to a thread that loads this status.
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
}

NTSTATUS LoadInternal(LPOVERLAPPED overlapped)
{
  // Pairs with the release store: once a status other than STATUS_PENDING is seen, the byte count
  // and data written before it can be read.
  return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

void CDeviceIo::Deliver(const GATE_REPLY& reply, bool pendingReturned)
{
  // Runs under m_Lock, held by OnReply, so a thread woken from one of the waits reads a complete
  // status and count.
  m_Status = reply.Status;
  m_Information = reply.Information;
  // A failure the driver returned at once reaches the caller as the call's result only: as on Windows, neither the
  // OVERLAPPED nor the event hear of it.
  if (static_cast<ULONG>(reply.Status) >= 0xC0000000UL && !pendingReturned) {
    return;
  }
  // Copies no more than the caller's buffer holds: 16 bytes received for an 8-byte buffer give 8.
  // A warning such as 0x80000005 lies below the limit above and still delivers its data.
  const SIZE_T carried = std::min<SIZE_T>(reply.Data.size(), m_Buffer != nullptr ? m_BufferLength : 0);
  if (carried > 0) {
    memcpy(m_Buffer, reply.Data.data(), carried);
  }
  if (m_Overlapped != nullptr) {
    // The count goes in before the status, because a poller takes the status as the sign that the
    // rest is final.
    m_Overlapped->InternalHigh = static_cast<ULONG_PTR>(reply.Information);
    StoreInternal(m_Overlapped, reply.Status);
  }
  {
    // Signals come last, after the buffer and OVERLAPPED are filled, so a woken waiter finds the
    // result in place. One hold of the dispatcher lock covers the file, the event and the APC.
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    m_File->SetSignaled(true);
    if (m_Event != nullptr) {
      static_cast<CEventObject*>(m_Event)->Set();
    }
    if (m_Routine != nullptr) {
      // The queued APC owns this reference and CompletionApc releases it; without it the object
      // could be gone before the thread runs its APCs.
      AddReference();
      m_Thread->QueueApc(CompletionApc, reinterpret_cast<ULONG_PTR>(this));
    }
  }
}

// Calls the routine on the submitting thread with a Win32 error code, the byte count and the
// OVERLAPPED, then drops the reference Deliver took.
VOID WINAPI CDeviceIo::CompletionApc(ULONG_PTR parameter)
{
  auto* io = reinterpret_cast<CDeviceIo*>(parameter);
  io->m_Routine(RtlNtStatusToDosError(io->m_Status), static_cast<DWORD>(io->m_Information), io->m_Overlapped);
  io->Release();
}

// Called once for a request that finishes at once, or twice for one that pends: first with the
// pending flag, then with the result. The pending reply only wakes WaitFirstReply; the request
// stays in the set and keeps its reference.
void CDeviceIo::OnReply(const GATE_REPLY& reply)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  if ((reply.Flags & GATE_REPLY_PENDING) != 0) {
    m_State = DeviceIoPending;
    m_Changed.notify_all();
    return;
  }
  // Read before m_State is overwritten, since Deliver treats a failure after pending differently
  // from one returned at once.
  const bool pendingReturned = m_State == DeviceIoPending;
  Deliver(reply, pendingReturned);
  // Set after Deliver and under the same lock, so a thread that sees Completed knows that the
  // buffer and OVERLAPPED are filled.
  m_State = DeviceIoCompleted;
  m_Changed.notify_all();
  // Unlocked before the set's lock is taken, and before Release, which may delete the object
  // together with this mutex.
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(InFlight().Lock);
    InFlight().Requests.erase(this);
  }
  Release();
}

DEVICE_IO_STATE CDeviceIo::WaitFirstReply()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  // The condition is tested before sleeping, so a reply that came before this call is not missed.
  m_Changed.wait(lock, [&] { return m_State != DeviceIoSubmitted; });
  return m_State;
}

// False when the time ran out first; the request is then still in flight and may complete later.
bool CDeviceIo::WaitCompletedFor(ULONG milliseconds)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&] { return m_State == DeviceIoCompleted; });
}

void CDeviceIo::WaitCompleted()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  m_Changed.wait(lock, [&] { return m_State == DeviceIoCompleted; });
}

// One I/O call: submit, then answer as ReadFile, WriteFile and DeviceIoControl answer.
BOOL SubmitIo(CDeviceFile* file, USHORT type, const std::vector<UCHAR>& payload, LPVOID buffer, DWORD bufferLength,
              LPDWORD bytes, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine)
{
  // Held until the function returns, through the wait for completion, which gives a synchronous
  // file one request at a time. The caller's reference on the file keeps the mutex alive beyond
  // that.
  std::unique_lock<std::mutex> serialised;
  if (!file->IsOverlapped()) {
    serialised = std::unique_lock<std::mutex>(file->SynchronousIoLock());
  }
  HANDLE event = overlapped != nullptr ? overlapped->hEvent : nullptr;
  // The event, the OVERLAPPED and the file are all reset before the request goes out; resetting
  // afterwards could wipe out a completion that had already arrived. A handle that cannot be reset
  // fails the call with nothing submitted.
  if (event != nullptr && !ResetEvent(event)) {
    return FALSE;
  }
  if (overlapped != nullptr) {
    overlapped->InternalHigh = 0;
    StoreInternal(overlapped, STATUS_PENDING);
  }
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    file->SetSignaled(false);
  }
  auto* io = new CDeviceIo(file, buffer, bufferLength, overlapped, event, routine);
  io->AddReference(); // the caller's, the first is the receive thread's
  {
    // Listed before Submit, because the final reply may come on the receive thread before Submit
    // returns. Inserting afterwards could put back an object OnReply had already erased.
    std::lock_guard<std::mutex> guard(InFlight().Lock);
    InFlight().Requests.insert(io);
  }
  ULONG sequence = 0;
  if (!CGateClient::Instance().Submit(type, payload, io, &sequence)) {
    {
      std::lock_guard<std::mutex> guard(InFlight().Lock);
      InFlight().Requests.erase(io);
    }
    // Nothing was submitted, so no reply will release the receive thread's reference; both are
    // dropped here.
    io->Release();
    io->Release();
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  io->Sequence = sequence;
  DEVICE_IO_STATE state = io->WaitFirstReply();
  // An overlapped file used without an OVERLAPPED waits too, since there is nowhere to report a
  // later completion.
  if (state == DeviceIoPending && (!file->IsOverlapped() || overlapped == nullptr)) {
    // A file opened without FILE_FLAG_OVERLAPPED waits for its I/O, as Windows does.
    io->WaitCompleted();
    state = DeviceIoCompleted;
  }
  BOOL result;
  if (state == DeviceIoPending) {
    // The request goes on without this call. Its result reaches the caller through the OVERLAPPED,
    // the event, the file's signal or the routine.
    SetLastError(ERROR_IO_PENDING);
    result = FALSE;
  } else if (!NT_SUCCESS(io->Status())) {
    SetLastError(RtlNtStatusToDosError(io->Status()));
    result = FALSE;
  } else {
    if (bytes != nullptr) {
      *bytes = static_cast<DWORD>(io->Information());
    }
    SetLastError(ERROR_SUCCESS);
    result = TRUE;
  }
  io->Release();
  return result;
}

// ReadFileEx and WriteFileEx: the completion goes to the routine as an APC, whether the request pended or not;
// the OVERLAPPED's event member is the caller's own then.
BOOL SubmitWithRoutine(CDeviceFile* file, USHORT type, const std::vector<UCHAR>& payload, LPVOID buffer,
                       DWORD bufferLength, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine)
{
  // With hEvent cleared, SubmitIo neither resets nor signals whatever the caller keeps there. It
  // is put back before returning, ahead of the routine, which waits for this thread to run its
  // APCs.
  HANDLE event = overlapped->hEvent;
  overlapped->hEvent = nullptr;
  const BOOL result = SubmitIo(file, type, payload, buffer, bufferLength, nullptr, overlapped, routine);
  overlapped->hEvent = event;
  // For the Ex calls a pending request is a success. An immediate failure stays FALSE, and the
  // routine does not run because Deliver returned before queueing it.
  if (!result && GetLastError() == ERROR_IO_PENDING) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return result;
}

CDeviceFile* ReferenceFile(HANDLE handle)
{
  return static_cast<CDeviceFile*>(CHandleTable::Reference(handle, Win32ObjectDeviceFile));
}

bool IsDevicePath(const std::u16string& path)
{
  // The size test asks for at least one character after the prefix, so "\\.\X" with 5 characters
  // passes and a bare "\\.\" does not.
  return path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
         path[3] == u'\\';
}

// Asks the gate to cancel by file plus a sequence number or a thread ID, with 0 for the part not
// used. It returns when the cancel is answered, which is not yet the completion of the requests
// concerned.
BOOL SendCancel(ULONG kernelHandle, ULONG sequence, DWORD threadId)
{
  CGateWriter cancel;
  cancel.U32(kernelHandle);
  cancel.U32(sequence);
  cancel.U32(threadId);
  GATE_REPLY reply;
  const NTSTATUS status = CGateClient::Instance().Call(GateCancel, cancel.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}

// At a thread's end its I/O is cancelled and waited for, so no completion writes into memory freed after it.
void CancelThreadIo(DWORD threadId)
{
  // References are collected under the lock and the waiting is done without it, because OnReply
  // needs the same lock to remove each finished request.
  std::vector<CDeviceIo*> mine;
  {
    std::lock_guard<std::mutex> guard(InFlight().Lock);
    for (CDeviceIo* io : InFlight().Requests) {
      if (io->ThreadId() == threadId && io->Sequence != 0) {
        io->AddReference();
        mine.push_back(io);
      }
    }
  }
  for (CDeviceIo* io : mine) {
    SendCancel(io->File()->KernelHandle(), io->Sequence, 0);
    // A driver that never completes a cancelled request must not hold the thread forever.
    io->WaitCompletedFor(5000);
    io->Release();
  }
}

struct CANCEL_HOOK {
  // Constructing the global below puts the function into the hook during static initialisation.
  CANCEL_HOOK() { g_CancelThreadIo = CancelThreadIo; }
} g_CancelHook;

} // namespace

// Both uses in SubmitIo and Deliver hold the dispatcher lock, which guards m_Signaled. Only
// setting it has waiters to wake.
void CDeviceFile::SetSignaled(bool signaled)
{
  m_Signaled = signaled;
  if (signaled) {
    CDispatcher::SignalObject(this);
  }
}

// Waits for the gate's answer, so a failed close can be reported as the result with its error
// code.
BOOL CDeviceFile::OnLastHandleClosed()
{
  CGateWriter close;
  close.U32(m_KernelHandle);
  GATE_REPLY reply;
  const NTSTATUS status = CGateClient::Instance().Call(GateClose, close.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}

extern "C" {

// Chooses by the path's prefix between a regular file and a device. A device open is one blocking
// gate call whose Information becomes the kernel handle that later requests carry.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string path(lpFileName);
  if (!IsDevicePath(path)) {
    CDiskFile* disk = CDiskFile::Open(Win32Internal::Utf16ToUtf8(lpFileName), dwDesiredAccess, dwShareMode,
                                      dwCreationDisposition, dwFlagsAndAttributes);
    if (disk == nullptr) {
      return INVALID_HANDLE_VALUE;
    }
    // A successful open can leave a code for the caller, so it is kept across Insert and set
    // again.
    const DWORD openError = GetLastError();
    HANDLE handle = CHandleTable::Insert(disk);
    if (handle == nullptr) {
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(openError);
    return handle;
  }
  // The limit is in bytes and a UTF-16 unit takes two: a path of 100 units counts as 200.
  if (path.size() * 2 > KV_GATE_MAX_NAME_BYTES) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  CGateWriter create;
  create.U32(dwDesiredAccess);
  create.U32(dwShareMode);
  create.U32(dwCreationDisposition);
  create.U32(dwFlagsAndAttributes);
  create.Name(path);
  GATE_REPLY reply;
  const NTSTATUS status = CGateClient::Instance().Call(GateCreate, create.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    // No PC, or the PC has no such device: the device does not exist for this process.
    SetLastError(status == STATUS_DEVICE_NOT_CONNECTED ? ERROR_FILE_NOT_FOUND : RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  auto* file =
      new CDeviceFile(static_cast<ULONG>(reply.Information), (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
  SetLastError(ERROR_SUCCESS);
  return CHandleTable::Insert(file);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Converts the name and leaves every other decision to CreateFileW. The null test comes first,
  // as there would be nothing to convert.
  const std::u16string path = Win32Internal::Utf8ToUtf16(lpFileName);
  return CreateFileW(path.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                     dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
  // Disk files are tried first and served directly, with no gate request. Other handles go on to
  // the device lookup, which fails for anything but a device file.
  if (CObjectReference<CDiskFile> disk{CHandleTable::ReferenceIf(hFile, Win32ObjectDiskFile)}) {
    return disk->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
  }
  CObjectReference<CDeviceFile> file(ReferenceFile(hFile));
  if (!file) {
    return FALSE;
  }
  if (nNumberOfBytesToRead > KV_GATE_MAX_TRANSFER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The order of these fields is the layout of the request. The thread ID goes along so that
  // CancelIo can later name the requests of one thread.
  CGateWriter read;
  read.U32(file->KernelHandle());
  read.U32(nNumberOfBytesToRead);
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. OffsetHigh 1 and
  // Offset 0x10 give 0x100000010.
  read.U64(lpOverlapped != nullptr ? (static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset
                                   : 0);
  read.U32(GetCurrentThreadId());
  return SubmitIo(file.Get(), GateRead, read.Buffer(), lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                  lpOverlapped, nullptr);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
  if (CObjectReference<CDiskFile> disk{CHandleTable::ReferenceIf(hFile, Win32ObjectDiskFile)}) {
    return disk->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
  }
  CObjectReference<CDeviceFile> file(ReferenceFile(hFile));
  if (!file) {
    return FALSE;
  }
  // A null buffer is accepted with a length of 0, which sends a write without data.
  if (nNumberOfBytesToWrite > KV_GATE_MAX_TRANSFER || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CGateWriter write;
  write.U32(file->KernelHandle());
  write.U32(nNumberOfBytesToWrite);
  write.U64(lpOverlapped != nullptr ? (static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset
                                    : 0);
  write.U32(GetCurrentThreadId());
  write.Bytes(lpBuffer, nNumberOfBytesToWrite);
  // The data travels in the payload, so no buffer is passed and Deliver has nothing to copy back.
  return SubmitIo(file.Get(), GateWrite, write.Buffer(), nullptr, 0, lpNumberOfBytesWritten, lpOverlapped, nullptr);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
  CObjectReference<CDeviceFile> file(ReferenceFile(hFile));
  if (!file) {
    return FALSE;
  }
  // The OVERLAPPED is required because its offset is read below and its hEvent is changed in
  // SubmitWithRoutine.
  if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr || nNumberOfBytesToRead > KV_GATE_MAX_TRANSFER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CGateWriter read;
  read.U32(file->KernelHandle());
  read.U32(nNumberOfBytesToRead);
  read.U64((static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset);
  read.U32(GetCurrentThreadId());
  return SubmitWithRoutine(file.Get(), GateRead, read.Buffer(), lpBuffer, nNumberOfBytesToRead, lpOverlapped,
                           lpCompletionRoutine);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
  CObjectReference<CDeviceFile> file(ReferenceFile(hFile));
  if (!file) {
    return FALSE;
  }
  if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr || nNumberOfBytesToWrite > KV_GATE_MAX_TRANSFER ||
      (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CGateWriter write;
  write.U32(file->KernelHandle());
  write.U32(nNumberOfBytesToWrite);
  write.U64((static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset);
  write.U32(GetCurrentThreadId());
  write.Bytes(lpBuffer, nNumberOfBytesToWrite);
  return SubmitWithRoutine(file.Get(), GateWrite, write.Buffer(), nullptr, 0, lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
  CObjectReference<CDeviceFile> file(ReferenceFile(hDevice));
  if (!file) {
    return FALSE;
  }
  // Either buffer may be null when its size is 0; both sizes are limited before the input is
  // packed.
  if (nInBufferSize > KV_GATE_MAX_TRANSFER || nOutBufferSize > KV_GATE_MAX_TRANSFER ||
      (lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CGateWriter control;
  control.U32(file->KernelHandle());
  control.U32(dwIoControlCode);
  // Both sizes are sent but only the input bytes follow. Output comes back in the reply and is cut
  // to nOutBufferSize in Deliver.
  control.U32(nInBufferSize);
  control.U32(nOutBufferSize);
  control.U32(GetCurrentThreadId());
  control.Bytes(lpInBuffer, nInBufferSize);
  return SubmitIo(file.Get(), GateDeviceControl, control.Buffer(), lpOutBuffer, nOutBufferSize, lpBytesReturned,
                  lpOverlapped, nullptr);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
  if (lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (LoadInternal(lpOverlapped) == STATUS_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // Without an event the file itself is waited on. Another request on that file can signal it
    // too, so the loop checks this OVERLAPPED's status after each wake.
    HANDLE waitOn = lpOverlapped->hEvent != nullptr ? lpOverlapped->hEvent : hFile;
    while (LoadInternal(lpOverlapped) == STATUS_PENDING) {
      if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED) {
        return FALSE;
      }
    }
  }
  if (lpNumberOfBytesTransferred != nullptr) {
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  }
  // The count above is handed out even when the request failed, and the status then decides the
  // result.
  const NTSTATUS status = LoadInternal(lpOverlapped);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
  CObjectReference<CDeviceFile> file(ReferenceFile(hFile));
  if (!file) {
    return FALSE;
  }
  ULONG sequence = 0;
  // With an OVERLAPPED the matching request's number is looked up, and none found is
  // ERROR_NOT_FOUND. Without one the number stays 0 and the cancel names just the file.
  if (lpOverlapped != nullptr) {
    std::lock_guard<std::mutex> guard(InFlight().Lock);
    for (CDeviceIo* io : InFlight().Requests) {
      if (io->File() == file.Get() && io->Overlapped() == lpOverlapped) {
        sequence = io->Sequence;
      }
    }
    if (sequence == 0) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
  }
  return SendCancel(file->KernelHandle(), sequence, 0);
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
  CObjectReference<CDeviceFile> file(ReferenceFile(hFile));
  if (!file) {
    return FALSE;
  }
  // Nothing to cancel is no failure for CancelIo.
  SendCancel(file->KernelHandle(), 0, GetCurrentThreadId());
  return TRUE;
}

} // extern "C"
