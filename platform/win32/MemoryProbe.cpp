// IsBadReadPtr / IsBadWritePtr answer from the real state of the pages: a read is probed by the kernel copying
// one byte of every page, a write by the page protections of the process's mappings.
#include <errno.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <windows.h>

namespace {

ULONG_PTR PageSize()
{
  static const ULONG_PTR size = static_cast<ULONG_PTR>(sysconf(_SC_PAGESIZE));
  return size;
}

bool RangeOverflows(ULONG_PTR start, UINT_PTR count)
{
  return start + count < start;
}

enum PROBE_ANSWER { ProbeGood, ProbeBad, ProbeUnknown };

PROBE_ANSWER ProbeByteReadable(ULONG_PTR address)
{
  char byte;
  struct iovec local = {&byte, 1};
  struct iovec remote = {reinterpret_cast<void*>(address), 1};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1) {
    return ProbeGood;
  }
  return errno == EFAULT ? ProbeBad : ProbeUnknown;
}

// Every page of [start, end) lies in a mapping that has the permission character at its place in /proc/self/maps.
bool MappedWith(ULONG_PTR start, ULONG_PTR end, int permission)
{
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) {
    return false;
  }
  ULONG_PTR covered = start;
  char line[512];
  while (covered < end && fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long long low = 0;
    unsigned long long high = 0;
    char permissions[5] = {};
    if (sscanf(line, "%llx-%llx %4s", &low, &high, permissions) != 3) {
      continue;
    }
    if (low <= covered && covered < high) {
      if (permissions[permission] == '-') {
        break;
      }
      covered = static_cast<ULONG_PTR>(high);
    }
  }
  fclose(maps);
  return covered >= end;
}

} // namespace

extern "C" {

BOOL WINAPI IsBadReadPtr(CONST VOID* lp, UINT_PTR ucb)
{
  if (ucb == 0) {
    return FALSE;
  }
  const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(lp);
  if (lp == nullptr || RangeOverflows(start, ucb)) {
    return TRUE;
  }
  const ULONG_PTR last = start + ucb - 1;
  for (ULONG_PTR page = start;; page = (page | (PageSize() - 1)) + 1) {
    const PROBE_ANSWER answer = ProbeByteReadable(page);
    if (answer == ProbeBad) {
      return TRUE;
    }
    if (answer == ProbeUnknown) {
      return MappedWith(start, last + 1, 0) ? FALSE : TRUE;
    }
    if ((page | (PageSize() - 1)) >= last) {
      return FALSE;
    }
  }
}

BOOL WINAPI IsBadWritePtr(LPVOID lp, UINT_PTR ucb)
{
  if (ucb == 0) {
    return FALSE;
  }
  const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(lp);
  if (lp == nullptr || RangeOverflows(start, ucb)) {
    return TRUE;
  }
  return MappedWith(start, start + ucb, 1) ? FALSE : TRUE;
}

} // extern "C"
