// The robot's commands inside the process. They read windows from the window table under the dispatcher lock and
// never send a message: a window's thread may be asleep, and the robot must not wait for it. A click is posted, so
// it takes the road of a user's click on the control's own thread.
#include "RobotAgent.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <vector>

#include <win/kvrobot.h>

#include "ProcessClock.h"
#include "Win32Object.h"
#include "Window.h"

namespace {

std::atomic<bool> g_Attached{false};

constexpr DWORD kIconMask = 0x000000F0U;
// How long a command that needs the process idle waits for it, in real time.
constexpr DWORD kIdleBoundMilliseconds = 10000;

std::string Hex(HWND window)
{
  char text[24];
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
  return text;
}

// A text on one line: line ends become "\n".
std::string OneLine(const std::string& text)
{
  std::string line;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    line += text[i] == '\n' ? std::string("\\n") : std::string(1, text[i]);
  }
  return line;
}

// A caption as a user reads it: without the & marks of keyboard shortcuts ("&&" is one &).
std::string WithoutMarks(const std::string& text)
{
  std::string plain;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '&' && i + 1 < text.size()) {
      i++;
    }
    plain += text[i];
  }
  return plain;
}

// With the dispatcher lock held: the window and every parent shown (enabled) as a user would find it.
bool Visible(std::shared_ptr<WINDOW> window)
{
  for (; window != nullptr; window = window->Parent != nullptr ? CWindowTable::Find(window->Parent) : nullptr) {
    if (!window->Shown) {
      return false;
    }
  }
  return true;
}

bool Enabled(std::shared_ptr<WINDOW> window)
{
  for (; window != nullptr; window = window->Parent != nullptr ? CWindowTable::Find(window->Parent) : nullptr) {
    if ((window->Style & WS_DISABLED) != 0) {
      return false;
    }
  }
  return true;
}

std::string KindOf(const WINDOW& window)
{
  const std::string& name = window.Class->Name;
  if (name == "Button") {
    switch (window.Style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
      return "check";
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
      return "radio";
    default:
      return "button";
    }
  }
  if (name == "Static") {
    return "static";
  }
  if (name == "Edit") {
    return "edit";
  }
  if (name == "ComboBox") {
    return "combo";
  }
  if (name == "msctls_progress32") {
    return "progress";
  }
  if (name == "#32770") {
    return "dialog";
  }
  return name;
}

std::string IconOf(UINT type)
{
  switch (type & kIconMask) {
  case MB_ICONHAND:
    return " stop";
  case MB_ICONQUESTION:
    return " question";
  case MB_ICONEXCLAMATION:
    return " exclamation";
  case MB_ICONINFORMATION:
    return " information";
  default:
    return "";
  }
}

// The state words of a control or window that differ from what a user expects by default.
std::string StateOf(const std::shared_ptr<WINDOW>& window)
{
  std::string state;
  if (!Visible(window)) {
    state += " hidden";
  }
  if (!Enabled(window)) {
    state += " disabled";
  }
  if (window->Class->Name == "Button" && (window->Style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
    state += " default";
  }
  return state;
}

void DumpChildren(HWND parent, const std::string& indent, std::ostringstream& out)
{
  for (const std::shared_ptr<WINDOW>& child : CWindowTable::Children(parent)) {
    out << "\n"
        << indent << static_cast<LONG>(child->Id) << " " << KindOf(*child) << " \"" << OneLine(child->Title) << "\""
        << StateOf(child);
    DumpChildren(child->Handle, indent + "  ", out);
  }
}

std::string Dump(HWND handle)
{
  // IsMessageBox reads the window's longs, which take the lock themselves.
  UINT type = 0;
  const bool box = IsMessageBox(handle, &type);
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> window = CWindowTable::Find(handle);
  if (window == nullptr) {
    return "no window";
  }
  std::ostringstream out;
  if (box) {
    out << "box \"" << OneLine(window->Title) << "\"" << IconOf(type);
  } else {
    out << KindOf(*window) << " \"" << OneLine(window->Title) << "\"" << StateOf(window);
  }
  DumpChildren(handle, "  ", out);
  return out.str();
}

std::string Windows()
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::ostringstream out;
  bool first = true;
  for (HWND handle : CWindowTable::TopLevelWindows()) {
    std::shared_ptr<WINDOW> window = CWindowTable::Find(handle);
    if (window == nullptr) {
      continue;
    }
    out << (first ? "" : "\n") << Hex(handle) << " thread " << window->OwnerThreadId << " " << KindOf(*window) << " \""
        << OneLine(window->Title) << "\"" << StateOf(window);
    first = false;
  }
  return out.str();
}

// With the dispatcher lock held: the first descendant, depth first in creation order, that matches.
std::shared_ptr<WINDOW> FindControl(HWND parent, bool byId, LONG_PTR id, const std::string& text)
{
  for (const std::shared_ptr<WINDOW>& child : CWindowTable::Children(parent)) {
    if (byId ? child->Id == id : WithoutMarks(child->Title) == text) {
      return child;
    }
    if (std::shared_ptr<WINDOW> found = FindControl(child->Handle, byId, id, text)) {
      return found;
    }
  }
  return nullptr;
}

