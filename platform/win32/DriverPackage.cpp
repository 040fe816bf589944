/*
 * Turns a parsed INF into the lists an installer needs: files with full source paths and target
 * folders, registry values as ready bytes, and services. Read has to succeed first: it keeps the
 * INF and the folder set, picks the models for the platform and parses each one's install section
 * once as a check. Find then parses the section of one model again and hands the result out. Below
 * both, ReadInstall goes through ReadDirectives to the CopyFiles and AddReg readers and then to
 * ReadService. Nothing is copied or written to the registry here, and the first error ends the
 * parse.
 */
#include "DriverPackage.h"

#include "AsciiCase.h"

#include <errno.h>
#include <stdlib.h>

#include <windows.h>

namespace {

// The directory ids DirectoryOf can resolve; a package that uses another id is refused.
constexpr DWORD kDirWindows = 10;
constexpr DWORD kDirSystem = 11;
constexpr DWORD kDirDrivers = 12;
constexpr DWORD kDirWow64System = 16425;

// AddReg flags: the value type in the high word with FLG_ADDREG_BINVALUETYPE, and the two behaviours used.
constexpr DWORD kAddRegBinary = 0x00000001;
// A modifier, not a type: ReadAddReg strips it before it looks at the type, so it combines with
// each of the others.
constexpr DWORD kAddRegNoClobber = 0x00000002;
constexpr DWORD kAddRegKeyOnly = 0x00000010;
// The type codes share bits (0x00010001 contains both 0x00010000 and 0x00000001), so they must be
// compared as whole numbers and not tested bit by bit.
constexpr DWORD kAddRegMultiString = 0x00010000;
constexpr DWORD kAddRegDword = 0x00010001;
constexpr DWORD kAddRegExpandString = 0x00020000;

constexpr DWORD kServiceAssociated = 0x00000002; // SPSVCINST_ASSOCSERVICE

bool Same(const std::string& left, const std::string& right)
{
  return AsciiCase::Upper(left) == AsciiCase::Upper(right);
}

// A number as INF files write them: decimal or 0x hexadecimal, nothing else on the field.
bool Number(const std::string& text, DWORD* value)
{
  // strtoull accepts a sign and wraps a negative number round to a large positive one, so signs
  // are ruled out before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  // Parsed in 64 bits because unsigned long has only 32 on Windows. That way 0x100000000 is seen
  // as too large for a DWORD, and the end pointer catches trailing text such as "12abc".
  const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || parsed > 0xFFFFFFFFull) {
    return false;
  }
  *value = static_cast<DWORD>(parsed);
  return true;
}

// String data for the registry includes its terminating zero: "ab" becomes 61 62 00.
std::vector<BYTE> TextBytes(const std::string& text)
{
  std::vector<BYTE> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

} // namespace

