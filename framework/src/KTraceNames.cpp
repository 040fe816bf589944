// Names of IRP codes and power states in trace lines.
#include "KDebugTrace.h"

#include "wincrt.h"

namespace {

// The position is the major function code, from 0 to 27, so entries must not be moved or left out.
const char* const irpMajorNames[] = {
    "IRP_MJ_CREATE",
    "IRP_MJ_CREATE_NAMED_PIPE",
    "IRP_MJ_CLOSE",
    "IRP_MJ_READ",
    "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION",
    "IRP_MJ_SET_INFORMATION",
    "IRP_MJ_QUERY_EA",
    "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS",
    "IRP_MJ_QUERY_VOLUME_INFORMATION",
    "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL",
    "IRP_MJ_FILE_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL",
    "IRP_MJ_SHUTDOWN",
    "IRP_MJ_LOCK_CONTROL",
    "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT",
    "IRP_MJ_QUERY_SECURITY",
    "IRP_MJ_SET_SECURITY",
    "IRP_MJ_SET_POWER", // code 22 is IRP_MJ_POWER; the system's traces have always named it so
    "IRP_MJ_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CHANGE",
    "IRP_MJ_QUERY_QUOTA",
    "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP",
};

// Indexed by minor code. Code 0x0E has no name, and its placeholder keeps IRP_MN_READ_CONFIG at
// 0x0F and the rest in step.
const char* const pnpMinorNames[] = {
    "IRP_MN_START_DEVICE",
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    "IRP_MN_undefined",
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
};

// Indexed by minor code 0 to 9; wmiMinorName formats higher codes as numbers.
const char* const wmiMinorNames[] = {
    "IRP_MN_QUERY_ALL_DATA",     "IRP_MN_QUERY_SINGLE_INSTANCE", "IRP_MN_CHANGE_SINGLE_INSTANCE",
    "IRP_MN_CHANGE_SINGLE_ITEM", "IRP_MN_ENABLE_EVENTS",         "IRP_MN_DISABLE_EVENTS",
    "IRP_MN_ENABLE_COLLECTION",  "IRP_MN_DISABLE_COLLECTION",    "IRP_MN_REGINFO",
    "IRP_MN_EXECUTE_METHOD",
};

const char* const powerMinorNames[] = {
    "IRP_MN_WAIT_WAKE",
    "IRP_MN_POWER_SEQUENCE",
    "IRP_IRP_MN_SET_POWER",
    "IRP_MN_QUERY_POWER",
};

const char* const systemPowerStateNames[] = {
    "PowerSystemUnspecified", "PowerSystemWorking",   "PowerSystemSleeping1", "PowerSystemSleeping2",
    "PowerSystemSleeping3",   "PowerSystemHibernate", "PowerSystemShutdown",  "PowerSystemMaximum",
};

const char* const devicePowerStateNames[] = {
    "PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1", "PowerDeviceD2", "PowerDeviceD3", "PowerDeviceMaximum",
};

// Taking the array by reference lets the compiler supply N, so the bound follows the table when
// entries are added. The code is unsigned, so a negative enum value arrives as a large number and
// gives the unknown text.
template <size_t N>
const char* lookup(const char* const (&names)[N], ULONG code, const char* unknown)
{
  return code < N ? names[code] : unknown;
}

// Formats into the buffer of the given trace object, or of the global one when none is given. With
// neither, the raw format text is returned, so callers still get a printable string. The next
// unknown code formatted through the same object overwrites the result.
const char* unknownIntoScratch(KDebugTrace* trace, const char* format, ULONG code)
{
  if (trace == nullptr) {
    trace = g_pDebugTrace;
  }
  if (trace == nullptr) {
    return format;
  }
  // _snprintf writes no terminator when the text is cut off, hence the explicit one in the last
  // byte.
  _snprintf(trace->scratch(), KDebugTrace::ScratchSize - 1, format, code);
  trace->scratch()[KDebugTrace::ScratchSize - 1] = '\0';
  return trace->scratch();
}

} // namespace

// An unknown code gives a fixed text here, so the trace object is not needed.
const char* irpMajorName(KDebugTrace*, ULONG code)
{
  return lookup(irpMajorNames, code, "unknown IRP_MJ_MAJOR");
}

const char* pnpMinorName(KDebugTrace*, ULONG code)
{
  return lookup(pnpMinorNames, code, "<unknown PnP minor code>");
}

// A known code returns a constant string, while an unknown one such as 0xB returns "<unknown WMI
// minor code B>" in the scratch buffer. That text has to be used or copied before the next such
// call, as dbTraceIrp does with its detail buffer.
const char* wmiMinorName(KDebugTrace* trace, ULONG code)
{
  if (code < ARRAYSIZE(wmiMinorNames)) {
    return wmiMinorNames[code];
  }
  return unknownIntoScratch(trace, "<unknown WMI minor code %X>", code);
}

const char* powerMinorName(KDebugTrace* trace, ULONG code)
{
  if (code < ARRAYSIZE(powerMinorNames)) {
    return powerMinorNames[code];
  }
  return unknownIntoScratch(trace, "<unknown POWER minor code %X>", code);
}

const char* systemPowerStateName(KDebugTrace*, ULONG state)
{
  return lookup(systemPowerStateNames, state, "!! unknown SYSTEM_POWER_STATE !!");
}

const char* devicePowerStateName(KDebugTrace*, ULONG state)
{
  return lookup(devicePowerStateNames, state, "!! unknown DEVICE_POWER_STATE !!");
}

// The result lies in one static buffer shared by all callers, so it lasts only until the next
// call; copy it to keep it.
const char* guidToText(const GUID& guid)
{
  // The text takes 38 characters, braces and dashes included, and the terminator makes 39.
  static char text[40];
  _snprintf(text, sizeof(text), "{%.08X-%.04X-%.04X-%.02X%.02X-%.02X%.02X%.02X%.02X%.02X%.02X}", guid.Data1, guid.Data2,
            guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
            guid.Data4[6], guid.Data4[7]);
  return text;
}
