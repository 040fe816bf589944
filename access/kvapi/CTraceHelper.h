// The trace masks of one driver: set live through its control device, saved to and loaded from its service's
// Debug key. One helper per driver, made on the stack of each call.
#pragma once

#include <windows.h>

class CTraceHelper {
public:
  virtual ~CTraceHelper() = default;

  virtual const char* controlDevice() const = 0;
  virtual const char* serviceName() const = 0;
  virtual const char* commonValueName() const = 0;
  virtual const char* ownValueName() const = 0;
  virtual DWORD setCode() const = 0;
  // 0 or the Win32 error of the open or the request.
  virtual DWORD setLive(DWORD common, DWORD own);
  virtual DWORD save(DWORD common, DWORD own);
  virtual DWORD load(DWORD* common, DWORD* own);

private:
  void keyPath(char (&path)[MAX_PATH]) const;
};

class CKvUsbTraceHelper : public CTraceHelper {
public:
  const char* controlDevice() const override;
  const char* serviceName() const override { return "kvusb"; }
  const char* commonValueName() const override { return "common"; }
  const char* ownValueName() const override { return "usb"; }
  DWORD setCode() const override;
};

class CKvCapiTraceHelper : public CTraceHelper {
public:
  const char* controlDevice() const override { return "\\\\.\\CAPI201\\debug"; }
  const char* serviceName() const override { return "kvcapi"; }
  const char* commonValueName() const override { return "common"; }
  const char* ownValueName() const override { return "capi"; }
  DWORD setCode() const override;
};

class CKvMpaTraceHelper : public CTraceHelper {
public:
  static constexpr DWORD kSetTraceMasks = 0x06660004;
  const char* controlDevice() const override { return "\\\\.\\NdisControlInterface"; }
  const char* serviceName() const override { return "kvmpa"; }
  const char* commonValueName() const override { return "common"; }
  const char* ownValueName() const override { return "isdn"; }
  DWORD setCode() const override { return kSetTraceMasks; }
};
