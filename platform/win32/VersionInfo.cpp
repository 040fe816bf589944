/*
 * Finds values in a version resource by walking its tree of nodes in place. ReadNode decodes and
 * bounds-checks one node, and Find descends one level per path part, comparing keys with SameKey
 * and stepping over siblings by their aligned ends. Results are offsets into the caller's block,
 * not copies, so the block must outlive their use.
 */
#include "VersionInfo.h"

#include <ctype.h>

#include <vector>

namespace {

constexpr size_t kNodeHeader = 6;
constexpr WORD kTextValue = 1;

WORD WordAt(const UCHAR* at)
{
  return static_cast<WORD>(at[0] | (at[1] << 8));
}
size_t Aligned(size_t value)
{
  // Rounds up to a multiple of four: 38 becomes 40, and 40 stays.
  return (value + 3) & ~static_cast<size_t>(3);
}

// Offsets count from the start of the block, and End is exclusive.
struct NODE {
  size_t Start;
  size_t End;
  std::u16string Key;
  size_t ValueOffset;
  size_t ValueBytes;
  bool IsText;
  UINT ValueLength;
  size_t Children;
};

bool ReadNode(const UCHAR* block, size_t limit, size_t start, NODE* node)
{
  if (start > limit || limit - start < kNodeHeader) {
    return false;
  }
  const WORD length = WordAt(block + start);
  const WORD valueLength = WordAt(block + start + 2);
  const WORD type = WordAt(block + start + 4);
  // The lower bound also guarantees progress: each node ends at least six bytes after its start,
  // so the sibling loop in Find can't stall.
  if (length < kNodeHeader || length > limit - start) {
    return false;
  }
  node->Start = start;
  node->End = start + length;
  node->Key.clear();
  size_t at = start + kNodeHeader;
  for (;;) {
    if (node->End - at < 2) {
      return false;
    }
    const char16_t c = static_cast<char16_t>(WordAt(block + at));
    at += 2;
    if (c == 0) {
      break;
    }
    node->Key += c;
  }
  at = Aligned(at);
  node->IsText = type == kTextValue;
  node->ValueLength = valueLength;
  // A text's length counts UTF-16 units, so 5 means 10 bytes; binary lengths are bytes already.
  node->ValueBytes = node->IsText ? static_cast<size_t>(valueLength) * 2 : valueLength;
  if (at > node->End || node->ValueBytes > node->End - at) {
    return false;
  }
  node->ValueOffset = at;
  // May lie past End when the node has no children; the loop in Find then doesn't run.
  node->Children = Aligned(at + node->ValueBytes);
  return true;
}

bool SameKey(const std::u16string& key, const std::string& part)
{
  if (key.size() != part.size()) {
    return false;
  }
  for (size_t i = 0; i < key.size(); i++) {
    // Characters from 0x80 up never match, which also keeps toupper within its valid range.
    if (key[i] >= 0x80 || toupper(key[i]) != toupper(static_cast<unsigned char>(part[i]))) {
      return false;
    }
  }
  return true;
}

// Empty parts are dropped, so "\" yields none and Find answers with the root's own value.
std::vector<std::string> PartsOf(const std::string& path)
{
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  return parts;
}

} // namespace

namespace VersionInfo {

size_t BlockLength(const UCHAR* block, size_t size)
{
  NODE root;
  return ReadNode(block, size, 0, &root) ? root.End : 0;
}

bool Find(const UCHAR* block, size_t size, const std::string& path, VERSION_VALUE* value)
{
  NODE node;
  if (!ReadNode(block, size, 0, &node)) {
    return false;
  }
  for (const std::string& part : PartsOf(path)) {
    bool found = false;
    for (size_t child = node.Children; child < node.End;) {
      NODE next;
      // The parent's end is the limit, so a child can't reach beyond it. A malformed sibling met
      // before the match ends the whole search.
      if (!ReadNode(block, node.End, child, &next)) {
        return false;
      }
      if (SameKey(next.Key, part)) {
        node = next;
        found = true;
        break;
      }
      child = Aligned(next.End);
    }
    if (!found) {
      return false;
    }
  }
  if (node.ValueBytes == 0) {
    return false;
  }
  value->Offset = node.ValueOffset;
  value->Bytes = node.ValueBytes;
  value->IsText = node.IsText;
  value->Length = node.ValueLength;
  return true;
}

} // namespace VersionInfo
