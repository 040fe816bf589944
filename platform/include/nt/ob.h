// Object manager: reference counting of kernel objects (devices, files, threads).
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "rtl.h"
#include "ke.h"

extern "C" {

// Pointers to the type pointers: dereference once, as in *IoFileObjectType, to get the
// POBJECT_TYPE that a parameter expects.
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;

LONG_PTR NTAPI ObfReferenceObject(PVOID Object);
// Balances one earlier reference. The object may go away here, so do not use the pointer
// afterwards.
LONG_PTR NTAPI ObfDereferenceObject(PVOID Object);
NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                          KPROCESSOR_MODE AccessMode);

} // extern "C"

#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
