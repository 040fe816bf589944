// The test robot's hold on a process of the substitute (not a Windows interface; package code never calls it).
// A process started with KV_ROBOT naming the robot's socket registers there at its start and waits until the robot
// lets it run; tests that run setup code inside their own process use KvRobotCommand instead. The commands, one
// line each, and their answers (a thread counts from its creation by CreateThread, or else from its first Win32
// call; the main thread of a program the robot holds from its start):
//   attach TICK UNIX     the process clock becomes virtual at tick TICK (ms since boot) and UNIX seconds since
//                        1970; message boxes then wait for the robot. Answer "ok".
//   idle MS              "idle" once every thread of the process waits and no request to the PC is in flight,
//                        "busy" when that did not happen within MS milliseconds of real time.
//   advance MS | next    while idle, moves the clock by MS, or to the next deadline of a waiting thread:
//                        "now TICK"; "busy", or "no deadline" for next when no thread waits with a time-out.
//   settle MS LIMIT      runs until the process waits for the user (idle with a message box shown, or idle with
//                        no deadline), moving the clock to each next deadline, at most LIMIT ms of process time:
//                        "waiting now TICK", "limit now TICK" or "busy" (not idle within MS of real time).
//   windows              one line per top-level window: handle, thread, kind, caption and state.
//   dump HWND            the window and its controls as text: a header ("box" with its icon and "topmost" or
//                        "system-modal" when asked for, "dialog ID", "sheet" with its active page, header texts
//                        and the sheet's buttons; the process's cursor), then one line
//                        per control: ID, kind, what it shows (caption, check, selection and items, progress,
//                        picture and whether the module had it, a long text's length) and its state.
//   click HWND ID        clicks the control with that ID (or, for "TEXT" in double quotes, that caption without
//   click HWND "TEXT"    its & marks) among the window's descendants, as a user would: "clicked", "hidden",
//                        "disabled" or "no control".
//   select HWND ID ITEM  chooses an item of a drop-down list by its text in double quotes or its index, as a user
//                        would (the parent hears CBN_SELCHANGE): "selected", "no item", or a refusal as for click.
//   press HWND BUTTON    presses a sheet's back, next, finish or cancel button as click does.
//   failthreads COUNT    the process's next COUNT calls of CreateThread fail as when the system has no room for
//                        another thread (0 ends that): "ok".
#pragma once

#include "winbase.h"

// At the start of a program (the WinMain entry calls it): with KV_ROBOT naming the robot's socket, registers the
// process there and returns once the robot lets it run; without it, returns at once.
WINBASEAPI VOID WINAPI KvRobotRegister(VOID);

// Runs one command in this process, the calling thread becoming the robot's (never counted as running). Writes
// the answer with its terminator when it fits and returns its length.
WINBASEAPI DWORD WINAPI KvRobotCommand(LPCSTR Command, LPSTR Answer, DWORD AnswerSize);
