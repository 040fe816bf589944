// What Windows does at every boot before anyone logs on, as far as the setup tools rely on it: the system programs
// in the system folders, the file renames and deletions left for the boot (PendingFileRenameOperations), and the
// commands of RunOnce (through runonce.exe -r, a program of the PC); and a driver package preinstalled from outside.
#pragma once

#include <string>

// Copies cmd.exe, runonce.exe and grpconv.exe into C:\Windows\System32, and SysWOW64 on a 64-bit Windows, where
// they are missing.
VOID SimPcPlaceSystemPrograms(const std::string& Machine, bool Wow64);
// Writes the class keys of the standard device setup classes a new Windows has (USB, Net) where they are missing;
// the registry must be attached.
VOID SimPcPlaceStandardClasses();
// Makes the RunOnce keys a new Windows has (the 32-bit programs' one too on a 64-bit Windows) where they are
// missing; the registry must be attached.
VOID SimPcPlaceStandardKeys(bool Wow64);
// Carries out and clears the pending renames; the registry must be attached.
VOID SimPcCarryOutPendingRenames(const std::string& Machine);
// Starts runonce.exe -r as a process of the PC when RunOnce holds values; the gate must be serving.
VOID SimPcRunOnce(const std::string& Machine);
// Preinstalls the driver package of the INF (a path on the PC's disk) through DIFx in a process of the PC and
// waits for it, at most a minute; the gate must be serving. STATUS_UNSUCCESSFUL when DIFx refused the package
// (its answer is in the debug log), STATUS_IO_TIMEOUT when the process did not end.
NTSTATUS SimPcPreinstall(const std::string& Machine, const std::string& Inf);
