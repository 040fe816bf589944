// The DIALOGEX template of a module's resources (DLGTEMPLATEEX with its DLGITEMTEMPLATEEX items), read from
// outside bytes: every length is checked against the resource's size.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include <windows.h>

// A class or title given as a number (0xFFFF and an ordinal) or as a text.
struct TEMPLATE_NAME {
  bool IsOrdinal = false;
  WORD Ordinal = 0;
  std::u16string Text;
};

struct DIALOG_ITEM_TEMPLATE {
  DWORD HelpId = 0;
  DWORD ExStyle = 0;
  DWORD Style = 0;
  SHORT X = 0, Y = 0, Width = 0, Height = 0;
  DWORD Id = 0;
  TEMPLATE_NAME ClassName;
  TEMPLATE_NAME Title;
  std::vector<BYTE> CreationData;
};

struct DIALOG_TEMPLATE {
  DWORD HelpId = 0;
  DWORD ExStyle = 0;
  DWORD Style = 0;
  SHORT X = 0, Y = 0, Width = 0, Height = 0;
  TEMPLATE_NAME Menu;
  TEMPLATE_NAME ClassName;
  std::u16string Title;
  // Present with DS_SETFONT.
  WORD PointSize = 0;
  WORD Weight = 0;
  BYTE Italic = 0;
  BYTE CharSet = 0;
  std::u16string FaceName;
  std::vector<DIALOG_ITEM_TEMPLATE> Items;
};

namespace DialogTemplate {

// False when the bytes are no DIALOGEX template or end before it does.
bool Parse(const BYTE* data, size_t size, DIALOG_TEMPLATE* dialog);

// The system class an item's class ordinal stands for ("Button", "Edit", ...), or NULL for an unknown one.
LPCSTR OrdinalClassName(WORD ordinal);

} // namespace DialogTemplate
