// kvpreinst INF: preinstalls a driver package through DIFx, as another product's installer does on a real PC, so
// that a device plugged in later gets its driver from it. `simpc preinstall` runs it as a process of the PC; DIFx's
// answer goes to the PC's debug log, the exit code says whether the package was installed.
#include <stdio.h>
#include <string.h>

#include <string>

#include <windows.h>
#include <win/difxapi.h>

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
  std::string inf = commandLine;
  if (inf.size() >= 2 && inf.front() == '"' && inf.back() == '"') {
    inf = inf.substr(1, inf.size() - 2);
  }
  BOOL restart = FALSE;
  const DWORD result = DriverPackageInstallA(inf.c_str(), 0, nullptr, &restart);
  char line[MAX_PATH + 96];
  snprintf(line, sizeof(line), "kvpreinst: DriverPackageInstallA %s: 0x%08X%s\n", inf.c_str(),
           static_cast<unsigned>(result), restart ? ", restart needed" : "");
  OutputDebugStringA(line);
  return result == ERROR_SUCCESS ? 0 : 1;
}
