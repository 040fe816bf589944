// The robot's socket between a process and the robot: a Unix stream socket named by KV_ROBOT, carrying texts in
// frames of a 32-bit little-endian length and that many bytes. The process opens with "process PID" and its image,
// command line and current folder on lines of their own; then the robot sends commands (win/kvrobot.h, and "run",
// which lets the process go on) and the process answers each in one frame.
#pragma once

#include <string>

#include "../gate/GateSocket.h"

#define KV_ROBOT_VARIABLE "KV_ROBOT"

// Longer frames are refused: no command or answer comes near it.
constexpr size_t kRobotFrameLimit = 1U << 20;

inline bool RobotSendFrame(int socket, const std::string& text)
{
  if (text.size() > kRobotFrameLimit) {
    return false;
  }
  const unsigned char length[4] = {
      static_cast<unsigned char>(text.size()), static_cast<unsigned char>(text.size() >> 8),
      static_cast<unsigned char>(text.size() >> 16), static_cast<unsigned char>(text.size() >> 24)};
  return GateWriteExactly(socket, length, sizeof(length)) &&
         GateWriteExactly(socket, reinterpret_cast<const UCHAR*>(text.data()), text.size());
}

inline bool RobotReadFrame(int socket, std::string* text)
{
  unsigned char length[4];
  if (!GateReadExactly(socket, length, sizeof(length))) {
    return false;
  }
  const size_t size = static_cast<size_t>(length[0]) | static_cast<size_t>(length[1]) << 8 |
                      static_cast<size_t>(length[2]) << 16 | static_cast<size_t>(length[3]) << 24;
  if (size > kRobotFrameLimit) {
    return false;
  }
  text->assign(size, '\0');
  return GateReadExactly(socket, reinterpret_cast<UCHAR*>(text->data()), size);
}
