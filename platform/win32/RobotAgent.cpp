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
#include <win/kvsystem.h>

#include "Controls.h"
#include "Dialog.h"
#include "Looks.h"
#include "ProcessClock.h"
#include "PropertySheet.h"
#include "Win32Object.h"
#include "Window.h"
#include "win/commctrl.h"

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

// The parent of a child window; a top-level window's owner does not count.
std::shared_ptr<WINDOW> ParentOf(const std::shared_ptr<WINDOW>& window)
{
  return (window->Style & WS_CHILD) != 0 && window->Parent != nullptr ? CWindowTable::Find(window->Parent) : nullptr;
}

// With the dispatcher lock held: the window and every parent shown (enabled) as a user would find it.
bool Visible(std::shared_ptr<WINDOW> window)
{
  for (; window != nullptr; window = ParentOf(window)) {
    if (!window->Shown) {
      return false;
    }
  }
  return true;
}

bool Enabled(std::shared_ptr<WINDOW> window)
{
  for (; window != nullptr; window = ParentOf(window)) {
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

// A multi-line edit holds whole texts (a licence): its length and first line stand for it.
std::string EditBody(const std::string& text)
{
  constexpr size_t kShownCharacters = 60;
  std::string first = text.substr(0, text.find_first_of("\r\n"));
  if (first.size() > kShownCharacters) {
    first = first.substr(0, kShownCharacters) + "...";
  }
  return " " + std::to_string(text.size()) + " characters \"" + first + "\"";
}

std::string FontWords(HFONT font)
{
  LOGFONTA description;
  if (font == nullptr || !Looks::FontOf(font, &description)) {
    return "";
  }
  return " font \"" + std::string(description.lfFaceName) + "\" " + std::to_string(description.lfWeight);
}

// One control: ID, kind, what it shows, its state, and its font where it is not its parent's.
std::string ControlLine(const std::shared_ptr<WINDOW>& control)
{
  std::string state;
  HFONT parentFont = nullptr;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    state = StateOf(control);
    if (std::shared_ptr<WINDOW> parent = CWindowTable::Find(control->Parent)) {
      parentFont = parent->Font;
    }
  }
  const std::string kind = KindOf(*control);
  std::string body;
  if (kind == "progress") {
    body = ProgressDescription(control->Handle);
  } else if (kind == "combo") {
    body = ComboDescription(control->Handle);
  } else if (kind == "edit" && (control->Style & ES_MULTILINE) != 0) {
    body = EditBody(control->Title);
  } else if (kind == "static") {
    body = StaticDescription(control->Handle);
  }
  if (body.empty()) {
    body = " \"" + OneLine(control->Title) + "\"";
  }
  if (kind == "check" || kind == "radio") {
    body += ButtonDescription(control->Handle);
  }
  return std::to_string(static_cast<LONG>(control->Id)) + " " + kind + body + state +
         (control->Font != parentFont ? FontWords(control->Font) : std::string());
}

// With the dispatcher lock held: the window's child windows in creation order, without the popups it owns (each a
// top-level window of its own).
std::vector<std::shared_ptr<WINDOW>> ControlsOf(HWND parent)
{
  std::vector<std::shared_ptr<WINDOW>> controls;
  for (const std::shared_ptr<WINDOW>& child : CWindowTable::Children(parent)) {
    if ((child->Style & WS_CHILD) != 0) {
      controls.push_back(child);
    }
  }
  return controls;
}

std::vector<std::shared_ptr<WINDOW>> ChildrenOf(HWND parent)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  return ControlsOf(parent);
}

void DumpChildren(HWND parent, const std::string& indent, std::ostringstream& out)
{
  for (const std::shared_ptr<WINDOW>& child : ChildrenOf(parent)) {
    out << "\n" << indent << ControlLine(child);
    DumpChildren(child->Handle, indent + "  ", out);
  }
}

// The sheet's own buttons: Back, then Next or Finish (whichever is shown in that place), then Cancel.
std::string SheetButtons(HWND sheet)
{
  const auto word = [sheet](INT id, const char* name) {
    const HWND handle = GetDlgItem(sheet, id);
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    std::shared_ptr<WINDOW> button = CWindowTable::Find(handle);
    if (button == nullptr || !Visible(button)) {
      return std::string(name) + " hidden";
    }
    return std::string(name) + (Enabled(button) ? " enabled" : " disabled");
  };
  const std::string finish = word(ID_WIZFINISH, "finish");
  const bool finishShown = finish.find(" hidden") == std::string::npos;
  return "buttons: " + word(ID_WIZBACK, "back") + ", " + (finishShown ? finish : word(ID_WIZNEXT, "next")) + ", " +
         word(IDCANCEL, "cancel");
}

