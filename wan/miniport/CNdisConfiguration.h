// The adapter's configuration for the time of its creation: the configuration handle and up to four subkeys.
#pragma once

#include <ndis.h>

class CNdisConfiguration {
public:
  CNdisConfiguration();
  ~CNdisConfiguration();

  CNdisConfiguration(const CNdisConfiguration&) = delete;
  CNdisConfiguration& operator=(const CNdisConfiguration&) = delete;

  // Opens the configuration and the subkeys 0 to 3 until one is missing; nothing is read from them.
  NDIS_STATUS open(NDIS_HANDLE wrapperConfigurationContext);
  void close();

  static constexpr ULONG MaxSubkeys = 4;

private:
  NDIS_STATUS m_status;
  NDIS_HANDLE m_configurationHandle;
  NDIS_HANDLE m_currentKey;
  NDIS_HANDLE m_subkeys[MaxSubkeys];
  ULONG m_subkeyCount;
};
