// The isdn connection API over the kvcapi double: instances and handles, the property table, the result mappings
// and the calling order.
#include "IsdnApi.h"
#include "IsdnTestBench.h"

namespace {

// Calls the isdn functions and checks three things: the returned status, the raw CAPI message or
// registration record the double kept, and the trace text. The fixture owns one instance and one
// connection handle. Open makes them in the order the API needs, instance first, and TearDown
// gives them back in reverse. A test that closes one of them itself sets the member to null, which
// is how TearDown knows what is left. The parameterized suites run one body over a table of values
// and expected results.
ULONG_PTR NTAPI Ignore(PVOID, ULONG, CCapiMessageHandler*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR)
{
  return 0;
}

class IsdnApiTest : public IsdnBench {
protected:
  void TearDown() override
  {
    if (Handle != nullptr) {
      // A close can wait for a hang-up, and the manual clock stands still unless somebody moves
      // it, so the close runs under WithClock.
      WithClock([this] { EXPECT_EQ(STATUS_SUCCESS, isdnClose(Handle)); });
    }
    if (Instance != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, isdnDone(Instance));
    }
    // The device name is set without a handle and so outlasts the instance. InitFailureTest
    // changes it; putting it back keeps the next test from opening the wrong device.
    isdnSetProperty(nullptr, ipDeviceName, reinterpret_cast<ULONG_PTR>("\\Device\\CAPI201"), 4);
    IsdnBench::TearDown();
  }

  void Open()
  {
    ASSERT_EQ(STATUS_SUCCESS, isdnInit(&Instance, 1, 2048));
    ASSERT_EQ(STATUS_SUCCESS, isdnOpen(Instance, 1, Ignore, this, &Handle));
  }

  // The last message the application sent.
  std::vector<UCHAR> LastSent()
  {
    // Earlier messages of the same take are dropped. Nothing sent gives an empty vector, so
    // callers check the size before they index.
    std::vector<capidouble::PUT> Puts = capidouble::TakePuts(1);
    return Puts.empty() ? std::vector<UCHAR>() : Puts.back().Message;
  }

  PVOID Instance = nullptr;
  PVOID Handle = nullptr;
};

TEST_F(IsdnApiTest, InitRegistersTwelveSmallBlocksOrEightLargeOnes)
{
  // The two sizes sit on either side of the limit: 256 still gets 12 blocks, 257 already gets 8.
  for (ULONG BufferSize : {256u, 257u}) {
    SCOPED_TRACE(BufferSize);
    ASSERT_EQ(STATUS_SUCCESS, isdnInit(&Instance, 1, BufferSize));
    std::vector<UCHAR> Record = capidouble::RegisterRecord(1);
    ASSERT_EQ(8u, Record.size());
    EXPECT_EQ(BufferSize == 256 ? 12 : 8, Record[4]);
    // The record is little-endian: 257 arrives as the bytes 1 and 1, and 1 | 1 << 8 is 257 again,
    // since the shift binds tighter than the or.
    EXPECT_EQ(BufferSize, static_cast<ULONG>(Record[6] | Record[7] << 8));
    EXPECT_EQ(4096, Record[0] | Record[1] << 8);
    EXPECT_EQ(STATUS_SUCCESS, isdnDone(Instance));
    // Without this, TearDown would finish the last instance a second time.
    Instance = nullptr;
  }
}

struct INIT_CASE {
  const char* Name;
  const char* Device;
  NTSTATUS RegisterAnswer;
  // True lets the registration succeed but hand out application id 0, a failure that the status
  // alone does not show.
  bool AnswerZero;
  NTSTATUS Result;
};

class InitFailureTest : public IsdnApiTest, public ::testing::WithParamInterface<INIT_CASE> {};

