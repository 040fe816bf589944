// The "ComboBox" class as a drop-down list: items with their data, sorted on insertion with CBS_SORT, and one
// selection (none at first). The combo box's text is the selected item's.
#include <string.h>

#include <string>
#include <vector>

#include "Controls.h"

namespace {

struct COMBO_ITEM {
  std::string Text;
  LONG_PTR Data = 0;
};

// Selection is CB_ERR or a valid index into Items, so whatever inserts or removes items must
// adjust it.
struct COMBO_STATE {
  std::vector<COMBO_ITEM> Items;
  INT Selection = CB_ERR;
};

// Letters compared without regard to case (ASCII letters; other characters by their UTF-8 bytes), as the list's
// sort and its searches do.
int CompareWithoutCase(const std::string& a, const std::string& b, size_t length)
{
  // Compares at most length bytes; npos compares the whole texts. "ab" against "abc" gives -1 in
  // full, as the shorter text sorts first, but 0 with a length of 2.
  for (size_t i = 0; i < length; i++) {
    if (i == a.size() || i == b.size()) {
      return (i == a.size() ? 0 : 1) - (i == b.size() ? 0 : 1);
    }
    // The bytes are taken as unsigned, so those of non-ASCII characters sort behind all ASCII
    // letters.
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    const int x = fold(static_cast<unsigned char>(a[i])), y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) {
      return x - y;
    }
  }
  return 0;
}

// A WPARAM of -1 becomes a huge unsigned number and fails here, so it needs no case of its own.
bool ValidIndex(const COMBO_STATE& state, WPARAM index)
{
  return static_cast<size_t>(index) < state.Items.size();
}

// Does not check the index: callers pass CB_ERR or a valid one. The text goes straight to
// DefWindowProcA, past ComboBoxProcedure, and the parent is not notified.
void Select(HWND combo, COMBO_STATE* state, INT index)
{
  state->Selection = index;
  const char* text = index == CB_ERR ? "" : state->Items[static_cast<size_t>(index)].Text.c_str();
  DefWindowProcA(combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// CB_ADDSTRING (add: sorted in with CBS_SORT, else at the end) and CB_INSERTSTRING (at an index, -1 the end).
LRESULT Insert(HWND combo, COMBO_STATE* state, bool add, WPARAM at, LPCSTR text)
{
  COMBO_ITEM item;
  item.Text = text != nullptr ? text : "";
  size_t index = state->Items.size();
  if (add && (static_cast<DWORD>(GetWindowLongPtrA(combo, GWL_STYLE)) & CBS_SORT) != 0) {
    // Behind the items that sort equal, so that equal texts keep their order of insertion.
    index = 0;
    while (index < state->Items.size() &&
           CompareWithoutCase(state->Items[index].Text, item.Text, std::string::npos) <= 0) {
      index++;
    }
  } else if (!add && static_cast<INT>(at) != -1) {
    // The index equal to the item count is allowed and appends: a list of three takes 0 to 3.
    if (at > state->Items.size()) {
      return CB_ERR;
    }
    index = static_cast<size_t>(at);
  }
  state->Items.insert(state->Items.begin() + static_cast<ptrdiff_t>(index), item);
  // Keeps the same item selected: with selection 2, an insertion at 1 or at 2 moves it to 3. The
  // window text needs no update.
  if (state->Selection != CB_ERR && static_cast<size_t>(state->Selection) >= index) {
    state->Selection++;
  }
  return static_cast<LRESULT>(index);
}

// The first item after `after` (-1: from the start) that matches, wrapping around; CB_ERR when none does.
LRESULT Find(const COMBO_STATE& state, WPARAM after, LPCSTR text, bool exact)
{
  if (text == nullptr || state.Items.empty()) {
    return CB_ERR;
  }
  const std::string wanted = text;
  const size_t count = state.Items.size();
  // An index outside the list starts at 0. With three items and `after` at 1 the order is 2, 0, 1,
  // so the item named by `after` is tried last.
  const size_t first = ValidIndex(state, after) ? static_cast<size_t>(after) + 1 : 0;
  for (size_t step = 0; step < count; step++) {
    const size_t index = (first + step) % count;
    const std::string& candidate = state.Items[index].Text;
    // The inexact search compares as many bytes as the wanted text has, which makes it a prefix
    // match; an empty text matches the first item tried.
    if (exact ? CompareWithoutCase(candidate, wanted, std::string::npos) == 0
              : CompareWithoutCase(candidate, wanted, wanted.size()) == 0) {
      return static_cast<LRESULT>(index);
    }
  }
  return CB_ERR;
}

} // namespace

LRESULT CALLBACK ComboBoxProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  COMBO_STATE* state = ControlState<COMBO_STATE>(hWnd, Msg);
  LRESULT result;
  // Messages answered here do not reach the switch below.
  if (CommonControlMessage(hWnd, Msg, wParam, state, &result)) {
    return result;
  }
  switch (Msg) {
  case CB_ADDSTRING:
    return Insert(hWnd, state, true, 0, reinterpret_cast<LPCSTR>(lParam));
  case CB_INSERTSTRING:
    return Insert(hWnd, state, false, wParam, reinterpret_cast<LPCSTR>(lParam));
  case CB_DELETESTRING:
    if (!ValidIndex(*state, wParam)) {
      return CB_ERR;
    }
    state->Items.erase(state->Items.begin() + static_cast<ptrdiff_t>(wParam));
    // Selection still counts by the old positions. Deleting the selected item clears selection and
    // text; deleting one before it moves the index down, so selection 3 becomes 2 when item 1
    // goes.
    if (state->Selection == static_cast<INT>(wParam)) {
      Select(hWnd, state, CB_ERR);
    } else if (state->Selection > static_cast<INT>(wParam)) {
      state->Selection--;
    }
    return static_cast<LRESULT>(state->Items.size());
  case CB_RESETCONTENT:
    state->Items.clear();
    Select(hWnd, state, CB_ERR);
    return TRUE;
  case CB_GETCOUNT:
    return static_cast<LRESULT>(state->Items.size());
  case CB_GETCURSEL:
    return state->Selection;
  case CB_SETCURSEL:
    // An index outside the list clears the selection and answers CB_ERR.
    Select(hWnd, state, ValidIndex(*state, wParam) ? static_cast<INT>(wParam) : CB_ERR);
    return state->Selection;
  case CB_SELECTSTRING: {
    const LRESULT found = Find(*state, wParam, reinterpret_cast<LPCSTR>(lParam), false);
    // Without a match, selection and text stay as they were.
    if (found != CB_ERR) {
      Select(hWnd, state, static_cast<INT>(found));
    }
    return found;
  }
  case CB_FINDSTRING:
    return Find(*state, wParam, reinterpret_cast<LPCSTR>(lParam), false);
  case CB_FINDSTRINGEXACT:
    return Find(*state, wParam, reinterpret_cast<LPCSTR>(lParam), true);
  case CB_GETLBTEXTLEN:
    // Counts bytes without the terminating zero.
    return ValidIndex(*state, wParam) ? static_cast<LRESULT>(state->Items[wParam].Text.size()) : CB_ERR;
  case CB_GETLBTEXT: {
    if (!ValidIndex(*state, wParam) || lParam == 0) {
      return CB_ERR;
    }
    const std::string& text = state->Items[wParam].Text;
    // Copies the terminating zero as well, so the caller's buffer needs one byte more than
    // CB_GETLBTEXTLEN answers.
    memcpy(reinterpret_cast<LPSTR>(lParam), text.c_str(), text.size() + 1);
    return static_cast<LRESULT>(text.size());
  }
  case CB_GETITEMDATA:
    return ValidIndex(*state, wParam) ? state->Items[wParam].Data : CB_ERR;
  case CB_SETITEMDATA:
    if (!ValidIndex(*state, wParam)) {
      return CB_ERR;
    }
    state->Items[wParam].Data = lParam;
    return TRUE;
  default:
    return DefWindowProcA(hWnd, Msg, wParam, lParam);
  }
}

