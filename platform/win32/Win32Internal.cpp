/*
 * Converts text between UTF-16 and UTF-8, maps Windows paths to host paths and back, and stops the
 * process-wide workers at exit. Both path directions rest on the machine folder, which is read
 * from the environment at each call, and work on the string alone without looking at the disk. The
 * exit part registers one atexit handler, however often it is armed; the handler raises an atomic
 * flag and then quiesces the gate client and the timer queue.
 */
#include "Win32Internal.h"

#include <ctype.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "GateClient.h"
#include "MultimediaTimer.h"

namespace Win32Internal {

std::string Utf16ToUtf8(LPCWSTR text)
{
  std::string result;
  if (text == nullptr) {
    return result;
  }
  for (size_t i = 0; text[i] != 0; i++) {
    char32_t c = text[i];
    // Looking one unit ahead stays inside the string, as the current unit is not the terminator.
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    }
    if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c < 0x800) {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      result += static_cast<char>(0xE0 | (c >> 12));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (c >> 18));
      result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return result;
}

std::u16string Utf8ToUtf16(const std::string& text)
{
  std::u16string result;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    char32_t c = lead;
    size_t extra = 0;
    if (lead >= 0xF0) {
      c = lead & 0x07;
      extra = 3;
    } else if (lead >= 0xE0) {
      c = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xC0) {
      c = lead & 0x1F;
      extra = 1;
    }
    i++;
    for (size_t k = 0; k < extra && i < text.size(); k++, i++) {
      c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (c >= 0x10000) {
      // The reverse split: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose low
      // ten bits 0x200 give DE00.
      c -= 0x10000;
      result += static_cast<char16_t>(0xD800 + (c >> 10));
      result += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      result += static_cast<char16_t>(c);
    }
  }
  return result;
}

std::string MachineFolder()
{
  const char* folder = getenv("KV_MACHINE");
  return folder != nullptr ? std::string(folder) : std::string();
}

std::string HostPathOf(const std::string& windowsPath)
{
  if (!windowsPath.empty() && windowsPath[0] == '/') {
    return windowsPath;
  }
  if (windowsPath.size() < 3 || windowsPath[1] != ':' || (windowsPath[2] != '\\' && windowsPath[2] != '/')) {
    return std::string();
  }
  const std::string machine = MachineFolder();
  if (machine.empty()) {
    return std::string();
  }
  std::string host = machine + "/" + static_cast<char>(toupper(static_cast<unsigned char>(windowsPath[0])));
  // Starting at 2 drops the colon and keeps the separator: with the machine folder /pc,
  // "c:\Temp\a.txt" becomes "/pc/C/Temp/a.txt".
  for (size_t i = 2; i < windowsPath.size(); i++) {
    host += windowsPath[i] == '\\' ? '/' : windowsPath[i];
  }
  return host;
}

std::string WindowsPathOf(const std::string& hostPath)
{
  const std::string machine = MachineFolder();
  // With the machine folder /pc, "/pc/C/Temp" has its drive at index 4 and the required slash at
  // index 5. The length test must come before that index is read; "/pc/C" fails it and stays as it
  // is.
  if (machine.empty() || hostPath.compare(0, machine.size() + 1, machine + "/") != 0 ||
      hostPath.size() < machine.size() + 3 || hostPath[machine.size() + 2] != '/') {
    return hostPath;
  }
  std::string path(1, hostPath[machine.size() + 1]);
  path += ':';
  for (size_t i = machine.size() + 2; i < hostPath.size(); i++) {
    path += hostPath[i] == '/' ? '\\' : hostPath[i];
  }
  return path;
}

namespace {

std::atomic<bool> g_Exiting{false};

void QuiesceAtExit()
{
  // The flag goes up first, so ProcessIsExiting already answers true while the workers are being
  // stopped.
  g_Exiting.store(true);
  CGateClient::Instance().Quiesce();
  CMultimediaTimerQueue::Instance().Quiesce();
}

} // namespace

void ArmExitQuiesce()
{
  static std::once_flag once;
  std::call_once(once, [] { atexit(QuiesceAtExit); });
}

bool ProcessIsExiting()
{
  return g_Exiting.load();
}

// The PC is a 64-bit Windows; a 32-bit process runs on it as WOW64 does.
bool Is32BitProcess()
{
  return sizeof(void*) == 4;
}

bool IsWow64()
{
  return Is32BitProcess() && ConfiguredVersion().Architecture == PROCESSOR_ARCHITECTURE_AMD64;
}

} // namespace Win32Internal
