// A legacy driver without an unload routine: the service control manager cannot stop it.
#include <wdm.h>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return STATUS_SUCCESS;
}