// Meant to run once per object: the lists are appended to and not cleared, and after an error they
// hold whatever was read up to that point.
DWORD CDriverPackage::Read(const std::string& infPath, const CInfFile& inf, const PACKAGE_FOLDERS& folders)
{
  // Only the address is kept, and Find reads through it later, so the caller's INF object must
  // outlive this one.
  m_Inf = &inf;
  m_Folders = folders;
  const size_t slash = infPath.rfind('\\');
  m_InfFolder = slash == std::string::npos ? std::string() : infPath.substr(0, slash);
  std::string signature;
  if (!inf.Value("Version", "Signature", &signature) ||
      (!Same(signature, "$Windows NT$") && !Same(signature, "$Chicago$"))) {
    return ERROR_WRONG_INF_STYLE;
  }
  // The results are not checked, so a package that lacks one of these three is still accepted.
  inf.Value("Version", "Class", &m_ClassName);
  inf.Value("Version", "ClassGuid", &m_ClassGuid);
  inf.Value("Version", "Provider", &m_Provider);

  std::string name;
  if (const std::vector<INF_LINE>* files = Decorated("SourceDisksFiles", &name)) {
    for (const INF_LINE& line : *files) {
      // Keys must be bare file names. SourceOf appends a name that matched one of these keys to a
      // folder, so a separator or colon here could lead out of the package.
      if (!line.HasKey || line.Key.empty() || line.Key.find_first_of("\\/:") != std::string::npos) {
        return ERROR_GENERAL_SYNTAX;
      }
      m_SourceFiles.push_back(line.Key);
    }
  }
  if (Decorated("ClassInstall32", &name) != nullptr) {
    // Without an install to fill, ReadDirectives takes only CopyFiles and AddReg; Characteristics
    // or BusType in a class section is an error.
    const DWORD error = ReadDirectives(name, &m_ClassFiles, &m_ClassValues, nullptr);
    if (error != NO_ERROR) {
      return error;
    }
  }
  const std::vector<INF_LINE>* makers = inf.Section("Manufacturer");
  if (makers == nullptr) {
    return ERROR_SECTION_NOT_FOUND;
  }
  const std::string platform = folders.Amd64 ? "NTamd64" : "NTx86";
  for (const INF_LINE& maker : *makers) {
    if (maker.Fields.empty() || maker.Fields[0].empty()) {
      return ERROR_GENERAL_SYNTAX;
    }
    // A maker that lists platforms has models for those only.
    std::string section = maker.Fields[0];
    // With "Models, NTx86, NTamd64" on a 64-bit system the section read is "Models.NTamd64"; with
    // "Models" alone it is the plain "Models".
    if (maker.Fields.size() > 1) {
      bool listed = false;
      for (size_t i = 1; i < maker.Fields.size(); i++) {
        listed = listed || Same(maker.Fields[i], platform);
      }
      // Not an error: the maker just has nothing for this platform. If that holds for each maker,
      // Read succeeds with an empty model list.
      if (!listed) {
        continue;
      }
      section += "." + platform;
    }
    const std::vector<INF_LINE>* models = inf.Section(section);
    if (models == nullptr) {
      return ERROR_SECTION_NOT_FOUND;
    }
    for (const INF_LINE& model : *models) {
      // A model line is description = install section, hardware id. Fields after the hardware id
      // are accepted but not used.
      if (!model.HasKey || model.Fields.size() < 2 || model.Fields[0].empty() || model.Fields[1].empty()) {
        return ERROR_GENERAL_SYNTAX;
      }
      PACKAGE_INSTALL entry;
      entry.Description = model.Key;
      entry.Section = model.Fields[0];
      entry.HardwareId = model.Fields[1];
      // Every model's install is read now, so that a broken one is refused before anything is installed.
      PACKAGE_INSTALL checked = entry;
      const DWORD error = ReadInstall(entry.Section, &checked);
      if (error != NO_ERROR) {
        return error;
      }
      // The unread entry is stored, not the checked copy. Its section name must stay undecorated,
      // because Find passes it to ReadInstall, which adds the platform suffix itself.
      m_Models.push_back(entry);
    }
  }
  return NO_ERROR;
}

std::vector<std::string> CDriverPackage::HardwareIds() const
{
  std::vector<std::string> ids;
  for (const PACKAGE_INSTALL& model : m_Models) {
    ids.push_back(model.HardwareId);
  }
  return ids;
}

// The first model with the id wins, whatever its letter case. Without a match the output is
// untouched; if the section fails to read, the output is already partly filled and must not be
// used.
bool CDriverPackage::Find(const std::string& hardwareId, PACKAGE_INSTALL* install) const
{
  for (const PACKAGE_INSTALL& model : m_Models) {
    if (Same(model.HardwareId, hardwareId)) {
      *install = model;
      return ReadInstall(model.Section, install) == NO_ERROR;
    }
  }
  return false;
}

const std::vector<INF_LINE>* CDriverPackage::Decorated(const std::string& section, std::string* name) const
{
  // The SourceDisks sections take ".amd64" or ".x86" without the NT that other sections have, and
  // they have no ".NT" fallback.
  const bool sourceDisks = Same(section.substr(0, 11), "SourceDisks");
  const std::vector<std::string> suffixes =
      sourceDisks ? std::vector<std::string>{m_Folders.Amd64 ? ".amd64" : ".x86", ""}
                  : std::vector<std::string>{m_Folders.Amd64 ? ".NTamd64" : ".NTx86", ".NT", ""};
  // From the most specific to the plain name: "Foo" on a 64-bit system tries "Foo.NTamd64",
  // "Foo.NT", then "Foo". The first one found is used alone; the sections are not merged.
  for (const std::string& suffix : suffixes) {
    if (const std::vector<INF_LINE>* lines = m_Inf->Section(section + suffix)) {
      *name = section + suffix;
      return lines;
    }
  }
  return nullptr;
}

