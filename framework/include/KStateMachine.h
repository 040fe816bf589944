// The one form of the drivers' state machines: a table of {state, event, handler} rows, a state-name and an event-name
// table, one setState that traces each transition, and one handler for an event its state does not list. The owner
// keeps its machine as a member and hands every event to dispatch; handlers change the state only through setState, so
// that every transition of the object shows in the trace (common mask bit DBG_STATE).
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
  // Traces "<object>: <state> --<event>--> <state>"; the label is the owner's and must outlive the machine.
  void setState(ULONG state);
  void setLabel(const char* label) { m_label = label; }

  static constexpr ULONG NoEvent = ~0u;

protected:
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

template <class Owner, class Argument>
class KStateMachine : public KStateMachineCore {
public:
  using Handler = void (Owner::*)(Argument argument);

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
        m_rows(rows), m_rowCount(RowCount), m_unlisted(unlisted)
  {
  }

  // Runs the handler of the first row of the current state and the event, or the unlisted-event handler. Events
  // of one machine are dispatched one at a time; a handler sets its state before it raises another event, and hands
  // its object to another thread (which may dispatch the next event at once) only as its last step.
  void dispatch(ULONG event, Argument argument)
  {
    m_event = event;
    Handler handler = m_unlisted;
    for (ULONG index = 0; index < m_rowCount; ++index) {
      if (m_rows[index].state == state() && m_rows[index].event == event) {
        handler = m_rows[index].handler;
        break;
      }
    }
    (m_owner->*handler)(argument);
  }

private:
  Owner* m_owner;
  const Row* m_rows;
  ULONG m_rowCount;
  Handler m_unlisted;
};
