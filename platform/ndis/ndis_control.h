// Controls of the NDIS substitute for tests and the simulated PC. Package code never includes this header.
#pragma once

#include <ndis.h>

#include <vector>

// The medium array MiniportInitialize gets from now on; empty: every NDIS_MEDIUM value in order.
void KvNdisSetMediumArray(const std::vector<NDIS_MEDIUM>& Media);

// The call manager's handlers behind a client's open address family (an empty table for an unknown handle), so
// that a test can hand one of them a context NDIS itself would never pass.
NDIS_CALL_MANAGER_CHARACTERISTICS KvNdisCallManagerOf(NDIS_HANDLE NdisAfHandle);
