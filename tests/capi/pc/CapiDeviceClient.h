// A program's open of \\.\CAPI201 on a running PC, used the way the CAPI library uses it (overlapped requests), with
// every wait bounded: what kvcapi answered is the Win32 error of the request, 0 for success.
#pragma once

#include <windows.h>

#include <string.h>

#include <vector>

#include <CapiDeviceIo.h>
#include <CapiMessage.h>

class CCapiDeviceClient {
public:
  // Only a hang takes that long.
  static constexpr DWORD kBoundMilliseconds = 20000;
  static constexpr DWORD kReadSize = 4096;

  CCapiDeviceClient() : m_Event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { Open(); }
  ~CCapiDeviceClient()
  {
    Close();
    CloseHandle(m_Event);
  }
  CCapiDeviceClient(const CCapiDeviceClient&) = delete;
  CCapiDeviceClient& operator=(const CCapiDeviceClient&) = delete;

  bool Open()
  {
    m_Device = CreateFileW(u"\\\\.\\CAPI201", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return m_Device != INVALID_HANDLE_VALUE;
  }
  // The last handle: kvcapi releases the open's application.
  void Close()
  {
    if (m_Device != INVALID_HANDLE_VALUE) {
      CloseHandle(m_Device);
      m_Device = INVALID_HANDLE_VALUE;
    }
  }
  bool IsOpen() const { return m_Device != INVALID_HANDLE_VALUE; }

  DWORD Control(ULONG code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                DWORD* bytes = nullptr)
  {
    OVERLAPPED overlapped = Overlapped();
    DWORD done = 0;
    const BOOL answered = DeviceIoControl(m_Device, code, const_cast<void*>(input), inputLength, output, outputLength,
                                          &done, &overlapped);
    return Finish(answered, &overlapped, bytes);
  }
  // The application ID in *applId; 0 there when the register failed.
  DWORD Register(capiRegisterParams params, ULONG* applId)
  {
    UCHAR buffer[sizeof(params)];
    memcpy(buffer, &params, sizeof(params));
    *applId = 0;
    const DWORD error = Control(IOCTL_CAPI_REGISTER, buffer, sizeof(params), buffer, sizeof(ULONG));
    if (error == 0) {
      memcpy(applId, buffer, sizeof(ULONG));
    }
    return error;
  }
  DWORD Register(ULONG* applId) { return Register({1024, 2, 7, 2048}, applId); }

  DWORD Write(const std::vector<UCHAR>& bytes) { return Write(bytes.data(), static_cast<DWORD>(bytes.size())); }
  DWORD Write(const UCHAR* bytes, DWORD length)
  {
    OVERLAPPED overlapped = Overlapped();
    DWORD done = 0;
    return Finish(WriteFile(m_Device, bytes, length, &done, &overlapped), &overlapped, nullptr);
  }
  // The next message (with a DATA_B3_IND's data behind it) in *message; WAIT_TIMEOUT when none came in time.
  DWORD Read(std::vector<UCHAR>* message, DWORD size = kReadSize, DWORD milliseconds = kBoundMilliseconds)
  {
    message->assign(size, 0);
    OVERLAPPED overlapped = Overlapped();
    DWORD done = 0;
    DWORD bytes = 0;
    const DWORD error =
        Finish(ReadFile(m_Device, message->data(), size, &done, &overlapped), &overlapped, &bytes, milliseconds);
    message->resize(error == 0 ? bytes : 0);
    return error;
  }

private:
  OVERLAPPED Overlapped()
  {
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof(overlapped));
    ResetEvent(m_Event);
    overlapped.hEvent = m_Event;
    return overlapped;
  }
  DWORD Finish(BOOL answered, OVERLAPPED* overlapped, DWORD* bytes, DWORD milliseconds = kBoundMilliseconds)
  {
    if (!answered && GetLastError() != ERROR_IO_PENDING) {
      return GetLastError();
    }
    if (WaitForSingleObject(m_Event, milliseconds) != WAIT_OBJECT_0) {
      CancelIo(m_Device);
      DWORD ignored = 0;
      GetOverlappedResult(m_Device, overlapped, &ignored, TRUE);
      return WAIT_TIMEOUT;
    }
    DWORD done = 0;
    if (!GetOverlappedResult(m_Device, overlapped, &done, FALSE)) {
      return GetLastError();
    }
    if (bytes != nullptr) {
      *bytes = done;
    }
    return 0;
  }

  HANDLE m_Event;
  HANDLE m_Device = INVALID_HANDLE_VALUE;
};
