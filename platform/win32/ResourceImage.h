// The resources of an image file: the ".rsrc" section of an ELF image holding a .res stream, and the entries of
// that stream. Both readers take outside files and check every length against what they were given.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include <windows.h>

// A resource type or name: a number, or a text compared without regard to case.
struct RESOURCE_ID {
  bool IsNumber = true;
  WORD Number = 0;
  std::u16string Text;
};

struct RESOURCE_ENTRY {
  RESOURCE_ID Type;
  RESOURCE_ID Name;
  WORD Language = 0;
  std::vector<UCHAR> Data;
};

namespace ResourceImage {

// The bytes of the section ".rsrc" of a 32- or 64-bit little-endian ELF image; false when the image has none or is
// no such image.
bool FindSection(const UCHAR* image, size_t size, std::vector<UCHAR>* section);
// The entries of a .res stream; false when the stream is malformed (the entries read until then stay out).
bool ParseStream(const UCHAR* stream, size_t size, std::vector<RESOURCE_ENTRY>* entries);
// Both, on a host file.
bool ReadFileResources(const std::string& hostPath, std::vector<RESOURCE_ENTRY>* entries);

} // namespace ResourceImage
