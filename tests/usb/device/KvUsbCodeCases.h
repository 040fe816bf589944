// The channel interface's codes as (code, user or internal, buffers) to the status and byte count of the answer,
// for a handle that opened nothing yet: one table for the kernel client and the Win32 programs of both widths.
#pragma once

#include <cstring>
#include <vector>

#include "KvUsbInterface.h"
#include "ntstatus.h"

struct CodeCase {
  const char* name;
  bool internal;
  ULONG code;
  std::vector<UCHAR> input;
  ULONG outputLength;
  NTSTATUS status;
  ULONG_PTR information;
};

inline std::vector<UCHAR> kvusbOpenRecord(ULONG stream)
{
  OpenChannelRequest request = {stream, 0, 0, 0};
  std::vector<UCHAR> bytes(sizeof(request));
  std::memcpy(bytes.data(), &request, sizeof(request));
  return bytes;
}

inline const std::vector<CodeCase>& kvusbCodeCases()
{
  static const std::vector<CodeCase> cases = {
      {"WriteCodeAsDeviceControl", false, IOCTL_KV_WRITE, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"ReadCodeAsDeviceControl", false, IOCTL_KV_READ, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"UnknownDeviceControl", false, 0x80082FFC, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"UnknownInternal", true, 0x80082FFC, {}, 0, STATUS_SUCCESS, 0},
      {"SerialWithoutRoomForItsNul", false, IOCTL_KV_GET_SERIAL_NUMBER, {}, 10, STATUS_BUFFER_TOO_SMALL, 0},
      {"Serial", false, IOCTL_KV_GET_SERIAL_NUMBER, {}, 11, STATUS_SUCCESS, 11},
      {"SerialWithoutBuffer", false, IOCTL_KV_GET_SERIAL_NUMBER, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"Msn", false, IOCTL_KV_GET_MSN, {}, 40, STATUS_SUCCESS, 5},
      {"DeviceName", false, IOCTL_KV_GET_DEVICE_NAME, {}, 80, STATUS_SUCCESS, 16},
      {"PropertiesOneByteShort", false, IOCTL_KV_GET_PROPERTIES, {}, 175, STATUS_BUFFER_TOO_SMALL, 0},
      {"PropertiesWithoutBuffer", false, IOCTL_KV_GET_PROPERTIES, {}, 0, STATUS_INVALID_USER_BUFFER, 0},
      {"TraceMasksIntoFourBytes", false, IOCTL_KV_GET_TRACE_MASKS, {}, 4, STATUS_BUFFER_TOO_SMALL, 0},
      {"TraceMasks", false, IOCTL_KV_GET_TRACE_MASKS, {}, 8, STATUS_SUCCESS, 8},
      {"SetTraceMasksFromFourBytes", false, IOCTL_KV_SET_TRACE_MASKS, {1, 2, 3, 4}, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"SetTraceMasksWithoutInput", false, IOCTL_KV_SET_TRACE_MASKS, {}, 0, STATUS_SUCCESS, 0},
      {"ResetAdapter", false, IOCTL_KV_RESET_ADAPTER, {}, 0, STATUS_SUCCESS, 0},
      {"OpenWithoutRecord", false, IOCTL_KV_OPEN_CHANNEL, {}, 0, STATUS_INVALID_USER_BUFFER, 0},
      {"OpenWithShortRecord", false, IOCTL_KV_OPEN_CHANNEL, {5, 0, 0, 0, 0, 0, 0, 0}, 16, STATUS_BUFFER_TOO_SMALL, 0},
      {"OpenWithoutRoomForItsResult", false, IOCTL_KV_OPEN_CHANNEL, kvusbOpenRecord(5), 14, STATUS_SUCCESS, 0},
      {"OpenOfStream32", false, IOCTL_KV_OPEN_CHANNEL, kvusbOpenRecord(32), 16, STATUS_INVALID_PARAMETER, 0},
      {"OpenOfTheStreamOfNoChannel", true, IOCTL_KV_OPEN_CHANNEL, kvusbOpenRecord(KV_STREAM_NONE), 16,
       STATUS_INVALID_PARAMETER, 0},
      {"OpenChannelOfTheDChannel", false, IOCTL_KV_OPEN_CHANNEL, kvusbOpenRecord(0), 16, STATUS_INVALID_PARAMETER, 0},
      {"OpenChannelOfB1", true, IOCTL_KV_OPEN_CHANNEL, kvusbOpenRecord(1), 16, STATUS_INVALID_PARAMETER, 0},
      {"DChannelWriteOfAFileThatDidNotOpenIt", true, IOCTL_KV_DCH_WRITE, {0, 1, 2}, 0, STATUS_ACCESS_DENIED, 0},
      {"DChannelReadOfAFileThatDidNotOpenIt", false, IOCTL_KV_DCH_READ, {}, 64, STATUS_ACCESS_DENIED, 0},
      {"CloseChannelOfAnUnopenedReference", false, IOCTL_KV_CLOSE_CHANNEL, {}, 0, STATUS_SUCCESS, 0},
  };
  return cases;
}
