// The system steps of the setup tools' end: the RunOnce values with the restart or "runonce -r", the shutdown
// privilege, and the uninstaller's deletion of itself. System programs are named by their full path in the system
// folder, never by a bare name that the program's own folder could answer.
#pragma once

#include <windows.h>

// Writes Wrapper (only when RunOnce\Setup exists) and GrpConv into RunOnce, then restarts when restart is set,
// else runs "runonce -r" when runNow is set. A restart also happens when RunOnce cannot be opened; the answer is
// the first failing registry call's error, else 0.
LSTATUS SetRunOnceAndRestart(BOOL runNow, BOOL restart);
// Enables the shutdown privilege; failures are quiet error reports in the program's form.
VOID SetBootPrivilege();
// Starts "cmd.exe /c del <own path> >> NUL" hidden and marks the program for deletion at the next restart; 1 when
// the command was started.
int DeleteSelf();
