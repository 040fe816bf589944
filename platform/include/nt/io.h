// I/O manager: IRPs, stack locations, device, driver and file objects, MDLs, cancel-safe queues.
// Layouts follow Windows: x64 offsets where drivers hard-code them, the 32-bit sizes in the -m32 build.
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "ke.h"
#include "rtl.h"
#include "ob.h"
#include "ex.h"

typedef short CSHORT;
typedef ULONG DEVICE_TYPE;

#if UINTPTR_MAX > 0xFFFFFFFFu
// Puts a member on an 8-byte boundary in the 64-bit build. In DeviceIoControl the three ULONGs
// then lie at 0, 8 and 16 instead of 0, 4 and 8; with Parameters at offset 8, IoControlCode lands
// at 0x18, which the assertions at the end check.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))
// Defined as 1 or 0 in both branches, so it works in #if as well as in the constant expressions
// that size the reserved arrays.
#define KV_IO_X64 1
#else
#define POINTER_ALIGNMENT
#define KV_IO_X64 0
#endif

// The structures point at each other in cycles (an IRP to its stack locations, these to device and
// file objects, devices back to IRPs), so the tags are declared before any of the bodies.
struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _MDL;
struct _IO_STACK_LOCATION;
struct _ETHREAD;
struct _EPROCESS;

typedef struct _IRP IRP, *PIRP;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _MDL MDL, *PMDL;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// Object type codes in the Type field of the I/O manager's objects.
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

// Bug checks of the I/O manager.
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#define DRIVER_VERIFIER_IOMANAGER_VIOLATION 0x000000C9

#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define IO_NETWORK_INCREMENT 2
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define IO_SOUND_INCREMENT 8

// ---------------------------------------------------------------------------------------------------------------
// Status block, routines