std::string Dump(HWND handle)
{
  // These read the window's longs, which take the lock themselves.
  UINT type = 0;
  const bool box = IsMessageBox(handle, &type);
  std::string sheet;
  HWND page = nullptr;
  const bool isSheet = !box && DescribeSheet(handle, &sheet, &page);
  const std::string templateName = DialogTemplateName(handle);
  const std::string cursor = Looks::CursorName(GetCursor());
  std::shared_ptr<WINDOW> window;
  std::string state;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    window = CWindowTable::Find(handle);
    if (window == nullptr) {
      return "no window";
    }
    state = StateOf(window);
  }
  const std::string caption = " \"" + OneLine(window->Title) + "\"";
  const std::string cursorWords = cursor.empty() ? std::string() : " cursor " + cursor;
  std::ostringstream out;
  if (box) {
    out << "box" << caption << IconOf(type) << ((type & MB_TOPMOST) != 0 ? " topmost" : "")
        << ((type & MB_SYSTEMMODAL) != 0 ? " system-modal" : "");
  } else if (isSheet) {
    out << "sheet" << caption << sheet << cursorWords << state << "\n  " << SheetButtons(handle);
    DumpChildren(page, "  ", out);
    return out.str();
  } else if (!templateName.empty()) {
    out << "dialog " << templateName << caption << cursorWords << state;
  } else {
    out << KindOf(*window) << caption << state;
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

// With the dispatcher lock held: the descendants, depth first in creation order, that match.
void FindControls(HWND parent, bool byId, LONG_PTR id, const std::string& text,
                  std::vector<std::shared_ptr<WINDOW>>* found)
{
  for (const std::shared_ptr<WINDOW>& child : ControlsOf(parent)) {
    if (byId ? child->Id == id : WithoutMarks(child->Title) == text) {
      found->push_back(child);
    }
    FindControls(child->Handle, byId, id, text, found);
  }
}

// The first match a user can see (pages hidden behind the active one hold controls of the same IDs), else the
// first of all.
std::shared_ptr<WINDOW> FindControl(HWND parent, bool byId, LONG_PTR id, const std::string& text)
{
  std::vector<std::shared_ptr<WINDOW>> found;
  FindControls(parent, byId, id, text, &found);
  for (const std::shared_ptr<WINDOW>& control : found) {
    if (Visible(control)) {
      return control;
    }
  }
  return found.empty() ? nullptr : found.front();
}

// The control a user would act on, by ID or by "caption"; "" with it in *control, else why not.
std::string Reachable(HWND parent, const std::string& what, HWND* control)
{
  const bool byText = what.size() >= 2 && what.front() == '"' && what.back() == '"';
  char* end = nullptr;
  const LONG_PTR id = byText ? 0 : static_cast<LONG_PTR>(strtol(what.c_str(), &end, 0));
  if (!byText && (what.empty() || *end != '\0')) {
    return "bad command";
  }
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
  *control = found->Handle;
  return "";
}

std::string Click(HWND parent, const std::string& what)
{
  HWND control = nullptr;
  const std::string refused = Reachable(parent, what, &control);
  if (!refused.empty()) {
    return refused;
  }
  return PostMessageA(control, BM_CLICK, 0, 0) ? "clicked" : "no control";
}

// A sheet's buttons by their names.
std::string Press(HWND sheet, const std::string& button)
{
  constexpr struct {
    const char* Name;
    INT Id;
  } kSheetButtons[] = {{"back", ID_WIZBACK}, {"next", ID_WIZNEXT}, {"finish", ID_WIZFINISH}, {"cancel", IDCANCEL}};
  for (const auto& known : kSheetButtons) {
    if (button == known.Name) {
      return Click(sheet, std::to_string(known.Id));
    }
  }
  return "bad command";
}

// A user's choice in a drop-down list: the selection moves, then the parent hears CBN_SELCHANGE, both posted so
// that they run on the list's thread in that order. The item by its exact text in quotes, or by its index.
std::string Select(HWND parent, const std::string& what, const std::string& item)
{
  HWND combo = nullptr;
  const std::string refused = Reachable(parent, what, &combo);
  if (!refused.empty()) {
    return refused;
  }
  INT index = CB_ERR;
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
    index = ComboItemIndex(combo, item.substr(1, item.size() - 2));
  } else {
    char* end = nullptr;
    index = static_cast<INT>(strtol(item.c_str(), &end, 10));
    if (item.empty() || *end != '\0') {
      return "bad command";
    }
  }
  if (index < 0 || index >= ComboItemCount(combo)) {
    return "no item";
  }
  HWND owner = nullptr;
  WPARAM command = 0;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    std::shared_ptr<WINDOW> window = CWindowTable::Find(combo);
    if (window == nullptr) {
      return "no control";
    }
    owner = window->Parent;
    command = MAKEWPARAM(static_cast<WORD>(window->Id), CBN_SELCHANGE);
  }
  if (!PostMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0) ||
      !PostMessageA(owner, WM_COMMAND, command, reinterpret_cast<LPARAM>(combo))) {
    return "no control";
  }
  return "selected";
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
  if (command == "press" && words.size() == 3) {
    return Press(ParseWindow(words[1]), words[2]);
  }
  if (command == "select" && words.size() == 4) {
    return Select(ParseWindow(words[1]), words[2], words[3]);
  }
  if (command == "failthreads" && words.size() == 2 && ParseNumber(words[1], &first) && first <= 0xFFFFFFFFULL) {
    KvFailThreadCreations(static_cast<ULONG>(first));
    return "ok";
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
