// What the substitute records of a process's looks, for those who describe its windows.
#pragma once

#include <string>

#include <windows.h>
#include <win/winuserlook.h>

namespace Looks {

// The font's description; false for a handle that is no live font.
bool FontOf(HFONT font, LOGFONTA* description);
// "arrow", "wait", or empty for no cursor.
std::string CursorName(HCURSOR cursor);

} // namespace Looks
