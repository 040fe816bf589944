#include "IsdnApi.h"

#include <new>

#include "CCapiPortNT.h"
#include "IsdnTrace.h"

namespace {

constexpr ULONG DeviceNameSize = 64;
constexpr ULONG ProfileSize = 64;
constexpr ULONG SmallBlockSize = 256;
constexpr ULONG BlocksForSmallBlocks = 12;
constexpr ULONG BlocksForLargeBlocks = 8;
constexpr ULONG ProfileController = 1;
constexpr ULONG ApiRefused = 0x2007;
constexpr USHORT ConnectModeB3 = 1;

char g_deviceName[DeviceNameSize] = "\\Device\\CAPI201";
UCHAR g_profile[ProfileSize];
CDoubleList<CCapiPort> g_instances("isdnInstances");

CCapiPortNT* instanceOf(PVOID instance)
{
  for (CCapiPort* port = g_instances.getHead(); port != nullptr; port = g_instances.getNext(port)) {
    if (port == instance) {
      return static_cast<CCapiPortNT*>(port);
    }
  }
  return nullptr;
}

CCapiMessageHandler* findHandler(PVOID handle)
{
  auto* handler = static_cast<CCapiMessageHandler*>(handle);
  for (CCapiPort* port = g_instances.getHead(); port != nullptr; port = g_instances.getNext(port)) {
    if (handle != nullptr && port->hasHandler(handler)) {
      return handler;
    }
  }
  return nullptr;
}

// The connection of a handle the API handed out, or NULL with the error line.
CCapiMessageHandler* handlerOf(PVOID handle)
{
  CCapiMessageHandler* handler = findHandler(handle);
  if (handler == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! invalid hIsn handle %p", handle);
  }
  return handler;
}

struct PROFILE {
  const char* line;
  USHORT b1;
  USHORT b2;
  USHORT b3;
  ULONG cipMask;
  USHORT cipValue;
  ULONG infoMask;
};

const PROFILE* profileOf(ULONG property)
{
  static const PROFILE voice = {"set profile voice", 1, 1, 0, 0x10012, 4, 862};
  static const PROFILE x75 = {"set profile X.75", 0, 0, 0, 4, 2, 64};
  static const PROFILE ppp = {"set profile PPP", 0, 1, 0, 4, 2, 64};
  static const PROFILE x25 = {"set profile X.25", 0, 0, 2, 4, 2, 64};
  static const PROFILE v120 = {"set profile V.120", 0, 9, 0, 4, 2, 64};
  static const PROFILE x31 = {"set profile X.31", 0, 3, 2, 4, 2, 64};
  static const PROFILE transparent = {"set profile transparent", 1, 1, 0, 4, 2, 64};
  switch (property) {
  case ipProfileVoice:
    return &voice;
  case ipProfileX75:
    return &x75;
  case ipProfilePpp:
    return &ppp;
  case ipProfileX25:
    return &x25;
  case ipProfileV120:
    return &v120;
  case ipProfileX31:
    return &x31;
  case ipProfileTransparent:
    return &transparent;
  default:
    return nullptr;
  }
}

ULONG setConnectionProperty(CCapiMessageHandler* handler, ULONG property, ULONG_PTR value)
{
  ULONG number = static_cast<ULONG>(value);
  USHORT half = static_cast<USHORT>(value);
  switch (property) {
  case ipB1Protocol:
    handler->setB1Protocol(half);
    return 0;
  case ipB2Protocol:
    handler->setB2Protocol(half);
    return 0;
  case ipB3Protocol:
    handler->setB3Protocol(half);
    return 0;
  case ipInfoMask:
    handler->setInfoMask(number);
    return 0;
  case ipCipValue:
    handler->setCipValue(half);
    return 0;
  case ipMsn:
    handler->setMsn(reinterpret_cast<const char*>(value));
    return 0;
  case ipCipMask:
    handler->setCipMask(number);
    return 0;
  case ipController:
    handler->setController(number);
    return 0;
  case ipTei:
    handler->setTei(half);
    return 0;
  case ipLlc:
    handler->setLlc(reinterpret_cast<const UCHAR*>(value));
    return 0;
  case ipBitRate:
    return handler->setBitRate(number) ? 0 : CCapiMessageHandler::InfoIllegalParameter;
  case ipParity:
    return handler->setParity(number) ? 0 : CCapiMessageHandler::InfoIllegalParameter;
  case ipBitsPerCharacter:
    return handler->setBitsPerCharacter(number) ? 0 : CCapiMessageHandler::InfoIllegalParameter;
  case ipStopBits:
    return handler->setStopBits(number) ? 0 : CCapiMessageHandler::InfoIllegalParameter;
  case ipCallback: {
    const auto* record = reinterpret_cast<const ISDN_CALLBACK_RECORD*>(value);
    if (record != nullptr) {
      handler->setCallback(record->context, record->callback);
    }
    return 0;
  }
  case ipAccepted:
    return 0;
  case ipDataSize:
    handler->setDataSizeAndGlobalConfiguration(number);
    return 0;
  case ipRefused:
    return ApiRefused;
  default:
    break;
  }
  if (const PROFILE* profile = profileOf(property)) {
    ISDNTRACE(ISDN_GENERAL, dbInfo, "%s", profile->line);
    handler->setB1Protocol(profile->b1);
    handler->setB2Protocol(profile->b2);
    handler->setB3Protocol(profile->b3);
    handler->setCipMask(profile->cipMask);
    handler->setCipValue(profile->cipValue);
    handler->setInfoMask(profile->infoMask);
    return 0;
  }
  ISDNTRACE(ISDN_ERROR, dbError, "! isdnSetProperty(), unknown property %X", property);
  return static_cast<ULONG>(STATUS_DATA_NOT_ACCEPTED);
}

} // namespace