typedef struct _IO_STATUS_BLOCK {
  // Pointer widens the union to pointer size, which puts Information at offset 8 on x64 although
  // NTSTATUS has 4 bytes.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // For transfers this is the byte count, and with buffered I/O Windows copies that many bytes
  // back to the caller. Some PnP requests return a pointer here, hence the pointer-sized type.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// These are function types, so a driver can declare its routine with one line such as
// DRIVER_UNLOAD MyUnload; the P variants are the pointers stored in the objects.
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// The return value steers completion: STATUS_MORE_PROCESSING_REQUIRED stops it and leaves the IRP
// with the driver that set the routine; other values let it go on to the next higher stack
// location.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// ---------------------------------------------------------------------------------------------------------------
// MDL

struct _MDL {
  // Chains further MDLs of the same request behind the one in the IRP's MdlAddress.
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  struct _EPROCESS* Process;
  // Meaningful while MdlFlags has MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL;
  // MmGetSystemAddressForMdlSafe tests these two before it reads the field.
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32,
} MM_PAGE_PRIORITY;

typedef enum _LOCK_OPERATION {
  // Named from the memory's side: IoReadAccess locks a buffer that will be read from, as for a
  // write request, and IoWriteAccess one that will be written into, as for a read request.
  IoReadAccess = 0,
  IoWriteAccess = 1,
  IoModifyAccess = 2,
} LOCK_OPERATION;

// StartVa is the start of the buffer's first page and ByteOffset the distance into it. With 4 KiB
// pages a buffer at 0x12345 has StartVa 0x12000 and ByteOffset 0x345, and the sum gives 0x12345
// back. The address belongs to the buffer's original address space; for use in any thread take
// MmGetSystemAddressForMdlSafe.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)

// ---------------------------------------------------------------------------------------------------------------
// Power states carried by stack locations

typedef enum _SYSTEM_POWER_STATE {
  // The values rise from working to shutdown, so a larger one means a deeper state. They lie one
  // above the usual S numbers: S0 is 1, S3 is 4. They also index DEVICE_CAPABILITIES.DeviceState.
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
  // Same shift as the system states: D0 is 1 and D3 is 4, so a larger value means less power.
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

typedef enum _POWER_STATE_TYPE {
  SystemPowerState = 0,
  DevicePowerState = 1,
} POWER_STATE_TYPE,
    *PPOWER_STATE_TYPE;

typedef union _POWER_STATE {
  // The union does not say which member holds. The Type beside it in Parameters.Power does, and it
  // has to be read first: the value 4 is PowerSystemSleeping3 for a system request but
  // PowerDeviceD3 for a device request.
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
} POWER_ACTION,
    *PPOWER_ACTION;

typedef struct _POWER_SEQUENCE {
  ULONG SequenceD1;
  ULONG SequenceD2;
  ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

// ---------------------------------------------------------------------------------------------------------------
// PnP records carried by stack locations

typedef struct _DEVICE_CAPABILITIES {
  // The sender of a capabilities query fills Size and Version before sending it. Size is 64: 4
  // bytes of header, 4 of flag bits, 8 for Address and UINumber, 28 for DeviceState, 8 for the two
  // wake states and 12 for the latencies.
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved1 : 1;
  // Fills the flag word: the 19 bits above plus these 13 make exactly one ULONG. A new flag has to
  // take its bit from here, or all later offsets move.
  ULONG Reserved : 13;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE, so the seven entries cover PowerSystemUnspecified to
  // PowerSystemShutdown; DeviceState[PowerSystemSleeping3] is the device's state while the system
  // is in S3.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_RELATION_TYPE {
  BusRelations = 0,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations,
  TransportRelations,
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

typedef struct _DEVICE_RELATIONS {
  ULONG Count;
  // Variable length: Count entries follow, and the declared one is just the first. Three objects
  // on x64 need 8 + 3 * 8 = 32 bytes, while sizeof gives 16. By the PnP contract each pointer
  // carries a reference that the receiver of the list drops.
  PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  // Hardware and compatible IDs are answered with a list of strings ended by an additional NUL;
  // device and instance IDs are single strings.
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5,
} BUS_QUERY_ID_TYPE,
    *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
  DeviceTextDescription = 0,
  DeviceTextLocationInformation = 1,
} DEVICE_TEXT_TYPE,
    *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined = 0,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile,
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef VOID INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef VOID INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

typedef struct _INTERFACE {
  // Common head of the interfaces exchanged through IRP_MN_QUERY_INTERFACE. A specific interface
  // begins with these same fields and adds its function pointers behind them, so Size gives the
  // length of the whole structure.
  USHORT Size;
  USHORT Version;
  PVOID Context;
  // The provider takes a reference before it hands the interface out; the receiver calls
  // InterfaceDereference with Context when done. Both calls take Context, not the interface
  // itself.
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
  DevicePropertyInstallState = 18,
  DevicePropertyRemovalPolicy = 19,
  DevicePropertyResourceRequirements = 20,
  DevicePropertyAllocatedResources = 21,
  DevicePropertyContainerID = 22,
} DEVICE_REGISTRY_PROPERTY;

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// Combined by OR with one of the two values above, which choose between the device's and the
// driver's key.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// ---------------------------------------------------------------------------------------------------------------
// Stack location

typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

struct _IO_STACK_LOCATION {
  // Index into DRIVER_OBJECT.MajorFunction. MinorFunction refines it for PnP, power and system
  // control requests.
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  // Holds the SL_PENDING_RETURNED and SL_INVOKE_* bits. The driver above sets the invoke bits when
  // it registers its completion routine; the driver that owns the location sets the pending bit.
  UCHAR Control;

  // The first ULONG is Read.Length, Write.Length and DeviceIoControl.OutputBufferLength at once; drivers rely on it.
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      // Packs two values: the create disposition in the top 8 bits and the create options in the
      // low 24.
      ULONG Options;
      USHORT POINTER_ALIGNMENT FileAttributes;
      USHORT ShareAccess;
      ULONG POINTER_ALIGNMENT EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG POINTER_ALIGNMENT InputBufferLength;
      ULONG POINTER_ALIGNMENT IoControlCode;
      // The caller's raw input pointer, meant for METHOD_NEITHER. It is valid in the caller's
      // address space alone and has to be probed under exception handling before use.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      const GUID* InterfaceType;
      // Room the requester has at Interface; a provider compares it with its own structure before
      // it writes there.
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      BOOLEAN Lock;
    } SetLock;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      DEVICE_TEXT_TYPE DeviceTextType;
      LCID POINTER_ALIGNMENT LocaleId;
    } QueryDeviceText;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      PPOWER_SEQUENCE PowerSequence;
    } PowerSequence;
    struct {
      // State and ShutdownType are read according to Type, which says whether this is a system or
      // a device power request.
      ULONG SystemContext;
      POWER_STATE_TYPE POINTER_ALIGNMENT Type;
      POWER_STATE POINTER_ALIGNMENT State;
      POWER_ACTION POINTER_ALIGNMENT ShutdownType;
    } Power;
    struct {
      PVOID AllocatedResources;
      PVOID AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      ULONG_PTR ProviderId;
      PVOID DataPath;
      ULONG BufferSize;
      PVOID Buffer;
    } WMI;
    struct {
      // Raw view of the whole union: four pointers are 32 bytes on x64 and 16 on x86, the full
      // size of Parameters in either build. A member larger than that would break the
      // IO_STACK_LOCATION size assertions.
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;

  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // This and Context belong to the driver above, which stores them in the lower driver's location.
  // They must stay the last two fields, because IoCopyCurrentIrpStackLocationToNext copies
  // everything in front of CompletionRoutine and nothing from there on.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

// Control
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// The three invoke bits are independent and name the outcomes for which the completion routine
// runs; with none of them set it is skipped.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Flags
#define SL_FORCE_ACCESS_CHECK 0x01
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_CASE_SENSITIVE 0x80
// The numbers repeat those of the group above, for example 0x01 and 0x04, so a bit in Flags can be
// read only together with MajorFunction.
#define SL_KEY_SPECIFIED 0x01
#define SL_OVERRIDE_VERIFY_VOLUME 0x02
#define SL_WRITE_THROUGH 0x04
#define SL_FT_SEQUENTIAL_WRITE 0x08

// ---------------------------------------------------------------------------------------------------------------
// IRP

struct _IRP {
  CSHORT Type;
  // Bytes of the packet including its stack locations, the value IoSizeOfIrp computes.
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    struct _IRP* MasterIrp;
    LONG IrpCount;
    // Used for buffered I/O. Input and output of a buffered control request share this one buffer,
    // so a driver has to take what it needs from the input before it writes any output. The three
    // members overlap, and the kind of request decides which one holds.
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  // The completing driver sets both fields before IofCompleteRequest, since the IRP may be gone
  // afterwards.
  IO_STATUS_BLOCK IoStatus;
  CCHAR RequestorMode;
  // During completion this reflects the pending bit of the location just finished. A completion
  // routine that lets completion go on passes it up by calling IoMarkIrpPending when it is TRUE.
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  // Counts down as the IRP travels to lower drivers and starts at StackCount + 1, before the first
  // location is in use. It must move together with Tail.Overlay.CurrentStackLocation; the helpers
  // below change both.
  CCHAR CurrentLocation;
  // Set by IoCancelIrp before it takes the cancel routine out. An owner that stores a cancel
  // routine therefore checks Cancel afterwards, or a cancellation that came just before would go
  // unnoticed.
  BOOLEAN Cancel;
  // The IRQL a cancel routine passes to IoReleaseCancelSpinLock, as it is entered with that lock
  // held.
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PIO_APC_ROUTINE UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PDRIVER_CANCEL CancelRoutine;
  // The caller's raw output pointer, as reached with METHOD_NEITHER. It needs the same probing as
  // Type3InputBuffer.
  PVOID UserBuffer;
  union {
    struct {
      // Scratch space for the driver that currently holds the IRP; its content does not survive
      // passing the IRP on. A cancel-safe queue uses DriverContext[3] while the IRP is queued.
      PVOID DriverContext[4];
      struct _ETHREAD* Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        // Free for the current owner to link the IRP into its own queue; the IRP is found again
        // from the entry's address with CONTAINING_RECORD, which is why the offset is asserted
        // below.
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
    // Room of the APC that completes a request in its thread; nothing here uses it.
    struct {
      // This array, not Overlay, sets the size of the IRP. On x64 Tail starts at 0x78 and Overlay
      // takes 0x50 bytes, but 0x58 are needed to reach 0xD0; on x86 it is 0x40 + 0x30 = 0x70, with
      // Overlay at 0x28.
      alignas(void*) UCHAR Reserved[KV_IO_X64 ? 0x58 : 0x30];
    } Apc;
    PVOID CompletionKey;
  } Tail;
};

// Flags
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
// These three work together at completion: IRP_BUFFERED_IO says SystemBuffer is in use,
// IRP_INPUT_OPERATION that its data goes back to UserBuffer, and IRP_DEALLOCATE_BUFFER that it is
// freed afterwards.
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

// AllocationFlags
#define IRP_QUOTA_CHARGED 0x01
#define IRP_ALLOCATED_MUST_SUCCEED 0x02
#define IRP_ALLOCATED_FIXED_SIZE 0x04
#define IRP_LOOKASIDE_ALLOCATION 0x08

// ---------------------------------------------------------------------------------------------------------------
// Device, driver and file objects

// Storage of fields this package never touches, sized as on Windows so that the objects keep their Windows sizes.
#define KV_IO_RESERVED(name, x64bytes, x86bytes)                                                                       \
  struct {                                                                                                             \
    alignas(void*) UCHAR Bytes[KV_IO_X64 ? (x64bytes) : (x86bytes)];                                                   \
  } name

struct _DEVOBJ_EXTENSION;

// The alignment of two pointers also rounds the size: on x64 the fields end at 0x148 and the
// object takes 0x150.
struct alignas(2 * sizeof(void*)) _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  // Links the devices of one driver, starting at DRIVER_OBJECT.DeviceObject. The links between
  // drivers of a stack run through AttachedDevice instead.
  struct _DEVICE_OBJECT* NextDevice;
  // Points upward, to the device attached on top of this one, and is NULL at the top of the stack.
  // Drivers keep the device below them in their own extension, from the result of
  // IoAttachDeviceToDeviceStack.
  struct _DEVICE_OBJECT* AttachedDevice;
  struct _IRP* CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // Number of stack locations an IRP needs when sent to this device: one for itself plus those of
  // the devices below. It is the value to pass to IoAllocateIrp.
  CCHAR StackSize;
  KV_IO_RESERVED(Queue, 0x48, 0x28);
  ULONG AlignmentRequirement;
  KV_IO_RESERVED(DeviceQueue, 0x28, 0x14);
  KV_IO_RESERVED(Dpc, 0x40, 0x20);
  ULONG ActiveThreadCount;
  PVOID SecurityDescriptor;
  KV_IO_RESERVED(DeviceLock, 0x18, 0x10);
  USHORT SectorSize;
  USHORT Spare1;
  struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
  PVOID Reserved;
};

// Flags
#define DO_VERIFY_VOLUME 0x00000002
// Decides how read and write data arrive: with this flag in SystemBuffer, with DO_DIRECT_IO
// through MdlAddress, with neither as the raw UserBuffer. A filter copies the setting from the
// device below, since both see the same IRP. Control requests go by the method bits of their code
// instead.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set on a new device. A driver that creates devices outside DriverEntry, as in AddDevice, clears
// it itself once the device is ready.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Device types and characteristics
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
// Same number as IRP_MJ_INTERNAL_DEVICE_CONTROL, so both names share one dispatch slot.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest valid code, not the count, hence the + 1 in the size of MajorFunction: 0x1b + 1 = 28
// entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  // A driver that leaves this NULL cannot be unloaded on Windows.
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// DRIVER_OBJECT.Flags
#define DRVO_UNLOAD_INVOKED 0x00000001

struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  // FsContext and FsContext2 are left to the driver that handles the open, usually for state per
  // open file; later requests reach it through the FileObject of their stack location.
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiters;
  ULONG Busy;
  PVOID LastLock;
  KV_IO_RESERVED(Lock, 0x18, 0x10);
  KV_IO_RESERVED(Event, 0x18, 0x10);
  PVOID CompletionContext;
  ULONG_PTR IrpListLock;
  LIST_ENTRY IrpList;
  PVOID FileObjectExtension;
};

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_HANDLE_CREATED 0x00040000

// ---------------------------------------------------------------------------------------------------------------
// Minor functions

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

// Minor codes start again at 0 for each major function: 0x02 is a removal under IRP_MJ_PNP,
// IRP_MN_SET_POWER under IRP_MJ_POWER and a WMI change under IRP_MJ_SYSTEM_CONTROL. Test
// MajorFunction first.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09

// ---------------------------------------------------------------------------------------------------------------
// I/O control codes and access

#ifndef CTL_CODE
// Unsigned, so that the vendor device types from 0x8000 up make no negative codes.
#define CTL_CODE(DeviceType, Function, Method, Access)                                                                 \
  ((ULONG)(((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method)))
#endif
#ifndef DEVICE_TYPE_FROM_CTL_CODE
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#endif
#ifndef METHOD_FROM_CTL_CODE
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))
#endif
// Bits 2 to 13 hold the function. CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is
// 0x220000 | 0x2000 = 0x222000; masked it leaves 0x2000, and shifted by 2 it gives 0x800 again.
#define IoGetFunctionCodeFromCtlCode(ControlCode) (((ULONG)(ControlCode & 0x00003FFC)) >> 2)

