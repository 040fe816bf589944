// Calls into the test image, so that the device the lower device hangs from lives where a driver keeps it.
#pragma once

#include "KDevice.h"

KDevice* kvusbtestNewDevice();
void kvusbtestDeleteDevice(KDevice* device);
