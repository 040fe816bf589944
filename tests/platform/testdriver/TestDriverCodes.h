// Control codes of the test driver, shared by the driver and its test.
#pragma once

#include <wdm.h>

#define KVTEST_DEVICE_TYPE 0x8042

// Echo of the input, completed inside the call.
#define IOCTL_KVTEST_ECHO CTL_CODE(KVTEST_DEVICE_TYPE, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Echo of the input, completed later from a work item.
#define IOCTL_KVTEST_ECHO_LATER CTL_CODE(KVTEST_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Asks the lower device, which answers later; the answer comes back as output.
#define IOCTL_KVTEST_ASK_LOWER CTL_CODE(KVTEST_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Stays queued until cancelled.
#define IOCTL_KVTEST_WAIT CTL_CODE(KVTEST_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Asks the lower device with an IRP of the driver's own, which the lower device holds until it is cancelled; the
// request ends with the status the lower device gave.
#define IOCTL_KVTEST_WAIT_LOWER CTL_CODE(KVTEST_DEVICE_TYPE, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The registry path DriverEntry got, as UTF-16 without terminator.
#define IOCTL_KVTEST_REGISTRY_PATH CTL_CODE(KVTEST_DEVICE_TYPE, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Mistakes for the leak check at unload; each answers with the address of what it leaked.
#define IOCTL_KVTEST_LEAK_POOL CTL_CODE(KVTEST_DEVICE_TYPE, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KVTEST_LEAK_LINK CTL_CODE(KVTEST_DEVICE_TYPE, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KVTEST_LEAK_IRP CTL_CODE(KVTEST_DEVICE_TYPE, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Left to run after unload; each answers with what the test needs to stop it afterwards.
// A periodic timer with a DPC of the image: the KTIMER.
#define IOCTL_KVTEST_LEAK_TIMER CTL_CODE(KVTEST_DEVICE_TYPE, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS)
// A system thread that waits to be told to end: the event that tells it, then its thread object (referenced).
#define IOCTL_KVTEST_LEAK_THREAD CTL_CODE(KVTEST_DEVICE_TYPE, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS)
// A key handle of the service key.
#define IOCTL_KVTEST_LEAK_KEY CTL_CODE(KVTEST_DEVICE_TYPE, 0x815, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Internal requests of the upper device to the lower one: answered later, and held until cancelled.
#define IOCTL_KVTEST_INTERNAL_QUERY CTL_CODE(KVTEST_DEVICE_TYPE, 0x820, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KVTEST_INTERNAL_WAIT CTL_CODE(KVTEST_DEVICE_TYPE, 0x821, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define KVTEST_LOWER_ANSWER "lower says hello"
#define KVTEST_LEAKED_LINK u"\\??\\KvTestLeak"
