// The "Button" class: push, default push, check and radio buttons with their check state.
#include <algorithm>
#include <vector>

#include "Controls.h"
#include "MessageQueue.h"
#include "Window.h"

namespace {

// One per button, reached through the window's extra bytes at offset 0, where ButtonDescription
// reads it.
struct BUTTON_STATE {
  UINT Check = BST_UNCHECKED;
};

// Read from the style at each call, so a BM_SETSTYLE takes effect at once.
DWORD ButtonType(HWND button)
{
  return static_cast<DWORD>(GetWindowLongPtrA(button, GWL_STYLE)) & BS_TYPEMASK;
}

bool HoldsCheck(DWORD type)
{
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
         type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

// The group of a control: from the nearest sibling at or before it with WS_GROUP up to the next one with WS_GROUP.
std::vector<HWND> GroupOf(HWND control)
{
  // Held for the walk alone. The caller gets a copy of the handles and sends its messages after
  // the lock is released.
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> self = CWindowTable::Find(control);
  if (self == nullptr) {
    return {};
  }
  std::vector<HWND> group;
  for (const auto& sibling : CWindowTable::Children(self->Parent)) {
    const bool startsGroup = (sibling->Style & WS_GROUP) != 0;
    // A group start ends the walk once the control has been collected; before that it discards
    // what was gathered. For A (WS_GROUP), B, C (WS_GROUP), D, the group of B is A and B, that of
    // D is C and D.
    if (startsGroup && !group.empty() && std::find(group.begin(), group.end(), control) != group.end()) {
      break;
    }
    if (startsGroup) {
      group.clear();
    }
    group.push_back(sibling->Handle);
  }
  return group;
}

// What a user's click does before the parent hears of it: auto buttons change their own check.
void Click(HWND button, BUTTON_STATE* state)
{
  switch (ButtonType(button)) {
  case BS_AUTOCHECKBOX:
    state->Check = state->Check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    break;
  case BS_AUTO3STATE:
    // Cycles unchecked 0, checked 1, indeterminate 2 and back to 0.
    state->Check = (state->Check + 1) % 3;
    break;
  case BS_AUTORADIOBUTTON:
    for (HWND member : GroupOf(button)) {
      // Other kinds of control in the group, manual radio buttons included, keep their state.
      if (member != button && ButtonType(member) == BS_AUTORADIOBUTTON) {
        SendMessageA(member, BM_SETCHECK, BST_UNCHECKED, 0);
      }
    }
    state->Check = BST_CHECKED;
    break;
  default:
    break;
  }
  // Comes last, so that a parent asking for the check in its handler sees the new value.
  NotifyParent(button, BN_CLICKED);
}

} // namespace

// Sent, not posted: the parent has handled the command when this returns. A control without a
// parent notifies nobody.
void NotifyParent(HWND control, WORD code)
{
  const HWND parent = GetParent(control);
  if (parent != nullptr) {
    SendMessageA(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
  }
}

LRESULT CALLBACK ButtonProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  BUTTON_STATE* state = ControlState<BUTTON_STATE>(hWnd, Msg);
  LRESULT result;
  if (CommonControlMessage(hWnd, Msg, wParam, state, &result)) {
    return result;
  }
  switch (Msg) {
  case BM_GETCHECK:
    return static_cast<LRESULT>(state->Check);
  case BM_SETCHECK:
    if (HoldsCheck(ButtonType(hWnd))) {
      // A value above 2 counts as checked: 5 is stored as BST_CHECKED.
      state->Check = static_cast<UINT>(wParam) <= BST_INDETERMINATE ? static_cast<UINT>(wParam) : BST_CHECKED;
    }
    return 0;
  case BM_GETSTATE:
    return static_cast<LRESULT>(state->Check);
  case BM_SETSTYLE: {
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(hWnd, GWL_STYLE));
    // The low word holds the button's own styles and is replaced whole; the window styles in the
    // high word stay.
    SetWindowLongPtrA(hWnd, GWL_STYLE, static_cast<LONG_PTR>((style & 0xFFFF0000U) | LOWORD(wParam)));
    return 0;
  }
  case BM_CLICK:
    // A user cannot click a disabled button.
    if (IsWindowEnabled(hWnd)) {
      Click(hWnd, state);
    }
    return 0;
  default:
    return DefWindowProcA(hWnd, Msg, wParam, lParam);
  }
}

std::string ButtonDescription(HWND button)
{
  // Gives an empty string for an unchecked button, for a type that holds no check and for a window
  // without state.
  const auto* state = reinterpret_cast<const BUTTON_STATE*>(GetWindowLongPtrA(button, 0));
  if (state == nullptr || !HoldsCheck(ButtonType(button))) {
    return "";
  }
  return state->Check == BST_CHECKED ? " checked" : state->Check == BST_INDETERMINATE ? " indeterminate" : "";
}