std::string Click(HWND parent, const std::string& what)
{
  const bool byText = what.size() >= 2 && what.front() == '"' && what.back() == '"';
  char* end = nullptr;
  const LONG_PTR id = byText ? 0 : static_cast<LONG_PTR>(strtol(what.c_str(), &end, 0));
  if (!byText && (what.empty() || *end != '\0')) {
    return "bad command";
  }
  HWND control;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    std::shared_ptr<WINDOW> found =
        FindControl(parent, !byText, id, byText ? what.substr(1, what.size() - 2) : std::string());
    if (found == nullptr) {
      return "no control";
    }
    if (!Visible(found)) {
      return "hidden";
    }
    if (!Enabled(found)) {
      return "disabled";
    }
    control = found->Handle;
  }
  return PostMessageA(control, BM_CLICK, 0, 0) ? "clicked" : "no control";
}

bool ParseNumber(const std::string& text, ULONGLONG* value)
{
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  *value = strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}

HWND ParseWindow(const std::string& text)
{
  ULONGLONG value = 0;
  return ParseNumber("0x" + text, &value) ? reinterpret_cast<HWND>(static_cast<UINT_PTR>(value)) : nullptr;
}

std::string Now()
{
  return "now " + std::to_string(CProcessClock::TickMilliseconds());
}

// While idle within the bound: moves the clock to the next deadline (or by amount); false when busy.
std::string Advance(const std::string& amount, DWORD boundMilliseconds)
{
  std::unique_lock<std::mutex> lock(CDispatcher::Lock());
  if (!CProcessClock::WaitIdle(lock, boundMilliseconds)) {
    return "busy";
  }
  ULONGLONG target = 0;
  if (amount == "next") {
    if (!CProcessClock::NextDeadline(&target)) {
      return "no deadline";
    }
  } else if (ParseNumber(amount, &target)) {
    target += CProcessClock::TickMilliseconds();
  } else {
    return "bad command";
  }
  CProcessClock::AdvanceTo(target);
  return Now();
}

bool MessageBoxShown()
{
  std::vector<HWND> shown;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    for (HWND handle : CWindowTable::TopLevelWindows()) {
      std::shared_ptr<WINDOW> window = CWindowTable::Find(handle);
      if (window != nullptr && window->Shown) {
        shown.push_back(handle);
      }
    }
  }
  UINT type;
  for (HWND handle : shown) {
    if (IsMessageBox(handle, &type)) {
      return true;
    }
  }
  return false;
}

std::string Settle(DWORD boundMilliseconds, ULONGLONG limit)
{
  const ULONGLONG start = CProcessClock::TickMilliseconds();
  for (;;) {
    ULONGLONG next = 0;
    {
      std::unique_lock<std::mutex> lock(CDispatcher::Lock());
      if (!CProcessClock::WaitIdle(lock, boundMilliseconds)) {
        return "busy";
      }
      if (!CProcessClock::NextDeadline(&next)) {
        return "waiting " + Now();
      }
    }
    if (MessageBoxShown()) {
      return "waiting " + Now();
    }
    std::unique_lock<std::mutex> lock(CDispatcher::Lock());
    // Something may have run between the two looks; only an idle process has its clock moved.
    if (!CProcessClock::WaitIdle(lock, boundMilliseconds)) {
      return "busy";
    }
    if (!CProcessClock::NextDeadline(&next)) {
      continue;
    }
    if (next - start > limit) {
      return "limit " + Now();
    }
    CProcessClock::AdvanceTo(next);
  }
}

std::vector<std::string> Words(const std::string& line)
{
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      i++;
      continue;
    }
    // A quoted word runs to the last quote of the line, so that a caption may hold quotes itself.
    const size_t end = line[i] == '"' ? line.rfind('"') + 1 : line.find(' ', i);
    const size_t stop = end == std::string::npos || end <= i ? line.size() : end;
    words.push_back(line.substr(i, stop - i));
    i = stop;
  }
  return words;
}

} // namespace

bool RobotAttached()
{
  return g_Attached.load();
}

std::string RunRobotCommand(const std::string& line)
{
  const std::vector<std::string> words = Words(line);
  const std::string command = words.empty() ? std::string() : words[0];
  ULONGLONG first = 0;
  ULONGLONG second = 0;
  if (command == "attach" && words.size() == 3 && ParseNumber(words[1], &first) && ParseNumber(words[2], &second)) {
    CProcessClock::StartVirtual(first, static_cast<LONGLONG>(second));
    g_Attached.store(true);
    return "ok";
  }
  if (command == "idle" && words.size() == 2 && ParseNumber(words[1], &first)) {
    std::unique_lock<std::mutex> lock(CDispatcher::Lock());
    return CProcessClock::WaitIdle(lock, static_cast<DWORD>(first)) ? "idle" : "busy";
  }
  if (command == "advance" && words.size() == 2) {
    return Advance(words[1], kIdleBoundMilliseconds);
  }
  if (command == "settle" && words.size() == 3 && ParseNumber(words[1], &first) && ParseNumber(words[2], &second)) {
    return Settle(static_cast<DWORD>(first), second);
  }
  if (command == "windows" && words.size() == 1) {
    return Windows();
  }
  if (command == "dump" && words.size() == 2) {
    return Dump(ParseWindow(words[1]));
  }
  if (command == "click" && words.size() == 3) {
    return Click(ParseWindow(words[1]), words[2]);
  }
  return "bad command";
}

extern "C" {

DWORD WINAPI KvRobotCommand(LPCSTR Command, LPSTR Answer, DWORD AnswerSize)
{
  CProcessClock::ExcludeCallingThread();
  const std::string answer = RunRobotCommand(Command != nullptr ? Command : "");
  if (Answer != nullptr && AnswerSize > answer.size()) {
    memcpy(Answer, answer.c_str(), answer.size() + 1);
  }
  return static_cast<DWORD>(answer.size());
}

} // extern "C"
