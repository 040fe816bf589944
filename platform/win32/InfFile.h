// An INF file as setupapi reads it: sections of lines, each line an optional key and a list of fields, with
// comments, quoting, continued lines and the %key% texts of [Strings] resolved. The text comes from outside (a
// setup medium), so every construct outside that grammar is refused with setupapi's parse error and the line.
#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include <windows.h>

struct INF_LINE {
  bool HasKey = false;
  std::string Key;
  std::vector<std::string> Fields;
  ULONG Number = 0; // line number in the file, from 1
};

class CInfFile {
public:
  // The longest section name and the longest field, as setupapi bounds them.
  static constexpr size_t kMaxSectionName = 255;
  static constexpr size_t kMaxField = 4096;
  static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

  // NO_ERROR, or ERROR_EXPECTED_SECTION_NAME, ERROR_BAD_SECTION_NAME_LINE, ERROR_SECTION_NAME_TOO_LONG or
  // ERROR_GENERAL_SYNTAX with ErrorLine() naming the line.
  DWORD Parse(const char* text, size_t size);
  // The same on a file of the PC ("C:\...", "D:\..."); a file that cannot be read gives its Win32 error.
  DWORD Load(LPCSTR path);

  ULONG ErrorLine() const { return m_ErrorLine; }
  // Sections are named without regard to case; NULL when there is none.
  const std::vector<INF_LINE>* Section(const std::string& name) const;
  // The first field of the first line whose key is key (without regard to case); false when there is none.
  bool Value(const std::string& section, const std::string& key, std::string* value) const;
  // The text of a [Strings] key, or false.
  bool String(const std::string& key, std::string* text) const;

private:
  DWORD ParseLine(const std::string& line, ULONG number, std::string* section);
  std::string Resolve(const std::string& field) const;

  // Upper-cased section name -> its lines in file order (sections of one name are joined, as setupapi does).
  std::map<std::string, std::vector<INF_LINE>> m_Sections;
  ULONG m_ErrorLine = 0;
};
