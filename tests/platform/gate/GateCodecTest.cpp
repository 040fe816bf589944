// The gate's frames: the same bytes from a 64-bit and a 32-bit build, and refusal of every malformed frame.
#include <random>

#include <gtest/gtest.h>

#include <gate/GateCodec.h>

// The libFuzzer entry, called directly by the last test here. It aborts the process when a decoded
// request is inconsistent, so its return value tells nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A valid read request of 36 bytes: a 16-byte header and a body of 4 + 4 + 8 + 4 = 20. The
// malformed cases below patch it by byte offset, so a change of layout here must be followed
// there.
std::vector<UCHAR> ReadFrame()
{
  CGateWriter read;
  read.U32(0x24);
  read.U32(1024);
  read.U64(0x1122334455667788ULL);
  read.U32(77);
  return GateFrame(GateRead, 9, read.Buffer());
}

TEST(GateCodecTest, FramesHaveFixedLittleEndianBytesInEveryBuild)
{
  // Written out by hand, so that an error made alike in the writer and the decoder still shows.
  // The length field, 20, counts the body without the header, and the 64-bit offset follows the
  // two words directly.
  const std::vector<UCHAR> expected = {
      'K',  'V', 'G', 'T', 1, 0, 4, 0, 20,   0,    0,    0,    9,    0,    0,    0, // header
      0x24, 0,   0,   0,   0, 4, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 77, 0, 0, 0};
  EXPECT_EQ(ReadFrame(), expected);
  GATE_REQUEST request{};
  ASSERT_EQ(GateDecodeRequest(expected.data(), expected.size(), &request), STATUS_SUCCESS);
  EXPECT_EQ(request.Handle, 0x24u);
  EXPECT_EQ(request.Length, 1024u);
  EXPECT_EQ(request.ByteOffset, 0x1122334455667788ULL);
  EXPECT_EQ(request.ThreadId, 77u);

  // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, yet the reply has to bring its
  // data along: here the first three bytes of the frame above.
  const std::vector<UCHAR> reply = GateReplyFrame(GateRead, 9, STATUS_BUFFER_OVERFLOW, 0, 3, expected.data(), 3);
  GATE_REPLY decoded{};
  ASSERT_EQ(GateDecodeReply(reply.data(), reply.size(), &decoded), STATUS_SUCCESS);
  EXPECT_EQ(decoded.Status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(decoded.Information, 3u);
  EXPECT_EQ(decoded.Data, std::vector<UCHAR>(expected.begin(), expected.begin() + 3));
}

TEST(GateCodecTest, MalformedFramesAreRefused)
{
  const std::vector<UCHAR> good = ReadFrame();
  // Each case overwrites one byte and then changes the frame's length; writing 'K' at 0 changes
  // nothing, which leaves the length as the only difference. Offset 11 is the top byte of the body
  // length, so 0x10 turns 20 into 0x10000014. Offset 22 is the third byte of the read length, so
  // 0x20 turns 1024 into 0x200400.
  struct {
    const char* Name;
    size_t Offset;
    UCHAR Value;
    int LengthChange;
    NTSTATUS Expected;
  } cases[] = {
      {"wrong magic", 0, 'X', 0, STATUS_INVALID_PARAMETER},
      {"other version", 4, 2, 0, STATUS_NOT_SUPPORTED},
      {"unknown type", 6, 0x63, 0, STATUS_INVALID_DEVICE_REQUEST},
      {"length beyond the limit", 11, 0x10, 0, STATUS_BUFFER_OVERFLOW},
      {"one byte missing", 0, 'K', -1, STATUS_INFO_LENGTH_MISMATCH},
      {"one byte left over", 0, 'K', 1, STATUS_INFO_LENGTH_MISMATCH},
      {"read above the transfer limit", 22, 0x20, 0, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<UCHAR> frame = good;
    frame[c.Offset] = c.Value;
    // A LengthChange of -1 wraps in the unsigned addition and gives 35 from 36. The header still
    // announces 20 body bytes, hence the mismatch.
    frame.resize(frame.size() + c.LengthChange);
    GATE_REQUEST request{};
    EXPECT_EQ(GateDecodeRequest(frame.data(), frame.size(), &request), c.Expected);
  }
}

TEST(GateCodecTest, NamesWithEmbeddedNulOrOddLengthAreRefused)
{
  // The explicit length of 7 keeps the zero and the Y behind it; built from the pointer alone the
  // string would end at the zero. The second name is empty.
  for (const std::u16string& name : {std::u16string(u"\\\\.\\X\0Y", 7), std::u16string()}) {
    CGateWriter create;
    create.U32(0);
    create.U32(0);
    create.U32(3);
    create.U32(0);
    create.Name(name);
    const std::vector<UCHAR> frame = GateFrame(GateCreate, 1, create.Buffer());
    GATE_REQUEST request{};
    EXPECT_EQ(GateDecodeRequest(frame.data(), frame.size(), &request), STATUS_INVALID_PARAMETER);
  }
}

// The device event requests: a handle registration carries the file handle and the process's number for it, an
// answer grants (1) or refuses (0) and nothing else, and the bodiless ones take no bytes.
TEST(GateCodecTest, DeviceEventRequestsCarryTheirNumbersAndAnAnswerIsOneOrZero)
{
  struct {
    const char* Name;
    USHORT Type;
    std::vector<ULONG> Words;
    NTSTATUS Expected;
  } cases[] = {
      {"handle registration", GateNotifyHandle, {0x2C, 7}, STATUS_SUCCESS},
      {"handle registration without its number", GateNotifyHandle, {0x2C}, STATUS_INVALID_PARAMETER},
      {"registration closed", GateNotifyHandleClose, {7}, STATUS_SUCCESS},
      {"granted", GateDevEventAnswer, {5, 1}, STATUS_SUCCESS},
      {"refused", GateDevEventAnswer, {5, 0}, STATUS_SUCCESS},
      {"an answer that is neither", GateDevEventAnswer, {5, 2}, STATUS_INVALID_PARAMETER},
      {"power registration", GateNotifyPower, {}, STATUS_SUCCESS},
      {"power registration with a body", GateNotifyPower, {1}, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CGateWriter body;
    for (ULONG word : c.Words) {
      body.U32(word);
    }
    const std::vector<UCHAR> frame = GateFrame(c.Type, 3, body.Buffer());
    GATE_REQUEST request{};
    ASSERT_EQ(GateDecodeRequest(frame.data(), frame.size(), &request), c.Expected);
    // The two-word bodies land in different fields: {0x2C, 7} becomes Handle 0x2C and Index 7,
    // while {5, 1} becomes Index 5 and Answer 1. For the one-word registration close only the
    // status is checked.
    if (c.Expected == STATUS_SUCCESS && c.Words.size() == 2) {
      EXPECT_EQ(c.Type == GateNotifyHandle ? request.Handle : request.Index, c.Words[0]);
      EXPECT_EQ(c.Type == GateNotifyHandle ? request.Index : request.Answer, c.Words[1]);
    }
  }
}

// A process's files: the module list (host paths, each ending in a zero) and the one path asked about arrive as
// sent; a count beyond what follows or beyond the request's limit, or a byte behind the list, is refused.
TEST(GateCodecTest, FileRequestsCarryTheirPathsAndRefuseCountsThatDoNotFit)
{
  // The zeros are added as characters because a zero within a literal would end the string. The
  // list is 28 + 17 = 45 bytes, so the cases below announce 45, 46 for one cut short and 44 for
  // one with a byte left over.
  const std::string modules = std::string("/m/C/Windows/System32/a.exe") + '\0' + "/m/D/setup/b.dll" + '\0';
  const std::string file = "/m/D/setup/b.dll";
  // Count is kept apart from Bytes so that the two can disagree. In the cases beyond a limit they
  // agree, which leaves the limit as the only ground for refusal.
  struct {
    const char* Name;
    USHORT Type;
    ULONG Count;
    std::string Bytes;
    NTSTATUS Expected;
  } cases[] = {
      {"module list", GateModules, static_cast<ULONG>(modules.size()), modules, STATUS_SUCCESS},
      {"empty module list", GateModules, 0, "", STATUS_SUCCESS},
      {"module list cut short", GateModules, static_cast<ULONG>(modules.size()) + 1, modules, STATUS_INVALID_PARAMETER},
      {"module list with a byte behind it", GateModules, static_cast<ULONG>(modules.size()) - 1, modules,
       STATUS_INVALID_PARAMETER},
      {"module list beyond the transfer limit", GateModules, KV_GATE_MAX_TRANSFER + 1,
       std::string(KV_GATE_MAX_TRANSFER + 1, 'a'), STATUS_INVALID_PARAMETER},
      {"file asked about", GateFileInUse, static_cast<ULONG>(file.size()), file, STATUS_SUCCESS},
      {"file cut short", GateFileInUse, static_cast<ULONG>(file.size()) + 4, file, STATUS_INVALID_PARAMETER},
      {"file with a byte behind it", GateFileInUse, static_cast<ULONG>(file.size()) - 1, file,
       STATUS_INVALID_PARAMETER},
      {"file of the longest name", GateFileInUse, KV_GATE_MAX_NAME_BYTES, std::string(KV_GATE_MAX_NAME_BYTES, 'a'),
       STATUS_SUCCESS},
      {"file longer than a name", GateFileInUse, KV_GATE_MAX_NAME_BYTES + 1,
       std::string(KV_GATE_MAX_NAME_BYTES + 1, 'a'), STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CGateWriter body;
    body.U32(c.Count);
    body.Bytes(c.Bytes.data(), c.Bytes.size());
    const std::vector<UCHAR> frame = GateFrame(c.Type, 11, body.Buffer());
    GATE_REQUEST request{};
    ASSERT_EQ(GateDecodeRequest(frame.data(), frame.size(), &request), c.Expected);
    if (c.Expected == STATUS_SUCCESS) {
      EXPECT_EQ(request.Header.Type, c.Type);
      EXPECT_EQ(request.Header.Sequence, 11u);
      // Compares the whole byte string, so the zeros between and behind the module paths must
      // survive too.
      EXPECT_EQ(std::string(request.Data.begin(), request.Data.end()), c.Bytes);
    }
  }
  // The answer to a file asked about is its Information: 1 in use, 0 free.
  for (ULONG inUse : {0u, 1u}) {
    const std::vector<UCHAR> reply = GateReplyFrame(GateFileInUse, 11, STATUS_SUCCESS, 0, inUse, nullptr, 0);
    GATE_REPLY decoded{};
    ASSERT_EQ(GateDecodeReply(reply.data(), reply.size(), &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded.Header.Type, GateFileInUse | GATE_REPLY_BIT);
    EXPECT_EQ(decoded.Information, inUse);
    EXPECT_TRUE(decoded.Data.empty());
  }
}

// The fuzz entry over mutations of valid frames, so every build runs it, not only the libFuzzer one.
TEST(GateCodecTest, FuzzEntryHoldsOnMutatedFrames)
{
  // The fixed seed makes each run try the same frames, so a failure can be repeated.
  std::mt19937 random(12345);
  CGateWriter file;
  file.U32(4);
  file.Bytes("/m/x", 4);
  const std::vector<UCHAR> seeds[] = {ReadFrame(), GateFrame(GateModules, 5, file.Buffer()),
                                      GateFrame(GateFileInUse, 6, file.Buffer())};
  for (int i = 0; i < 30000; i++) {
    // Each round starts from an intact seed, 10000 rounds for each of the three, so damage does
    // not pile up.
    std::vector<UCHAR> frame = seeds[i % 3];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; e++) {
      frame[random() % frame.size()] = static_cast<UCHAR>(random());
    }
    // Comes after the edits, which need a frame that is not empty. The new length runs from 0 to 7
    // bytes beyond the old one, so a 36-byte frame ends up with 0 to 43 bytes, the added ones
    // zero.
    frame.resize(random() % (frame.size() + 8));
    LLVMFuzzerTestOneInput(frame.data(), frame.size());
  }
}

} // namespace