DWORD CDriverPackage::ReadInstall(const std::string& section, PACKAGE_INSTALL* install) const
{
  std::string name;
  if (Decorated(section, &name) == nullptr) {
    return ERROR_SECTION_NOT_FOUND;
  }
  // The decorated name replaces the one from the model line, since the services section is named
  // after it: "Foo.NTamd64" leads to "Foo.NTamd64.Services".
  install->Section = name;
  DWORD error = ReadDirectives(name, &install->Files, &install->Values, install);
  if (error != NO_ERROR) {
    return error;
  }
  // The services section is optional, but if present it may hold nothing except AddService lines.
  const std::vector<INF_LINE>* services = m_Inf->Section(name + ".Services");
  for (size_t i = 0; services != nullptr && i < services->size(); i++) {
    const INF_LINE& line = (*services)[i];
    if (!line.HasKey || !Same(line.Key, "AddService")) {
      return ERROR_GENERAL_SYNTAX;
    }
    PACKAGE_SERVICE service;
    error = ReadService(line, &service);
    if (error != NO_ERROR) {
      return error;
    }
    install->Services.push_back(service);
  }
  return NO_ERROR;
}

DWORD CDriverPackage::ReadDirectives(const std::string& section, std::vector<PACKAGE_FILE>* files,
                                     std::vector<PACKAGE_VALUE>* values, PACKAGE_INSTALL* install) const
{
  // The section is dereferenced unchecked, so callers must pass a name that Decorated has just
  // found.
  for (const INF_LINE& line : *m_Inf->Section(section)) {
    if (!line.HasKey) {
      return ERROR_GENERAL_SYNTAX;
    }
    DWORD error = NO_ERROR;
    if (Same(line.Key, "CopyFiles")) {
      for (size_t i = 0; i < line.Fields.size() && error == NO_ERROR; i++) {
        error = ReadCopyFiles(line.Fields[i], files);
      }
    } else if (Same(line.Key, "AddReg")) {
      for (size_t i = 0; i < line.Fields.size() && error == NO_ERROR; i++) {
        error = ReadAddReg(line.Fields[i], values);
      }
    } else if (install != nullptr && (Same(line.Key, "Characteristics") || Same(line.Key, "BusType"))) {
      // The network class keeps these two of a Net driver's install section in its driver key.
      DWORD number = 0;
      if (line.Fields.size() != 1 || !Number(line.Fields[0], &number)) {
        return ERROR_GENERAL_SYNTAX;
      }
      PACKAGE_VALUE value;
      value.Name = line.Key;
      // Characteristics is stored as a four-byte number, while BusType keeps its text as written
      // and is parsed only to prove that it is a number.
      if (Same(line.Key, "Characteristics")) {
        value.Type = REG_DWORD;
        value.Data.assign(reinterpret_cast<const BYTE*>(&number), reinterpret_cast<const BYTE*>(&number) + 4);
      } else {
        value.Data = TextBytes(line.Fields[0]);
      }
      values->push_back(value);
    } else {
      // A directive not handled above, such as DelReg, fails the section instead of being skipped,
      // so a package is not installed with parts silently left out.
      return ERROR_GENERAL_SYNTAX;
    }
    if (error != NO_ERROR) {
      return error;
    }
  }
  return NO_ERROR;
}