#ifndef METHOD_BUFFERED
// The low two bits of a control code choose the buffers. METHOD_BUFFERED passes both directions in
// SystemBuffer; the direct methods pass input there and the second buffer through MdlAddress;
// METHOD_NEITHER hands over the caller's raw pointers.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT
#endif

#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
// Placed in bits 14 and 15 of a control code and checked against the access the handle was opened
// with. The numbers equal FILE_READ_DATA and FILE_WRITE_DATA; read access turns the code 0x222000
// into 0x226000.
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif

#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#endif
#ifndef FILE_ALL_ACCESS
#define FILE_ALL_ACCESS 0x001F01FF
#endif
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#endif

// ---------------------------------------------------------------------------------------------------------------
// Cancel-safe queue

struct _IO_CSQ;
typedef struct _IO_CSQ IO_CSQ, *PIO_CSQ;

#define IO_TYPE_CSQ_IRP_CONTEXT 1
#define IO_TYPE_CSQ 2
// Marks a queue whose insert callback has the Ex signature and returns a status. IO_CSQ has a
// single CsqInsertIrp slot of the plain type, so Type must tell which form to call.
#define IO_TYPE_CSQ_EX 3

// Lets IoCsqRemoveIrp take out one particular IRP. The caller supplies the storage and keeps it
// valid while the IRP is queued.
typedef struct _IO_CSQ_IRP_CONTEXT {
  ULONG Type;
  PIRP Irp;
  PIO_CSQ Csq;
} IO_CSQ_IRP_CONTEXT, *PIO_CSQ_IRP_CONTEXT;