// Gives the selected text, then all items, with data shown where it is not 0. Items A and B, B
// selected with data 5, read as "B" of "A", "B"=5; an empty list reads as "" of nothing.
std::string ComboDescription(HWND combo)
{
  const auto* state = reinterpret_cast<const COMBO_STATE*>(GetWindowLongPtrA(combo, 0));
  if (state == nullptr) {
    return "";
  }
  const bool selected = state->Selection != CB_ERR;
  std::string text =
      " \"" + (selected ? state->Items[static_cast<size_t>(state->Selection)].Text : std::string()) + "\" of";
  for (size_t i = 0; i < state->Items.size(); i++) {
    text += (i == 0 ? " \"" : ", \"") + state->Items[i].Text + "\"";
    if (state->Items[i].Data != 0) {
      text += "=" + std::to_string(state->Items[i].Data);
    }
  }
  return state->Items.empty() ? text + " nothing" : text;
}

// Unlike Find, this compares exactly, case included, and starts at the first item; of equal texts
// the first is returned.
INT ComboItemIndex(HWND combo, const std::string& text)
{
  const auto* state = reinterpret_cast<const COMBO_STATE*>(GetWindowLongPtrA(combo, 0));
  if (state != nullptr) {
    for (size_t i = 0; i < state->Items.size(); i++) {
      if (state->Items[i].Text == text) {
        return static_cast<INT>(i);
      }
    }
  }
  return CB_ERR;
}

INT ComboItemCount(HWND combo)
{
  const auto* state = reinterpret_cast<const COMBO_STATE*>(GetWindowLongPtrA(combo, 0));
  // A window without state counts as empty.
  return state != nullptr ? static_cast<INT>(state->Items.size()) : 0;
}
