// Calls into the test image, so that the device the lower device hangs from lives where a driver keeps it.
#pragma once

#include "KDevice.h"

class CTransferChannel;
class CDChannelInstance;

KDevice* kvusbtestNewDevice();
void kvusbtestDeleteDevice(KDevice* device);
// A channel reference as the device interface makes one at IRP_MJ_CREATE; it goes by its release.
CTransferChannel* kvusbtestNewTransferChannel();
// The D-channel member as the device interface holds it; deleted by the test.
CDChannelInstance* kvusbtestNewDChannel();
void kvusbtestDeleteDChannel(CDChannelInstance* channel);
