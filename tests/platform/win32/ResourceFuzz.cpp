// Outside images and version blocks through the resource readers: the ELF section finder, the .res stream and the
// VS_VERSIONINFO tree, with the paths the setup tools query.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ResourceImage.h"
#include "VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<UCHAR> section;
  if (ResourceImage::FindSection(data, size, &section)) {
    std::vector<RESOURCE_ENTRY> entries;
    ResourceImage::ParseStream(section.data(), section.size(), &entries);
  }
  std::vector<RESOURCE_ENTRY> entries;
  ResourceImage::ParseStream(data, size, &entries);
  for (const char* path : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\FileVersion"}) {
    VERSION_VALUE value;
    if (VersionInfo::Find(data, size, path, &value)) {
      volatile UCHAR last = data[value.Offset + value.Bytes - 1];
      (void)last;
    }
  }
  VersionInfo::BlockLength(data, size);
  return 0;
}
