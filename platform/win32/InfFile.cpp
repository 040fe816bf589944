/*
 * Parses INF text into sections of lines, each with an optional key and a list of fields, and
 * answers lookups by section and key. Parse strips comments, joins continued lines and passes each
 * logical line to ParseLine, which files it under the current section. A second pass then replaces
 * %key% texts through Resolve, which looks them up in [Strings] with the same functions callers
 * use. Section names are stored in upper case and keys are compared in upper case, so lookups
 * ignore case.
 */
#include "InfFile.h"

#include "AsciiCase.h"

#include <string.h>

#include <windows.h>

namespace {

bool IsBlank(char c)
{
  return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text)
{
  size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first])) {
    first++;
  }
  while (last > first && IsBlank(text[last - 1])) {
    last--;
  }
  return text.substr(first, last - first);
}

// Where the content of a physical line ends (its comment starts), and whether its quotes are closed there.
size_t ContentEnd(const std::string& line, bool* quotesClosed)
{
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '"') {
      // Two toggles leave the state as it was, so a semicolon after a doubled quote is still seen
      // as quoted.
      quoted = !quoted; // a doubled quote inside a quoted text toggles twice
    } else if (line[i] == ';' && !quoted) {
      *quotesClosed = true;
      return i;
    }
  }
  *quotesClosed = !quoted;
  return line.size();
}

// One field of a line: unquoted parts with their outer blanks trimmed, quoted parts as they stand ("" is one quote).
struct FIELD_BUILDER {
  std::string Text;
  size_t KeptLength = 0; // up to the end of the last quoted part or non-blank character
  bool Started = false;

  void Add(char c, bool quoted)
  {
    if (!quoted && !Started && IsBlank(c)) {
      return;
    }
    Started = true;
    Text += c;
    if (quoted || !IsBlank(c)) {
      KeptLength = Text.size();
    }
  }
  void Quote()
  {
    // An opening quote marks the field as started, so blanks between earlier text and the quote
    // are kept: a "b" becomes a b.
    Started = true;
    KeptLength = Text.size();
  }
  std::string Take()
  {
    std::string field = Text.substr(0, KeptLength);
    *this = FIELD_BUILDER();
    return field;
  }
};

} // namespace

// Returns NO_ERROR or the first error found, with m_ErrorLine set to the line at fault; it stays 0
// when the text is too large. Sections read before an error remain in m_Sections.
DWORD CInfFile::Parse(const char* text, size_t size)
{
  m_Sections.clear();
  m_ErrorLine = 0;
  if (size > kMaxFileBytes) {
    return ERROR_FILE_TOO_LARGE;
  }
  std::string all(text, size);
  // Left in place, the byte order mark would hide a '[' at the start of the first line.
  if (all.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    all.erase(0, 3);
  }
  if (all.find('\0') != std::string::npos) {
    m_ErrorLine = 1;
    return ERROR_GENERAL_SYNTAX;
  }
  std::string section;
  std::string logical;
  ULONG first = 0, number = 0;
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    std::string physical = all.substr(start, end - start);
    start = end + 1;
    number++;
    if (!physical.empty() && physical.back() == '\r') {
      physical.pop_back();
    }
    bool closed = true;
    std::string content = physical.substr(0, ContentEnd(physical, &closed));
    // Quotes must close on their own physical line; a backslash does not carry an open quote over
    // to the next.
    if (!closed) {
      m_ErrorLine = number;
      return ERROR_GENERAL_SYNTAX;
    }
    if (logical.empty()) {
      // Errors and INF_LINE numbers refer to the line where the joined text began, not to where it
      // ended.
      first = number;
    }
    content = Trim(content);
    // A backslash ending the content joins the next line to this one.
    const bool continued = !content.empty() && content.back() == '\\' && end < all.size();
    if (continued) {
      content.pop_back();
    }
    logical += content;
    if (continued) {
      continue;
    }
    const DWORD error = ParseLine(logical, first, &section);
    logical.clear();
    if (error != NO_ERROR) {
      m_ErrorLine = first;
      return error;
    }
    if (end == all.size()) {
      break;
    }
  }
  // The %key% texts are resolved once [Strings], which usually comes last, is known.
  for (auto& [name, lines] : m_Sections) {
    // [Strings] keeps its texts unexpanded, so the lookups in this loop give the same result
    // whatever the order of the sections.
    if (name == "STRINGS") {
      continue;
    }
    for (INF_LINE& line : lines) {
      line.Key = Resolve(line.Key);
      for (std::string& field : line.Fields) {
        field = Resolve(field);
      }
      // ParseLine measured the text before replacement, so the length is checked again after it.
      if (line.Key.size() > kMaxField) {
        m_ErrorLine = line.Number;
        return ERROR_GENERAL_SYNTAX;
      }
      for (const std::string& field : line.Fields) {
        if (field.size() > kMaxField) {
          m_ErrorLine = line.Number;
          return ERROR_GENERAL_SYNTAX;
        }
      }
    }
  }
  return NO_ERROR;
}