// The insert, remove and peek callbacks run between CsqAcquireLock and CsqReleaseLock and so must
// not take the queue's lock themselves; CsqCompleteCanceledIrp is called after the lock is
// released.
typedef VOID IO_CSQ_INSERT_IRP(PIO_CSQ Csq, PIRP Irp);
typedef IO_CSQ_INSERT_IRP* PIO_CSQ_INSERT_IRP;
typedef NTSTATUS IO_CSQ_INSERT_IRP_EX(PIO_CSQ Csq, PIRP Irp, PVOID InsertContext);
typedef IO_CSQ_INSERT_IRP_EX* PIO_CSQ_INSERT_IRP_EX;
typedef VOID IO_CSQ_REMOVE_IRP(PIO_CSQ Csq, PIRP Irp);
typedef IO_CSQ_REMOVE_IRP* PIO_CSQ_REMOVE_IRP;
// A NULL Irp asks for the first match from the head, otherwise the search goes on behind Irp. The
// callback returns NULL at the end and leaves the IRP in the queue; taking it out is the remove
// callback's job.
typedef PIRP IO_CSQ_PEEK_NEXT_IRP(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext);
typedef IO_CSQ_PEEK_NEXT_IRP* PIO_CSQ_PEEK_NEXT_IRP;
typedef VOID IO_CSQ_ACQUIRE_LOCK(PIO_CSQ Csq, PKIRQL Irql);
typedef IO_CSQ_ACQUIRE_LOCK* PIO_CSQ_ACQUIRE_LOCK;
typedef VOID IO_CSQ_RELEASE_LOCK(PIO_CSQ Csq, KIRQL Irql);
typedef IO_CSQ_RELEASE_LOCK* PIO_CSQ_RELEASE_LOCK;
typedef VOID IO_CSQ_COMPLETE_CANCELED_IRP(PIO_CSQ Csq, PIRP Irp);
typedef IO_CSQ_COMPLETE_CANCELED_IRP* PIO_CSQ_COMPLETE_CANCELED_IRP;

