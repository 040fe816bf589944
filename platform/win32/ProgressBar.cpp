// comctl32's progress bar: a position kept within its range, moved by steps.
#include <string>

#include "Controls.h"
#include "win/commctrl.h"

namespace {

// Keeps one range, position and step per control window and changes them in answer to PBM
// messages. Messages go to the shared control handling first, and only what it leaves reaches the
// switch. Setting or adding to the position clamps it to the range, while stepping wraps around,
// and the setters return the previous value.
struct PROGRESS_STATE {
  INT Low = 0;
  INT High = 100;
  INT Position = 0;
  INT Step = 10;
};

INT Clamped(const PROGRESS_STATE& state, INT position)
{
  return position < state.Low ? state.Low : position > state.High ? state.High : position;
}

// A step past the maximum starts over from the minimum, carrying what went beyond the range.
INT Stepped(const PROGRESS_STATE& state)
{
  const INT span = state.High - state.Low;
  const INT next = state.Position + state.Step;
  // An empty or reversed range has nothing to step through, and a span of 0 would divide by zero
  // below.
  if (span <= 0) {
    return state.Low;
  }
  if (next > state.High) {
    // In 0..100, position 95 with step 10 gives 105 and lands on 5. Reaching exactly 100 stays at
    // 100.
    return state.Low + (next - state.Low) % span;
  }
  if (next < state.Low) {
    // The mirror case for negative steps: position 5 with step -10 gives -5 and lands on 95.
    return state.High - (state.Low - next) % span;
  }
  return next;
}

LRESULT SetRange(PROGRESS_STATE* state, INT low, INT high)
{
  // Packs only the low 16 bits of each limit, so wider limits come back truncated.
  const LRESULT previous = MAKELONG(state->Low, state->High);
  state->Low = low;
  state->High = high;
  // Must follow the new limits: narrowing 0..100 to 0..50 pulls position 80 down to 50.
  state->Position = Clamped(*state, state->Position);
  return previous;
}

// Stores the position unchecked, so callers pass one already clamped or wrapped.
LRESULT MoveTo(PROGRESS_STATE* state, INT position)
{
  const INT previous = state->Position;
  state->Position = position;
  return previous;
}

} // namespace

LRESULT CALLBACK ProgressProcedure(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  PROGRESS_STATE* state = ControlState<PROGRESS_STATE>(hWnd, Msg);
  LRESULT result;
  if (CommonControlMessage(hWnd, Msg, wParam, state, &result)) {
    return result;
  }
  switch (Msg) {
  case PBM_SETRANGE:
    // The SHORT casts keep the sign, so a packed 0xFFF6 becomes -10, not 65526.
    return SetRange(state, static_cast<SHORT>(LOWORD(lParam)), static_cast<SHORT>(HIWORD(lParam)));
  case PBM_SETRANGE32:
    return SetRange(state, static_cast<INT>(wParam), static_cast<INT>(lParam));
  case PBM_GETRANGE:
    if (lParam != 0) {
      *reinterpret_cast<PPBRANGE>(lParam) = {state->Low, state->High};
    }
    return wParam != 0 ? state->Low : state->High;
  case PBM_SETPOS:
    return MoveTo(state, Clamped(*state, static_cast<INT>(wParam)));
  case PBM_DELTAPOS:
    return MoveTo(state, Clamped(*state, state->Position + static_cast<INT>(wParam)));
  case PBM_SETSTEP: {
    const INT previous = state->Step;
    state->Step = static_cast<INT>(wParam);
    return previous;
  }
  case PBM_STEPIT:
    return MoveTo(state, Stepped(*state));
  case PBM_GETPOS:
    return state->Position;
  default:
    return DefWindowProcA(hWnd, Msg, wParam, lParam);
  }
}

VOID WINAPI InitCommonControls(VOID) {}

std::string ProgressDescription(HWND progress)
{
  const auto* state = reinterpret_cast<const PROGRESS_STATE*>(GetWindowLongPtrA(progress, 0));
  if (state == nullptr) {
    return "";
  }
  return " " + std::to_string(state->Position) + " of " + std::to_string(state->Low) + ".." +
         std::to_string(state->High) + " step " + std::to_string(state->Step);
}
