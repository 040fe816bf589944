// Driver-wide state of kvmpa's NDIS side: one adapter, at most one open call manager, one control device.
#pragma once

#include <ndis.h>

class CCallManager;
class CNdisControlDevice;

// The MiniportAdapterHandle of the one adapter, kept once MiniportInitialize has run.
extern NDIS_HANDLE g_adapterHandle;
// The number of TAPI lines the next call manager opens with: 1 at load, 2 once the ISDN call manager exists.
extern ULONG g_tapiLines;

// The call manager of the open address family, or NULL. NDIS handlers of several threads read it while the
// address family is opened or closed, so it is read and written whole.
CCallManager* openCallManager();
void setOpenCallManager(CCallManager* callManager);

// The control device the dispatch routine serves, or NULL.
CNdisControlDevice* controlDevice();
void setControlDevice(CNdisControlDevice* device);
