// A Win32 program on the echo device "\\.\FwEcho1" of a simulated PC (KV_MACHINE names its folder). Exit code 0
// when every check held, else the line of the first check that failed.
//   echo  two opens, each reading back what it wrote; a read left waiting ends when its handle closes
//   hold  one open with a read left waiting; prints "ready", then "read ended <error>" and "write ended <error>"
//         once the read ended, and closes its handle when a line (or the end) comes on its standard input
#include <stdio.h>
#include <string.h>

#include <windows.h>

#define CHECK(condition)                                                                                               \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "echo_app: %s failed (error %u)\n", #condition, static_cast<unsigned>(GetLastError()));          \
      return __LINE__;                                                                                                 \
    }                                                                                                                  \
  } while (0)

namespace {

constexpr DWORD RequestWaitMs = 5000;

HANDLE OpenEcho()
{
  return CreateFileW(u"\\\\.\\FwEcho1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// A request that may pend, waited for; the bytes it moved, or -1 when it failed.
long Finish(HANDLE device, BOOL started, OVERLAPPED* overlapped)
{
  DWORD bytes = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    return -1;
  }
  if (WaitForSingleObject(overlapped->hEvent, RequestWaitMs) != WAIT_OBJECT_0 ||
      !GetOverlappedResult(device, overlapped, &bytes, FALSE)) {
    return -1;
  }
  return static_cast<long>(bytes);
}

bool Writes(HANDLE device, const char* text)
{
  OVERLAPPED write = {};
  write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD length = static_cast<DWORD>(strlen(text));
  const long written = Finish(device, WriteFile(device, text, length, nullptr, &write), &write);
  CloseHandle(write.hEvent);
  return written == static_cast<long>(length);
}

bool ReadsBack(HANDLE device, const char* text)
{
  char buffer[64] = {};
  OVERLAPPED read = {};
  read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const long got = Finish(device, ReadFile(device, buffer, sizeof(buffer), nullptr, &read), &read);
  CloseHandle(read.hEvent);
  return got == static_cast<long>(strlen(text)) && memcmp(buffer, text, strlen(text)) == 0;
}

int RunEcho()
{
  HANDLE first = OpenEcho();
  CHECK(first != INVALID_HANDLE_VALUE);
  HANDLE second = OpenEcho();
  CHECK(second != INVALID_HANDLE_VALUE);
  CHECK(Writes(first, "first file"));
  CHECK(Writes(second, "second"));
  CHECK(ReadsBack(first, "first file"));
  CHECK(ReadsBack(second, "second"));

  // The other file's data does not answer a waiting read; the close of its own handle ends it.
  char buffer[64];
  OVERLAPPED waiting = {};
  waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CHECK(!ReadFile(first, buffer, sizeof(buffer), nullptr, &waiting) && GetLastError() == ERROR_IO_PENDING);
  CHECK(Writes(second, "again"));
  CHECK(ReadsBack(second, "again"));
  CHECK(WaitForSingleObject(waiting.hEvent, 0) == WAIT_TIMEOUT);
  CHECK(CloseHandle(first));
  CHECK(WaitForSingleObject(waiting.hEvent, RequestWaitMs) == WAIT_OBJECT_0);
  CHECK(waiting.Internal == static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
  CloseHandle(waiting.hEvent);
  CHECK(CloseHandle(second));
  return 0;
}

int RunHold()
{
  HANDLE device = OpenEcho();
  CHECK(device != INVALID_HANDLE_VALUE);
  CHECK(Writes(device, "held"));
  CHECK(ReadsBack(device, "held"));
  char buffer[64];
  OVERLAPPED waiting = {};
  waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CHECK(!ReadFile(device, buffer, sizeof(buffer), nullptr, &waiting) && GetLastError() == ERROR_IO_PENDING);
  printf("ready\n");
  fflush(stdout);

  // The test takes the device away now.
  CHECK(WaitForSingleObject(waiting.hEvent, 6 * RequestWaitMs) == WAIT_OBJECT_0);
  DWORD bytes = 0;
  CHECK(!GetOverlappedResult(device, &waiting, &bytes, FALSE));
  printf("read ended %u\n", static_cast<unsigned>(GetLastError()));
  OVERLAPPED write = {};
  write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CHECK(Finish(device, WriteFile(device, "late", 4, nullptr, &write), &write) < 0);
  printf("write ended %u\n", static_cast<unsigned>(GetLastError()));
  fflush(stdout);

  char line[16];
  if (fgets(line, sizeof(line), stdin) == nullptr) {
    line[0] = 0;
  }
  CHECK(CloseHandle(device));
  CloseHandle(waiting.hEvent);
  CloseHandle(write.hEvent);
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && strcmp(argv[1], "hold") == 0) {
    return RunHold();
  }
  return RunEcho();
}
