#include "CNdisConfiguration.h"

#include "KvmpaTrace.h"

CNdisConfiguration::CNdisConfiguration()
    : m_status(NDIS_STATUS_SUCCESS), m_configurationHandle(nullptr), m_currentKey(nullptr), m_subkeys{},
      m_subkeyCount(0)
{
}

CNdisConfiguration::~CNdisConfiguration()
{
  close();
}

NDIS_STATUS CNdisConfiguration::open(NDIS_HANDLE wrapperConfigurationContext)
{
  NdisOpenConfiguration(&m_status, &m_configurationHandle, wrapperConfigurationContext);
  if (m_status != NDIS_STATUS_SUCCESS) {
    MPTRACE(MP_ERROR, dbError, "! NdisOpenConfiguration failed %X", m_status);
    m_configurationHandle = nullptr;
    return NDIS_STATUS_SUCCESS;
  }
  while (m_subkeyCount < MaxSubkeys) {
    NDIS_STRING name;
    NDIS_STATUS status;
    NdisOpenConfigurationKeyByIndex(&status, m_configurationHandle, m_subkeyCount, &name, &m_currentKey);
    if (status != NDIS_STATUS_SUCCESS) {
      break;
    }
    m_subkeys[m_subkeyCount++] = m_currentKey;
  }
  return NDIS_STATUS_SUCCESS;
}

void CNdisConfiguration::close()
{
  // NdisCloseConfiguration closes the subkeys opened through the handle with it.
  if (m_configurationHandle != nullptr) {
    NdisCloseConfiguration(m_configurationHandle);
    m_configurationHandle = nullptr;
  }
  m_subkeyCount = 0;
}
