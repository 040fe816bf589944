/*
 * Gets the resources out of a program on the host's disk: the file is read whole into memory, its
 * ELF section table is searched for the resource section, and a copy of that section is split into
 * entries. Offsets and lengths found in the data are tested against the size at hand before the
 * bytes they name are read. Numbers are put together byte by byte, so nothing depends on
 * alignment. A result of false does not tell a missing file from a foreign or damaged one.
 */
#include "ResourceImage.h"

#include <string.h>

#include <fstream>
#include <iterator>

namespace {

// The closing zero takes part in the comparison, 6 bytes in all, so a section named ".rsrc2" does
// not match.
const char kSectionName[] = ".rsrc";
constexpr UCHAR kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr UCHAR kElfClass32 = 1, kElfClass64 = 2, kElfLittleEndian = 1;
// An image larger than this is no program of the PC.
constexpr size_t kLargestImage = 256 * 1024 * 1024;

// Works from the highest byte down: the bytes 34 12 with width 2 give 0x12, then 0x1234, whatever
// the host's byte order.
ULONGLONG Little(const UCHAR* at, size_t width)
{
  ULONGLONG value = 0;
  for (size_t i = width; i > 0; i--) {
    value = (value << 8) | at[i - 1];
  }
  return value;
}

// Comparing length with size - offset avoids the sum of offset and length, which could wrap; the
// first test keeps the subtraction from going below zero.
bool InBounds(ULONGLONG offset, ULONGLONG length, size_t size)
{
  return offset <= size && length <= size - offset;
}

// Reads an id field of a .res header: 0xFFFF and a number, or a zero-ended UTF-16 text.
bool ReadId(const UCHAR* stream, size_t end, size_t* at, RESOURCE_ID* id)
{
  if (!InBounds(*at, 2, end)) {
    return false;
  }
  if (Little(stream + *at, 2) == 0xFFFF) {
    if (!InBounds(*at, 4, end)) {
      return false;
    }
    id->IsNumber = true;
    id->Number = static_cast<WORD>(Little(stream + *at + 2, 2));
    *at += 4;
    return true;
  }
  id->IsNumber = false;
  id->Text.clear();
  for (;;) {
    if (!InBounds(*at, 2, end)) {
      return false;
    }
    const char16_t c = static_cast<char16_t>(Little(stream + *at, 2));
    *at += 2;
    if (c == 0) {
      return true;
    }
    id->Text += c;
  }
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t Aligned(size_t value)
{
  return (value + 3) & ~static_cast<size_t>(3);
}

} // namespace

namespace ResourceImage {

bool FindSection(const UCHAR* image, size_t size, std::vector<UCHAR>* section)
{
  if (size < 0x34 || memcmp(image, kElfMagic, sizeof(kElfMagic)) != 0 || image[5] != kElfLittleEndian) {
    return false;
  }
  const bool wide = image[4] == kElfClass64;
  if (!wide && image[4] != kElfClass32) {
    return false;
  }
  if (wide && size < 0x40) {
    return false;
  }
  const size_t word = wide ? 8 : 4;
  const ULONGLONG sectionTable = Little(image + (wide ? 0x28 : 0x20), word);
  const ULONGLONG entrySize = Little(image + (wide ? 0x3A : 0x2E), 2);
  const ULONGLONG count = Little(image + (wide ? 0x3C : 0x30), 2);
  const ULONGLONG namesIndex = Little(image + (wide ? 0x3E : 0x32), 2);
  const size_t headerSize = wide ? 0x40 : 0x28;
  // Entries may be larger than the header read here, but not smaller. Both factors are 16-bit
  // numbers, so their product cannot overflow, and an empty table fails because no index is below
  // 0.
  if (entrySize < headerSize || namesIndex >= count || !InBounds(sectionTable, entrySize * count, size)) {
    return false;
  }
  auto header = [&](ULONGLONG index) { return image + sectionTable + index * entrySize; };
  auto offsetOf = [&](const UCHAR* h) { return Little(h + (wide ? 0x18 : 0x10), word); };
  auto sizeOf = [&](const UCHAR* h) { return Little(h + (wide ? 0x20 : 0x14), word); };
  const UCHAR* names = header(namesIndex);
  const ULONGLONG namesOffset = offsetOf(names), namesSize = sizeOf(names);
  if (!InBounds(namesOffset, namesSize, size)) {
    return false;
  }
  for (ULONGLONG i = 0; i < count; i++) {
    const UCHAR* h = header(i);
    const ULONGLONG name = Little(h, 4);
    if (name >= namesSize || namesSize - name < sizeof(kSectionName) ||
        memcmp(image + namesOffset + name, kSectionName, sizeof(kSectionName)) != 0) {
      continue;
    }
    const ULONGLONG offset = offsetOf(h), length = sizeOf(h);
    if (!InBounds(offset, length, size)) {
      return false;
    }
    section->assign(image + offset, image + offset + length);
    return true;
  }
  return false;
}

bool ParseStream(const UCHAR* stream, size_t size, std::vector<RESOURCE_ENTRY>* entries)
{
  size_t at = 0;
  while (at < size) {
    if (!InBounds(at, 8, size)) {
      return false;
    }
    const ULONGLONG dataSize = Little(stream + at, 4);
    const ULONGLONG headerSize = Little(stream + at + 4, 4);
    // The minimum of 8 covers the two size fields and also guarantees that the loop moves forward.
    if (headerSize < 8 || !InBounds(at, headerSize, size) || !InBounds(at + headerSize, dataSize, size)) {
      return false;
    }
    const size_t headerEnd = at + static_cast<size_t>(headerSize);
    size_t field = at + 8;
    RESOURCE_ENTRY entry;
    // Bounded by the header's end, so a text without its closing zero cannot run on into the data.
    if (!ReadId(stream, headerEnd, &field, &entry.Type) || !ReadId(stream, headerEnd, &field, &entry.Name)) {
      return false;
    }
    field = Aligned(field);
    // DataVersion, MemoryFlags, LanguageId, Version, Characteristics.
    if (!InBounds(field, 16, headerEnd)) {
      return false;
    }
    // The language follows 4 bytes of DataVersion and 2 of MemoryFlags.
    entry.Language = static_cast<WORD>(Little(stream + field + 6, 2));
    const UCHAR* data = stream + headerEnd;
    entry.Data.assign(data, data + dataSize);
    // The stream opens with an empty entry that marks it as 32-bit resources.
    if (!(dataSize == 0 && entry.Type.IsNumber && entry.Type.Number == 0)) {
      entries->push_back(std::move(entry));
    }
    // A 32-byte header with 5 bytes of data ends at 37, so the next entry starts at 40. Padding
    // missing after the last entry only ends the loop.
    at = Aligned(headerEnd + static_cast<size_t>(dataSize));
  }
  return true;
}

bool ReadFileResources(const std::string& hostPath, std::vector<RESOURCE_ENTRY>* entries)
{
  std::ifstream file(hostPath, std::ios::binary);
  if (!file) {
    return false;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff length = file.tellg();
  // A failed tellg gives -1 and is caught here together with an empty file, before the length
  // becomes an unsigned size.
  if (length <= 0 || static_cast<ULONGLONG>(length) > kLargestImage) {
    return false;
  }
  std::vector<UCHAR> image(static_cast<size_t>(length));
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(image.data()), length)) {
    return false;
  }
  std::vector<UCHAR> section;
  return FindSection(image.data(), image.size(), &section) && ParseStream(section.data(), section.size(), entries);
}

} // namespace ResourceImage
