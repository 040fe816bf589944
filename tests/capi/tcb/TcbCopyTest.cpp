// What a block copies into its buffers, and the command word it carries at offset 4 of its message.
#include <cstring>

#include "TcbFixture.h"

namespace {

class CopyTest : public TcbTest {
protected:
  // A CAPI message: total length, application 1, the command word, message number 0x1234, the rest zero.
  static std::vector<UCHAR> capiMessage(USHORT length, USHORT command)
  {
    std::vector<UCHAR> message(length < 8 ? 8 : length, 0);
    message[0] = static_cast<UCHAR>(length);
    message[1] = static_cast<UCHAR>(length >> 8);
    message[2] = 1;
    message[4] = static_cast<UCHAR>(command);
    message[5] = static_cast<UCHAR>(command >> 8);
    message[6] = 0x34;
    message[7] = 0x12;
    return message;
  }

  // A DATA_B3_REQ of the 26-byte layout whose data pointer (offset 12) and length (offset 20) name data.
  static std::vector<UCHAR> dataB3Req(const std::vector<UCHAR>& data)
  {
    std::vector<UCHAR> message = capiMessage(26, CapiCommandDataB3Req);
    ULONGLONG pointer = reinterpret_cast<ULONG_PTR>(data.data());
    std::memcpy(&message[12], &pointer, sizeof(pointer));
    message[20] = static_cast<UCHAR>(data.size());
    message[21] = static_cast<UCHAR>(data.size() >> 8);
    return message;
  }
};

TEST_F(CopyTest, CommandWordIsTheU16AtOffsetFourOfTheMessage)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(1, &port, "Capi app"));
  CTransferControlBlock* block = pool.alloc();
  std::vector<UCHAR> message = capiMessage(12, 0x8202); // CONNECT_IND
  ASSERT_TRUE(block->setContext(nullptr, nullptr, message.data()));
  EXPECT_EQ(0x8202, block->commandWord());
  EXPECT_EQ(0, std::memcmp(message.data(), block->message(), 12));
  block->setCommandWord(0x8299);
  EXPECT_EQ(0x99, block->message()[4]);
  EXPECT_EQ(0x82, block->message()[5]);
  EXPECT_EQ(0x34, block->message()[6]) << "the message number stays";
  block->free();
}

struct DataCase {
  ULONG poolDataLength;
  ULONG dataLength;
  bool copied;
};

const DataCase dataCases[] = {
    {200, 200, true},
    {200, 201, false},
    {200, 0, true},
    {2048, 2048, true},
};

TEST_F(CopyTest, DataB3ReqDataAreCopiedWhenTheyFitTheLayer1Buffer)
{
  for (const DataCase& c : dataCases) {
    SCOPED_TRACE(testing::Message() << c.poolDataLength << " " << c.dataLength);
    CTCBResource dataPool;
    ASSERT_EQ(STATUS_SUCCESS, dataPool.initDataPool(1, &port, "B3 Data", c.poolDataLength));
    CTransferControlBlock* block = dataPool.alloc();
    std::vector<UCHAR> data(c.dataLength);
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<UCHAR>(i * 7 + 1);
    }
    std::vector<UCHAR> message = dataB3Req(data);
    clearTrace();
    EXPECT_EQ(c.copied, block->copyMessage(message.data()));
    EXPECT_EQ(c.copied, !traced("! CTransferControlBlock::copyMessage() data lost, L1 buffer to small"));
    if (c.copied) {
      EXPECT_EQ(c.dataLength, block->l1DataLength());
      EXPECT_EQ(data, std::vector<UCHAR>(block->l1Buffer(), block->l1Buffer() + c.dataLength));
    }
    block->free();
  }
}

struct MessageCase {
  ULONG poolDataLength; // 0: a message pool
  USHORT length;
  bool copied;
};

const MessageCase messageCases[] = {
    {0, 1024, true},
    {0, 1025, false},
    {100, 32, true},
    {100, 40, false},
};

