// The Windows profile a process sees without a PC: Windows 7 Professional SP1 on a 64-bit processor.
#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Asks the version, product, system metric and processor calls in turn and checks that their
// answers describe one and the same 64-bit workstation, whichever pointer width the test itself is
// built with.
TEST(ProfileTest, DefaultProfileAnswersEveryVersionCall)
{
  OSVERSIONINFOEXA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version)));
  EXPECT_EQ(version.dwMajorVersion, 6u);
  EXPECT_EQ(version.dwMinorVersion, 1u);
  EXPECT_EQ(version.wProductType, VER_NT_WORKSTATION);
  DWORD product = 0;
  EXPECT_TRUE(GetProductInfo(6, 1, 0, 0, &product));
  EXPECT_EQ(product, static_cast<DWORD>(PRODUCT_PROFESSIONAL));
  // product still holds the value of the call before, so the 0 expected next shows that this call
  // wrote its answer for version 5.1.
  EXPECT_TRUE(GetProductInfo(5, 1, 0, 0, &product));
  EXPECT_EQ(product, 0u);
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
  SYSTEM_INFO native, own;
  GetNativeSystemInfo(&native);
  GetSystemInfo(&own);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(own.wProcessorArchitecture,
            sizeof(void*) == 4 ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64);
}

} // namespace
