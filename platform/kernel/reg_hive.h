// The text form of the registry hive: one "[path]" line per key, then one line per value, e.g.
//   [\Registry\Machine\System\CurrentControlSet\Services\kvusb\Debug]
//   "common"=dword:00000001
//   "ImagePath"=expand_sz:"\\SystemRoot\\System32\\drivers\\kvusb.sys"
// Data that is not a well-formed string of its type is written as hex(type) bytes, so every value reads back
// byte for byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reg_store.h"

struct CM_HIVE_KEY {
  std::u16string Path;
  std::vector<CM_VALUE> Values;
};

std::string CmpFormatHive(const std::vector<CM_HIVE_KEY>& Keys);
// False on text that is not a hive; Line names the first bad line.
bool CmpParseHive(const std::string& Text, std::vector<CM_HIVE_KEY>* Keys, size_t* Line);
