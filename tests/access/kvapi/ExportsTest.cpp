// kvapi's exports in a process without a PC: the ordinal table, the handle check, and the pointer probes, which
// answer E_POINTER before anything is written.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "KvApiLibrary.h"

namespace {

// Loads kvapi once for the suite and calls its exports with invented handles and bad pointers,
// comparing the error codes. The fixture gives each test two adjacent pages, the first readable
// only and the second not accessible. NoAccess() - 4 with a length of 8 therefore has four
// readable bytes followed by four that fault. As the handles are invented too, the code that comes
// back shows which check ran first: KV_ERROR_POINTER means the probe came before the handle check.
class ExportsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(s_Kvapi.Load(KV_KVAPI_DLL)); }

  // A page that can be read but not written, and one behind it that cannot be touched at all.
  void SetUp() override
  {
    // Protection applies to whole pages, so the size is asked for instead of assumed.
    m_Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    m_Memory =
        static_cast<char*>(mmap(nullptr, 2 * m_Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m_Memory, MAP_FAILED);
    // Filled while the page is still writable. It holds no zero byte, so a string that starts in
    // it has no terminator before the second page.
    memset(m_Memory, 'A', m_Page);
    ASSERT_EQ(mprotect(m_Memory, m_Page, PROT_READ), 0);
    ASSERT_EQ(mprotect(m_Memory + m_Page, m_Page, PROT_NONE), 0);
  }
  void TearDown() override { munmap(m_Memory, 2 * m_Page); }

  char* ReadOnly() const { return m_Memory; }
  char* NoAccess() const { return m_Memory + m_Page; }

  static KVAPI_LIBRARY s_Kvapi;
  size_t m_Page = 0;
  char* m_Memory = nullptr;
};

KVAPI_LIBRARY ExportsTest::s_Kvapi;

TEST_F(ExportsTest, OrdinalsNameTheirExports)
{
  // A null name marks an ordinal that must not be exported at all.
  const struct {
    WORD Ordinal;
    const char* Name;
  } cases[] = {{1, "kvOpen"},
               {2, "kvClose"},
               {3, "kvWrite"},
               {4, "kvEnumAdapter"},
               {5, "kvSetProperty"},
               {6, "kvGetProperty"},
               {7, "kvEnumAdapterEx"},
               {10, "kvGetTraceSetting"},
               {11, "kvSetTraceSetting"},
               {12, "kvInit"},
               {13, "kvDone"},
               {99, "debugCaptureOutput"},
               {8, nullptr},
               {9, nullptr},
               {14, nullptr}};
  for (const auto& c : cases) {
    // MAKEINTRESOURCEA passes the ordinal in place of a name pointer; the lookup by name must then
    // give the same address.
    FARPROC byOrdinal = GetProcAddress(s_Kvapi.Module, MAKEINTRESOURCEA(c.Ordinal));
    if (c.Name == nullptr) {
      EXPECT_EQ(byOrdinal, nullptr) << c.Ordinal;
    } else {
      ASSERT_NE(byOrdinal, nullptr) << c.Ordinal;
      EXPECT_EQ(byOrdinal, GetProcAddress(s_Kvapi.Module, c.Name)) << c.Ordinal;
    }
  }
}

TEST_F(ExportsTest, AHandleThatIsNoOpenChannelAnswersSix)
{
  HANDLE bogus = reinterpret_cast<HANDLE>(0x5000);
  char data[8] = {};
  // The buffers and lengths are all valid here, which leaves the handle as the only reason for a
  // refusal.
  int length = sizeof(int);
  int value = 0;
  EXPECT_EQ(s_Kvapi.Close(bogus), KV_ERROR_HANDLE);
  EXPECT_EQ(s_Kvapi.Close(nullptr), KV_ERROR_HANDLE);
  EXPECT_EQ(s_Kvapi.Write(bogus, data, sizeof(data), 0), KV_ERROR_HANDLE);
  EXPECT_EQ(s_Kvapi.SetProperty(bogus, 1, data, sizeof(data)), KV_ERROR_HANDLE);
  EXPECT_EQ(s_Kvapi.GetProperty(bogus, KV_PROPERTY_MAX_TRANSFER_SIZE, &value, &length), KV_ERROR_HANDLE);
}

