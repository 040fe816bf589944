// The gate test driver built into the test process: its reports go into the test's journal.
#include <kernel/ldr_loader.h>

#include "GateTestDriver.h"
#include "Journal.h"

namespace {

CJournal* g_Journal = nullptr;
PDRIVER_OBJECT g_Driver = nullptr;

} // namespace

VOID GateTestReport(ULONG ProcessId, const char* Event)
{
  g_Journal->Add(ProcessId, Event);
}

NTSTATUS GateTestDriverLoad(CJournal* journal)
{
  g_Journal = journal;
  return KvCreateDriver(u"gatetest", GateTestDriverEntry, &g_Driver);
}

VOID GateTestDriverUnload()
{
  KvUnloadDriver(g_Driver);
  g_Driver = nullptr;
}
