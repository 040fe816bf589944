/*
 * Plays the I/O side of the gate in memory: processes open one known device path, and reads and
 * writes on a file meet in queues. A write goes to the oldest pending read or is kept for a later
 * one; a read takes the oldest kept write or stays pending until a write, a cancel, a close, the
 * end of the process or the test completes it. One lock guards this state. Results are gathered
 * under it and reported to the callers' completion routines after it is released, and a journal
 * records the events for tests to check.
 */
#include "FakeIoUser.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <kernel/io_user.h>

#include "Journal.h"

// A read waiting for data. Buffer belongs to the caller and must stay valid until Completion has
// been called.
struct FAKE_READ {
  PVOID Buffer;
  ULONG Length;
  ULONG ThreadId;
  PKV_USER_IO_COMPLETION Completion;
  PVOID Context;
};

// At most one of the two queues holds entries: a write is kept only when no read waits, and a read
// waits only when no write is kept.
struct FAKE_FILE {
  std::deque<std::vector<UCHAR>> Written;
  std::deque<FAKE_READ> Reads;
};

struct _KV_PROCESS {
  ULONG ProcessId = 0;
  BOOLEAN Is32Bit = FALSE;
  // Handles count 4, 8, 12 and so on within a process and are not reused after a close, so a stale
  // handle is not found.
  ULONG NextHandle = 4;
  std::map<ULONG, FAKE_FILE> Files;
};

