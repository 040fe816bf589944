// The natives of the Java tests' FakeKvapi class, over the fake's controls.
#include <jni.h>

#include <vector>

#include "FakeKvapi.h"

extern "C" {

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_FakeKvapi_reset(JNIEnv*, jclass)
{
  FakeKvapiReset();
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_FakeKvapi_setAdapters(JNIEnv* env, jclass, jstring text)
{
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars != nullptr) {
    FakeKvapiSetAdapters(chars);
    env->ReleaseStringUTFChars(text, chars);
  }
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_FakeKvapi_setResults(JNIEnv*, jclass, jint open, jint write,
                                                                          jint maxTransferSize, jint headerSize)
{
  FakeKvapiSetResults(static_cast<DWORD>(open), static_cast<DWORD>(write), maxTransferSize, headerSize);
}

JNIEXPORT void JNICALL Java_trelvon_lib_transfer_usb_FakeKvapi_holdWrites(JNIEnv*, jclass, jboolean hold)
{
  FakeKvapiHoldWrites(hold ? TRUE : FALSE);
}

JNIEXPORT jint JNICALL Java_trelvon_lib_transfer_usb_FakeKvapi_releaseWrites(JNIEnv*, jclass)
{
  return static_cast<jint>(FakeKvapiReleaseWrites());
}

JNIEXPORT jint JNICALL Java_trelvon_lib_transfer_usb_FakeKvapi_injectBlocks(JNIEnv* env, jclass, jbyteArray block,
                                                                            jint count)
{
  std::vector<UCHAR> bytes(static_cast<size_t>(env->GetArrayLength(block)));
  env->GetByteArrayRegion(block, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  return static_cast<jint>(
      FakeKvapiInjectBlocks(bytes.data(), static_cast<DWORD>(bytes.size()), static_cast<DWORD>(count)));
}

} // extern "C"
