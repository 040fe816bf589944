// A Win32 client of the gate test: opens the test device through kernel32 and checks what a program sees.
// Exit code 0 when everything held, else the line of the first check that failed.
#include <stdio.h>
#include <unistd.h>
#include <string.h>

#include <string>

#include <windows.h>
#include <win/kvsystem.h>

#define IOCTL_GATETEST_REVERSE 0x80012004UL
// Returns the line number from the enclosing function, so it fits only where an int result is
// passed on to main. The printed error is the thread's last error; registry calls return their
// error instead, so for them it may be unrelated.
#define CHECK(condition)                                                                                               \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "gate_client: %s failed (error %u)\n", #condition, (unsigned)GetLastError());                    \
      return __LINE__;                                                                                                 \
    }                                                                                                                  \
  } while (0)

namespace {

// Starts at a value other than 0, so that finding 0 later shows the routine really ran.
DWORD g_RoutineError = 0xFFFFFFFF;
DWORD g_RoutineBytes = 0;
LPOVERLAPPED g_RoutineOverlapped = nullptr;

// Runs on the thread that issued the request, during its alertable wait, so the globals need no
// lock.
VOID WINAPI ReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped)
{
  g_RoutineError = error;
  g_RoutineBytes = bytes;
  g_RoutineOverlapped = overlapped;
}

struct THREAD_READ {
  HANDLE Device;
  OVERLAPPED Overlapped;
  char Buffer[32];
};

DWORD WINAPI ReadAndLeave(LPVOID parameter)
{
  auto* read = static_cast<THREAD_READ*>(parameter);
  // The read has to be still pending when the thread returns. One that succeeds at once or fails
  // otherwise gives exit code 1.
  if (ReadFile(read->Device, read->Buffer, sizeof(read->Buffer), nullptr, &read->Overlapped) ||
      GetLastError() != ERROR_IO_PENDING) {
    return 1;
  }
  return 0;
}