const char* isdnDeviceName()
{
  return g_deviceName;
}

NTSTATUS isdnInit(PVOID* instance, ULONG connections, ULONG bufferSize)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnInit() for %d connections, bufferSize %d", connections, bufferSize);
  if (instance == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! phInstance is ZERO");
    return STATUS_INVALID_PARAMETER;
  }
  *instance = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  auto* port = new (std::nothrow) CCapiPortNT();
  if (port == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    ULONG blocks = bufferSize <= SmallBlockSize ? BlocksForSmallBlocks : BlocksForLargeBlocks;
    ULONG result = port->init(4 * connections, connections, blocks, bufferSize, 0, 0, g_deviceName, 0);
    if (result == CCapiPort::InfoNotInstalled) {
      ISDNTRACE(ISDN_ERROR, dbError, "! CAPI driver not installed");
      status = STATUS_INVALID_LEVEL;
    } else if (result == CCapiPort::InfoNoRegisterBuffer) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (result != 0) {
      status = STATUS_ACCESS_DENIED;
    }
    if (!NT_SUCCESS(status)) {
      port->shutDown();
      delete port;
    } else {
      g_instances.insertTail(port);
      port->getProfile(g_profile, ProfileController);
      *instance = port;
    }
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnInit() exit %X", status);
  return status;
}

NTSTATUS isdnDone(PVOID instance)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnDone() hInstance %p", instance);
  CCapiPortNT* port = instanceOf(instance);
  NTSTATUS status = STATUS_SUCCESS;
  if (port == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! invalid handle hIsdn %p", instance);
    status = STATUS_INVALID_HANDLE;
  } else {
    g_instances.remove(port);
    port->shutDown();
    delete port;
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnDone() exit %X", status);
  return status;
}

NTSTATUS isdnOpen(PVOID instance, ULONG controller, ISDN_CALLBACK callback, PVOID context, PVOID* handle)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnOpen(), hIsdnInstance %p enter", instance);
  NTSTATUS status = STATUS_SUCCESS;
  CCapiMessageHandler* handler = nullptr;
  CCapiPortNT* port = instanceOf(instance);
  if (port == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! invalid handle hIsdn %p", instance);
    status = STATUS_INVALID_HANDLE;
  } else if ((handler = new (std::nothrow) CCapiMessageHandler()) == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    USHORT result = handler->attach(port, controller, static_cast<USHORT>(port->blockSize()));
    if (result != 0) {
      handler->shutDown();
      delete handler;
      handler = nullptr;
      status = static_cast<NTSTATUS>(result);
    } else {
      handler->setCallback(context, callback);
    }
  }
  if (handle != nullptr) {
    *handle = handler;
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnOpen(), exit %lX", status);
  return status;
}

NTSTATUS isdnClose(PVOID handle)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnClose(), hIsdn %p enter", handle);
  CCapiMessageHandler* handler = findHandler(handle);
  NTSTATUS status = STATUS_SUCCESS;
  if (handler == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, "! invalid hIsn handle %X", handle);
    status = STATUS_INVALID_HANDLE;
  } else {
    CCapiPortNT* port = handler->port();
    handler->shutDown();
    // A dispatch that met the handler before it left the table may still be in it.
    port->waitForDispatchIdle();
    delete handler;
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnClose(), exit %lX", status);
  return status;
}

