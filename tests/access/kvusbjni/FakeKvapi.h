// A fake kvapi for the bridge's tests: the nine entries the bridge binds, with answers and events the test sets
// through these controls (C exports for native tests, the natives of FakeKvapi for the JVM's).
#pragma once

#include <kvapi.h>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Adapters the enumeration reports, as name and product pairs separated by '\n'.
FAKE_EXPORT void WINAPI FakeKvapiSetAdapters(const char* namesAndProducts);
// The results of the next kvOpen and of every kvWrite; the sizes kvGetProperty answers.
FAKE_EXPORT void WINAPI FakeKvapiSetResults(DWORD open, DWORD write, int maxTransferSize, int headerSize);
// Writes stay with the fake until released; released ones are handed back from a thread of the fake.
FAKE_EXPORT void WINAPI FakeKvapiHoldWrites(BOOL hold);
FAKE_EXPORT DWORD WINAPI FakeKvapiReleaseWrites(void);
// A block (header included) delivered to the open channel from a thread of the fake; the number delivered.
FAKE_EXPORT DWORD WINAPI FakeKvapiInjectBlocks(const UCHAR* block, DWORD length, DWORD count);
// The last block written, header included; its length.
FAKE_EXPORT DWORD WINAPI FakeKvapiLastWrite(UCHAR* buffer, DWORD size);
// Counts of calls: 0 kvInit, 1 kvDone, 2 kvOpen, 3 kvClose, 4 kvWrite, 5 kvSetProperty.
FAKE_EXPORT DWORD WINAPI FakeKvapiCalls(DWORD which);
FAKE_EXPORT void WINAPI FakeKvapiReset(void);
