// The VS_VERSIONINFO tree of a version resource: nodes of length, value length, type, key, value and children,
// each aligned to four bytes. The reader takes outside data and checks every length against the block.
#pragma once

#include <stddef.h>

#include <string>

#include <windows.h>

struct VERSION_VALUE {
  size_t Offset; // of the value in the block
  size_t Bytes;
  bool IsText; // a zero-ended UTF-16 text; Bytes then counts its characters twice
  UINT Length; // as VerQueryValue answers it: characters with the zero for a text, bytes otherwise
};

namespace VersionInfo {

// The block's own length (the root node's), or 0 when the block is no version resource.
size_t BlockLength(const UCHAR* block, size_t size);
// The value of a path such as "\", "\VarFileInfo\Translation" or "\StringFileInfo\040904b0\FileVersion"; keys are
// compared without regard to case. False when the path names no node with a value.
bool Find(const UCHAR* block, size_t size, const std::string& path, VERSION_VALUE* value);

} // namespace VersionInfo