// The steps share one handle and depend on their order: whatever a write leaves in the driver has
// to be read before a later step that needs its read to pend.
int RunIo()
{
  // Cleared so that the error checked after the failed open cannot be an old one.
  SetLastError(0);
  CHECK(CreateFileW(u"\\\\.\\NOSUCHDEVICE", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
        INVALID_HANDLE_VALUE);
  CHECK(GetLastError() == ERROR_FILE_NOT_FOUND);
  // FILE_FLAG_OVERLAPPED lets a read stay pending while this same thread writes on the handle.
  HANDLE device = CreateFileW(u"\\\\.\\GATETEST", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  // Both events reset themselves when a wait succeeds, so each completion has to signal again. The
  // control request's event below is a manual one.
  HANDLE readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE writeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  // Buffered device control, with an output long enough and one too short.
  UCHAR in[5] = {1, 2, 3, 4, 5};
  UCHAR out[16] = {};
  DWORD bytes = 0;
  OVERLAPPED request = {};
  request.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CHECK(DeviceIoControl(device, IOCTL_GATETEST_REVERSE, in, sizeof(in), out, sizeof(out), &bytes, &request));
  // 1 2 3 4 5 comes back as 5 4 3 2 1. The sixth byte is still 0, so no more than the 5 reported
  // bytes were written.
  CHECK(bytes == 5 && out[0] == 5 && out[4] == 1 && out[5] == 0);
  CHECK(WaitForSingleObject(request.hEvent, 0) == WAIT_OBJECT_0);
  // Room for 2 bytes against an input of 5: the driver refuses with STATUS_BUFFER_TOO_SMALL, which
  // reaches the program as ERROR_INSUFFICIENT_BUFFER.
  CHECK(!DeviceIoControl(device, IOCTL_GATETEST_REVERSE, in, sizeof(in), out, 2, &bytes, &request));
  CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  // A failure at once leaves the event alone.
  CHECK(WaitForSingleObject(request.hEvent, 0) == WAIT_TIMEOUT);

  // A read that pends, completed by a later write.
  char buffer[64] = {};
  OVERLAPPED read = {};
  read.hEvent = readEvent;
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &read));
  CHECK(GetLastError() == ERROR_IO_PENDING);
  // With waiting turned off, a request that is still pending is reported as incomplete instead of
  // blocking.
  CHECK(!GetOverlappedResult(device, &read, &bytes, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE);
  OVERLAPPED write = {};
  write.hEvent = writeEvent;
  DWORD written = 0;
  // The driver finds the pending read and completes it with these bytes, and the write itself is
  // done at once even on an overlapped handle.
  CHECK(WriteFile(device, "hello", 5, &written, &write));
  CHECK(written == 5);
  // Synchronous success signals the event too.
  CHECK(WaitForSingleObject(writeEvent, 0) == WAIT_OBJECT_0);
  CHECK(WaitForSingleObject(readEvent, 5000) == WAIT_OBJECT_0);
  CHECK(GetOverlappedResult(device, &read, &bytes, FALSE));
  CHECK(bytes == 5 && memcmp(buffer, "hello", 5) == 0);

  // A read that completes at once.
  CHECK(WriteFile(device, "again!", 6, &written, &write));
  memset(buffer, 0, sizeof(buffer));
  bytes = 0;
  CHECK(ReadFile(device, buffer, sizeof(buffer), &bytes, &read));
  CHECK(bytes == 6 && memcmp(buffer, "again!", 6) == 0);
  // This wait also resets the event, so the next step starts with it unsignalled.
  CHECK(WaitForSingleObject(readEvent, 0) == WAIT_OBJECT_0);

  // CancelIo ends this thread's pending read with ERROR_OPERATION_ABORTED.
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &read) && GetLastError() == ERROR_IO_PENDING);
  CHECK(CancelIo(device));
  // CancelIo only asks for the cancellation; waiting here makes sure the read has ended before its
  // buffer and OVERLAPPED are used again.
  CHECK(!GetOverlappedResult(device, &read, &bytes, TRUE));
  CHECK(GetLastError() == ERROR_OPERATION_ABORTED);

  // CancelIoEx names one of two pending reads; the other stays and takes the next write.
  OVERLAPPED second = {};
  second.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char secondBuffer[16] = {};
  // This read is issued first and is therefore the oldest. Cancelling the later one shows that the
  // OVERLAPPED pointer picks the request and not its place in the queue.
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &read) && GetLastError() == ERROR_IO_PENDING);
  CHECK(!ReadFile(device, secondBuffer, sizeof(secondBuffer), nullptr, &second) && GetLastError() == ERROR_IO_PENDING);
  CHECK(CancelIoEx(device, &second));
  CHECK(!GetOverlappedResult(device, &second, &bytes, TRUE) && GetLastError() == ERROR_OPERATION_ABORTED);
  // The event is still unsignalled, so the first read was not touched by the cancel.
  CHECK(WaitForSingleObject(readEvent, 0) == WAIT_TIMEOUT);
  CHECK(WriteFile(device, "first", 5, &written, &write));
  CHECK(GetOverlappedResult(device, &read, &bytes, TRUE) && bytes == 5 && memcmp(buffer, "first", 5) == 0);
  CloseHandle(second.hEvent);

  // A completion routine runs as an APC in the issuing thread's next alertable wait.
  OVERLAPPED routine = {};
  CHECK(ReadFileEx(device, buffer, sizeof(buffer), &routine, ReadDone));
  // The routine may not run before an alertable wait, and there has been none since the read was
  // issued.
  CHECK(g_RoutineOverlapped == nullptr);
  // Completes the read in the driver, yet the routine stays queued until SleepEx makes the thread
  // alertable.
  CHECK(WriteFile(device, "routine", 7, &written, &write));
  CHECK(SleepEx(5000, TRUE) == WAIT_IO_COMPLETION);
  CHECK(g_RoutineError == 0 && g_RoutineBytes == 7 && g_RoutineOverlapped == &routine);
  // Also when the request is done at once, the routine is how the caller hears of it.
  g_RoutineOverlapped = nullptr;
  CHECK(WriteFileEx(device, "now", 3, &routine, ReadDone));
  CHECK(SleepEx(5000, TRUE) == WAIT_IO_COMPLETION);
  CHECK(g_RoutineError == 0 && g_RoutineBytes == 3 && g_RoutineOverlapped == &routine);
  // Takes the 3 bytes that WriteFileEx left in the driver. Otherwise the thread's read below would
  // complete at once instead of pending.
  CHECK(ReadFile(device, buffer, sizeof(buffer), &bytes, &read) && bytes == 3);

  // A thread's pending read ends with the thread, before its handle is signalled, so its buffer may go then.
  auto* threadRead = new THREAD_READ{device, {}, {}};
  threadRead->Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE reader = CreateThread(nullptr, 0, ReadAndLeave, threadRead, 0, nullptr);
  CHECK(reader != nullptr);
  CHECK(WaitForSingleObject(reader, 10000) == WAIT_OBJECT_0);
  DWORD exitCode = 1;
  CHECK(GetExitCodeThread(reader, &exitCode) && exitCode == 0);
  // Internal holds the NTSTATUS. Going through ULONG keeps the negative status from being
  // sign-extended on 64-bit: 0xC0000120, not 0xFFFFFFFFC0000120.
  CHECK(threadRead->Overlapped.Internal == static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
  CHECK(WaitForSingleObject(threadRead->Overlapped.hEvent, 0) == WAIT_OBJECT_0);
  CloseHandle(threadRead->Overlapped.hEvent);
  CloseHandle(reader);
  delete threadRead;

  // Closing with a read pending: the driver's cleanup cancels it, and the event tells.
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &read) && GetLastError() == ERROR_IO_PENDING);
  CHECK(CloseHandle(device));
  // The buffer and OVERLAPPED are on this stack, so the read has to be over before the function
  // returns.
  CHECK(WaitForSingleObject(readEvent, 5000) == WAIT_OBJECT_0);
  CHECK(read.Internal == static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &read) && GetLastError() == ERROR_INVALID_HANDLE);

  BOOL wow64 = FALSE;
  CHECK(IsWow64Process(GetCurrentProcess(), &wow64));
  // Only a 32-bit build expects to be told that it runs under WOW64.
  CHECK(wow64 == (sizeof(void*) == 4 ? TRUE : FALSE));
  // Sent after the last check; the gate's test looks for this exact line.
  OutputDebugStringA("gate_client: done\n");
  CloseHandle(readEvent);
  CloseHandle(writeEvent);
  CloseHandle(request.hEvent);
  return 0;
}

