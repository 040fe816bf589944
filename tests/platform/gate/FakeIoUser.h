// A stand-in for the I/O manager's user-mode request entry with one loopback device "\\.\GATETEST": a write
// queues its bytes, a read takes the oldest write or pends until one comes, IOCTL_GATETEST_REVERSE answers its
// input reversed (buffered), and every create, cleanup, close, cancel and process exit is journaled.
#pragma once

#include <string>
#include <vector>

#include <wintypes.h>

#define IOCTL_GATETEST_REVERSE 0x80012004UL

namespace FakeIoUser {

std::vector<std::string> Journal();
void ClearJournal();
// Journal lines of one process, e.g. "create", "cleanup 1 cancelled", "close", "exit".
std::vector<std::string> JournalOf(ULONG processId);
bool WaitForLine(ULONG processId, const std::string& line, ULONG milliseconds);
// Completes every pending read of the process with the data, as a driver's later completion would.
void CompletePendingReads(ULONG processId, const std::string& data);

} // namespace FakeIoUser
