// Outside INF texts through the INF reader and the driver package reader, with the lookups newdev, the driver store
// and DIFx make on what they read.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "DriverPackage.h"
#include "InfFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  CInfFile inf;
  if (inf.Parse(reinterpret_cast<const char*>(data), size) != NO_ERROR) {
    return 0;
  }
  std::string value;
  inf.Value("Version", "ClassGuid", &value);
  for (bool amd64 : {true, false}) {
    const PACKAGE_FOLDERS folders{"C:\\Windows", "C:\\Windows\\System32", "C:\\Windows\\SysWOW64", amd64};
    CDriverPackage package;
    if (package.Read("D:\\setup\\x.inf", inf, folders) != NO_ERROR) {
      continue;
    }
    for (const std::string& id : package.HardwareIds()) {
      PACKAGE_INSTALL install;
      package.Find(id, &install);
    }
  }
  return 0;
}