int RunRegistry()
{
  HKEY key = nullptr;
  DWORD disposition = 0;
  CHECK(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\kvtest\\Debug", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, &disposition) == ERROR_SUCCESS);
  // Expects a registry in which this key does not exist yet, so a second run against the same one
  // would stop here.
  CHECK(disposition == REG_CREATED_NEW_KEY);
  const DWORD common = 0x11;
  const DWORD capi = 0x80000001;
  CHECK(RegSetValueExA(key, "common", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&common), 4) == ERROR_SUCCESS);
  CHECK(RegSetValueExW(key, u"capi", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&capi), 4) == ERROR_SUCCESS);
  // Seven bytes: six letters and the terminator.
  CHECK(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("Korvel"), 7) == ERROR_SUCCESS);

  // The 8-bit view of a string counts 8-bit bytes, the UTF-16 view two bytes a character.
  DWORD type = 0;
  DWORD size = 0;
  // The name is given in other case than it was set with, since value names ignore case. A null
  // buffer asks only for the type and size.
  CHECK(RegQueryValueExA(key, "NAME", nullptr, &type, nullptr, &size) == ERROR_SUCCESS);
  CHECK(type == REG_SZ && size == 7);
  char small[4];
  size = sizeof(small);
  // Four bytes cannot hold seven. The call fails, and size changes from the room offered to the
  // room needed.
  CHECK(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(small), &size) == ERROR_MORE_DATA);
  CHECK(size == 7);
  WCHAR wide[16] = {};
  size = sizeof(wide);
  CHECK(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size) == ERROR_SUCCESS);
  // The same string is 14 bytes here, seven UTF-16 units of two bytes.
  CHECK(size == 14 && std::u16string(wide) == u"Korvel");
  DWORD value = 0;
  size = sizeof(value);
  CHECK(RegQueryValueExW(key, u"capi", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS);
  CHECK(type == REG_DWORD && value == capi);

  DWORD values = 0;
  for (;; values++) {
    char name[32];
    // Set again in each round, because the call replaces the room with the length of the name it
    // found.
    DWORD characters = sizeof(name);
    const LSTATUS error = RegEnumValueA(key, values, name, &characters, nullptr, &type, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) {
      break;
    }
    CHECK(error == ERROR_SUCCESS);
  }
  // The index at which the enumeration ran out is the count: common, capi and Name.
  CHECK(values == 3);
  CHECK(RegDeleteValueA(key, "Name") == ERROR_SUCCESS);
  CHECK(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size) == ERROR_FILE_NOT_FOUND);
  CHECK(RegCloseKey(key) == ERROR_SUCCESS);

  HKEY parent = nullptr;
  CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\kvtest", 0, KEY_READ, &parent) ==
        ERROR_SUCCESS);
  char name[32];
  DWORD characters = sizeof(name);
  CHECK(RegEnumKeyExA(parent, 0, name, &characters, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS);
  // The length returned leaves out the terminator, so "Debug" counts 5.
  CHECK(std::string(name) == "Debug" && characters == 5);
  characters = sizeof(name);
  CHECK(RegEnumKeyExA(parent, 1, name, &characters, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS);
  // A key that still has a sub key, here Debug, cannot be deleted.
  CHECK(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\kvtest") == ERROR_ACCESS_DENIED);
  HKEY missing = nullptr;
  CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\NoSuchKey", 0, KEY_READ, &missing) == ERROR_FILE_NOT_FOUND);

  HKEY temporary = nullptr;
  // The host's test sees HKEY_CURRENT_USER as the key of a user under \Registry\User, and looks
  // there for what is left after the delete below.
  CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvel\\Temp", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &temporary, nullptr) == ERROR_SUCCESS);
  CHECK(RegCloseKey(temporary) == ERROR_SUCCESS);
  CHECK(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Korvel\\Temp") == ERROR_SUCCESS);
  // The handle was closed two calls ago, so closing it again must be refused.
  CHECK(RegCloseKey(temporary) == ERROR_INVALID_HANDLE);
  // parent stays open: the process's exit closes it.
  return 0;
}

// Keys under HKLM\Software\Korvel\<32|64>: one with the default view, one asking for each view.
int RunRegistryViews()
{
  // The pointer size picks the folder, so programs of both widths can use one registry without
  // meeting each other's keys.
  const std::string base = std::string("Software\\Korvel\\") + (sizeof(void*) == 4 ? "32" : "64");
  const struct {
    const char* Name;
    // Added to the access rights of both the create and the open; 0 leaves the program its default
    // view.
    REGSAM View;
  } keys[] = {{"Default", 0}, {"Asked64", KEY_WOW64_64KEY}, {"Asked32", KEY_WOW64_32KEY}};
  for (const auto& entry : keys) {
    HKEY key = nullptr;
    CHECK(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "\\" + entry.Name).c_str(), 0, nullptr, 0,
                          KEY_ALL_ACCESS | entry.View, nullptr, &key, nullptr) == ERROR_SUCCESS);
    CHECK(RegCloseKey(key) == ERROR_SUCCESS);
    // Opening with the same view has to find what was just created. The host's test checks where
    // the key really went.
    CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + "\\" + entry.Name).c_str(), 0, KEY_READ | entry.View, &key) ==
          ERROR_SUCCESS);
    CHECK(RegCloseKey(key) == ERROR_SUCCESS);
  }
  // Sub keys named from an open handle of HKLM, and deleted keys, are in the program's view too.
  HKEY machine = nullptr;
  // An empty sub key gives a real handle of HKLM in place of the predefined one, so paths relative
  // to an opened handle are covered too.
  CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &machine) == ERROR_SUCCESS);
  for (const char* name : {"Relative", "Doomed", "DoomedFromRoot"}) {
    HKEY key = nullptr;
    CHECK(RegCreateKeyExA(machine, (base + "\\" + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) == ERROR_SUCCESS);
    CHECK(RegCloseKey(key) == ERROR_SUCCESS);
  }
  CHECK(RegDeleteKeyA(machine, (base + "\\Doomed").c_str()) == ERROR_SUCCESS);
  // Both doomed keys were created through the opened handle; this one is deleted through the
  // predefined root, which must lead to the same view.
  CHECK(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (base + "\\DoomedFromRoot").c_str()) == ERROR_SUCCESS);
  CHECK(RegCloseKey(machine) == ERROR_SUCCESS);
  return 0;
}