struct _IO_CSQ {
  ULONG Type;
  PIO_CSQ_INSERT_IRP CsqInsertIrp;
  PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
  PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
  PVOID ReservePointer;
};

// ---------------------------------------------------------------------------------------------------------------
// Routines

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject);
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Returns the device that was on top before, which need not be TargetDevice. That is where the new
// device forwards its IRPs and what it later passes to IoDetachDevice. NULL means the attachment
// failed.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// The caller owns a reference on the returned device and drops it with ObDereferenceObject;
// IoGetAttachedDevice returns the same device without one.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
// The reference that keeps the target open is on FileObject, so release that one, not
// DeviceObject.
NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                        PDEVICE_OBJECT* DeviceObject);

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
VOID NTAPI IoFreeIrp(PIRP Irp);
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// The I/O manager frees an IRP built here when it completes, so the caller does not call
// IoFreeIrp. Event and IoStatusBlock must stay valid until then: a caller with them on its stack
// waits whenever it gets STATUS_PENDING.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock);
PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
// Here the driver frees the IRP itself, usually in a completion routine that returns
// STATUS_MORE_PROCESSING_REQUIRED.
PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                         PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock);

// Moves the IRP to the next stack location before the target's dispatch routine runs. The caller
// has given the IRP away by then and must not touch it unless its own completion routine holds it
// back.
NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
// Can fail, unlike the inline IoSetCompletionRoutine, so its status must be checked before the IRP
// is sent.
NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                        BOOLEAN InvokeOnCancel);

BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
// The device queue of a driver with a StartIo routine: the IRP started is the device's CurrentIrp until the
// driver starts the next; Key orders the waiting IRPs (NULL: behind every keyed one).
VOID NTAPI IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PDRIVER_CANCEL CancelFunction);
VOID NTAPI IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable);
// One lock for the whole system, so hold it briefly. A cancel routine is entered with it held and
// must release it.
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                               PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                               PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                               PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
NTSTATUS NTAPI IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                 PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                 PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                 PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
// Marks the IRP pending, so the dispatch routine returns STATUS_PENDING afterwards. Context may be
// NULL if the IRP will not be removed individually.
VOID NTAPI IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
NTSTATUS NTAPI IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext);
// An IRP returned here can no longer be cancelled through the queue and belongs to the caller, who
// must complete it. NULL means no match.
PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);
PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);

// Describes the range without locking or mapping it; MmProbeAndLockPages or
// MmBuildMdlForNonPagedPool must follow. With an Irp the MDL is attached to it, behind the
// existing chain if SecondaryBuffer is TRUE.
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
VOID NTAPI IoFreeMdl(PMDL Mdl);
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Reports a bad address by raising an exception, not by a return value, so user addresses need a
// handler around the call. Each success is paired with MmUnlockPages before the MDL is freed.
VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                         ULONG Priority);
VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

BOOLEAN NTAPI IoIs32bitProcess(PIRP Irp);
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                       PHANDLE DevInstRegKey);

// The one export of a driver image, found by the loader.
__attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                  PUNICODE_STRING RegistryPath);

} // extern "C"

#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)

// ---------------------------------------------------------------------------------------------------------------
// Inline helpers, as drivers expect them from the Windows headers

inline USHORT IoSizeOfIrp(CCHAR StackSize)
{
  // On x64 two locations give 0xD0 + 2 * 0x48 = 0x160 bytes. The step through UCHAR keeps a
  // StackSize above 127 from being sign-extended into a huge count.
  return (USHORT)(sizeof(IRP) + (ULONG)(UCHAR)StackSize * sizeof(IO_STACK_LOCATION));
}

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
  return Irp->Tail.Overlay.CurrentStackLocation;
}

inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
  // Lower drivers use lower addresses, so the next location is one element before the current one.
  // The last driver of the stack has none and must not call this.
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

