/*
 * Joins a gate server to the kernel running in the same process. GateKernelHostConfig gives the
 * server callbacks into the kernel, and GateKernelHostBroadcast sets up the other direction,
 * turning PnP and power callbacks into BroadcastDeviceEvent calls. Both directions name a device
 * by its devnode pointer. The broadcast lambdas keep the bare server pointer, so they must be
 * disconnected while the server still exists.
 */
#include "GateKernelHost.h"

#include "GateRegistryStore.h"

#include <wdm.h>

#include <kernel/dbg_capture.h>
#include <kernel/io_user.h>
#include <kernel/ke_clock.h>
#include <kernel/ldr_loader.h>
#include <kernel/pnp_manager.h>

VOID GateDebugPrintToKernelLog(ULONG, const std::string& line)
{
  // DbgPrint keeps at most one limit's worth of a call; a longer line goes in pieces rather than cut.
  const size_t piece = kvdbg::DbgPrintLimit - 1;
  // With a piece of 100, a line of 250 characters goes out as 100, 100 and 50; an empty line
  // prints nothing. The "%s" keeps percent signs in a process's text from being read as a format.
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
  // The configuration carries only a pointer to the store, so the object must outlive this call;
  // every configuration made here shares it.
  static CGateRegistryStore registry;
  GATE_SERVER_CONFIG config;
  config.MachineFolder = machineFolder;
  config.DebugPrint = GateDebugPrintToKernelLog;
  config.BootMonotonicNanoseconds = GateKernelBootMonotonicNanoseconds();
  config.Registry = &registry;
  config.LoadedDriverImages = KvLoadedDriverImages;
  config.DeviceOfHandle = [](PKV_PROCESS process, ULONG handle) -> PVOID {
    PFILE_OBJECT file = KvIoReferenceFileOfHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)));
    if (file == nullptr) {
      return nullptr;
    }
    PKV_DEVNODE devnode = KvPnpDevnodeOfDevice(file->DeviceObject);
    // The file's reference is held until its DeviceObject has been used, then dropped; the caller
    // gets the devnode pointer without it.
    ObDereferenceObject(file);
    return devnode;
  };
  return config;
}

VOID GateKernelHostBroadcast(CGateServer* server)
{
  if (server == nullptr) {
    KvPnpSetInterfaceBroadcast(nullptr);
    KvPnpSetUserBroadcast(nullptr);
    return;
  }
  KvPnpSetInterfaceBroadcast([server](bool arrival, const GUID& interfaceClass, const std::u16string& link) {
    GATE_DEVICE_EVENT event = {};
    event.Target = GATE_TARGET_INTERFACE;
    event.Event = arrival ? GATE_EVENT_INTERFACE_ARRIVAL : GATE_EVENT_INTERFACE_REMOVAL;
    event.InterfaceClass = interfaceClass;
    event.Link = link;
    server->BroadcastDeviceEvent(event, false);
  });
  KvPnpSetUserBroadcast([server](KV_USER_EVENT userEvent, PKV_DEVNODE devnode) {
    struct EVENT_CODE {
      KV_USER_EVENT Event;
      ULONG Target;
      ULONG Code;
      bool Ask;
    };
    // Only the rows with Ask set can make the callback answer false. QueryRemove, for example,
    // goes out as target 6, event 0x8001, and waits for the windows' answers. An event without a
    // row is granted.
    static const EVENT_CODE codes[] = {
        {KV_USER_EVENT::QueryRemove, GATE_TARGET_HANDLE, GATE_EVENT_QUERY_REMOVE, true},
        {KV_USER_EVENT::QueryRemoveFailed, GATE_TARGET_HANDLE, GATE_EVENT_QUERY_REMOVE_FAILED, false},
        {KV_USER_EVENT::RemovePending, GATE_TARGET_HANDLE, GATE_EVENT_REMOVE_PENDING, false},
        {KV_USER_EVENT::RemoveComplete, GATE_TARGET_HANDLE, GATE_EVENT_REMOVE_COMPLETE, false},
        {KV_USER_EVENT::Suspend, GATE_TARGET_POWER, GATE_EVENT_SUSPEND, true},
        {KV_USER_EVENT::ResumeAutomatic, GATE_TARGET_POWER, GATE_EVENT_RESUME_AUTOMATIC, false},
        {KV_USER_EVENT::ResumeSuspend, GATE_TARGET_POWER, GATE_EVENT_RESUME_SUSPEND, false},
    };
    for (const EVENT_CODE& code : codes) {
      if (code.Event == userEvent) {
        GATE_DEVICE_EVENT event = {};
        event.Target = code.Target;
        event.Event = code.Code;
        event.Device = devnode;
        return server->BroadcastDeviceEvent(event, code.Ask);
      }
    }
    return true;
  });
}
