// The one form of the drivers' state machines: a table of {state, event, handler} rows, a state-name and an event-name
// table, one setState that traces each transition, and one handler for an event its state does not list. The owner
// keeps its machine as a member and hands every event to dispatch; handlers change the state only through setState, so
// that every transition of the object shows in the trace (common mask bit DBG_STATE, or the owner's own line).
#pragma once

#include "KDebugTrace.h"
#include "wdm.h"

struct KStateName {
  ULONG state;
  const char* name;
};

// The names of a machine and its own trace text; the object label heads each transition line.
class KStateMachineCore {
public:
  KStateMachineCore(const KStateName* states, ULONG stateCount, const char* unknownState, const char* const* events,
                    ULONG eventCount, ULONG initialState);

  KStateMachineCore(const KStateMachineCore&) = delete;
  KStateMachineCore& operator=(const KStateMachineCore&) = delete;

  // Other threads may read the state (to tell whether an object is going) while its own thread changes it.
  ULONG state() const { return __atomic_load_n(&m_state, __ATOMIC_ACQUIRE); }
  // The event of the dispatch under way, or of the last one; NoEvent before the first.
  ULONG event() const { return m_event; }
  const char* stateName(ULONG state) const;
  const char* eventName(ULONG event) const;
  // Traces the transition, then stores the state.
  void setState(ULONG state);
  void setLabel(const char* label) { m_label = label; }

  static constexpr ULONG NoEvent = ~0u;
  // The state of a row that serves its event in every state that has no row of its own for it.
  static constexpr ULONG AnyState = ~0u;

protected:
  ~KStateMachineCore() = default;
  // "<object>: <state> --<event>--> <state>" under DBG_STATE; the label is the owner's and must outlive the machine.
  virtual void traceTransition(ULONG from, ULONG to) const;

  ULONG m_event;

private:
  const KStateName* m_states;
  ULONG m_stateCount;
  const char* m_unknownState;
  const char* const* m_events;
  ULONG m_eventCount;
  const char* m_label;
  ULONG m_state;
};

// Result is what a handler answers the one who raised the event (nothing by default).
template <class Owner, class Argument, class Result = void>
class KStateMachine final : public KStateMachineCore {
public:
  using Handler = Result (Owner::*)(Argument argument);
  // An owner whose transitions its users already read in a line of their own keeps that line, under its own bit.
  using TransitionTrace = void (Owner::*)(ULONG from, ULONG to) const;

  struct Row {
    ULONG state;
    ULONG event;
    Handler handler;
  };

  template <ULONG StateCount, ULONG EventCount, ULONG RowCount>
  KStateMachine(Owner* owner, const KStateName (&states)[StateCount], const char* unknownState,
                const char* const (&events)[EventCount], const Row (&rows)[RowCount], Handler unlisted,
                ULONG initialState)
      : KStateMachineCore(states, StateCount, unknownState, events, EventCount, initialState), m_owner(owner),
        m_rows(rows), m_rowCount(RowCount), m_unlisted(unlisted), m_trace(nullptr)
  {
  }

  void setTransitionTrace(TransitionTrace trace) { m_trace = trace; }

  // Runs the handler of the row of the current state and the event, else of the event's AnyState row, else the
  // unlisted-event handler, and returns its answer. Events of one machine are dispatched by one thread at a time; a
  // handler sets its state before it raises another event (which then runs inside it), and hands its object to
  // another thread (which may dispatch the next event at once) only as its last step.
  Result dispatch(ULONG event, Argument argument)
  {
    m_event = event;
    ULONG current = state();
    const Row* chosen = nullptr;
    for (ULONG index = 0; index < m_rowCount; ++index) {
      const Row& row = m_rows[index];
      if (row.event != event) {
        continue;
      }
      if (row.state == current) {
        chosen = &row;
        break;
      }
      if (row.state == AnyState && chosen == nullptr) {
        chosen = &row;
      }
    }
    Handler handler = m_unlisted;
    if (chosen != nullptr) {
      handler = chosen->handler;
    }
    return (m_owner->*handler)(argument);
  }

private:
  void traceTransition(ULONG from, ULONG to) const override
  {
    if (m_trace != nullptr) {
      (m_owner->*m_trace)(from, to);
    } else {
      KStateMachineCore::traceTransition(from, to);
    }
  }

  Owner* m_owner;
  const Row* m_rows;
  ULONG m_rowCount;
  Handler m_unlisted;
  TransitionTrace m_trace;
};
