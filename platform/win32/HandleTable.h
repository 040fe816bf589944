// The process's handle table: handle values are multiples of 4, never 0 or INVALID_HANDLE_VALUE.
#pragma once

#include "Win32Object.h"

class CHandleTable {
public:
  // Takes over the caller's reference; answers NULL (ERROR_NOT_ENOUGH_MEMORY set) when the table cannot grow.
  static HANDLE Insert(CWin32Object* object);
  // Answers the object with a new reference, or NULL with ERROR_INVALID_HANDLE set when the handle names
  // nothing of that type.
  static CWin32Object* Reference(HANDLE handle);
  static CWin32Object* Reference(HANDLE handle, WIN32_OBJECT_TYPE type);
  // The object when the handle names one of that type, else NULL with the last error untouched.
  static CWin32Object* ReferenceIf(HANDLE handle, WIN32_OBJECT_TYPE type);
  // Removes the handle; answers the object with the table's reference, or NULL when the handle was not open.
  static CWin32Object* Remove(HANDLE handle, bool* lastHandle);
  // Open handles naming the object.
  static ULONG CountHandles(const CWin32Object* object);
};

// A referenced object for the length of a call.
template <typename T>
class CObjectReference {
public:
  explicit CObjectReference(CWin32Object* object) : m_Object(static_cast<T*>(object)) {}
  ~CObjectReference()
  {
    if (m_Object != nullptr) {
      m_Object->Dereference();
    }
  }
  CObjectReference(const CObjectReference&) = delete;
  CObjectReference& operator=(const CObjectReference&) = delete;
  T* operator->() const { return m_Object; }
  T* Get() const { return m_Object; }
  explicit operator bool() const { return m_Object != nullptr; }

private:
  T* m_Object;
};
