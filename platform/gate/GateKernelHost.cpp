#include "GateKernelHost.h"

#include "GateRegistryStore.h"

#include <wdm.h>

#include <kernel/dbg_capture.h>
#include <kernel/ke_clock.h>
#include <kernel/pnp_manager.h>

VOID GateDebugPrintToKernelLog(ULONG, const std::string& line)
{
  // DbgPrint keeps at most one limit's worth of a call; a longer line goes in pieces rather than cut.
  const size_t piece = kvdbg::DbgPrintLimit - 1;
  for (size_t offset = 0; offset < line.size(); offset += piece) {
    DbgPrint("%s", line.substr(offset, piece).c_str());
  }
}

ULONGLONG GateKernelBootMonotonicNanoseconds()
{
  const auto boot = KiInterruptTimeToSteady(0).time_since_epoch();
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(boot).count());
}

GATE_SERVER_CONFIG GateKernelHostConfig(const std::string& machineFolder)
{
  static CGateRegistryStore registry;
  GATE_SERVER_CONFIG config;
  config.MachineFolder = machineFolder;
  config.DebugPrint = GateDebugPrintToKernelLog;
  config.BootMonotonicNanoseconds = GateKernelBootMonotonicNanoseconds();
  config.Registry = &registry;
  return config;
}

VOID GateKernelHostBroadcast(CGateServer* server)
{
  if (server == nullptr) {
    KvPnpSetInterfaceBroadcast(nullptr);
    return;
  }
  KvPnpSetInterfaceBroadcast([server](bool arrival, const GUID& interfaceClass, const std::u16string& link) {
    server->BroadcastDeviceEvent(arrival ? GATE_EVENT_INTERFACE_ARRIVAL : GATE_EVENT_INTERFACE_REMOVAL, interfaceClass,
                                 link);
  });
}
