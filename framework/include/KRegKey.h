// A registry key opened by path (or the device's software key), with a typed value reader.
#pragma once

#include "KUstring.h"
#include "wdm.h"

class KRegKey {
public:
  KRegKey(PCUNICODE_STRING parentPath, PCUNICODE_STRING subkey, bool create, ULONG createOptions, ACCESS_MASK access,
          ULONG attributes);
  KRegKey(PCUNICODE_STRING parentPath, PCWSTR subkey, bool create, ULONG createOptions, ACCESS_MASK access,
          ULONG attributes);
  // The device's software key: "<Control>\Class\<driver key name>" and the subkey below it.
  KRegKey(PDEVICE_OBJECT physicalDeviceObject, PCWSTR subkey, bool create, ULONG createOptions, ACCESS_MASK access,
          ULONG attributes);
  ~KRegKey();

  KRegKey(const KRegKey&) = delete;
  KRegKey& operator=(const KRegKey&) = delete;

  // Opens again with the names and options of the first open; an open handle is closed first.
  NTSTATUS Open();
  void Close();
  NTSTATUS Status() const { return m_status; }
  HANDLE Handle() const { return m_handle; }
  ULONG Disposition() const { return m_disposition; }

  // data receives at most *size bytes; on success *size is the value's length.
  NTSTATUS QueryValue(PCWSTR valueName, PULONG type, PULONG size, PVOID data);
  // A missing or mistyped value gives the default and a trace line.
  NTSTATUS QueryDword(PCWSTR valueName, PULONG value, ULONG defaultValue);

  // Root paths by index; NULL above the table.
  static PCWSTR RootPath(ULONG index);

private:
  void remember(PCUNICODE_STRING parentPath, PCUNICODE_STRING subkey, bool create, ULONG createOptions,
                ACCESS_MASK access, ULONG attributes);
  static bool copyString(UNICODE_STRING& target, PCUNICODE_STRING source);
  static void freeString(UNICODE_STRING& string);

  ULONG m_disposition;
  HANDLE m_handle;
  NTSTATUS m_status;
  UNICODE_STRING m_parentPath;
  UNICODE_STRING m_subkey;
  ACCESS_MASK m_access;
  ULONG m_attributes;
  UCHAR m_create;
  ULONG m_createOptions;
};
