// A Win32 program that sets and reads kvmpa's trace masks through "\\.\NdisControlInterface", as the trace
// settings controller does. Exit code 0 when every answer was the expected one, else the line of the first check
// that failed.
#include <stdio.h>

#include <windows.h>

#define CHECK(condition)                                                                                               \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "masks_client: %s failed (error %u)\n", #condition, (unsigned)GetLastError());                   \
      return __LINE__;                                                                                                 \
    }                                                                                                                  \
  } while (0)

namespace {

constexpr DWORD SetMasks = 0x06660004;
constexpr DWORD GetMasks = 0x06660008;

} // namespace

int main()
{
  HANDLE device = CreateFileA("\\\\.\\NdisControlInterface", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  CHECK(device != INVALID_HANDLE_VALUE);
  DWORD masks[2] = {0x40000010, 0x300};
  DWORD bytes = 0xFFFF;
  CHECK(!DeviceIoControl(device, SetMasks, masks, 7, nullptr, 0, &bytes, nullptr));
  CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  CHECK(DeviceIoControl(device, SetMasks, masks, 8, nullptr, 0, &bytes, nullptr));
  CHECK(bytes == 0);
  DWORD read[2] = {};
  CHECK(DeviceIoControl(device, GetMasks, nullptr, 0, read, sizeof(read), &bytes, nullptr));
  CHECK(bytes == 8 && read[0] == masks[0] && read[1] == masks[1]);
  CHECK(!ReadFile(device, read, sizeof(read), &bytes, nullptr));
  CHECK(GetLastError() == ERROR_INVALID_FUNCTION);
  CHECK(CloseHandle(device));
  return 0;
}
