// The root device kvcapi serves, as its installation makes it.
#pragma once

#include "pnp_manager.h"

inline KV_DEVICE_DESCRIPTION kvcapiRootDevice()
{
  KV_DEVICE_DESCRIPTION description;
  description.DeviceId = u"kvcapi";
  description.InstanceId = u"0000";
  description.HardwareIds = {u"ROOT\\kvcapi"};
  description.Service = u"kvcapi";
  description.ClassName = u"CAPI";
  description.Persistent = false;
  return description;
}