TEST_F(ExportsTest, PointersAreProbedForTheirSizeBeforeAnythingHappens)
{
  HANDLE bogus = reinterpret_cast<HANDLE>(0x5000);
  int length = 3; // too short for the int of ids 1 and 2
  int value = 0;
  EXPECT_EQ(s_Kvapi.GetProperty(bogus, KV_PROPERTY_MAX_TRANSFER_SIZE, &value, &length), KV_ERROR_POINTER);
  EXPECT_EQ(s_Kvapi.GetProperty(bogus, KV_PROPERTY_HEADER_SIZE, &value, &length), KV_ERROR_POINTER);
  // The length read from this page is 0x41414141, more than enough for an int, so the error can
  // only come from the length pointer not being writable.
  EXPECT_EQ(s_Kvapi.GetProperty(bogus, KV_PROPERTY_MAX_TRANSFER_SIZE, &value, reinterpret_cast<int*>(ReadOnly())),
            KV_ERROR_POINTER);
  length = 16;
  EXPECT_EQ(s_Kvapi.GetProperty(bogus, KV_PROPERTY_PRODUCT_STRING, NoAccess() - 8, &length), KV_ERROR_POINTER);
  // The first four bytes can be read, so a probe of the start alone would let this pass and answer
  // KV_ERROR_HANDLE.
  EXPECT_EQ(s_Kvapi.Write(bogus, NoAccess() - 4, 8, 0), KV_ERROR_POINTER);
  EXPECT_EQ(s_Kvapi.SetProperty(bogus, 1, NoAccess() - 4, 8), KV_ERROR_POINTER);

  // Only the last of the six pointers is bad. The five good ones must keep their 7, which shows
  // that all are probed before the first is written.
  DWORD masks[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_EQ(s_Kvapi.GetTraceSetting(&masks[0], &masks[1], &masks[2], &masks[3], &masks[4],
                                    reinterpret_cast<DWORD*>(ReadOnly())),
            KV_ERROR_POINTER);
  for (DWORD mask : masks) {
    EXPECT_EQ(mask, 7u);
  }
}

TEST_F(ExportsTest, OpenProbesItsPointersAndRefusesNamesWithoutRoom)
{
  // Neither -1 nor 0x77 is a value Open would give here, so a change to either variable is
  // visible.
  int header = -1;
  HANDLE channel = reinterpret_cast<HANDLE>(0x77);
  EXPECT_EQ(s_Kvapi.Open(reinterpret_cast<HANDLE*>(ReadOnly()), &header, "\\\\.\\Telvex3000_1", 3, nullptr, nullptr),
            KV_ERROR_POINTER);
  EXPECT_EQ(s_Kvapi.Open(&channel, reinterpret_cast<int*>(ReadOnly()), "\\\\.\\Telvex3000_1", 3, nullptr, nullptr),
            KV_ERROR_POINTER);
  // The handle is set to null although the call failed on the header pointer, so the caller's old
  // value does not survive.
  EXPECT_EQ(channel, nullptr);
  // A name that runs into memory that cannot be read before its terminator.
  channel = reinterpret_cast<HANDLE>(0x77);
  // Ten readable characters without a terminator, then the page that faults.
  EXPECT_EQ(s_Kvapi.Open(&channel, &header, NoAccess() - 10, 3, nullptr, nullptr), KV_ERROR_POINTER);
  EXPECT_EQ(channel, nullptr);
  for (const size_t length : {size_t{50}, size_t{200}}) {
    // The prefix is 4 characters long, so the names are 4 + 46 = 50 and 4 + 196 = 200 characters.
    const std::string name = "\\\\.\\" + std::string(length - 4, 'x');
    channel = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(s_Kvapi.Open(&channel, &header, name.c_str(), 3, nullptr, nullptr), KV_ERROR_DEVICE) << length;
    EXPECT_EQ(channel, nullptr);
  }
  // No PC: the device cannot be opened.
  EXPECT_EQ(s_Kvapi.Open(&channel, &header, "\\\\.\\Telvex3000_1", 3, nullptr, nullptr), KV_ERROR_DEVICE);
  EXPECT_EQ(channel, nullptr);
  // Not one of the failed opens above has written the header size.
  EXPECT_EQ(header, -1);
}

void CountAdapter(void* context, const char*, const char*)
{
  ++*static_cast<int*>(context);
}

TEST_F(ExportsTest, WithoutAdaptersTheEnumerationFindsNoneAndCallsNothing)
{
  int calls = 0;
  EXPECT_EQ(s_Kvapi.EnumAdapterEx(&calls, CountAdapter), 0u);
  // A null callback does no harm here, as there is no adapter to report.
  EXPECT_EQ(s_Kvapi.EnumAdapter(nullptr, nullptr), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(ExportsTest, SetTraceSettingAnswersZeroWithoutDriversAndInitAndDoneAnswerZero)
{
  EXPECT_EQ(s_Kvapi.SetTraceSetting(1, 2, 3, 4, 5, 6), 0u);
  // Both pointers are null and the answer is still 0, so Init takes null for either.
  EXPECT_EQ(s_Kvapi.Init(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(s_Kvapi.Done(), 0u);
}

} // namespace
