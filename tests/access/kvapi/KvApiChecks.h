// Checks both kvapi test programs make, on the channel double and on kvusb.
#pragma once

#include <stdio.h>

#include <vector>

#include <gtest/gtest.h>

#include "KvApiEvents.h"
#include "KvApiLibrary.h"

inline std::vector<UCHAR> Block(UCHAR seed, size_t length)
{
  std::vector<UCHAR> block(length);
  for (size_t i = 0; i < length; i++) {
    block[i] = static_cast<UCHAR>(seed + i);
  }
  return block;
}

// Streams 0, 1 and 2 are the D-channel's and the B-channels': kvOpen answers the driver's refusal, opens nothing
// and writes nothing.
inline void ExpectStreamsBelowThreeRefused(const KVAPI_LIBRARY& kvapi, const char* unit, CEvents* events)
{
  for (int stream : {0, 1, 2}) {
    HANDLE channel = reinterpret_cast<HANDLE>(0x77);
    int header = -1;
    EXPECT_EQ(kvapi.Open(&channel, &header, unit, stream, RecordEvent, events),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << stream;
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(header, -1);
  }
}

// Opens the stream of the unit, says "open <stream>" on standard output and keeps the channel open for the time
// given (a process waiting to be killed); 0, or 3 when the open fails.
inline int OpenAndSay(const KVAPI_LIBRARY& kvapi, const char* unit, int stream, DWORD holdMilliseconds)
{
  HANDLE channel = nullptr;
  int header = 0;
  CEvents events;
  if (kvapi.Open(&channel, &header, unit, stream, RecordEvent, &events) != 0) {
    return 3;
  }
  printf("open %d\n", stream);
  fflush(stdout);
  Sleep(holdMilliseconds);
  return 0;
}