DWORD CDriverPackage::ReadCopyFiles(const std::string& list, std::vector<PACKAGE_FILE>* files) const
{
  if (list.empty()) {
    return ERROR_GENERAL_SYNTAX;
  }
  std::vector<std::pair<std::string, std::string>> names; // target, source
  std::string folder;
  DWORD error = NO_ERROR;
  // "@foo.sys" names one file directly, with the same source and target name. It has no list name
  // to look up, so the empty name makes Folder use the default entry.
  if (list[0] == '@') {
    names.emplace_back(list.substr(1), list.substr(1));
    error = Folder(std::string(), &folder);
  } else {
    const std::vector<INF_LINE>* lines = m_Inf->Section(list);
    if (lines == nullptr) {
      return ERROR_SECTION_NOT_FOUND;
    }
    for (const INF_LINE& line : *lines) {
      if (line.HasKey || line.Fields.empty() || line.Fields[0].empty()) {
        return ERROR_GENERAL_SYNTAX;
      }
      // The second field is the name on the source disk: "new.sys, old.sys" copies old.sys as
      // new.sys. Left out or empty, both names are the same.
      const std::string source = line.Fields.size() > 1 && !line.Fields[1].empty() ? line.Fields[1] : line.Fields[0];
      names.emplace_back(line.Fields[0], source);
    }
    error = Folder(list, &folder);
  }
  if (error != NO_ERROR) {
    return error;
  }
  for (const auto& [target, source] : names) {
    // The target is later joined to its folder, so it must be a bare name to stay inside it.
    if (target.find_first_of("\\/:") != std::string::npos) {
      return ERROR_GENERAL_SYNTAX;
    }
    PACKAGE_FILE file;
    error = SourceOf(source, &file.Source);
    if (error != NO_ERROR) {
      return error;
    }
    file.TargetFolder = folder;
    file.TargetName = target;
    files->push_back(file);
  }
  return NO_ERROR;
}

DWORD CDriverPackage::Folder(const std::string& list, std::string* folder) const
{
  const std::vector<INF_LINE>* dirs = m_Inf->Section("DestinationDirs");
  const INF_LINE* chosen = nullptr;
  for (size_t i = 0; dirs != nullptr && i < dirs->size(); i++) {
    const INF_LINE& line = (*dirs)[i];
    if (!line.HasKey) {
      return ERROR_GENERAL_SYNTAX;
    }
    // An entry for the list itself ends the search and beats the default even when DefaultDestDir
    // came earlier. Of several default entries the first counts.
    if (!list.empty() && Same(line.Key, list)) {
      chosen = &line;
      break;
    }
    if (Same(line.Key, "DefaultDestDir") && chosen == nullptr) {
      chosen = &line;
    }
  }
  // Without an entry, files go to the system folder (DIRID 11), as setupapi documents.
  return DirectoryOf(chosen != nullptr ? chosen->Fields : std::vector<std::string>{"11"}, folder);
}

// Takes a directory id and an optional subfolder: {"12", "abc"} gives the system folder plus
// "\drivers\abc".
DWORD CDriverPackage::DirectoryOf(const std::vector<std::string>& fields, std::string* folder) const
{
  DWORD dirid = 0;
  if (fields.empty() || fields.size() > 2 || !Number(fields[0], &dirid)) {
    return ERROR_GENERAL_SYNTAX;
  }
  switch (dirid) {
  case kDirWindows:
    *folder = m_Folders.Windows;
    break;
  case kDirSystem:
    *folder = m_Folders.System;
    break;
  case kDirDrivers:
    *folder = m_Folders.System + "\\drivers";
    break;
  case kDirWow64System:
    *folder = m_Folders.Wow64System;
    break;
  default:
    return ERROR_GENERAL_SYNTAX;
  }
  if (fields.size() == 2 && !fields[1].empty()) {
    const std::string& sub = fields[1];
    // The subfolder may only lead downwards from the chosen directory, so parent steps, drive or
    // stream colons and a leading backslash are refused.
    if (sub.find("..") != std::string::npos || sub.find(':') != std::string::npos || sub[0] == '\\') {
      return ERROR_GENERAL_SYNTAX;
    }
    *folder += "\\" + sub;
  }
  return NO_ERROR;
}