TEST_P(InitFailureTest, FailedInitLeavesNothing)
{
  isdnSetProperty(nullptr, ipDeviceName, reinterpret_cast<ULONG_PTR>(GetParam().Device), 4);
  capidouble::SetRegisterAnswer(GetParam().RegisterAnswer, GetParam().AnswerZero);
  // A non-null start value proves that a failed isdnInit writes null itself and does not merely
  // leave the variable alone.
  PVOID Made = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(GetParam().Result, isdnInit(&Made, 1, 2048));
  EXPECT_EQ(nullptr, Made);
  // In the last two cases the device exists, so this also shows that a failure after the open
  // closes the device again.
  EXPECT_EQ(0u, capidouble::Opens());
}

// The refused registration's own status does not come through: it yields the same
// STATUS_INVALID_LEVEL as a missing device. Only the zero id has a result of its own.
INSTANTIATE_TEST_SUITE_P(
    Results, InitFailureTest,
    ::testing::Values(INIT_CASE{"NoDevice", "\\Device\\CAPI202", STATUS_SUCCESS, false, STATUS_INVALID_LEVEL},
                      INIT_CASE{"RegisterRefused", "\\Device\\CAPI201", STATUS_INSUFFICIENT_RESOURCES, false,
                                STATUS_INVALID_LEVEL},
                      INIT_CASE{"ApplicationIdZero", "\\Device\\CAPI201", STATUS_SUCCESS, true, STATUS_ACCESS_DENIED}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(IsdnApiTest, NullInstancePointerIsRefused)
{
  EXPECT_EQ(STATUS_INVALID_PARAMETER, isdnInit(nullptr, 1, 2048));
  EXPECT_TRUE(Traced("! phInstance is ZERO"));
}

struct PROPERTY_CASE {
  const char* Name;
  ULONG Property;
  // Holds a number or a pointer cast to an integer, depending on the property.
  ULONG_PTR Value;
  // Mixes 0, 16-bit codes such as 0x3004 and full NTSTATUS values, hence ULONG and not NTSTATUS.
  ULONG Result;
};

class PropertyTest : public IsdnApiTest, public ::testing::WithParamInterface<PROPERTY_CASE> {};

TEST_P(PropertyTest, PropertyAnswersAsTabled)
{
  Open();
  EXPECT_EQ(GetParam().Result, isdnSetProperty(Handle, GetParam().Property, GetParam().Value, 4));
  // No property is taken on a handle that is not one.
  if (GetParam().Property != ipDeviceName && GetParam().Property != ipBlockSize) {
    EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_HANDLE),
              isdnSetProperty(reinterpret_cast<PVOID>(0x1234), GetParam().Property, GetParam().Value, 4));
  }
}

// Both constants live at namespace scope because the table stores only their addresses, which must
// still be valid when the cases run.
const UCHAR Llc[] = {3, 0x88, 0x90, 0xA1};
const ISDN_CALLBACK_RECORD CallbackRecord = {Ignore, nullptr};

