// Message boxes of the setup tools whose caption and text come from the program's string table.
#pragma once

#include <windows.h>

// A box without owner whose caption and text are the two strings of the program's table in its UI language.
int ShowMessage(UINT captionId, UINT textId, UINT type);
