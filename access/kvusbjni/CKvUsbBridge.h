// The bridge's process-wide state and the operations behind the Java natives, free of JNI: the kvapi binding, the
// device list, the device-present and suspended flags, and the table of channel records the Java int field names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CUsbRawTransmit.h"

// What the natives make of a result: the Java exception to throw, or none.
enum BRIDGE_OUTCOME {
  BridgeOk,
  BridgeNoLine,        // no channel: UsbNoLineException
  BridgeDeviceRemoved, // UsbDeviceRemovedException
  BridgeNoData,        // UsbNoDataException
  BridgeInitFailed,    // UsbInitDeviceException
  BridgeInvalidProperty,
  BridgeInvalidValue,
  BridgeWriteError,
};

class CKvUsbBridge {
public:
  static constexpr ULONG kMaxDevices = 32;
  static constexpr ULONG kMaxOutstandingWrites = 9; // what kvapi takes at once
  static constexpr DWORD kWriteRefused = 4319;

  static CKvUsbBridge& Instance();

  // The folder kvapi is loaded from ("Kvapi.dll" there): the bridge's own.
  void setModuleFolder(const std::string& folder);

  BRIDGE_OUTCOME getDeviceList(std::vector<std::string>* names);
  // The new record's handle (nonzero) and usable size into the out parameters.
  BRIDGE_OUTCOME openChannel(const char* device, int channel, int queueSize, int* handle, int* usableSize);
  void closeChannel(int handle);
  BRIDGE_OUTCOME write(int handle, const UCHAR* payload, int length, int flags);
  BRIDGE_OUTCOME readDataAvailable(int handle, bool* available);
  BRIDGE_OUTCOME readNextBlock(int handle, std::vector<UCHAR>* payload);
  // values holds count ints; their new contents on success, and count from kvapi's answered length.
  BRIDGE_OUTCOME getProperty(int handle, int id, int* values, int count, int* result);
  BRIDGE_OUTCOME setProperty(int handle, int id, const int* values, int count);
  BRIDGE_OUTCOME transmitterReady(int handle, bool* ready);
  bool isSuspended(int handle);
  bool hasRecord(int handle);

  // For tests: forget the binding and the flags, as a new process would start.
  void resetForTest();

private:
  CKvUsbBridge();
  bool bind();
  void ensureInit();
  std::shared_ptr<CUsbRawTransmit> find(int handle);
  // Under m_Lock.
  std::shared_ptr<CUsbRawTransmit> findLocked(int handle);
  std::shared_ptr<CUsbRawTransmit> findWithAdapterSeen(int handle, BRIDGE_OUTCOME* outcome);
  static void eventCallback(void*, int, int, void*, SIZE_T) {}

  CRITICAL_SECTION m_Lock;
  std::string m_ModuleFolder;
  HMODULE m_Kvapi = nullptr;
  bool m_Bound = false;
  bool m_InitCalled = false;
  bool m_DevicePresent = false;
  bool m_Suspended = false;
  PFN_kvEnumAdapterEx m_EnumAdapterEx = nullptr;
  PFN_kvOpen m_Open = nullptr;
  PFN_kvClose m_Close = nullptr;
  PFN_kvWrite m_Write = nullptr;
  PFN_kvSetProperty m_SetProperty = nullptr;
  PFN_kvGetProperty m_GetProperty = nullptr;
  PFN_kvInit m_Init = nullptr;
  PFN_kvDone m_Done = nullptr;
  std::vector<std::pair<std::string, std::string>> m_Devices;
  // Handles are never reused while the process lives.
  std::map<int, std::shared_ptr<CUsbRawTransmit>> m_Records;
  int m_NextHandle = 1;
};
