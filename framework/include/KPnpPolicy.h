// The bits of KPnpDevice's PnP and power policy words. A device class chooses its behaviour by these bits; the hex
// of each stays in its comment, as traces and reviews speak of them by value ("hold 0x8").
#pragma once

#include "wintypes.h"

// PnP general word.
constexpr ULONG PNP_FAIL_IO_WHEN_REMOVED = 0x1;     // I/O to a (surprise-)removed device fails STATUS_DELETE_PENDING
constexpr ULONG PNP_FAIL_IO_WHEN_NOT_STARTED = 0x2; // I/O to a device not started (and not held) fails
constexpr ULONG PNP_DELETE_AT_REMOVE = 0x4;         // REMOVE deletes the device, or the last CLOSE after it does
constexpr ULONG PNP_WAIT_REQUESTS_AT_REMOVE = 0x8;  // REMOVE waits for the requests in flight (WaitStop, WaitRemove)
constexpr ULONG PNP_DETACH_AT_REMOVE = 0x10;        // REMOVE detaches from the lower device
constexpr ULONG PNP_KEEP_DEVICE_OBJECT = 0x20;      // the destructor deletes the DEVICE_OBJECT; clear: its owner does
constexpr ULONG PNP_MANAGE_INTERFACES = 0x40;       // START enables the device interfaces, STOP and REMOVE disable them

// Query-stop and query-remove words (the query-power word uses the first two for a system QUERY_POWER).
constexpr ULONG QUERY_REFUSE_WHILE_OPEN = 0x1;  // refuse with STATUS_DEVICE_BUSY while a handle is open
constexpr ULONG QUERY_REFUSE_WHILE_BUSY = 0x2;  // refuse while another request is in flight (request count above 2)
constexpr ULONG QUERY_CANCEL_CURRENT_IRP = 0x8; // after success, cancel the DEVICE_OBJECT's start-I/O CurrentIrp

// Hold word.
constexpr ULONG HOLD_WHILE_REMOVE_PENDING = 0x1;     // hold I/O while a remove is pending
constexpr ULONG HOLD_WHILE_STOP_PENDING = 0x2;       // hold I/O while a stop is pending
constexpr ULONG HOLD_WHILE_NOT_STARTED = 0x4;        // hold I/O while the device is not started
constexpr ULONG HOLD_CANCEL_AT_CLEANUP = 0x8;        // CLEANUP and SHUTDOWN cancel the held IRPs of their file
constexpr ULONG HOLD_FAIL_AT_REMOVE = 0x10;          // REMOVE and SURPRISE_REMOVAL fail every held IRP
constexpr ULONG HOLD_CANCEL_FILELESS_AT_STOP = 0x20; // STOP cancels the held IRPs that carry no file object
constexpr ULONG HOLD_REPLAY_AT_CANCEL_STOP = 0x40;   // CANCEL_STOP replays the held IRPs
constexpr ULONG HOLD_REPLAY_AT_CANCEL_REMOVE = 0x80; // CANCEL_REMOVE replays the held IRPs

// Forward word: the first three pass the IRP down and wait for it before the handler; the others let the framework
// finish the IRP after the handler (pass it down, or complete it where it may not go down).
constexpr ULONG FORWARD_START = 0x1;                   // START, before the handler
constexpr ULONG FORWARD_CANCEL_STOP = 0x2;             // CANCEL_STOP, before the handler
constexpr ULONG FORWARD_CANCEL_REMOVE = 0x4;           // CANCEL_REMOVE, before the handler
constexpr ULONG FORWARD_QUERY_STOP = 0x8;              // QUERY_STOP, after the handler
constexpr ULONG FORWARD_STOP = 0x10;                   // STOP, after the handler
constexpr ULONG FORWARD_QUERY_REMOVE = 0x20;           // QUERY_REMOVE, after the handler
constexpr ULONG FORWARD_REMOVE = 0x40;                 // REMOVE, after the handler
constexpr ULONG FORWARD_QUERY_PNP_DEVICE_STATE = 0x80; // QUERY_PNP_DEVICE_STATE, after the handler
constexpr ULONG FORWARD_SURPRISE_REMOVAL = 0x100;      // SURPRISE_REMOVAL, after the handler

// Complete word: START, CANCEL_REMOVE and CANCEL_STOP are completed with the handler's status; the others are
// finished as their forward bit does.
constexpr ULONG COMPLETE_START = 0x1;
constexpr ULONG COMPLETE_STOP = 0x2;
constexpr ULONG COMPLETE_QUERY_REMOVE = 0x4;
constexpr ULONG COMPLETE_QUERY_STOP = 0x8;
constexpr ULONG COMPLETE_CANCEL_REMOVE = 0x10;
constexpr ULONG COMPLETE_CANCEL_STOP = 0x20;
constexpr ULONG COMPLETE_REMOVE = 0x40;
constexpr ULONG COMPLETE_QUERY_PNP_DEVICE_STATE = 0x80;
constexpr ULONG COMPLETE_SURPRISE_REMOVAL = 0x100;

