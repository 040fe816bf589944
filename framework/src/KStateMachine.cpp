/*
 * Keeps the current state of a state machine and traces its changes by name. States are searched
 * by value, so their numbers may have gaps, while events index their table directly.
 */
#include "KStateMachine.h"

KStateMachineCore::KStateMachineCore(const KStateName* states, ULONG stateCount, const char* unknownState,
                                     const char* const* events, ULONG eventCount, ULONG initialState)
    : m_event(NoEvent), m_states(states), m_stateCount(stateCount), m_unknownState(unknownState), m_events(events),
      m_eventCount(eventCount), m_label(""), m_state(initialState)
{
}

const char* KStateMachineCore::stateName(ULONG state) const
{
  for (ULONG index = 0; index < m_stateCount; ++index) {
    if (m_states[index].state == state) {
      return m_states[index].name;
    }
  }
  return m_unknownState;
}

const char* KStateMachineCore::eventName(ULONG event) const
{
  return event < m_eventCount ? m_events[event] : "-";
}

void KStateMachineCore::traceTransition(ULONG from, ULONG to) const
{
  if ((*pCommonMask & DBG_STATE) != 0) {
    dbPrint(dbInfo, "%s: %s --%s--> %s", m_label, stateName(from), eventName(m_event), stateName(to));
  }
}

void KStateMachineCore::setState(ULONG state)
{
  // Must come before the store, since it reads the old state from the member that the store
  // overwrites.
  traceTransition(this->state(), state);
  __atomic_store_n(&m_state, state, __ATOMIC_RELEASE);
}
