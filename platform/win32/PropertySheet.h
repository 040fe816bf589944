// What the robot's dump reads of a Wizard97 sheet.
#pragma once

#include <string>

#include <windows.h>

// For a sheet window with an active page: " page 134 (5 of 6)" and, unless the page hides its header, its header
// texts (` header "Title" / "Subtitle"`, "#ID" for a string resource), and the active page's window.
bool DescribeSheet(HWND window, std::string* description, HWND* page);
