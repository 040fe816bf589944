// Object headers of the kernel objects the I/O manager creates (device, driver and file objects). Each body is
// preceded by a header with its type and pointer count, as on Windows; thread objects keep their own count.
#pragma once

#include "wdm.h"

typedef VOID OB_DELETE_PROCEDURE(PVOID Object);

struct _OBJECT_TYPE {
  const char* Name;
  OB_DELETE_PROCEDURE* DeleteProcedure; // runs when the last reference goes, at PASSIVE_LEVEL
  bool DeleteAtPassive;                 // deferred to a worker when the last reference goes at raised IRQL
};

// A zeroed object body of the type with one reference; NULL when out of memory.
PVOID ObpCreateObject(POBJECT_TYPE Type, SIZE_T BodySize);
LONG_PTR ObpPointerCount(PVOID Object);
// ObDereferenceObject whose deletion, if this was the last reference, runs later on a system worker whatever the
// IRQL: for a caller that may hold what the object's delete procedure waits for.
LONG_PTR ObpDereferenceDeferDelete(PVOID Object);
