/*
 * Prepares a simulated PC's disk and registry for a boot and starts host processes that act as
 * programs of that PC. The disk is a host folder, so drive paths found in the registry are mapped
 * into it before a file is touched. Started programs learn their machine folder and Windows
 * command line from two environment variables set in StartPcProcess. SimPcRunOnce starts the
 * runonce.exe inside the machine folder, so SimPcPlaceSystemPrograms has to come before it. File
 * errors while placing programs or renaming do not stop the boot.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <wdm.h>

#include "SimPcStartup.h"
#include "pnp_internal.h"

extern char** environ;

namespace {

const char* const kSystemPrograms[] = {"cmd.exe", "runonce.exe", "grpconv.exe"};
// The first folder is used on each PC, the second only with Wow64. SimPcPlaceSystemPrograms
// compares against the first entry, so the order matters.
const char* const kSystemFolders[] = {"C/Windows/System32", "C/Windows/SysWOW64"};
const char16_t kSessionManager[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager";
const char16_t kPendingRenames[] = u"PendingFileRenameOperations";
// RunOnce of 64-bit programs, and the one 32-bit programs see through their registry view.
const char16_t* const kRunOnceKeys[] = {
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"\\Registry\\Machine\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
};

// Guid names the key below Control\Class, Name goes into its Class value and Description into the
// key's unnamed value.
struct STANDARD_CLASS {
  const char16_t* Guid;
  const char16_t* Name;
  const char16_t* Description;
};
const STANDARD_CLASS kStandardClasses[] = {
    {u"{36FC9E60-C465-11CF-8056-444553540000}", u"USB", u"Universal Serial Bus controllers"},
    {u"{4D36E972-E325-11CE-BFC1-08002BE10318}", u"Net", u"Network adapters"},
};

// Each UTF-16 unit outside ASCII becomes one '?', so the result has as many characters as Text.
std::string Narrow(const std::u16string& Text)
{
  std::string Result;
  for (char16_t C : Text) {
    Result += C < 0x80 ? static_cast<char>(C) : '?';
  }
  return Result;
}

// "\??\C:\a\b" to <machine>/C/a/b; empty when it names no drive path.
std::string HostPathOf(const std::string& Machine, const std::u16string& Entry)
{
  std::string Path = Narrow(Entry);
  if (Path.compare(0, 4, "\\??\\") == 0) {
    Path = Path.substr(4);
  }
  // The shortest path accepted is a drive root such as "C:\"; a path without a drive letter gives
  // an empty result.
  if (Path.size() < 3 || Path[1] != ':' || Path[2] != '\\') {
    return std::string();
  }
  std::string Host = Machine + "/" + static_cast<char>(toupper(static_cast<unsigned char>(Path[0])));
  // Starts at 2 to leave out the letter and the colon; the backslash there becomes the slash after
  // the drive folder.
  for (size_t I = 2; I < Path.size(); I++) {
    Host += Path[I] == '\\' ? '/' : Path[I];
  }
  return Host;
}

// Returns the value's data as it is stored, with zeros inside and at the end, which the caller
// needs to see empty texts in a list. Type and Text are set only on success.
bool ReadValue(HANDLE Key, const char16_t* Name, ULONG* Type, std::u16string* Text)
{
  UNICODE_STRING ValueName;
  RtlInitUnicodeString(&ValueName, reinterpret_cast<PCWSTR>(Name));
  ULONG Length = 0;
  // The first call has no buffer and only asks for the size, so "too small" and "overflow" are the
  // good answers here. Others, such as a missing value, end the read.
  NTSTATUS Status = ZwQueryValueKey(Key, &ValueName, KeyValuePartialInformation, NULL, 0, &Length);
  if (Status != STATUS_BUFFER_TOO_SMALL && Status != STATUS_BUFFER_OVERFLOW) {
    return false;
  }
  std::vector<UCHAR> Buffer(Length);
  if (!NT_SUCCESS(ZwQueryValueKey(Key, &ValueName, KeyValuePartialInformation, Buffer.data(), Length, &Length))) {
    return false;
  }
  auto* Information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Buffer.data());
  *Type = Information->Type;
  Text->assign(reinterpret_cast<const char16_t*>(Information->Data), Information->DataLength / sizeof(char16_t));
  return true;
}

} // namespace

VOID SimPcPlaceStandardClasses()
{
  for (const STANDARD_CLASS& Class : kStandardClasses) {
    HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Control\\Class\\" + Class.Guid, true);
    std::u16string Existing;
    // An existing Class value marks the class as set up, and its name and description are then
    // left alone.
    if (Key != NULL && !PnpRegReadString(Key, u"Class", &Existing)) {
      PnpRegWriteString(Key, u"Class", Class.Name);
      PnpRegWriteString(Key, u"", Class.Description);
    }
    PnpRegClose(Key);
  }
}

VOID SimPcPlaceStandardKeys(bool Wow64)
{
  for (const char16_t* Path : kRunOnceKeys) {
    // The pointer comparison picks the first path, the one a PC without Wow64 gets too.
    if (Wow64 || Path == kRunOnceKeys[0]) {
      // Opening with true creates a missing key; nothing is written into it, so commands already
      // there stay.
      PnpRegClose(PnpRegOpen(Path, true));
    }
  }
}

VOID SimPcPlaceSystemPrograms(const std::string& Machine, bool Wow64)
{
  for (const char* Folder : kSystemFolders) {
    if (!Wow64 && Folder != kSystemFolders[0]) {
      continue;
    }
    const std::filesystem::path Target = std::filesystem::path(Machine) / Folder;
    std::error_code Error;
    std::filesystem::create_directories(Target, Error);
    for (const char* Program : kSystemPrograms) {
      // skip_existing keeps a program that is already on the PC's disk. Passing Error selects the
      // overload that reports failures there instead of throwing.
      std::filesystem::copy_file(std::filesystem::path(KV_SYSTEM_PROGRAMS_FOLDER) / Program, Target / Program,
                                 std::filesystem::copy_options::skip_existing, Error);
    }
  }
}

// Works through the pairs in their stored order, because a later pair may rely on an earlier one,
// such as a deletion that makes room for a rename.
VOID SimPcCarryOutPendingRenames(const std::string& Machine)
{
  HANDLE Key = PnpRegOpen(kSessionManager, false);
  if (Key == NULL) {
    return;
  }
  ULONG Type = 0;
  std::u16string List;
  if (ReadValue(Key, kPendingRenames, &Type, &List) && Type == REG_MULTI_SZ) {
    // Pairs of zero-ended texts: the source, then the target or an empty text for a deletion.
    std::vector<std::u16string> Texts;
    size_t Start = 0;
    // Each zero ends one text, and two zeros in a row give an empty one. "A", "B", "C" and an
    // empty target plus the closing zero give five texts: A is renamed to B, C is deleted, and the
    // fifth has no partner and ends the loop.
    for (size_t End; (End = List.find(u'\0', Start)) != std::u16string::npos; Start = End + 1) {
      Texts.push_back(List.substr(Start, End - Start));
    }
    for (size_t I = 0; I + 1 < Texts.size() && !Texts[I].empty(); I += 2) {
      const std::string Source = HostPathOf(Machine, Texts[I]);
      const std::string Target = Texts[I + 1].empty() ? std::string() : HostPathOf(Machine, Texts[I + 1]);
      std::error_code Error;
      // A source that is no drive path has no place in the machine folder, so its pair is passed
      // over.
      if (Source.empty()) {
        continue;
      }
      if (Target.empty()) {
        std::filesystem::remove(Source, Error);
      } else {
        std::filesystem::rename(Source, Target, Error);
      }
      DbgPrint("simpc: boot %s %s%s%s\n", Target.empty() ? "delete" : "rename", Narrow(Texts[I]).c_str(),
               Target.empty() ? "" : " to ", Narrow(Texts[I + 1]).c_str());
    }
  }
  UNICODE_STRING ValueName;
  RtlInitUnicodeString(&ValueName, reinterpret_cast<PCWSTR>(kPendingRenames));
  // Deleted even when an operation failed, so that no later boot repeats the list.
  ZwDeleteValueKey(Key, &ValueName);
  PnpRegClose(Key);
}

namespace {

// Whether the key holds at least one value.
bool HasValues(const char16_t* Path)
{
  HANDLE Key = PnpRegOpen(Path, false);
  if (Key == NULL) {
    return false;
  }
  UCHAR Buffer[sizeof(KEY_VALUE_BASIC_INFORMATION) + 512];
  ULONG Length = 0;
  // Asking for index 0 is enough, as only the presence of a value matters. Subkeys do not count.
  const bool Found = NT_SUCCESS(ZwEnumerateValueKey(Key, 0, KeyValueBasicInformation, Buffer, sizeof(Buffer), &Length));
  PnpRegClose(Key);
  return Found;
}

} // namespace

namespace {

// Starts the program (a host path) as a process of the PC in its system folder, with the command line its
// GetCommandLineA answers; its pid, or 0 after a debug line when it could not be started.
pid_t StartPcProcess(const std::string& Machine, const std::string& Program, const std::string& CommandLine)
{
  const std::string Folder = Machine + "/C/Windows/System32";
  std::vector<std::string> Environment;
  for (char** Entry = environ; *Entry != NULL; Entry++) {
    const std::string Text = *Entry;
    // Inherited copies of both variables are left out, so the ones added below are the only ones
    // the program can find.
    if (Text.compare(0, 11, "KV_MACHINE=") != 0 && Text.compare(0, 16, "KV_COMMAND_LINE=") != 0) {
      Environment.push_back(Text);
    }
  }
  Environment.push_back("KV_MACHINE=" + Machine);
  Environment.push_back("KV_COMMAND_LINE=" + CommandLine);
  std::vector<char*> Pointers;
  // The pointers are taken only once the list is complete, since a further push_back could move
  // the strings and leave them dangling.
  for (std::string& Text : Environment) {
    Pointers.push_back(Text.data());
  }
  Pointers.push_back(NULL);
  // The program gets just its own host path as an argument; the Windows command line travels in
  // KV_COMMAND_LINE.
  std::string Argument = Program;
  char* Arguments[] = {Argument.data(), NULL};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // Changes the folder in the new process only; the PC's own process keeps its working folder.
  posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
  pid_t Pid = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  const int Error = posix_spawn(&Pid, Program.c_str(), &Actions, NULL, Arguments, Pointers.data());
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) {
    DbgPrint("simpc: %s not started (%d)\n", CommandLine.c_str(), Error);
    return 0;
  }
  return Pid;
}

} // namespace

VOID SimPcRunOnce(const std::string& Machine)
{
  // One start serves both keys, so values in either of them are enough.
  if (!HasValues(kRunOnceKeys[0]) && !HasValues(kRunOnceKeys[1])) {
    return;
  }
  const pid_t Pid =
      StartPcProcess(Machine, Machine + "/C/Windows/System32/runonce.exe", "C:\\Windows\\System32\\runonce.exe -r");
  if (Pid == 0) {
    return;
  }
  DbgPrint("simpc: boot runs RunOnce (process %d)\n", static_cast<int>(Pid));
  // The boot goes on without waiting. The thread collects the exit status so that no zombie
  // remains, and holds Pid by value because this function has returned by then.
  std::thread([Pid] {
    int Status = 0;
    waitpid(Pid, &Status, 0);
  }).detach();
}

NTSTATUS SimPcPreinstall(const std::string& Machine, const std::string& Inf)
{
  const pid_t Pid =
      StartPcProcess(Machine, std::string(KV_SYSTEM_PROGRAMS_FOLDER) + "/kvpreinst.exe", "kvpreinst.exe " + Inf);
  if (Pid == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  // 6000 steps of 10 ms make 60 seconds.
  constexpr int kWaitSteps = 6000; // of 10 ms
  for (int Step = 0; Step < kWaitSteps; Step++) {
    int Status = 0;
    // WNOHANG returns 0 while the process still runs and its pid once it has ended, so the loop
    // can keep count of the time.
    if (waitpid(Pid, &Status, WNOHANG) == Pid) {
      // Only a normal exit with code 0 is a success; an end by a signal counts as a failure.
      return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DbgPrint("simpc: kvpreinst.exe %s did not end\n", Inf.c_str());
  // The process is not killed after the timeout. The thread waits for its end, however late, to
  // collect it.
  std::thread([Pid] {
    int Status = 0;
    waitpid(Pid, &Status, 0);
  }).detach();
  return STATUS_IO_TIMEOUT;
}
