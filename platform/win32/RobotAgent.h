// The robot's agent inside the process: the commands of win/kvrobot.h, for the in-process form and the socket.
#pragma once

#include <string>

#include <windows.h>

// Whether a robot holds the process: message boxes then wait for it instead of answering themselves.
bool RobotAttached();
// One command line, its answer without a line end.
std::string RunRobotCommand(const std::string& line);

// Defined with the message boxes: whether the window is one, and its MB_ flags.
bool IsMessageBox(HWND window, UINT* type);