// Power general word.
constexpr ULONG POWER_HANDLE_MINORS = 0x1;       // the framework handles the power minors the minor word selects
constexpr ULONG POWER_WAIT_WAKE_ENABLED = 0x4;   // WAIT_WAKE accepted; the wait-wake word arms and cancels it
constexpr ULONG POWER_UP_FOR_IO = 0x8;           // I/O to a device not in D0 first powers it up and waits
constexpr ULONG POWER_UP_AT_SYSTEM_WAKE = 0x10;  // every system power-up powers the device up; clear: only when held
constexpr ULONG POWER_UP_AT_CREATE = 0x20;       // a successful CREATE powers the device up to D0 and waits
constexpr ULONG POWER_DOWN_AT_LAST_CLOSE = 0x40; // the last CLOSE powers the device down to the idle state and waits
constexpr ULONG POWER_QUERY_CAPABILITIES = 0x80; // START queries the device capabilities from the lower stack

// Query-power word: QUERY_REFUSE_WHILE_OPEN (0x1) and QUERY_REFUSE_WHILE_BUSY (0x2), and bits no rule reads.
constexpr ULONG QUERY_POWER_NO_EFFECT = 0x7C;    // set by the defaults
constexpr ULONG QUERY_POWER_NO_EFFECT_10 = 0x10; // the one of them CKernelPnpDevice clears

// Power-hold word.
constexpr ULONG POWER_HOLD_WHILE_TO_D3 = 0x1;            // hold I/O while a transition to D3 is pending
constexpr ULONG POWER_HOLD_WHILE_TO_D1D2 = 0x2;          // hold I/O while a transition to D1 or D2 is pending
constexpr ULONG POWER_HOLD_WHILE_NOT_D0 = 0x4;           // hold I/O while not in D0, also in PowerSystemWorking
constexpr ULONG POWER_HOLD_WHILE_NOT_D0_TOO = 0x8;       // the same rule as 0x4
constexpr ULONG POWER_HOLD_CANCEL_FILELESS_AT_D3 = 0x10; // a power-down to D3 cancels the held IRPs without file
constexpr ULONG POWER_HOLD_REPLAY_AT_D0 = 0x20;          // a power-up to D0 replays the held IRPs
constexpr ULONG POWER_HOLD_NO_EFFECT = 0x40;             // set by the defaults, read by no rule

// Minor word: the power minors the framework handles (with POWER_HANDLE_MINORS).
constexpr ULONG POWER_MINOR_SET_POWER = 0x1;
constexpr ULONG POWER_MINOR_QUERY_POWER = 0x2;
constexpr ULONG POWER_MINOR_WAIT_WAKE = 0x4;
constexpr ULONG POWER_MINOR_POWER_SEQUENCE = 0x8;

// Power-down word.
constexpr ULONG POWER_DOWN_COMPLETE_CURRENT_IRP = 0x8; // a device power-down completes the start-I/O CurrentIrp
constexpr ULONG POWER_DOWN_NO_EFFECT = 0x77;           // set by the defaults, read by no rule
constexpr ULONG POWER_DOWN_NO_EFFECT_10 = 0x10;        // the one of them CKernelPnpDevice clears

// Wait-wake word (with POWER_WAIT_WAKE_ENABLED).
constexpr ULONG WAIT_WAKE_ARM_AT_DEVICE_SLEEP = 0x1;   // arm at a device power-down no deeper than DeviceWake
constexpr ULONG WAIT_WAKE_ARM_AT_SYSTEM_SLEEP = 0x2;   // arm at a system power-down no deeper than SystemWake
constexpr ULONG WAIT_WAKE_ARM_AT_START = 0x4;          // arm after a successful START
constexpr ULONG WAIT_WAKE_CANCEL_AT_STOP = 0x8;        // cancel the armed WAIT_WAKE at STOP
constexpr ULONG WAIT_WAKE_CANCEL_AT_REMOVE = 0x10;     // cancel it at REMOVE
constexpr ULONG WAIT_WAKE_CANCEL_AT_DEEP_SLEEP = 0x20; // cancel it at a device power-down deeper than DeviceWake

// The one PnP minor code above the WDK's that has a handler of its own (OnPnpMinor87).
constexpr UCHAR IRP_MN_EXTRA_PNP_MINOR = 0x87;