inline VOID IoSetNextIrpStackLocation(PIRP Irp)
{
  // For a driver that allocated the IRP with an additional location for itself; count and pointer
  // move in step.
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
  // Undoes in advance the step down that IofCallDriver makes: from location 3 this goes to 4 and
  // the call back to 3, so the lower driver sees this driver's own parameters. Do not set a
  // completion routine after skipping, as it would overwrite the one the driver above stored in
  // that location.
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  // Stops before CompletionRoutine, 0x38 bytes on x64. Copying the routine and its context too
  // would make the routine of the driver above run a second time, for the wrong location.
  __builtin_memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // The copy brought along the invoke and pending bits of the current location. Clearing them also
  // disables whatever old routine pointer is left in the next one.
  next->Control = 0;
}

inline VOID IoMarkIrpPending(PIRP Irp)
{
  // Call it before the IRP is queued or otherwise handed over, since another thread may complete
  // it at once, and return STATUS_PENDING from the dispatch routine.
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
  // The routine goes into the lower driver's location, so that location must exist. Call this
  // after IoCopyCurrentIrpStackLocationToNext, whose clearing of Control would remove the invoke
  // bits again.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  // With all three arguments TRUE, Control becomes 0x40 | 0x80 | 0x20 = 0xE0; with all FALSE it
  // stays 0 and the routine is not called.
  if (InvokeOnSuccess)
    next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError)
    next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel)
    next->Control |= SL_INVOKE_ON_CANCEL;
}

// Interlocked, as on Windows: the cancel routine is the handshake between canceller and owner.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
  // The old pointer tells who won. When an owner stores NULL and gets NULL back from an IRP that
  // had a routine, the canceller has already taken it and will finish the IRP, so the owner must
  // leave it alone.
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_ACQ_REL);
}

inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
  // Either flag means a system address exists already, and mapping the pages a second time is
  // avoided.
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
    return Mdl->MappedSystemVa;
  // FALSE for BugCheckOnFailure makes a failed mapping return NULL instead of stopping the system,
  // so callers have to check the result.
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}

// Layouts drivers depend on.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) ==
                      offsetof(IO_STACK_LOCATION, Parameters.Read.Length) &&
                  offsetof(IO_STACK_LOCATION, Parameters.Read.Length) ==
                      offsetof(IO_STACK_LOCATION, Parameters.Write.Length),
              "the first ULONG of Parameters is shared by READ, WRITE and DEVICE_CONTROL");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");
#if KV_IO_X64
// 168 is the start of Tail, 0x78, plus four DriverContext pointers, Thread and AuxiliaryBuffer:
// 120 + 48. A field added or resized before ListEntry fails here at build time.
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 168, "drivers link IRPs through Tail.Overlay.ListEntry at 168");
static_assert(sizeof(IRP) == 0xD0, "IRP size on x64");
static_assert(sizeof(IO_STACK_LOCATION) == 0x48, "IO_STACK_LOCATION size on x64");
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK size on x64");
static_assert(sizeof(MDL) == 0x30, "MDL size on x64");
static_assert(sizeof(DEVICE_OBJECT) == 0x150, "DEVICE_OBJECT size on x64");
static_assert(sizeof(DRIVER_OBJECT) == 0x150, "DRIVER_OBJECT size on x64");
static_assert(sizeof(FILE_OBJECT) == 0xD8, "FILE_OBJECT size on x64");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18, "IoControlCode on x64");
#else
// The same sum with 4-byte pointers: 64 + 24 = 88.
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 88, "Tail.Overlay.ListEntry on x86");
static_assert(sizeof(IRP) == 0x70, "IRP size on x86");
static_assert(sizeof(IO_STACK_LOCATION) == 0x24, "IO_STACK_LOCATION size on x86");
static_assert(sizeof(IO_STATUS_BLOCK) == 8, "IO_STATUS_BLOCK size on x86");
static_assert(sizeof(MDL) == 0x1C, "MDL size on x86");
static_assert(sizeof(DEVICE_OBJECT) == 0xB8, "DEVICE_OBJECT size on x86");
static_assert(sizeof(DRIVER_OBJECT) == 0xA8, "DRIVER_OBJECT size on x86");
static_assert(sizeof(FILE_OBJECT) == 0x80, "FILE_OBJECT size on x86");
#endif