ULONG isdnConnect(PVOID handle, const char* number, const char* subaddress, const ISDN_X25_PARAMETERS* x25)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnConnect(), hIsdn %p <%s>", handle, number != nullptr ? number : "");
  CCapiMessageHandler* handler = handlerOf(handle);
  ULONG result;
  if (handler == nullptr) {
    result = static_cast<ULONG>(STATUS_INVALID_HANDLE);
  } else {
    if (x25 != nullptr) {
      handler->setX25Ncpi(x25->calledDte, x25->callingDte, x25->facilities, x25->facilityLength, x25->userData,
                          x25->userDataLength);
      subaddress = nullptr;
    }
    result = handler->setupCallOut(number, subaddress, ConnectModeB3);
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnConnect() exit %X", result);
  return result;
}

ULONG isdnListen(PVOID handle, ULONG infoMask)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnListen(), hIsdn %p, infoMask %X", handle, infoMask);
  CCapiMessageHandler* handler = handlerOf(handle);
  ULONG result;
  if (handler == nullptr) {
    result = static_cast<ULONG>(STATUS_INVALID_HANDLE);
  } else {
    handler->setInfoMask(infoMask);
    result = handler->listen(ConnectModeB3);
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnListen() exit %X", result);
  return result;
}

NTSTATUS isdnAcceptCall(PVOID handle, ULONG reject)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnAcceptCall() handle %p, reject %X", handle, reject);
  CCapiMessageHandler* handler = handlerOf(handle);
  NTSTATUS status = STATUS_SUCCESS;
  if (handler == nullptr) {
    status = STATUS_INVALID_HANDLE;
  } else if (handler->acceptCall(static_cast<USHORT>(reject)) != 0) {
    status = STATUS_INVALID_DEVICE_STATE;
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnAcceptCall() %X", status);
  return status;
}

NTSTATUS isdnTransmit(PVOID handle, PVOID data, ULONG length, ULONG flags)
{
  CCapiMessageHandler* handler = handlerOf(handle);
  if (handler == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  USHORT result = handler->transmit(data, static_cast<USHORT>(length), static_cast<USHORT>(flags));
  if (result == 0) {
    return STATUS_SUCCESS;
  }
  ISDNTRACE(ISDN_ERROR, dbError, "! messageHandler->transmit() failed %X", result);
  return result == CCapiPort::InfoResourceError ? STATUS_INSUFFICIENT_RESOURCES : STATUS_ACCESS_DENIED;
}

ULONG isdnConfirmReceive(PVOID handle)
{
  CCapiMessageHandler* handler = handlerOf(handle);
  if (handler == nullptr) {
    return static_cast<ULONG>(STATUS_INVALID_HANDLE);
  }
  return handler->confirmReceive();
}

ULONG isdnDisconnect(PVOID handle, ULONG)
{
  ISDNTRACE(ISDN_API, dbInfo, "isdnDisconnect() handle %X", handle);
  CCapiMessageHandler* handler = handlerOf(handle);
  ULONG result;
  if (handler == nullptr) {
    result = static_cast<ULONG>(STATUS_INVALID_HANDLE);
  } else {
    result = handler->hangup(1);
  }
  ISDNTRACE(ISDN_API, dbInfo, "isdnDisconnnect() %X", result);
  return result;
}

ULONG isdnSetProperty(PVOID handle, ULONG property, ULONG_PTR value, ULONG)
{
  if (property == ipDeviceName) {
    const char* name = reinterpret_cast<const char*>(value);
    ULONG length = 0;
    while (name != nullptr && length < DeviceNameSize - 1 && name[length] != 0) {
      g_deviceName[length] = name[length];
      length++;
    }
    g_deviceName[length] = 0;
    return 0;
  }
  if (property == ipBlockSize) {
    CCapiPortNT* port = instanceOf(handle);
    if (port == nullptr) {
      return static_cast<ULONG>(STATUS_NOT_SUPPORTED);
    }
    return port->reinit(static_cast<USHORT>(value));
  }
  CCapiMessageHandler* handler = handlerOf(handle);
  if (handler == nullptr) {
    return static_cast<ULONG>(STATUS_INVALID_HANDLE);
  }
  return setConnectionProperty(handler, property, value);
}