// Follows the file to its SourceDisksFiles line, whose first field is a disk id, and from there to
// that disk in SourceDisksNames. Either link missing gives ERROR_LINE_NOT_FOUND.
DWORD CDriverPackage::SourceOf(const std::string& file, std::string* path) const
{
  std::string name;
  const std::vector<INF_LINE>* files = Decorated("SourceDisksFiles", &name);
  const INF_LINE* entry = nullptr;
  for (size_t i = 0; files != nullptr && i < files->size() && entry == nullptr; i++) {
    if (Same((*files)[i].Key, file)) {
      entry = &(*files)[i];
    }
  }
  if (entry == nullptr || entry->Fields.empty()) {
    return ERROR_LINE_NOT_FOUND;
  }
  const std::vector<INF_LINE>* disks = Decorated("SourceDisksNames", &name);
  const INF_LINE* disk = nullptr;
  for (size_t i = 0; disks != nullptr && i < disks->size() && disk == nullptr; i++) {
    // Disk ids are compared as text, so "1" and "01" are different disks.
    if ((*disks)[i].HasKey && (*disks)[i].Key == entry->Fields[0]) {
      disk = &(*disks)[i];
    }
  }
  if (disk == nullptr) {
    return ERROR_LINE_NOT_FOUND;
  }
  // The disk's path (fourth field) and the file's subfolder lie below the INF's folder.
  std::string folder = m_InfFolder;
  for (const std::string& part : {disk->Fields.size() > 3 ? disk->Fields[3] : std::string(),
                                  entry->Fields.size() > 1 ? entry->Fields[1] : std::string()}) {
    if (part.find("..") != std::string::npos || part.find(':') != std::string::npos) {
      return ERROR_GENERAL_SYNTAX;
    }
    // Outer backslashes are trimmed so that each join adds exactly one. With the INF in C:\pkg,
    // disk path "\x64\", subfolder "bin" and file a.sys, the result is C:\pkg\x64\bin\a.sys.
    std::string trimmed = part;
    while (!trimmed.empty() && trimmed.front() == '\\') {
      trimmed.erase(trimmed.begin());
    }
    while (!trimmed.empty() && trimmed.back() == '\\') {
      trimmed.pop_back();
    }
    if (!trimmed.empty()) {
      folder += "\\" + trimmed;
    }
  }
  *path = folder + "\\" + file;
  return NO_ERROR;
}

DWORD CDriverPackage::ReadAddReg(const std::string& section, std::vector<PACKAGE_VALUE>* values) const
{
  const std::vector<INF_LINE>* lines = m_Inf->Section(section);
  if (lines == nullptr) {
    return ERROR_SECTION_NOT_FOUND;
  }
  for (const INF_LINE& line : *lines) {
    const std::vector<std::string>& f = line.Fields;
    if (line.HasKey || f.empty()) {
      return ERROR_GENERAL_SYNTAX;
    }
    PACKAGE_VALUE value;
    // HKR stays relative, to be resolved by whoever applies the value; of the absolute roots only
    // HKLM is accepted.
    if (Same(f[0], "HKR")) {
      value.Root = PACKAGE_ROOT::Relative;
    } else if (Same(f[0], "HKLM")) {
      value.Root = PACKAGE_ROOT::Machine;
    } else {
      return ERROR_GENERAL_SYNTAX;
    }
    value.Subkey = f.size() > 1 ? f[1] : std::string();
    value.Name = f.size() > 2 ? f[2] : std::string();
    DWORD flags = 0;
    // Missing or empty flags stay 0, which means a plain string.
    if (f.size() > 3 && !f[3].empty() && !Number(f[3], &flags)) {
      return ERROR_GENERAL_SYNTAX;
    }
    value.NoClobber = (flags & kAddRegNoClobber) != 0;
    // Clears the modifier so that the switch sees only the type: 0x00010003 becomes NoClobber plus
    // 0x00010001, a DWORD.
    flags &= ~kAddRegNoClobber;
    const std::string text = f.size() > 4 ? f[4] : std::string();
    switch (flags) {
    case 0:
      value.Type = REG_SZ;
      value.Data = TextBytes(text);
      break;
    case kAddRegExpandString:
      value.Type = REG_EXPAND_SZ;
      value.Data = TextBytes(text);
      break;
    case kAddRegDword: {
      DWORD number = 0;
      if (!Number(text, &number)) {
        return ERROR_GENERAL_SYNTAX;
      }
      value.Type = REG_DWORD;
      value.Data.assign(reinterpret_cast<const BYTE*>(&number), reinterpret_cast<const BYTE*>(&number) + 4);
      break;
    }
    case kAddRegMultiString:
      value.Type = REG_MULTI_SZ;
      // Each further field is one string with its own zero, and one more zero closes the list:
      // "a","b" becomes 61 00 62 00 00.
      for (size_t i = 4; i < f.size(); i++) {
        const std::vector<BYTE> bytes = TextBytes(f[i]);
        value.Data.insert(value.Data.end(), bytes.begin(), bytes.end());
      }
      value.Data.push_back(0);
      break;
    case kAddRegBinary:
      value.Type = REG_BINARY;
      for (size_t i = 4; i < f.size(); i++) {
        DWORD byte = 0;
        // Bytes are written in hexadecimal without a prefix, so "10" is 16. An empty field fails
        // too, since "0x" alone is not a complete number.
        if (!Number("0x" + f[i], &byte) || byte > 0xFF || f[i].size() > 2) {
          return ERROR_GENERAL_SYNTAX;
        }
        value.Data.push_back(static_cast<BYTE>(byte));
      }
      break;
    case kAddRegKeyOnly:
      value.KeyOnly = true;
      break;
    default:
      return ERROR_GENERAL_SYNTAX;
    }
    values->push_back(value);
  }
  return NO_ERROR;
}

