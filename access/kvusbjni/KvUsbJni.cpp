// The native methods of trelvon.lib.transfer.usb.KorvUSBChannel: they read the channel's handle from the Java
// object, call the bridge and turn its outcome into the Java exception the caller catches. No JNI call is made
// from kvapi's threads.
#include <trelvon_lib_transfer_usb_KorvUSBChannel.h>

#include <string.h>

#include <atomic>
#include <vector>

#include <debugOut.h>

#include "CKvUsbBridge.h"

namespace {

constexpr const char* kMessage = "thrown from C code";
constexpr const char* kPackage = "trelvon/lib/transfer/usb/";

// Only BridgeOk gives null, which Throw reads as nothing to throw. The switch has no default, so a
// new outcome needs a case here or it passes for success.
const char* ExceptionClass(BRIDGE_OUTCOME outcome)
{
  switch (outcome) {
  case BridgeNoLine:
    return "UsbNoLineException";
  case BridgeDeviceRemoved:
    return "UsbDeviceRemovedException";
  case BridgeNoData:
    return "UsbNoDataException";
  case BridgeInitFailed:
    return "UsbInitDeviceException";
  case BridgeInvalidProperty:
    return "UsbInvalidPropertyException";
  case BridgeInvalidValue:
    return "UsbInvalidValueException";
  case BridgeWriteError:
    return "UsbWriteErrorException";
  case BridgeOk:
    break;
  }
  return nullptr;
}

void ThrowNamed(JNIEnv* env, const char* name)
{
  jclass type = env->FindClass(name);
  if (type == nullptr) {
    // A missing class leaves NoClassDefFoundError pending; the caller gets the fallback instead.
    env->ExceptionClear();
    // FindClass must not run with an exception pending, hence the clear before this second lookup.
    // If the fallback is missing too, its NoClassDefFoundError is what Java gets.
    type = env->FindClass("trelvon/lib/transfer/usb/UsbNoLineException");
    if (type == nullptr) {
      return;
    }
  }
  env->ThrowNew(type, kMessage);
  env->DeleteLocalRef(type);
}

// Throws the outcome's exception; true when there was one.
bool Throw(JNIEnv* env, BRIDGE_OUTCOME outcome)
{
  const char* name = ExceptionClass(outcome);
  if (name == nullptr) {
    return false;
  }
  std::string full = std::string(kPackage) + name;
  // A failed field lookup also arrives here, as handle 0 with NoSuchFieldError pending; it is
  // cleared so that FindClass can run and Java sees UsbNoLineException.
  if (outcome == BridgeNoLine) {
    env->ExceptionClear();
  }
  ThrowNamed(env, full.c_str());
  return true;
}

// An int field of KorvUSBChannel. Its ID is looked up once: it stays valid while the class is loaded, and the class
// goes only together with this library, which its class loader holds.
struct CHANNEL_FIELD {
  const char* Name;
  std::atomic<jfieldID> Id;
};
// Both names must match int fields of the Java class. The first holds the bridge's handle, a table
// key and not a pointer; the second holds the payload bytes one write can carry.
CHANNEL_FIELD g_HandleField = {"CUsbRawTransmitPtr", {nullptr}};
CHANNEL_FIELD g_UsableField = {"maxUseableTransferSize", {nullptr}};

// Two threads may both look the ID up the first time; they get the same one, so the double store
// does no harm. A failed lookup leaves its exception pending and stores null, so the next call
// tries again.
jfieldID Field(JNIEnv* env, jobject self, CHANNEL_FIELD& channelField)
{
  jfieldID field = channelField.Id.load(std::memory_order_acquire);
  if (field == nullptr) {
    jclass type = env->GetObjectClass(self);
    field = env->GetFieldID(type, channelField.Name, "I");
    env->DeleteLocalRef(type);
    channelField.Id.store(field, std::memory_order_release);
  }
  return field;
}

// 0 means no channel or a field that was not found; the bridge hands out no handle of 0.
int HandleOf(JNIEnv* env, jobject self)
{
  jfieldID field = Field(env, self, g_HandleField);
  return field == nullptr ? 0 : env->GetIntField(self, field);
}

// 0 once the handle names no record (closed by another thread).
int LiveHandle(JNIEnv* env, jobject self)
{
  const int handle = HandleOf(env, self);
  // The record may still go between this check and the bridge call, so the bridge methods look the
  // handle up again.
  return handle != 0 && CKvUsbBridge::Instance().hasRecord(handle) ? handle : 0;
}

// Unlike ThrowNamed, this has no fallback: a class that is not found leaves FindClass's own error
// pending.
void ThrowJava(JNIEnv* env, const char* name)
{
  jclass type = env->FindClass(name);
  if (type != nullptr) {
    env->ThrowNew(type, kMessage);
    env->DeleteLocalRef(type);
  }
}

} // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_getDeviceList(JNIEnv* env, jobject self)
{
  // Calls on one Java object take turns here, as with a synchronized method; every path after this
  // must reach MonitorExit.
  if (env->MonitorEnter(self) != JNI_OK) {
    return nullptr;
  }
  std::vector<std::string> names;
  const BRIDGE_OUTCOME outcome = CKvUsbBridge::Instance().getDeviceList(&names);
  jobjectArray result = nullptr;
  if (!Throw(env, outcome)) {
    jclass stringClass = env->FindClass("java/lang/String");
    result =
        stringClass == nullptr ? nullptr : env->NewObjectArray(static_cast<jsize>(names.size()), stringClass, nullptr);
    for (size_t i = 0; result != nullptr && i < names.size(); i++) {
      jstring name = env->NewStringUTF(names[i].c_str());
      if (name == nullptr) {
        // NewStringUTF has left an OutOfMemoryError pending, so no half-filled array is returned.
        // DeleteLocalRef and MonitorExit are among the few JNI calls allowed in that state.
        env->DeleteLocalRef(result);
        result = nullptr;
        break;
      }
      env->SetObjectArrayElement(result, static_cast<jsize>(i), name);
      // Dropped in the loop, since up to 64 strings (32 adapters) would otherwise pile up as local
      // references until the native returns.
      env->DeleteLocalRef(name);
    }
    if (stringClass != nullptr) {
      env->DeleteLocalRef(stringClass);
    }
  }
  env->MonitorExit(self);
  return result;
}

