// The exports of the CAPI library in a process that reaches no PC: their ordinals, the checks of the caller's
// arguments, and what every function answers when the CAPI device cannot be opened.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "CapiLibrary.h"

namespace {

// Loads the CAPI library once for the whole suite and calls its exports where no device can be
// opened, so each expected code shows which check answers first. The tests share the loaded
// library and one inaccessible page, which stands in for a bad caller pointer. No test registers
// an application successfully, so none depends on another's state or order.
class ExportsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // Cleared before the load, so that a value inherited from the environment is not there when
    // the library starts.
    unsetenv("KV_MACHINE");
    ASSERT_TRUE(s_Capi.Load(KV_CAPI20_DLL));
    // A page that can be neither read nor written.
    s_NoAccess = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null, so a null check would let a failed mapping
    // through.
    ASSERT_NE(s_NoAccess, MAP_FAILED);
  }
  static CAPI_LIBRARY s_Capi;
  static void* s_NoAccess;
};

CAPI_LIBRARY ExportsTest::s_Capi;
void* ExportsTest::s_NoAccess = nullptr;

TEST_F(ExportsTest, OrdinalsNameTheStandardExportsAndTheDebugSink)
{
  const struct {
    WORD Ordinal;
    const char* Name;
  } Exports[] = {{1, "CAPI_REGISTER"},    {2, "CAPI_RELEASE"},           {3, "CAPI_PUT_MESSAGE"},
                 {4, "CAPI_GET_MESSAGE"}, {5, "CAPI_WAIT_FOR_SIGNAL"},   {6, "CAPI_GET_MANUFACTURER"},
                 {7, "CAPI_GET_VERSION"}, {8, "CAPI_GET_SERIAL_NUMBER"}, {9, "CAPI_GET_PROFILE"},
                 {10, "CAPI_INSTALLED"},  {99, "debugCaptureOutput"}};
  for (const auto& Export : Exports) {
    void* byName = reinterpret_cast<void*>(GetProcAddress(s_Capi.Module, Export.Name));
    EXPECT_NE(byName, nullptr) << Export.Name;
    EXPECT_EQ(s_Capi.Ordinal(Export.Ordinal), byName) << Export.Name;
  }
  // 11 is the first number after the contiguous 1 to 10; the gap up to 99 must resolve to nothing.
  EXPECT_EQ(s_Capi.Ordinal(11), nullptr);
}

TEST_F(ExportsTest, UnwritableResultBuffersAreRefusedAsResourceErrors)
{
  DWORD word = 0;
  auto* noAccess = static_cast<DWORD*>(s_NoAccess);
  auto* text = static_cast<char*>(s_NoAccess);
  EXPECT_EQ(s_Capi.Register(1024, 1, 7, 2048, nullptr), 0x1108u);
  EXPECT_EQ(s_Capi.Register(1024, 1, 7, 2048, noAccess), 0x1108u);
  EXPECT_EQ(s_Capi.GetManufacturer(text), 0x1108u);
  EXPECT_EQ(s_Capi.GetManufacturer(nullptr), 0x1108u);
  EXPECT_EQ(s_Capi.GetSerialNumber(text), 0x1108u);
  EXPECT_EQ(s_Capi.GetProfile(text, 1), 0x1108u);
  // Controller 7 with a good buffer is answered with 0, so 0x1108 here shows that the buffer is
  // checked before the controller number.
  EXPECT_EQ(s_Capi.GetProfile(nullptr, 7), 0x1108u);
  // One bad pointer at a time, in each of the four positions, so a check left out for a single
  // argument shows.
  EXPECT_EQ(s_Capi.GetVersion(noAccess, &word, &word, &word), 0x1108u);
  EXPECT_EQ(s_Capi.GetVersion(&word, noAccess, &word, &word), 0x1108u);
  EXPECT_EQ(s_Capi.GetVersion(&word, &word, noAccess, &word), 0x1108u);
  EXPECT_EQ(s_Capi.GetVersion(&word, &word, &word, nullptr), 0x1108u);
}

TEST_F(ExportsTest, UnknownApplicationIsRefusedBeforeItsMessageIsLookedAt)
{
  // A marker that is never dereferenced: still 1 after GetMessage, it proves the refused call did
  // not write the caller's pointer.
  LPVOID message = reinterpret_cast<LPVOID>(1);
  EXPECT_EQ(s_Capi.Release(1), 0x1101u);
  EXPECT_EQ(s_Capi.PutMessage(1, s_NoAccess), 0x1101u);
  EXPECT_EQ(s_Capi.GetMessage(1, &message), 0x1101u);
  EXPECT_EQ(message, reinterpret_cast<LPVOID>(1));
  EXPECT_EQ(s_Capi.GetMessage(0, static_cast<LPVOID*>(s_NoAccess)), 0x1101u);
  EXPECT_EQ(s_Capi.WaitForSignal(1), 0x1101u);
}

TEST_F(ExportsTest, WithoutTheDeviceEveryFunctionSaysCapiIsNotInstalled)
{
  // Starts nonzero, so the 0 expected below must have been written by the failing Register.
  DWORD applId = 77;
  EXPECT_EQ(s_Capi.Register(1024, 1, 7, 2048, &applId), 0x1109u);
  EXPECT_EQ(applId, 0u);
  EXPECT_EQ(s_Capi.Installed(), 0x1109u);
  char text[64] = "untouched";
  EXPECT_EQ(s_Capi.GetManufacturer(text), 0x1109u);
  EXPECT_EQ(s_Capi.GetSerialNumber(text), 0x1109u);
  EXPECT_STREQ(text, "untouched");
  DWORD words[4] = {9, 9, 9, 9};
  EXPECT_EQ(s_Capi.GetVersion(&words[0], &words[1], &words[2], &words[3]), 0x1109u);
  EXPECT_EQ(words[0], 9u);
  UCHAR profile[64];
  for (DWORD controller = 0; controller <= 4; controller++) {
    EXPECT_EQ(s_Capi.GetProfile(profile, controller), 0x1109u) << controller;
  }
  // A controller above 4 needs no driver: no such controller, an empty profile.
  memset(profile, 0xAA, sizeof(profile));
  // The 0xAA fill makes the 64 zeros proof that the call cleared the whole buffer.
  EXPECT_EQ(s_Capi.GetProfile(profile, 7), 0u);
  EXPECT_EQ(std::vector<UCHAR>(profile, profile + 64), std::vector<UCHAR>(64, 0));
}

} // namespace