DWORD CDriverPackage::ReadService(const INF_LINE& line, PACKAGE_SERVICE* service) const
{
  DWORD flags = 0;
  // AddService is name, flags, section. The flags may be empty and then count as 0, but the field
  // must be there; fields after the third are not used.
  if (line.Fields.size() < 3 || line.Fields[0].empty() || line.Fields[0].find_first_of("\\/") != std::string::npos ||
      (!line.Fields[1].empty() && !Number(line.Fields[1], &flags))) {
    return ERROR_GENERAL_SYNTAX;
  }
  service->Name = line.Fields[0];
  service->FunctionDriver = (flags & kServiceAssociated) != 0;
  const std::vector<INF_LINE>* lines = m_Inf->Section(line.Fields[2]);
  if (lines == nullptr) {
    return ERROR_SECTION_NOT_FOUND;
  }
  // Zero is a valid start type and error control, so these record that an entry was present
  // instead of judging by its value.
  bool type = false, start = false, control = false;
  for (const INF_LINE& entry : *lines) {
    if (!entry.HasKey || entry.Fields.empty()) {
      return ERROR_GENERAL_SYNTAX;
    }
    const std::string& text = entry.Fields[0];
    DWORD error = NO_ERROR;
    if (Same(entry.Key, "ServiceType")) {
      type = Number(text, &service->Type);
      error = type ? NO_ERROR : ERROR_GENERAL_SYNTAX;
    } else if (Same(entry.Key, "StartType")) {
      start = Number(text, &service->Start);
      error = start ? NO_ERROR : ERROR_GENERAL_SYNTAX;
    } else if (Same(entry.Key, "ErrorControl")) {
      control = Number(text, &service->ErrorControl);
      error = control ? NO_ERROR : ERROR_GENERAL_SYNTAX;
    } else if (Same(entry.Key, "ServiceBinary")) {
      // "%12%\kvcapi.sys": a dirid, then the file.
      const size_t close = text.size() > 1 && text[0] == '%' ? text.find('%', 1) : std::string::npos;
      std::string folder;
      // In the example the closing sign is at index 3, so "12" resolves to the drivers folder; the
      // rest, "\kvcapi.sys", brings its own backslash.
      error = close == std::string::npos ? ERROR_GENERAL_SYNTAX : DirectoryOf({text.substr(1, close - 1)}, &folder);
      if (error == NO_ERROR) {
        service->Binary = folder + text.substr(close + 1);
      }
    } else if (Same(entry.Key, "DisplayName")) {
      service->DisplayName = text;
    } else if (Same(entry.Key, "AddReg")) {
      for (size_t i = 0; i < entry.Fields.size() && error == NO_ERROR; i++) {
        // These values go into the service's own list, apart from those of the install section.
        error = ReadAddReg(entry.Fields[i], &service->Values);
      }
    } else if (!Same(entry.Key, "LoadOrderGroup") && !Same(entry.Key, "Description")) {
      // LoadOrderGroup and Description are tolerated but not stored; other unknown entries are
      // refused.
      error = ERROR_GENERAL_SYNTAX;
    }
    if (error != NO_ERROR) {
      return error;
    }
  }
  // Type, start type, error control and binary are mandatory; a missing display name is accepted.
  return type && start && control && !service->Binary.empty() ? NO_ERROR : ERROR_LINE_NOT_FOUND;
}