// The message buffer holds 1024 bytes in a message pool and 32 in a data pool; a longer message is refused
// before any byte of it is copied over the block's neighbours.
TEST_F(CopyTest, MessageLongerThanTheMessageBufferIsRefused)
{
  for (const MessageCase& c : messageCases) {
    SCOPED_TRACE(testing::Message() << c.poolDataLength << " " << c.length);
    CTCBResource messagePool;
    ASSERT_EQ(STATUS_SUCCESS, c.poolDataLength == 0 ? messagePool.initMessagePool(2, &port, "Capi app")
                                                    : messagePool.initDataPool(2, &port, "B3 Data", c.poolDataLength));
    CTransferControlBlock* block = messagePool.alloc();
    CTransferControlBlock* neighbour = messagePool.alloc();
    neighbour->setCommandWord(0x0102);
    std::vector<UCHAR> message = capiMessage(c.length, 0x8280);
    EXPECT_EQ(c.copied, block->copyMessage(message.data()));
    EXPECT_EQ(c.copied ? 0x8280 : 0, block->commandWord());
    EXPECT_EQ(0x0102, neighbour->commandWord());
    block->free();
    neighbour->free();
  }
}

TEST_F(CopyTest, FrameIsCopiedToTheLayer1BufferWhenItFits)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(1, &port, "CCapiL1Interface"));
  CTransferControlBlock* block = pool.alloc();
  std::vector<UCHAR> frame(273, 0x5A);
  EXPECT_FALSE(block->copyToL1(frame.data(), 273));
  EXPECT_TRUE(traced("! cannot copy 273 length data to L1 buffer with size 272"));
  // The longest frame the coder builds, behind kvusb's header octet.
  EXPECT_TRUE(block->copyToL1(frame.data(), 266));
  EXPECT_EQ(266u, block->l1DataLength());
  EXPECT_EQ(block->l1Buffer(), block->dataPointer());
  EXPECT_EQ(0, std::memcmp(frame.data(), block->l1Buffer(), 266));
  // A read shorter than kvusb's header describes no frame, not one of negative length.
  ASSERT_TRUE(block->copyToL1(frame.data(), 0));
  block->setPayloadOffset(1);
  EXPECT_EQ(0u, block->l1DataLength());
  block->free();
}

TEST_F(CopyTest, ValidateTracesEveryFieldThatDiffers)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(1, &port, "Capi app"));
  CTransferControlBlock* block = pool.alloc();
  auto* application = reinterpret_cast<CCApplication*>(0x1000);
  auto* owner = reinterpret_cast<CLayerObject*>(0x2000);
  ASSERT_TRUE(block->setContext(application, owner, nullptr));
  clearTrace();
  block->validate(&port, application, owner);
  EXPECT_TRUE(traceTexts().empty());
  block->validate(nullptr, nullptr, nullptr);
  EXPECT_EQ(std::vector<std::string>({format("! TCB %p, invalid L1 interface pointer %p", block, &port),
                                      format("! TCB %p, invalid application pointer %p", block, application),
                                      format("! TCB %p, invalid channel pointer %p", block, owner)}),
            traceTexts());
  block->free();
}

// Whether data follow is read from the message being copied, not from what the block carried before.
TEST_F(CopyTest, DataB3ReqIsRecognisedByTheMessageBeingCopiedAndACutOneIsRefused)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(1, &port, "Capi app"));
  CTransferControlBlock* block = pool.alloc();
  std::vector<UCHAR> data(200, 0xA5);
  std::vector<UCHAR> request = dataB3Req(data);
  ASSERT_TRUE(block->copyMessage(request.data()));
  EXPECT_EQ(200u, block->l1DataLength());

  // Over a block that held a DATA_B3_REQ, a DATA_B3_CONF copies no data.
  block->copyToL1("x", 1);
  std::vector<UCHAR> conf = capiMessage(16, 0x8186);
  EXPECT_TRUE(block->copyMessage(conf.data()));
  EXPECT_EQ(1u, block->l1DataLength());

  // Over a block that held something else, a DATA_B3_REQ copies its data.
  EXPECT_TRUE(block->copyMessage(request.data()));
  EXPECT_EQ(200u, block->l1DataLength());

  struct CutCase {
    USHORT length;
    USHORT command;
  };
  const CutCase cuts[] = {{7, 0x8280}, {0, 0x8280}, {21, CapiCommandDataB3Req}};
  for (const CutCase& c : cuts) {
    SCOPED_TRACE(c.length);
    std::vector<UCHAR> cut = c.command == CapiCommandDataB3Req ? dataB3Req(data) : capiMessage(c.length, c.command);
    cut[0] = static_cast<UCHAR>(c.length);
    block->setCommandWord(0x0102);
    EXPECT_FALSE(block->copyMessage(cut.data()));
  }
  EXPECT_TRUE(traced("! CTransferControlBlock::copyMessage() DATA_B3_REQ of 21 bytes"));
  block->free();
}

} // namespace
