// What the stand-ins of every engine test image record and answer, read and set by the tests.
#include "EngineDoubles.h"

EngineDoubles& engineDoubles()
{
  static EngineDoubles doubles;
  return doubles;
}

void EngineDoubles::record(const char* what, PVOID object, USHORT command, ULONG value)
{
  std::lock_guard<std::mutex> guard(lock);
  if (callCount < MaxCalls) {
    calls[callCount++] = {what, object, command, value};
  }
}