// section carries the current section from one call to the next. A header changes it; other lines
// are added to it and are an error while it is still empty.
DWORD CInfFile::ParseLine(const std::string& line, ULONG number, std::string* section)
{
  if (line.empty()) {
    return NO_ERROR;
  }
  if (line.front() == '[') {
    const size_t close = line.find(']');
    // A position of 1 means empty brackets. Only blanks may follow the closing one.
    if (close == std::string::npos || close == 1 || !Trim(line.substr(close + 1)).empty()) {
      return ERROR_BAD_SECTION_NAME_LINE;
    }
    *section = AsciiCase::Upper(line.substr(1, close - 1));
    if (section->size() > kMaxSectionName) {
      return ERROR_SECTION_NAME_TOO_LONG;
    }
    // Creates the section even if no line follows, so Section can tell an empty one from a missing
    // one. A repeated header adds to the existing lines.
    m_Sections[*section];
    return NO_ERROR;
  }
  if (section->empty()) {
    return ERROR_EXPECTED_SECTION_NAME;
  }
  INF_LINE entry;
  entry.Number = number;
  FIELD_BUILDER field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    const char c = line[i];
    if (c == '"') {
      // Inside quotes a pair stands for one quote character, so "a""b" reads as a"b. The extra
      // step skips the second of the pair.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        field.Add('"', true);
        i++;
      } else {
        quoted = !quoted;
        field.Quote();
      }
    } else if (quoted) {
      field.Add(c, true);
    } else if (c == '=' && !entry.HasKey && entry.Fields.empty()) {
      entry.HasKey = true;
      entry.Key = field.Take();
    } else if (c == ',') {
      entry.Fields.push_back(field.Take());
    } else {
      field.Add(c, false);
    }
    if (field.Text.size() > kMaxField) {
      return ERROR_GENERAL_SYNTAX;
    }
  }
  if (quoted) {
    return ERROR_GENERAL_SYNTAX;
  }
  entry.Fields.push_back(field.Take());
  // A key with nothing after the '=' gets no fields rather than one empty field. With a trailing
  // comma, as in k=a, the second, empty field stays.
  if (entry.HasKey && entry.Fields.size() == 1 && entry.Fields[0].empty()) {
    entry.Fields.clear();
  }
  m_Sections[*section].push_back(std::move(entry));
  return NO_ERROR;
}

// If [Strings] defines a as disk, %a%1 becomes disk1, and %% becomes a single percent sign.
// Inserted text is not searched for further keys. A percent sign without a partner is copied with
// the rest of the field.
std::string CInfFile::Resolve(const std::string& field) const
{
  std::string resolved;
  // Past the longest field the text is refused anyway; stopping there keeps a field of many keys from growing
  // without bound.
  for (size_t i = 0; i < field.size() && resolved.size() <= kMaxField; i++) {
    if (field[i] != '%') {
      resolved += field[i];
      continue;
    }
    const size_t close = field.find('%', i + 1);
    if (close == std::string::npos) {
      resolved += field.substr(i);
      break;
    }
    std::string text;
    if (close == i + 1) {
      resolved += '%';
    } else if (String(field.substr(i + 1, close - i - 1), &text)) {
      resolved += text;
    } else {
      // setupapi keeps a key that [Strings] does not define as it stands.
      resolved += field.substr(i, close - i + 1);
    }
    i = close;
  }
  return resolved;
}

// The pointer refers into m_Sections, so it is valid only until the next Parse.
const std::vector<INF_LINE>* CInfFile::Section(const std::string& name) const
{
  auto it = m_Sections.find(AsciiCase::Upper(name));
  return it != m_Sections.end() ? &it->second : nullptr;
}

// The first line with the key wins, and only its first field is answered. A key without fields
// still counts as found and gives an empty text.
bool CInfFile::Value(const std::string& section, const std::string& key, std::string* value) const
{
  const std::vector<INF_LINE>* lines = Section(section);
  if (lines == nullptr) {
    return false;
  }
  const std::string wanted = AsciiCase::Upper(key);
  for (const INF_LINE& line : *lines) {
    if (line.HasKey && AsciiCase::Upper(line.Key) == wanted) {
      *value = line.Fields.empty() ? std::string() : line.Fields.front();
      return true;
    }
  }
  return false;
}

bool CInfFile::String(const std::string& key, std::string* text) const
{
  return Value("Strings", key, text);
}