// Range checks come in pairs of a good and a bad value: bit rate 2400 gives 0, 2000 gives 0x3004.
// The block size is refused here only because the handle is a connection; on an instance it is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Table, PropertyTest,
    ::testing::Values(
        PROPERTY_CASE{"B1", ipB1Protocol, 1, 0}, PROPERTY_CASE{"B2", ipB2Protocol, 1, 0},
        PROPERTY_CASE{"B3", ipB3Protocol, 0, 0}, PROPERTY_CASE{"InfoMask", ipInfoMask, 64, 0},
        PROPERTY_CASE{"Cip", ipCipValue, 2, 0}, PROPERTY_CASE{"Msn", ipMsn, reinterpret_cast<ULONG_PTR>("4711"), 0},
        PROPERTY_CASE{"CipMask", ipCipMask, 4, 0}, PROPERTY_CASE{"Controller", ipController, 1, 0},
        PROPERTY_CASE{"Tei", ipTei, 5, 0}, PROPERTY_CASE{"Llc", ipLlc, reinterpret_cast<ULONG_PTR>(Llc), 0},
        PROPERTY_CASE{"BitRate2400", ipBitRate, 2400, 0}, PROPERTY_CASE{"BitRate2000", ipBitRate, 2000, 0x3004},
        PROPERTY_CASE{"Parity2", ipParity, 2, 0}, PROPERTY_CASE{"Parity3", ipParity, 3, 0x3004},
        PROPERTY_CASE{"Bits7", ipBitsPerCharacter, 7, 0}, PROPERTY_CASE{"Bits6", ipBitsPerCharacter, 6, 0x3004},
        PROPERTY_CASE{"Stop1", ipStopBits, 1, 0}, PROPERTY_CASE{"Stop2", ipStopBits, 2, 0x3004},
        PROPERTY_CASE{"Voice", ipProfileVoice, 0, 0}, PROPERTY_CASE{"X75", ipProfileX75, 0, 0},
        PROPERTY_CASE{"Ppp", ipProfilePpp, 0, 0}, PROPERTY_CASE{"X25", ipProfileX25, 0, 0},
        PROPERTY_CASE{"V120", ipProfileV120, 0, 0}, PROPERTY_CASE{"X31", ipProfileX31, 0, 0},
        PROPERTY_CASE{"Transparent", ipProfileTransparent, 0, 0},
        PROPERTY_CASE{"BlockSizeOnAConnection", ipBlockSize, 512, 0xC00000BB},
        PROPERTY_CASE{"Callback", ipCallback, reinterpret_cast<ULONG_PTR>(&CallbackRecord), 0},
        PROPERTY_CASE{"Accepted", ipAccepted, 99, 0}, PROPERTY_CASE{"DataSize", ipDataSize, 1024, 0},
        PROPERTY_CASE{"Refused", ipRefused, 0, 0x2007}, PROPERTY_CASE{"Unknown5", 5, 0, 0xC000021B},
        PROPERTY_CASE{"Unknown44", 44, 0, 0xC000021B}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(IsdnApiTest, ProfilesAndProtocolsReachTheConnectRequest)
{
  Open();
  // Properties go in before isdnConnect, which builds the request from them.
  isdnSetProperty(Handle, ipProfileVoice, 0, 4);
  isdnSetProperty(Handle, ipMsn, reinterpret_cast<ULONG_PTR>("4711"), 4);
  ASSERT_EQ(0u, isdnConnect(Handle, "123", nullptr, nullptr));
  std::vector<UCHAR> Request = LastSent();
  ASSERT_GT(Request.size(), 24u);
  EXPECT_EQ(4, Request[12]) << "CIP 4 of the voice profile";
  // The called number starts at 14 and takes five bytes for "123": length, type and three digits.
  // The MSN therefore starts at 19, its length 6 covering two leading bytes and four digits.
  // Dialling a longer number would shift these offsets.
  EXPECT_EQ((std::vector<UCHAR>{6, 0, 0x80, '4', '7', '1', '1'}),
            std::vector<UCHAR>(Request.begin() + 19, Request.begin() + 26));
  std::vector<UCHAR> BProtocol = {9, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  // Searched for, not indexed, because the numbers in front of it vary in length.
  EXPECT_NE(std::search(Request.begin(), Request.end(), BProtocol.begin(), BProtocol.end()), Request.end());
  EXPECT_TRUE(Traced("set profile voice"));
}

TEST_F(IsdnApiTest, BlockSizeOfAnInstanceRegistersAgain)
{
  Open();
  ASSERT_EQ(STATUS_SUCCESS, isdnClose(Handle));
  Handle = nullptr;
  EXPECT_EQ(0u, isdnSetProperty(Instance, ipBlockSize, 512, 4));
  // A changed block size needs a new registration: the old one is released once, and the new
  // record carries 512 as the bytes 0 and 2.
  EXPECT_EQ(1u, capidouble::Releases());
  std::vector<UCHAR> Record = capidouble::RegisterRecord(1);
  ASSERT_EQ(8u, Record.size());
  EXPECT_EQ(512, Record[6] | Record[7] << 8);
}

TEST_F(IsdnApiTest, StoppingTheListenWithCipMaskZero)
{
  Open();
  ASSERT_EQ(0u, isdnListen(Handle, 64));
  // Takes the first listen request away, so the one examined below can only come from the stop.
  LastSent();
  ASSERT_EQ(0u, isdnSetProperty(Handle, ipCipMask, 0, 4));
  ASSERT_EQ(0u, isdnListen(Handle, 0));
  std::vector<UCHAR> Request = LastSent();
  // Twelve bytes up to and including the controller, three masks of four bytes and two empty
  // structures of one byte each make 26.
  ASSERT_EQ(26u, Request.size());
  EXPECT_EQ(0x8005, Request[4] | Request[5] << 8);
  EXPECT_EQ((std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 0}),
            std::vector<UCHAR>(Request.begin() + 12, Request.begin() + 20))
      << "info mask 0 and CIP mask 0";
}

TEST_F(IsdnApiTest, ClosedHandleIsInvalidForEveryFunction)
{
  Open();
  PVOID Closed = Handle;
  ASSERT_EQ(STATUS_SUCCESS, isdnClose(Handle));
  Handle = nullptr;
  EXPECT_EQ(STATUS_INVALID_HANDLE, isdnClose(Closed));
  EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_HANDLE), isdnConnect(Closed, "123", nullptr, nullptr));
  EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_HANDLE), isdnListen(Closed, 64));
  EXPECT_EQ(STATUS_INVALID_HANDLE, isdnAcceptCall(Closed, 0));
  EXPECT_EQ(STATUS_INVALID_HANDLE, isdnTransmit(Closed, nullptr, 0, 0));
  EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_HANDLE), isdnConfirmReceive(Closed));
  EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_HANDLE), isdnDisconnect(Closed, 0));
  // A connection handle, closed or not, is no instance. Handle has to stay null here, or TearDown
  // would close it.
  EXPECT_EQ(STATUS_INVALID_HANDLE, isdnOpen(Closed, 1, Ignore, this, &Handle));
  EXPECT_EQ(nullptr, Handle);
  // The refused calls must not have put anything on the wire.
  EXPECT_TRUE(capidouble::TakePuts(1).empty());
}

