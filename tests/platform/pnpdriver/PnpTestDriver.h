// What the PnP test driver and its tests share: its interface class, its device parameters and its control code.
#pragma once

#include <wdm.h>

// The interface the driver registers for every device it adds.
inline constexpr GUID GUID_DEVINTERFACE_KVPNPTEST = {
    0x4B565039, 0x1D2C, 0x4E5A, {0x8B, 0x31, 0x6E, 0x02, 0x9F, 0x44, 0xA1, 0x07}};

// REG_DWORD values of the devnode's "Device Parameters" key, read when the event comes.
#define KVPNP_FAIL_START u"FailStart"               // START fails with STATUS_UNSUCCESSFUL
#define KVPNP_VETO_QUERY_REMOVE u"VetoQueryRemove"  // QUERY_REMOVE fails with STATUS_DEVICE_BUSY
#define KVPNP_VETO_QUERY_STOP u"VetoQueryStop"      // QUERY_STOP fails with STATUS_DEVICE_BUSY
#define KVPNP_VETO_QUERY_POWER u"VetoQueryPower"    // a system QUERY_POWER fails with STATUS_DEVICE_BUSY
#define KVPNP_ARM_WAKE u"ArmWake"                   // WAIT_WAKE requested after START
#define KVPNP_SKIP_START_NEXT u"SkipStartNextPower" // device SET_POWER without PoStartNextPowerIrp
#define KVPNP_LEAK_NOTIFICATION u"LeakNotification" // AddDevice watches the driver's interface class for good
#define KVPNP_LEAK_KEY u"LeakKey"                   // AddDevice keeps its device parameters key open
#define KVPNP_OPEN_IN_START u"OpenInStart"          // START opens the device's own link and prints the status
#define KVPNP_HOLD_QUERY_POWER u"HoldQueryPower"    // a system QUERY_POWER is held until IOCTL_KVPNP_RELEASE_POWER

// Answers STATUS_SUCCESS with the device's power state (a DEVICE_POWER_STATE) in a ULONG.
#define IOCTL_KVPNP_QUERY_POWER_STATE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Passes the held QUERY_POWER on down the stack; STATUS_NOT_FOUND when none is held.
#define IOCTL_KVPNP_RELEASE_POWER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
