// One open file of \Device\CAPI201: carries at most one registered application and turns the file's requests into calls
// on the manager and that application.
#pragma once

#include "CCApplication.h"
#include "CDeviceInstance.h"

class CCapiL1Interface;
class CCapiManager;

class CCapiDeviceInstance : public CDeviceInstance, public CCapiSignalInterface, public CCapiReleaseInterface {
public:
  CCapiDeviceInstance(CCapiManager* manager, CCapiL1Interface* l1);

  void onSignalMessage(CCApplication* application) override;
  void onApplicationReleased(CCApplication* application) override;

protected:
  ~CCapiDeviceInstance() override;
};
