// Controls of the NDIS substitute for tests and the simulated PC. Package code never includes this header.
#pragma once

#include <ndis.h>

#include <vector>

// The medium array MiniportInitialize gets from now on; empty: every NDIS_MEDIUM value in order.
void KvNdisSetMediumArray(const std::vector<NDIS_MEDIUM>& Media);
