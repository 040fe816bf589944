// The simulated PC: one machine folder booted in this process. It hosts the kernel substitute with its PnP and
// power managers, the USB host with the devices plugged into it, and the gate server for user-mode processes.
//
// Machine folder layout:
//   C/Windows/System32/drivers/<service>.sys   driver images
//   C/Windows/System32, SysWOW64               cmd.exe, runonce.exe, grpconv.exe (placed at every boot)
//   C/Windows/Temp/                            what the setup tools write their logs into
//   registry.hive                              the registry, rewritten after every change
//   debug.log                                  DbgPrint lines of the drivers, OutputDebugString lines, PnP steps
//   gate                                       the gate socket of user-mode processes
//   simpc.sock                                 the control socket of `simpc`
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>

#include "pnp_manager.h"

class IUsbDeviceModel;
class CUsbHostController;
class CServiceManager;

class CSimPc {
public:
  // The kernel is one per process, and so is the PC.
  static CSimPc& Instance();

  static std::string DriversFolder(const std::string& Machine);
  static std::string HiveFile(const std::string& Machine);
  static std::string LogFile(const std::string& Machine);
  static std::string ControlSocket(const std::string& Machine);

  // Makes the folder on first use (an empty hive, the Windows folders), attaches the hive and the log, carries out
  // the pending file renames, loads the boot- and system-start services, starts the root devices of Enum\Root,
  // the USB host and the gate, then runs the RunOnce commands.
  NTSTATUS Boot(const std::string& Machine);
  // The real order: SET_POWER PowerSystemShutdown to every device, the gate closed, the USB devices unplugged,
  // every devnode removed and its driver unloaded, then the started services' drivers (with the verifier's leak
  // checks), the hive detached.
  VOID Shutdown();
  // Shutdown and Boot, the USB devices staying plugged in as on a real PC: each adapter plugged with `simpc plug`
  // comes back powered up anew on its port, with the options it was plugged with, once the PC has booted.
  NTSTATUS Restart(const std::string& Machine);
  bool IsBooted();
  std::string Machine();

  // Copies the image to drivers\<service>.sys and writes its service key (Type 1, the start type, ImagePath).
  NTSTATUS InstallDriver(const std::string& Service, const std::string& Image, ULONG StartType = 3);
  // What the service control manager does for a demand-start kernel driver service: its image loaded now, and
  // unloaded at shutdown after the PnP drivers.
  NTSTATUS StartService(const std::string& Service);
  // What an INF install leaves for a hardware ID: the critical device database entry a new device is matched by.
  NTSTATUS RegisterHardwareId(const std::u16string& HardwareId, const std::u16string& Service, const GUID& ClassGuid,
                              const std::u16string& ClassName);
  // A root-enumerated device as the device installer makes one: kept under Enum\Root, back at every boot.
  PKV_DEVNODE CreateRootDevice(KV_DEVICE_DESCRIPTION Description, NTSTATUS* Status = NULL);

  // USB devices on the root hub's ports (the first free one, or port Wanted); the model must outlive its time on the
  // port.
  NTSTATUS PlugUsb(IUsbDeviceModel* Model, ULONG* Port, ULONG Wanted = 0);
  VOID UnplugUsb(ULONG Port);
  // An adapter of sim/ made from the options of `simpc plug adapter` (and --exchange SOCKET for its line), owned
  // by the PC until it is unplugged.
  NTSTATUS PlugAdapter(const std::vector<std::string>& Arguments, ULONG* Port, std::string* Error, ULONG Wanted = 0);
  CUsbHostController* UsbHost();
  // The service control manager of this boot, or NULL when the PC is off.
  CServiceManager* Services();

  // Sleep (S1 to S4) and wake, as the power manager sends them.
  NTSTATUS Sleep(SYSTEM_POWER_STATE State = PowerSystemSleeping3);
  NTSTATUS Wake();

  // Devnodes, ports and the power state, one line each, as `simpc status` prints them.
  std::vector<std::string> Status();

private:
  CSimPc() = default;
  struct STATE;
  std::mutex Lock_;
  std::unique_ptr<STATE> State_;
};

// The control interface of a running `simpc`: one request line per connection on simpc.sock, answered with lines
// of text and a last line "ok" or "error: <reason>".
bool SimPcServeControl(const std::string& Machine);
VOID SimPcStopControl();
// Waits until a stop request came (or the control socket failed), or a restart is due: true for a restart, after
// which the PC restarts (CSimPc::Restart) on the same folder.
bool SimPcWaitForStop();
// ExitWindowsEx of a process: the PC restarts once that process has ended, or a few seconds later at most.
VOID SimPcRequestRestart(ULONG ProcessId);
VOID SimPcProcessEnded(ULONG ProcessId);
// The client side, as the CLI uses it; false when no PC answers on the folder.
bool SimPcRequest(const std::string& Machine, const std::string& Request, std::vector<std::string>* Reply);