int RunInterfaces()
{
  const GUID adapters = {0x4B560001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  ULONG required = 0;
  // Without a buffer, the call fails but tells how many characters are needed.
  CHECK(KvGetDeviceInterfaceList(&adapters, nullptr, 0, &required) == ERROR_INSUFFICIENT_BUFFER);
  WCHAR list[128];
  // Keeps the indexes required - 1 and required - 2 below inside the array, and makes sure the
  // list fits.
  CHECK(required > 2 && required <= 128);
  CHECK(KvGetDeviceInterfaceList(&adapters, list, 128, &required) == ERROR_SUCCESS);
  CHECK(std::u16string(list) == u"\\\\?\\Telvex3000_1");
  // The links follow one another, each with its terminator, so the second starts one past the end
  // of the first.
  CHECK(std::u16string(list + std::u16string(list).size() + 1) == u"\\\\?\\Telvex3000_2");
  // The list ends with a second terminator. Two links of 16 characters take 2 * 17 + 1 = 35, so
  // entries 33 and 34 are both 0.
  CHECK(list[required - 1] == 0 && list[required - 2] == 0);
  const GUID other = {0x4B560009, 0, 0, {}};
  CHECK(KvGetDeviceInterfaceList(&other, list, 128, &required) == ERROR_SUCCESS);
  // A class without devices is a success with an empty list, which is the closing terminator
  // alone.
  CHECK(required == 1 && list[0] == 0);
  return 0;
}

// Stands for a DLL's static objects: its destructor frees what a pending read would still write into.
struct CExitProbe {
  char* Buffer = nullptr;
  ~CExitProbe()
  {
    // Only the "exitpending" mode sets a buffer; in the other modes the destructor does nothing.
    if (Buffer == nullptr) {
      return;
    }
    printf("destroyed\n");
    // Output to a pipe is buffered, so without the flush the host would not hear of the
    // destruction while it is going on.
    fflush(stdout);
    // Gives the host time to complete the pending read while this object is being destroyed.
    Sleep(300);
    for (int i = 0; i < 16; i++) {
      if (Buffer[i] != 0) {
        // The buffer started as zeros, so another value means that the completion was written into
        // it. _exit ends the process at once with a code of its own.
        _exit(4);
      }
    }
    delete[] Buffer;
  }
};

CExitProbe g_ExitProbe;

DWORD WINAPI ReadAndWaitForever(LPVOID parameter)
{
  // Static, so the request's OVERLAPPED does not lie on a stack that goes away with the thread.
  static OVERLAPPED read = {};
  if (ReadFile(static_cast<HANDLE>(parameter), g_ExitProbe.Buffer, 16, nullptr, &read) ||
      GetLastError() != ERROR_IO_PENDING) {
    _exit(5);
  }
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The thread must stay, since a read still pending ends with the thread that issued it and there
  // would be nothing left to complete.
  WaitForSingleObject(never, INFINITE);
  return 0;
}

// The process ends while a thread of it, like a library's receive thread, still has a read pending; the
// completion that comes while the process's objects are destroyed must not land.
int RunExitWithPendingRead()
{
  HANDLE device = CreateFileA("\\\\.\\GATETEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  // The empty parentheses zero the buffer, which the probe's check relies on.
  g_ExitProbe.Buffer = new char[16]();
  CHECK(CreateThread(nullptr, 0, ReadAndWaitForever, device, 0, nullptr) != nullptr);
  // Gives the thread time to issue its read; returning from main then starts the destruction of
  // static objects.
  Sleep(100);
  return 0;
}

// Device control with buffered and direct buffers, short and long.
int RunControls()
{
  HANDLE device = CreateFileA("\\\\.\\GATETEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  // From a single byte up to 64 KiB, so that buffers of more than one page are covered.
  const DWORD sizes[] = {1, 4096, 65536};
  for (DWORD size : sizes) {
    std::string in(size, '\0');
    for (DWORD i = 0; i < size; i++) {
      in[i] = static_cast<char>(i * 7);
    }
    // Eight spare bytes of 0x55 follow the result; the first of them is checked, to show that the
    // output stops at the input's length.
    std::string out(size + 8, '\x55');
    DWORD bytes = 0;
    CHECK(DeviceIoControl(device, IOCTL_GATETEST_REVERSE, in.data(), size, out.data(), size + 8, &bytes, nullptr));
    CHECK(bytes == size && out[0] == in[size - 1] && out[size - 1] == in[0] && out[size] == '\x55');

    const UCHAR first = 3;
    std::string direct(size, '\0');
    CHECK(DeviceIoControl(device, 0x8001202AUL, const_cast<UCHAR*>(&first), 1, direct.data(), size, &bytes, nullptr));
    // The last byte has wrapped: for 4096 bytes it is (3 + 4095) & 0xFF = 2.
    CHECK(bytes == size && static_cast<UCHAR>(direct[0]) == 3 &&
          static_cast<UCHAR>(direct[size - 1]) == ((3 + size - 1) & 0xFF));
  }
  DWORD bytes = 0;
  // With no input byte and no output buffer, the driver answers STATUS_INVALID_PARAMETER.
  CHECK(!DeviceIoControl(device, 0x8001202AUL, nullptr, 0, nullptr, 0, &bytes, nullptr));
  CHECK(GetLastError() == ERROR_INVALID_PARAMETER);
  CHECK(CloseHandle(device));
  return 0;
}

// CloseHandle returns only once the driver completed the cleanup it pended.
int RunPendedCleanup()
{
  HANDLE device = CreateFileA("\\\\.\\GATETEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  DWORD bytes = 0;
  // Marks this open so that its cleanup pends; other opens of the device are not affected.
  CHECK(DeviceIoControl(device, 0x80012008UL, nullptr, 0, nullptr, 0, &bytes, nullptr));
  const DWORD start = GetTickCount();
  CHECK(CloseHandle(device));
  // The driver waits 200 ms, and the 10 ms less allow for a coarse tick count. The unsigned
  // difference stays right when the counter wraps.
  CHECK(GetTickCount() - start >= 190);
  return 0;
}

// Each thread gets one of its own, and the main thread reads the results only after the wait for
// that thread has succeeded.
struct SYNCHRONOUS_CALL {
  HANDLE Device;
  bool Read;
  char Buffer[16];
  BOOL Result;
  DWORD Error;
  DWORD Bytes;
};

DWORD WINAPI CallOnSynchronousHandle(LPVOID parameter)
{
  auto* call = static_cast<SYNCHRONOUS_CALL*>(parameter);
  call->Result = call->Read ? ReadFile(call->Device, call->Buffer, sizeof(call->Buffer), &call->Bytes, nullptr)
                            : WriteFile(call->Device, "queued", 6, &call->Bytes, nullptr);
  // The last error belongs to the thread, so it has to be saved before the thread ends.
  call->Error = GetLastError();
  return 0;
}

// Two threads on one handle opened without FILE_FLAG_OVERLAPPED: the write waits for the pending read, so it can
// never complete that read (on an overlapped handle it would). Cancelling the read lets the write go.
int RunSynchronousHandle()
{
  HANDLE device = CreateFileA("\\\\.\\GATETEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  SYNCHRONOUS_CALL read = {device, true, {}, FALSE, 0, 0};
  SYNCHRONOUS_CALL write = {device, false, {}, FALSE, 0, 0};
  HANDLE reader = CreateThread(nullptr, 0, CallOnSynchronousHandle, &read, 0, nullptr);
  CHECK(reader != nullptr);
  // The timeout is the expected result: the read is blocked, as there is nothing to read.
  CHECK(WaitForSingleObject(reader, 200) == WAIT_TIMEOUT);
  HANDLE writer = CreateThread(nullptr, 0, CallOnSynchronousHandle, &write, 0, nullptr);
  CHECK(writer != nullptr);
  CHECK(WaitForSingleObject(writer, 300) == WAIT_TIMEOUT);
  // The read is still waiting too, so the write has not reached the driver, where it would have
  // completed it.
  CHECK(WaitForSingleObject(reader, 0) == WAIT_TIMEOUT);
  // The read may still be on its way to the driver; only the read can be found, the write has not been issued.
  BOOL cancelled = FALSE;
  for (int tries = 0; tries < 500 && !cancelled; tries++) {
    // A null OVERLAPPED means each pending request on the handle, whichever thread issued it. The
    // loop tries for about 5 seconds and accepts only "not found" as a reason to try again.
    cancelled = CancelIoEx(device, nullptr);
    if (!cancelled) {
      CHECK(GetLastError() == ERROR_NOT_FOUND);
      Sleep(10);
    }
  }
  CHECK(cancelled);
  CHECK(WaitForSingleObject(reader, 5000) == WAIT_OBJECT_0);
  CHECK(!read.Result && read.Error == ERROR_OPERATION_ABORTED);
  CHECK(WaitForSingleObject(writer, 5000) == WAIT_OBJECT_0);
  CHECK(write.Result && write.Bytes == 6);
  char buffer[16] = {};
  DWORD bytes = 0;
  // The read was gone when the write arrived, so the driver stored the bytes and this read gets
  // them at once.
  CHECK(ReadFile(device, buffer, sizeof(buffer), &bytes, nullptr));
  CHECK(bytes == 6 && memcmp(buffer, "queued", 6) == 0);
  CloseHandle(reader);
  CloseHandle(writer);
  CHECK(CloseHandle(device));
  return 0;
}

int RunHang()
{
  HANDLE device = CreateFileA("\\\\.\\GATETEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  // Static, so the buffer and OVERLAPPED stay valid for as long as the process lives with the read
  // pending.
  static char buffer[64];
  static OVERLAPPED read = {};
  read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &read) && GetLastError() == ERROR_IO_PENDING);
  // Printed only once the read is known to be pending, so the host can kill the process from here
  // on.
  printf("ready\n");
  fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

LRESULT CALLBACK SilentWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == WM_POWERBROADCAST && wParam == PBT_APMSUSPEND) {
    // Sent before the endless sleep; it is how the host knows that the window was asked at all.
    OutputDebugStringA("suspend heard");
    Sleep(INFINITE);
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// A top-level window that hears the suspend and never answers it.
int RunSilentSuspend()
{
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = SilentWindow;
  windowClass.lpszClassName = "GateSilentClient";
  CHECK(RegisterClassA(&windowClass) != 0);
  CHECK(CreateWindowExA(0, "GateSilentClient", "silent", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr) != nullptr);
  printf("ready\n");
  fflush(stdout);
  MSG message;
  // GetMessage gives 0 for a quit message and -1 for an error; either ends the loop.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    DispatchMessageA(&message);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && strcmp(argv[1], "silentsuspend") == 0) {
    return RunSilentSuspend();
  }
  if (argc > 1 && strcmp(argv[1], "hang") == 0) {
    return RunHang();
  }
  if (argc > 1 && strcmp(argv[1], "exitpending") == 0) {
    return RunExitWithPendingRead();
  }
  if (argc > 1 && strcmp(argv[1], "controls") == 0) {
    return RunControls();
  }
  if (argc > 1 && strcmp(argv[1], "synchronous") == 0) {
    return RunSynchronousHandle();
  }
  if (argc > 1 && strcmp(argv[1], "pendcleanup") == 0) {
    return RunPendedCleanup();
  }
  // Prints the tick count alone and ends, without opening the device.
  if (argc > 1 && strcmp(argv[1], "ticks") == 0) {
    printf("%u\n", static_cast<unsigned>(GetTickCount()));
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "interfaces") == 0) {
    return RunInterfaces();
  }
  if (argc > 1 && strcmp(argv[1], "views") == 0) {
    return RunRegistryViews();
  }
  if (argc > 1 && strcmp(argv[1], "registry") == 0) {
    return RunRegistry();
  }
  // Reached without an argument or with a name not listed above, such as "io".
  return RunIo();
}