namespace {

// The mutex is not recursive: a completion routine that called back into these functions while it
// was held would deadlock.
std::mutex g_Lock;
CJournal g_Journal;
std::vector<PKV_PROCESS> g_Processes;

// Called with g_Lock held, so the journal lines keep the order of the state changes they report.
void Log(ULONG processId, const std::string& line)
{
  g_Journal.Add(processId, line);
}

ULONG HandleValue(HANDLE handle)
{
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
}

// Completions are called without the lock, as a driver completing from its own context would.
struct COMPLETION {
  // A copy, because the queue entry is gone by the time the completion runs.
  FAKE_READ Read;
  NTSTATUS Status;
  ULONG_PTR Information;
};

void Complete(const std::vector<COMPLETION>& completions)
{
  for (const COMPLETION& c : completions) {
    c.Read.Completion(c.Read.Context, c.Status, c.Information);
  }
}

// The caller holds g_Lock. A thread ID of 0 and a null context each match any read, so passing
// both cancels everything on the file. Matching reads leave the queue here, but their completions
// are only collected for the caller to run later.
void CancelMatching(PKV_PROCESS process, FAKE_FILE& file, ULONG threadId, PVOID context,
                    std::vector<COMPLETION>* completions)
{
  for (auto it = file.Reads.begin(); it != file.Reads.end();) {
    if ((threadId == 0 || it->ThreadId == threadId) && (context == nullptr || it->Context == context)) {
      completions->push_back({*it, STATUS_CANCELLED, 0});
      Log(process->ProcessId, "cancel");
      it = file.Reads.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace

namespace FakeIoUser {

std::vector<std::string> Journal()
{
  return g_Journal.Lines();
}

void ClearJournal()
{
  g_Journal.Clear();
}

std::vector<std::string> JournalOf(ULONG processId)
{
  return g_Journal.Lines(processId);
}

bool WaitForLine(ULONG processId, const std::string& line, ULONG milliseconds)
{
  return g_Journal.WaitFor(processId, line, milliseconds);
}

// Gives the same data to every pending read on all files of the process, each cut to its own
// length: "hello" completes a 3-byte read with "hel". If no read is pending, the data is lost
// rather than kept for the next one.
void CompletePendingReads(ULONG processId, const std::string& data)
{
  std::vector<COMPLETION> completions;
  {
    std::lock_guard<std::mutex> guard(g_Lock);
    for (PKV_PROCESS process : g_Processes) {
      if (process->ProcessId != processId) {
        continue;
      }
      for (auto& [handle, file] : process->Files) {
        for (FAKE_READ& read : file.Reads) {
          const ULONG length = data.size() < read.Length ? static_cast<ULONG>(data.size()) : read.Length;
          memcpy(read.Buffer, data.data(), length);
          completions.push_back({read, STATUS_SUCCESS, length});
        }
        file.Reads.clear();
      }
    }
  }
  Complete(completions);
}

} // namespace FakeIoUser

extern "C" {

// The process lives until KvIoTerminateProcess deletes it, and the pointer must not be used after
// that.
PKV_PROCESS NTAPI KvIoCreateProcess(ULONG ProcessId, BOOLEAN Is32Bit)
{
  std::lock_guard<std::mutex> guard(g_Lock);
  Log(ProcessId, Is32Bit ? "hello 32" : "hello 64");
  auto* process = new _KV_PROCESS;
  process->ProcessId = ProcessId;
  process->Is32Bit = Is32Bit;
  g_Processes.push_back(process);
  return process;
}

// Works in two locked passes with the completions between them, so pending reads end before their
// files are logged as closed and the process is freed last.
VOID NTAPI KvIoTerminateProcess(PKV_PROCESS Process)
{
  std::vector<COMPLETION> completions;
  {
    std::lock_guard<std::mutex> guard(g_Lock);
    for (auto& [handle, file] : Process->Files) {
      CancelMatching(Process, file, 0, nullptr, &completions);
    }
  }
  Complete(completions);
  std::lock_guard<std::mutex> guard(g_Lock);
  // The files stay in the map until now. One that a completion routine closed in the meantime is
  // already gone from it, so its cleanup and close are not logged twice.
  for (auto& entry : Process->Files) {
    (void)entry;
    Log(Process->ProcessId, "cleanup");
    Log(Process->ProcessId, "close");
  }
  Log(Process->ProcessId, "exit");
  std::erase(g_Processes, Process);
  delete Process;
}

// Needs no lock, because the ID is set before the process is handed out and does not change.
ULONG NTAPI KvIoProcessId(PKV_PROCESS Process)
{
  return Process->ProcessId;
}

BOOLEAN NTAPI KvIoIs32BitProcess(PKV_PROCESS Process)
{
  return Process->Is32Bit;
}

NTSTATUS NTAPI KvIoUserCreateFile(PKV_PROCESS Process, PCWSTR Path, ULONG PathLength, ACCESS_MASK, ULONG,
                                  PHANDLE Handle)
{
  // PathLength counts characters, not bytes, and the path need not be terminated. The comparison
  // is exact, including case.
  const std::u16string path(Path, PathLength);
  if (path != u"\\\\.\\GATETEST") {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::lock_guard<std::mutex> guard(g_Lock);
  const ULONG handle = Process->NextHandle;
  Process->NextHandle += 4;
  // Indexing the map is what creates the file, with both queues empty.
  Process->Files[handle];
  *Handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
  Log(Process->ProcessId, "create");
  return STATUS_SUCCESS;
}

// A failed or immediately served read calls Completion before the function returns, with the same
// status. STATUS_PENDING means it has not been called yet and will be later, possibly from another
// thread.
NTSTATUS NTAPI KvIoUserRead(PKV_PROCESS Process, HANDLE Handle, PVOID Buffer, ULONG Length, PLARGE_INTEGER,
                            ULONG ThreadId, PKV_USER_IO_COMPLETION Completion, PVOID Context)
{
  std::unique_lock<std::mutex> lock(g_Lock);
  auto it = Process->Files.find(HandleValue(Handle));
  if (it == Process->Files.end()) {
    lock.unlock();
    Completion(Context, STATUS_INVALID_HANDLE, 0);
    return STATUS_INVALID_HANDLE;
  }
  FAKE_FILE& file = it->second;
  if (file.Written.empty()) {
    file.Reads.push_back({Buffer, Length, ThreadId, Completion, Context});
    Log(Process->ProcessId, "read pending");
    return STATUS_PENDING;
  }
  // One read takes one whole write. If the read is shorter, the rest is dropped: 4 bytes read from
  // a 10-byte write lose the other 6. The data is moved out of the queue, so it can be copied
  // after the unlock.
  std::vector<UCHAR> data = std::move(file.Written.front());
  file.Written.pop_front();
  lock.unlock();
  const ULONG length = data.size() < Length ? static_cast<ULONG>(data.size()) : Length;
  memcpy(Buffer, data.data(), length);
  Completion(Context, STATUS_SUCCESS, length);
  return STATUS_SUCCESS;
}

// A write never stays pending. It serves at most one read: 10 bytes written to a waiting 4-byte
// read complete that read with 4 and the write with 10, and the remaining 6 are not kept.
NTSTATUS NTAPI KvIoUserWrite(PKV_PROCESS Process, HANDLE Handle, const VOID* Buffer, ULONG Length, PLARGE_INTEGER,
                             ULONG, PKV_USER_IO_COMPLETION Completion, PVOID Context)
{
  std::vector<COMPLETION> completions;
  {
    std::lock_guard<std::mutex> guard(g_Lock);
    auto it = Process->Files.find(HandleValue(Handle));
    if (it == Process->Files.end()) {
      completions.push_back({{nullptr, 0, 0, Completion, Context}, STATUS_INVALID_HANDLE, 0});
    } else {
      const auto* bytes = static_cast<const UCHAR*>(Buffer);
      FAKE_FILE& file = it->second;
      if (!file.Reads.empty()) {
        FAKE_READ read = file.Reads.front();
        file.Reads.pop_front();
        const ULONG length = Length < read.Length ? Length : read.Length;
        memcpy(read.Buffer, bytes, length);
        completions.push_back({read, STATUS_SUCCESS, length});
      } else {
        file.Written.emplace_back(bytes, bytes + Length);
      }
      // The write's own completion goes in last, after that of the read it served. The return
      // value relies on this, as it takes the status of the last entry.
      completions.push_back({{nullptr, 0, 0, Completion, Context}, STATUS_SUCCESS, Length});
    }
  }
  Complete(completions);
  return completions.back().Status;
}

// The checks run in order, handle, code, then buffer size, and the first to fail sets the status.
// Completion is called once in every case, with 0 bytes on failure.
NTSTATUS NTAPI KvIoUserDeviceIoControl(PKV_PROCESS Process, HANDLE Handle, ULONG IoControlCode, const VOID* InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength, ULONG,
                                       PKV_USER_IO_COMPLETION Completion, PVOID Context)
{
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (Process->Files.count(HandleValue(Handle)) == 0) {
      status = STATUS_INVALID_HANDLE;
    } else if (IoControlCode != IOCTL_GATETEST_REVERSE) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (OutputBufferLength < InputBufferLength) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      const auto* in = static_cast<const UCHAR*>(InputBuffer);
      auto* out = static_cast<UCHAR*>(OutputBuffer);
      // Bytes 01 02 03 come out as 03 02 01. Input and output must not overlap, since an early
      // write would destroy input that is read later.
      for (ULONG i = 0; i < InputBufferLength; i++) {
        out[i] = in[InputBufferLength - 1 - i];
      }
      information = InputBufferLength;
    }
  }
  Completion(Context, status, information);
  return status;
}

// Cancels all matching reads, not just the first, and their completions have run when it returns.
// STATUS_NOT_FOUND means that nothing matched.
NTSTATUS NTAPI KvIoUserCancel(PKV_PROCESS Process, HANDLE Handle, ULONG ThreadId, PVOID Context)
{
  std::vector<COMPLETION> completions;
  {
    std::lock_guard<std::mutex> guard(g_Lock);
    auto it = Process->Files.find(HandleValue(Handle));
    if (it == Process->Files.end()) {
      return STATUS_INVALID_HANDLE;
    }
    CancelMatching(Process, it->second, ThreadId, Context, &completions);
  }
  Complete(completions);
  return completions.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

NTSTATUS NTAPI KvIoUserClose(PKV_PROCESS Process, HANDLE Handle)
{
  std::vector<COMPLETION> completions;
  {
    std::lock_guard<std::mutex> guard(g_Lock);
    auto it = Process->Files.find(HandleValue(Handle));
    if (it == Process->Files.end()) {
      return STATUS_INVALID_HANDLE;
    }
    // The driver's cleanup flushes what is still pending on the file.
    CancelMatching(Process, it->second, 0, nullptr, &completions);
    // The handle is invalid before the completions run, so a routine that reads again on it gets
    // STATUS_INVALID_HANDLE instead of queueing on a closing file.
    Process->Files.erase(it);
  }
  Complete(completions);
  std::lock_guard<std::mutex> guard(g_Lock);
  // Process is still used after the completions, so none of them may terminate it.
  Log(Process->ProcessId, "cleanup");
  Log(Process->ProcessId, "close");
  return STATUS_SUCCESS;
}

} // extern "C"
