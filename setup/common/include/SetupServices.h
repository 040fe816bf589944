// The setup tools' service routines: whether a service is there and in a state, a stop or start that waits for
// the service (polled every 500 ms, for at most 2000 seconds), the deletion, and the search for other vendors'
// CAPI drivers. Each logs its steps; a refusal for lack of administrator rights is shown in a box.
#pragma once

#include <windows.h>

// The log name of a service state: "SERVICE_STOPPED" ... "SERVICE_PAUSED", "UNDEFINED" for any other number.
LPCSTR ServiceStateName(DWORD state);

// True when the service is there; with query, true only when its state differs from state (so state 1 asks for
// "present and not stopped", 4 for "present and not running"). accessDenied is set when the manager refused.
bool checkService(LPCSTR name, BOOL query, DWORD state, int* accessDenied);

enum class SERVICE_FORM {
  Stop,  // sends the control (SERVICE_CONTROL_STOP) unless the state is already that number
  Start, // starts a stopped service when SERVICE_RUNNING is wanted
};
// State receives the service's last state read. True when the control was taken or the service was started,
// also when the wanted state did not come before the deadline.
bool setServiceStatus(SERVICE_FORM form, LPCSTR name, DWORD* state, DWORD wanted, BOOL log);

// With query, deletes the service when it is in wantedState; the deletion's result, true when it was left.
bool deleteService(LPCSTR name, BOOL query, DWORD wantedState);
// DeleteService on an open service (needs DELETE), logged as deleteService logs it; whether it was marked.
bool DeleteServiceLogged(SC_HANDLE service, LPCSTR name);

// Looks for other vendors' CAPI and ISDN driver services: foreign is set when one is there, allStopped (set to 1
// first) cleared when one of them is not stopped. True when one was found; false also when the list could not be
// read.
bool getServices(int* foreign, int* allStopped);
