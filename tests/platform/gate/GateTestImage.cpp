// The gate test driver as an image a running PC loads: its reports are DbgPrint lines in the PC's debug log,
// "gatetest: <event> pid <process>".
#include "GateTestDriver.h"

VOID GateTestReport(ULONG ProcessId, const char* Event)
{
  DbgPrint("gatetest: %s pid %u\n", Event, ProcessId);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  return GateTestDriverEntry(DriverObject, RegistryPath);
}