TEST_F(IsdnApiTest, ResultsOfTheConnectionAreMapped)
{
  Open();
  // No call is waiting, so there is nothing to accept.
  EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, isdnAcceptCall(Handle, 0));
  capidouble::SetPutStatus(STATUS_INSUFFICIENT_RESOURCES);
  UCHAR Block[4] = {};
  // The caller sees one fixed status whatever the put failed with; the cause survives only in the
  // trace, where 9A is the low end of 0xC000009A, STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(STATUS_ACCESS_DENIED, isdnTransmit(Handle, Block, sizeof(Block), 0));
  EXPECT_TRUE(Traced("! messageHandler->transmit() failed 9A"));
  capidouble::SetPutStatus(STATUS_SUCCESS);
  EXPECT_EQ(STATUS_SUCCESS, isdnTransmit(Handle, Block, sizeof(Block), 0));
  EXPECT_EQ(0u, isdnDisconnect(Handle, 0)) << "nothing up: the hang-up is done at once";
  EXPECT_TRUE(Traced("isdnDisconnnect() 0"));
}

TEST_F(IsdnApiTest, X25ParametersGoIntoTheConnectB3Request)
{
  Open();
  isdnSetProperty(Handle, ipProfileX25, 0, 4);
  ISDN_X25_PARAMETERS X25 = {"1234", "567", 0, nullptr, 0, nullptr};
  ASSERT_EQ(0u, isdnConnect(Handle, "123", "99", &X25));
  std::vector<UCHAR> Request = LastSent();
  ASSERT_GT(Request.size(), 20u);
  // No MSN is set, so the calling number at 19 is a single zero length and 20 is the length of the
  // called subaddress. It is 0 although "99" was passed.
  EXPECT_EQ(0, Request[20]) << "an X.25 call goes out without a subaddress";
  EXPECT_TRUE(Traced("isdnConnect(), hIsdn " + kvtest::windowsFormat("%p", Handle) + " <123>"));
}

} // namespace