// After a failed open the handle field is 0, because the previous channel was closed first, and
// calls that need a channel throw UsbNoLineException until an open succeeds.
JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_openChannel(JNIEnv* env, jobject self,
                                                                                jstring device, jint channel,
                                                                                jint queueSize)
{
  // An object whose channel is open has it closed first.
  Java_trelvon_lib_transfer_usb_KorvUSBChannel_closeChannel(env, self);
  if (device == nullptr) {
    Throw(env, BridgeInitFailed);
    return;
  }
  const char* name = env->GetStringUTFChars(device, nullptr);
  if (name == nullptr) {
    return;
  }
  int handle = 0;
  int usable = 0;
  const BRIDGE_OUTCOME outcome = CKvUsbBridge::Instance().openChannel(name, channel, queueSize, &handle, &usable);
  // Released on success and failure alike, before Throw; an opened record has its own copy of the
  // name.
  env->ReleaseStringUTFChars(device, name);
  if (Throw(env, outcome)) {
    return;
  }
  env->SetIntField(self, Field(env, self, g_HandleField), handle);
  env->SetIntField(self, Field(env, self, g_UsableField), usable);
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_closeChannel(JNIEnv* env, jobject self)
{
  const int handle = HandleOf(env, self);
  // Closing an object that is closed or was never opened does nothing, which lets openChannel call
  // this every time.
  if (handle == 0) {
    return;
  }
  CKvUsbBridge::Instance().closeChannel(handle);
  env->SetIntField(self, Field(env, self, g_HandleField), 0);
}

JNIEXPORT jint JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_getProperty(JNIEnv* env, jobject self, jint id,
                                                                                jintArray values)
{
  const int handle = LiveHandle(env, self);
  if (handle == 0) {
    Throw(env, BridgeNoLine);
    return 0;
  }
  // A closed channel outranks a null array: with both, Java gets UsbNoLineException.
  if (values == nullptr) {
    ThrowJava(env, "java/lang/NullPointerException");
    return 0;
  }
  const jsize count = env->GetArrayLength(values);
  jint* elements = env->GetIntArrayElements(values, nullptr);
  if (elements == nullptr) {
    return 0;
  }
  int result = 0;
  // An empty array does not reach the bridge, as it has no first value to test.
  const BRIDGE_OUTCOME outcome =
      count == 0 ? BridgeInvalidProperty
                 : CKvUsbBridge::Instance().getProperty(handle, id, reinterpret_cast<int*>(elements), count, &result);
  // Mode 0 copies the new values back to the Java array and frees the elements; JNI_ABORT frees
  // them without copying back.
  env->ReleaseIntArrayElements(values, elements, outcome == BridgeOk ? 0 : JNI_ABORT);
  return Throw(env, outcome) ? 0 : result;
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_setProperty(JNIEnv* env, jobject self, jint id,
                                                                                jintArray values)
{
  const int handle = LiveHandle(env, self);
  if (handle == 0) {
    Throw(env, BridgeNoLine);
    return;
  }
  if (values == nullptr) {
    ThrowJava(env, "java/lang/NullPointerException");
    return;
  }
  const jsize count = env->GetArrayLength(values);
  jint* elements = env->GetIntArrayElements(values, nullptr);
  if (elements == nullptr) {
    return;
  }
  CKvUsbBridge::Instance().setProperty(handle, id, reinterpret_cast<const int*>(elements), count);
  // The elements were only read, so nothing needs copying back.
  env->ReleaseIntArrayElements(values, elements, JNI_ABORT);
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_write(JNIEnv* env, jobject self, jbyteArray data,
                                                                          jint offset, jint length, jint flags)
{
  const int handle = LiveHandle(env, self);
  if (handle == 0) {
    Throw(env, BridgeNoLine);
    return;
  }
  if (data == nullptr) {
    ThrowJava(env, "java/lang/NullPointerException");
    return;
  }
  const jsize size = env->GetArrayLength(data);
  // offset is compared with size - length because offset + length could overflow. For 10 bytes and
  // a length of 4, offset 6 passes and 7 throws; a length above size makes the difference
  // negative, which a non-negative offset always exceeds.
  if (offset < 0 || length < 0 || offset > size - length) {
    ThrowJava(env, "java/lang/ArrayIndexOutOfBoundsException");
    return;
  }
  std::vector<UCHAR> payload(static_cast<size_t>(length));
  env->GetByteArrayRegion(data, offset, length, reinterpret_cast<jbyte*>(payload.data()));
  Throw(env, CKvUsbBridge::Instance().write(handle, payload.data(), length, flags));
}

JNIEXPORT jboolean JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_readDataAvailable(JNIEnv* env, jobject self)
{
  const int handle = LiveHandle(env, self);
  bool available = false;
  // With handle 0 the bridge is not asked. After a throw Java sees the exception and not the
  // returned JNI_FALSE.
  if (Throw(env, handle == 0 ? BridgeNoLine : CKvUsbBridge::Instance().readDataAvailable(handle, &available))) {
    return JNI_FALSE;
  }
  return available ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_readNextBlock__(JNIEnv* env, jobject self)
{
  const int handle = LiveHandle(env, self);
  std::vector<UCHAR> payload;
  const BRIDGE_OUTCOME outcome = handle == 0 ? BridgeNoLine : CKvUsbBridge::Instance().readNextBlock(handle, &payload);
  // Throw clears a pending exception only for BridgeNoLine, so here one is printed and cleared
  // first; FindClass must not run with it pending.
  if (outcome == BridgeNoData && env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
  if (Throw(env, outcome)) {
    return nullptr;
  }
  // A block without payload gives an empty array, not null.
  jbyteArray result = env->NewByteArray(static_cast<jsize>(payload.size()));
  if (result != nullptr) {
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(payload.size()),
                            reinterpret_cast<const jbyte*>(payload.data()));
  }
  return result;
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_readNextBlock___3B(JNIEnv* env, jobject self,
                                                                                       jbyteArray buffer)
{
  const int handle = LiveHandle(env, self);
  if (handle == 0) {
    Throw(env, BridgeNoLine);
    return;
  }
  // A missing array takes no block out of the ring.
  if (buffer == nullptr) {
    ThrowJava(env, "java/lang/NullPointerException");
    return;
  }
  std::vector<UCHAR> payload;
  const BRIDGE_OUTCOME outcome = CKvUsbBridge::Instance().readNextBlock(handle, &payload);
  if (outcome == BridgeNoData && env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
  if (Throw(env, outcome)) {
    return;
  }
  if (static_cast<size_t>(env->GetArrayLength(buffer)) < payload.size()) {
    ThrowJava(env, "java/lang/ArrayIndexOutOfBoundsException");
    return;
  }
  // Bytes of the array behind the payload keep their old values.
  env->SetByteArrayRegion(buffer, 0, static_cast<jsize>(payload.size()),
                          reinterpret_cast<const jbyte*>(payload.data()));
}

JNIEXPORT jboolean JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_isConnected(JNIEnv*, jobject)
{
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_isSuspended(JNIEnv* env, jobject self)
{
  // Takes HandleOf and not LiveHandle, so a closed channel gives JNI_TRUE here instead of an
  // exception.
  return CKvUsbBridge::Instance().isSuspended(HandleOf(env, self)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_trelvon_lib_transfer_usb_KorvUSBChannel_TransmitterReady(JNIEnv* env, jobject self)
{
  const int handle = LiveHandle(env, self);
  bool ready = false;
  if (Throw(env, handle == 0 ? BridgeNoLine : CKvUsbBridge::Instance().transmitterReady(handle, &ready))) {
    return JNI_FALSE;
  }
  return ready ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"

// Runs while the library loads, before Java can call a native, so the folder is set before the
// first bind.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
  if (reason == DLL_PROCESS_ATTACH) {
    debugInit("usbJini");
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof(path));
    // GetModuleFileNameA returns 0 on failure and the buffer size when the path was cut short;
    // both give an empty string here, and with it the folder ".".
    std::string folder(path, length < sizeof(path) ? length : 0);
    const size_t slash = folder.find_last_of("\\/");
    // C:\app\bridge.dll gives C:\app, without the separator, which bind adds.
    CKvUsbBridge::Instance().setModuleFolder(slash == std::string::npos ? std::string(".") : folder.substr(0, slash));
  } else if (reason == DLL_PROCESS_DETACH) {
    debugDone();
  }
  return TRUE;
}
