// kvmpa's driver object: the NDIS wrapper, the registration of the miniport and the handlers NDIS calls, each of
// which passes the call on to the adapter, a VC or the call manager.
#pragma once

#include <ndis.h>

class CNdisDriver {
public:
  CNdisDriver();
  virtual ~CNdisDriver();

  CNdisDriver(const CNdisDriver&) = delete;
  CNdisDriver& operator=(const CNdisDriver&) = delete;

  virtual void shutDown();
  virtual NTSTATUS init(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
  virtual NDIS_STATUS createAdapter(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                                    UINT mediumArraySize, NDIS_HANDLE adapterHandle,
                                    NDIS_HANDLE wrapperConfigurationContext);
  virtual NDIS_STATUS registerMiniport();

private:
  NDIS_HANDLE m_wrapperHandle;
  PDRIVER_OBJECT m_driverObject;
  PUNICODE_STRING m_registryPath;
};

extern CNdisDriver g_ndisDriver;
