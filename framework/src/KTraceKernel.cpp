/*
 * Trace helpers that need kernel calls: one line per IRP, a listing of device capabilities, and
 * queries for the system version and the current IRQL.
 */
#include "KTraceKernel.h"

void dbTraceIrp(KDebugTrace* trace, PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  char detail[64] = "";
  switch (stack->MajorFunction) {
  case IRP_MJ_CLOSE:
  case IRP_MJ_CLEANUP:
    if (stack->FileObject != nullptr) {
      sprintf(detail, "FsContext %p", stack->FileObject->FsContext);
    }
    break;
  case IRP_MJ_READ:
  case IRP_MJ_WRITE:
    // Serves writes too, because Length is the first field of both the Read and the Write
    // parameters.
    sprintf(detail, "%d bytes", stack->Parameters.Read.Length);
    break;
  case IRP_MJ_POWER:
    sprintf(detail, "%s", powerMinorName(trace, stack->MinorFunction));
    break;
  case IRP_MJ_SYSTEM_CONTROL:
    sprintf(detail, "%s", wmiMinorName(trace, stack->MinorFunction));
    break;
  case IRP_MJ_PNP:
    sprintf(detail, "%s", pnpMinorName(trace, stack->MinorFunction));
    break;
  default:
    break;
  }
  // The address as an unsigned int: %X shows its low 32 bits.
  dbPrint(dbInfo, ">> %s %s %X", irpMajorName(trace, stack->MajorFunction), detail,
          static_cast<UINT>(reinterpret_cast<ULONG_PTR>(irp)));
}

void dbDeviceCapabilities(PDEVICE_CAPABILITIES capabilities, const char* title)
{
  if (!(*pCommonMask & DBG_INFO)) {
    return;
  }
  dbPrint(dbInfo, "device capabilities (%s)", title);
  // Prints which device power state goes with each system state, from PowerSystemUnspecified up to
  // but not including PowerSystemMaximum.
  for (ULONG state = PowerSystemUnspecified; state < PowerSystemMaximum; ++state) {
    dbPrint(dbInfo, " %s - %s", systemPowerStateName(g_pDebugTrace, state),
            devicePowerStateName(g_pDebugTrace, capabilities->DeviceState[state]));
  }
  dbPrint(dbInfo, " system wake is <%s>", systemPowerStateName(g_pDebugTrace, capabilities->SystemWake));
  dbPrint(dbInfo, " device wake is <%s>", devicePowerStateName(g_pDebugTrace, capabilities->DeviceWake));
}

// Asks the kernel's own routine when it is exported. It is looked up at run time because a static
// import would keep the driver from loading on systems without it.
bool isNtDdiVersionAvailable(ULONG version)
{
  UNICODE_STRING routineName;
  RtlInitUnicodeString(&routineName, u"RtlIsNtDdiVersionAvailable");
  auto isAvailable = reinterpret_cast<PFN_RTL_IS_NTDDI_VERSION_AVAILABLE>(MmGetSystemRoutineAddress(&routineName));
  if (isAvailable != nullptr) {
    return isAvailable(version) != FALSE;
  }
  // Older systems: only whole versions (no service pack or sub-version bits) can be told from PsGetVersion.
  if ((version & 0xFFFF) != 0) {
    return false;
  }
  ULONG major = 0;
  ULONG minor = 0;
  PsGetVersion(&major, &minor, nullptr, nullptr);
  // Builds the same layout as the constant: version 5.1 gives 0x0501 << 16 = 0x05010000, which
  // satisfies a request for 0x05010000 but not one for 0x06000000.
  return (((major << 8) + minor) << 16) >= version;
}

KIRQL getCurrentIrql()
{
  return KeGetCurrentIrql();
}
