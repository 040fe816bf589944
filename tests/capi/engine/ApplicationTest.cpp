// The CAPI application: what it answers itself, where it routes each message, its numbering and delivery, and its
// release.
#include <algorithm>
#include <thread>

#include "CCapiMessageBuilder.h"
#include "CNcci.h"
#include "CPlci.h"
#include "CapiMessage.h"
#include "EngineFixture.h"
#include "ke_control.h"

namespace {

// Each test starts with application 1 registered and idle: 16 free message blocks and 36 free B3
// blocks. Tests compare against these counts to show that no block was lost. PLCIs and NCCIs are
// doubles steered through engineDoubles(), whose settings must be made before the message that is
// to meet them.
class ApplicationTest : public EngineTest {
protected:
  void SetUp() override
  {
    EngineTest::SetUp();
    startManager();
    application = registerApplication();
    // A fatal failure in SetUp keeps the test body from running, so the tests use the pointer
    // without checking it.
    ASSERT_NE(nullptr, application);
  }

  // The messages the application was given since the last call.
  std::vector<std::vector<UCHAR>> delivered()
  {
    // Signals run behind the work: a pass that starts after this call has fetched everything signalled before.
    size_t passes = signal.passes().size();
    // The pass count was read before this trigger. Read afterwards, it could already include the
    // pass being waited for, and the wait would then depend on another one.
    manager->triggerSignal();
    EXPECT_TRUE(waitUntil([this, passes] { return signal.passes().size() > passes; }));
    std::vector<std::vector<UCHAR>> all = signal.messages();
    // signal.messages() holds everything since the start of the test; m_seen marks where the part
    // not yet returned begins.
    std::vector<std::vector<UCHAR>> fresh(all.begin() + static_cast<ptrdiff_t>(m_seen), all.end());
    m_seen = all.size();
    return fresh;
  }

  // A PLCI made by a CONNECT_REQ, in the given state, with the value 0x0201.
  void connect(ULONG state)
  {
    // Set first, because the PLCI is made while the request below is handled.
    engineDoubles().plciState = state;
    kvtest::MessageBuilder request(1, CapiConnectReq, 1);
    request.u32(1).u16(1);
    ASSERT_EQ(CapiInfoSuccess, put(application, request));
    // Drops the CONNECT_CONF, and the next line the recorded calls, so that a test counts only
    // what its own messages cause.
    delivered();
    engineDoubles().takeCalls();
  }

  // An NCCI made by a CONNECT_B3_REQ on the PLCI 0x0201, left in the given state.
  void connectB3(ULONG state)
  {
    // Unlike connect(), this leaves the confirmation and the recorded calls in place; a test that
    // counts them must call delivered() and takeCalls() first. The NCCI gets the value 0x10201:
    // NCCI 1 in the upper word, its PLCI in the lower.
    kvtest::MessageBuilder request(1, CapiConnectB3Req, 1);
    request.u32(0x0201).u8(0);
    engineDoubles().ncciState = state;
    ASSERT_EQ(CapiInfoSuccess, put(application, request));
  }

  CCApplication* application = nullptr;

private:
  // Number of messages delivered() has returned so far, used as an index into signal.messages().
  size_t m_seen = 0;
};

struct ConfirmationCase {
  const char* name;
  USHORT command;
  ULONG address;
  USHORT confirmation;
  USHORT length;
  // Byte offset of the info word. At 12 it directly follows the address at offset 8;
  // MANUFACTURER_CONF has it at 18.
  ULONG infoOffset;
  USHORT info;
  ULONG value; // at offset 8, where the layout has one
};

TEST_F(ApplicationTest, RequestsTheApplicationAnswersItselfGetTheirConfirmationLayoutAndInfo)
{
  // The usual length 14 is the 8-byte header, a 4-byte address and the 2-byte info. FACILITY_CONF
  // adds a selector word and an empty structure, which makes 17. Info 0x1102 stands for a command
  // that is not supported, 0x2002 for an illegal controller, PLCI or NCCI. A refused CONNECT_REQ
  // is confirmed with address 0, as there is no PLCI to name, whereas LISTEN_CONF repeats the
  // controller.
  const ConfirmationCase cases[] = {
      {"INFO_REQ", CapiInfoReq, 0x0201, CapiInfoConf, 14, 12, 0x1102, 0x0201},
      {"FACILITY_REQ", CapiFacilityReq, 1, CapiFacilityConf, 17, 12, 0x1102, 1},
      {"MANUFACTURER_REQ", CapiManufacturerReq, 1, CapiManufacturerConf, 20, 18, 0x1102, 0},
      {"CONNECT_REQ on controller 2", CapiConnectReq, 2, CapiConnectConf, 14, 12, 0x2002, 0},
      {"ALERT_REQ on an unknown PLCI", CapiAlertReq, 0x0301, CapiAlertConf, 14, 12, 0x2002, 0x0301},
      {"DISCONNECT_REQ on an unknown PLCI", CapiDisconnectReq, 0x0301, CapiDisconnectConf, 14, 12, 0x2002, 0x0301},
      {"SELECT_B_PROTOCOL_REQ on an unknown PLCI", CapiSelectBProtocolReq, 0x0301, CapiSelectBProtocolConf, 14, 12,
       0x2002, 0x0301},
      {"CONNECT_B3_REQ on an unknown PLCI", CapiConnectB3Req, 0x0301, CapiConnectB3Conf, 14, 12, 0x2002, 0x0301},
      {"DISCONNECT_B3_REQ on an unknown NCCI", CapiDisconnectB3Req, 0x10301, CapiDisconnectB3Conf, 14, 12, 0x2002,
       0x10301},
      {"RESET_B3_REQ on an unknown NCCI", CapiResetB3Req, 0x10301, CapiResetB3Conf, 14, 12, 0x2002, 0x10301},
      {"LISTEN_REQ on controller 2", CapiListenReq, 2, CapiListenConf, 14, 12, 0x2002, 2},
  };
  USHORT number = 0x10;
  for (const ConfirmationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request gets a number of its own, so a confirmation left over from an earlier round
    // could not pass for this one.
    kvtest::MessageBuilder request(1, c.command, ++number);
    // The zeros after the address stand in for the parameters of all these commands: as numbers
    // they are 0, as structures they are empty.
    request.u32(c.address).u32(0).u32(0).u32(0);
    ASSERT_EQ(CapiInfoSuccess, put(application, request));
    std::vector<std::vector<UCHAR>> messages = delivered();
    ASSERT_EQ(1u, messages.size());
    const UCHAR* conf = messages[0].data();
    EXPECT_EQ(c.length, wordAt(conf, 0));
    EXPECT_EQ(1, wordAt(conf, 2));
    EXPECT_EQ(c.confirmation, wordAt(conf, 4));
    EXPECT_EQ(number, wordAt(conf, 6)) << "a confirmation keeps the request's number";
    EXPECT_EQ(c.info, wordAt(conf, c.infoOffset));
    // MANUFACTURER_CONF is left out, so the value in its row is not compared.
    if (c.infoOffset == 12) {
      EXPECT_EQ(c.value, dwordAt(conf, 8));
    }
  }
  EXPECT_TRUE(engineDoubles().takeCalls().empty()) << "no PLCI or NCCI took part";
}

TEST_F(ApplicationTest, DataB3ReqOnAnUnknownNcciIsConfirmedAtOnceWithItsDataHandle)
{
  UCHAR data[4] = {1, 2, 3, 4};
  kvtest::MessageBuilder request(1, CapiDataB3Req, 7);
  // After the NCCI come the data pointer in 64 bits, the length, the data handle 0x4242 and the
  // flags.
  request.u32(0x10201).u64(reinterpret_cast<ULONG_PTR>(data)).u16(sizeof(data)).u16(0x4242).u16(0);
  EXPECT_EQ(CapiInfoSuccess, application->putMessage(request.build().data()));
  settle();
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  const UCHAR* conf = messages[0].data();
  EXPECT_EQ(16, wordAt(conf, 0));
  EXPECT_EQ(CapiDataB3Conf, wordAt(conf, 4));
  EXPECT_EQ(7, wordAt(conf, 6));
  EXPECT_EQ(0x10201u, dwordAt(conf, 8));
  // The handle tells the application which of its buffers the confirmation is about, so it has to
  // come back even though nothing was sent.
  EXPECT_EQ(0x4242, wordAt(conf, 12));
  EXPECT_EQ(0x2002, wordAt(conf, 14));
}

TEST_F(ApplicationTest, MessageOfAnotherApplicationOrCutShortIsRefusedAndNothingIsQueued)
{
  kvtest::MessageBuilder foreign(2, CapiInfoReq, 1);
  foreign.u32(0x0201);
  EXPECT_EQ(CapiInfoIllegalApplication, put(application, foreign));
  kvtest::MessageBuilder shortMessage(1, CapiInfoReq, 1);
  // One byte less than the 8-byte message header.
  shortMessage.totalLength(7);
  EXPECT_EQ(CapiInfoNotSupported, put(application, shortMessage));
  kvtest::MessageBuilder tooLong(1, CapiInfoReq, 1);
  tooLong.totalLength(1025);
  // The builder really holds more bytes than the 1025 it claims, so the refusal is due to the
  // length field and not to missing data.
  for (int i = 0; i < 1100; ++i) {
    tooLong.u8(0);
  }
  EXPECT_EQ(CapiInfoNotSupported, put(application, tooLong));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(16u, application->messagePool().freeCount());
}

// A message the application puts is a request or a response: one with the command word of the worker's own work
// (which it would be taken for) or of a confirmation or indication is refused, and nothing of it reaches the worker.
TEST_F(ApplicationTest, MessageThatIsNeitherRequestNorResponseIsRefusedAndTheApplicationGoesOn)
{
  // The first eight are command words of the worker's own blocks. The last two are genuine CAPI
  // commands, but ones that go from CAPI to the application and not the other way.
  const struct {
    const char* name;
    USHORT command;
  } cases[] = {
      {"layer-1 open completion", TcbCommandOpen},
      {"layer-1 write completion", TcbCommandWrite},
      {"release", TcbCommandRelease},
      {"release with the NCCIs closed", TcbCommandReleaseNccisClosed},
      {"adapter removed", TcbCommandLayer1Removed},
      {"received D-channel frame", TcbCommandDChannelFrame},
      {"lost frame", TcbCommandFrameLost},
      {"PLCI timer", TcbCommandPlciTimer},
      {"CONNECT_CONF", CapiConnectConf},
      {"CONNECT_IND", CapiConnectInd},
  };
  USHORT number = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::MessageBuilder message(1, c.command, ++number);
    message.u32(0x0201).u32(0).u32(0).u32(0);
    EXPECT_EQ(CapiInfoNotSupported, put(application, message));
    EXPECT_TRUE(delivered().empty());
    // State and free count are checked after every message, so a command that got through shows up
    // in its own round, under its own name.
    EXPECT_EQ(CCApplication::Ready, application->state());
    EXPECT_EQ(16u, application->messagePool().freeCount());
  }
  EXPECT_TRUE(engineDoubles().takeCalls().empty()) << "no PLCI or NCCI took part";
  // An ordinary request must still be confirmed afterwards, which shows that the worker is running
  // and the application still takes messages.
  kvtest::MessageBuilder listen(1, CapiListenReq, ++number);
  listen.u32(1).u32(0).u32(0).u32(0);
  ASSERT_EQ(CapiInfoSuccess, put(application, listen));
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiListenConf, wordAt(messages[0].data(), 4));
}

TEST_F(ApplicationTest, IllegalCommandIsFreedWithItsTrace)
{
  // The high byte 0x80 marks a request, so putMessage() accepts the word. That command 0x99 does
  // not exist is noticed only by the worker, which traces it and frees the block without any
  // confirmation.
  kvtest::MessageBuilder request(1, 0x8099, 1);
  request.u32(1);
  EXPECT_EQ(CapiInfoSuccess, put(application, request));
  EXPECT_TRUE(traced("! Illegal CAPI mesage 8099"));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(16u, application->messagePool().freeCount());
}

TEST_F(ApplicationTest, FirstIndicationIsNumbered8001AndTheNumbersWrapTo8000)
{
  // With nullptr for the block, the indication takes one from the message pool.
  application->disconnectIndication(0x0201, 0x3301, nullptr);
  settle();
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, wordAt(messages[0].data(), 4));
  EXPECT_EQ(0x8001, wordAt(messages[0].data(), 6));
  EXPECT_EQ(0x3301, wordAt(messages[0].data(), 12));
  // The indication used 0x8001, and the loop uses up 0x8002 to 0xFFFE. The next two calls
  // therefore show the last number and the wrap. Bit 15 stays set across it, which keeps these
  // numbers apart from the ones below 0x8000 that applications use.
  for (ULONG number = 0x8002; number < 0xFFFF; ++number) {
    application->nextMessageNumber();
  }
  EXPECT_EQ(0xFFFF, application->nextMessageNumber());
  EXPECT_EQ(0x8000, application->nextMessageNumber());
}

TEST_F(ApplicationTest, FetchedBlockGoesHomeAtTheNextFetchAndAnEmptyQueueAnswers1104)
{
  // Keeps the signal double from fetching, so that the blocks move only through the getMessage()
  // calls below.
  signal.fetch = false;
  application->disconnectIndication(0x0201, 0, nullptr);
  application->disconnectIndication(0x0301, 0, nullptr);
  // Two of the 16 blocks are now waiting in the queue.
  EXPECT_EQ(14u, application->messagePool().freeCount());
  PUCHAR message = nullptr;
  EXPECT_EQ(CapiInfoSuccess, application->getMessage(&message));
  EXPECT_EQ(0x0201u, dwordAt(message, 8));
  EXPECT_EQ(14u, application->messagePool().freeCount()) << "the fetched message stays valid until the next fetch";
  // This fetch hands out the second message and frees the first one's block, so only one block is
  // still out.
  EXPECT_EQ(CapiInfoSuccess, application->getMessage(&message));
  EXPECT_EQ(15u, application->messagePool().freeCount());
  // Finding nothing also counts as a fetch: it frees the last block, sets the pointer to null and
  // returns the queue-empty code.
  EXPECT_EQ(CapiInfoQueueEmpty, application->getMessage(&message));
  EXPECT_EQ(nullptr, message);
  EXPECT_EQ(16u, application->messagePool().freeCount());
}

TEST_F(ApplicationTest, ListenAddsEachNewParameterSetOnceAndCipMaskZeroRemovesThemAll)
{
  struct ListenCase {
    const char* name;
    ULONG infoMask;
    ULONG cipMask;
    ULONG listens;
    bool charge;
  };
  // The rows build on one another and must stay in this order. Mask 0x40 asks for charge
  // information, and the flag follows the latest LISTEN_REQ: the third row turns it off although
  // the first parameter set is still kept. In the last row the zero CIP mask wins over the 0x40
  // beside it.
  const ListenCase cases[] = {
      {"speech with charging", 0x40, 0x2, 1, true},
      {"the same again", 0x40, 0x2, 1, true},
      {"data without charging", 0, 0x4, 2, false},
      {"cancel", 0x40, 0, 0, false},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::MessageBuilder listen(1, CapiListenReq, 3);
    // The two zero bytes are the empty calling party number and subaddress that end a LISTEN_REQ.
    listen.u32(1).u32(c.infoMask).u32(c.cipMask).u32(0).u8(0).u8(0);
    ASSERT_EQ(CapiInfoSuccess, put(application, listen));
    std::vector<std::vector<UCHAR>> messages = delivered();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(CapiListenConf, wordAt(messages[0].data(), 4));
    EXPECT_EQ(1u, dwordAt(messages[0].data(), 8));
    // Repeating a known parameter set is no error for the application; it is confirmed with info 0
    // like the others, and only the trace tells of it.
    EXPECT_EQ(0, wordAt(messages[0].data(), 12));
    EXPECT_EQ(c.listens, application->listenCount());
    EXPECT_EQ(c.charge, application->chargeInformation());
  }
  EXPECT_TRUE(traced("listen with this parameter set already exist"));
}

TEST_F(ApplicationTest, PlciMessagesReachThePlciOfTheirValueAndARefusedConnectFreesIt)
{
  // The value 0 makes the PLCI double refuse the call, so the application has to free the PLCI it
  // has just made.
  engineDoubles().connectValue = 0;
  kvtest::MessageBuilder refused(1, CapiConnectReq, 1);
  refused.u32(1).u16(1);
  ASSERT_EQ(CapiInfoSuccess, put(application, refused));
  EXPECT_EQ(0, engineDoubles().plcisAlive);
  delivered();

  engineDoubles().connectValue = 0x0201;
  connect(CPlci::stateP_ACT);
  EXPECT_EQ(1, engineDoubles().plcisAlive);
  const USHORT routed[] = {CapiDisconnectReq, CapiSelectBProtocolReq};
  for (USHORT command : routed) {
    kvtest::MessageBuilder request(1, command, 2);
    request.u32(0x0201);
    ASSERT_EQ(CapiInfoSuccess, put(application, request));
  }
  kvtest::MessageBuilder infoResp(1, CapiInfoResp, 3);
  infoResp.u32(0x0201);
  ASSERT_EQ(CapiInfoSuccess, put(application, infoResp));
  std::vector<EngineCall> calls = engineDoubles().takeCalls();
  // connect() emptied the list, so exactly the three messages above are in it, in the order they
  // were put.
  ASSERT_EQ(3u, calls.size());
  EXPECT_STREQ("plci request", calls[0].what);
  EXPECT_EQ(CapiDisconnectReq, calls[0].command);
  EXPECT_EQ(CapiSelectBProtocolReq, calls[1].command);
  EXPECT_STREQ("plci response", calls[2].what);
  EXPECT_EQ(16u, application->messagePool().freeCount()) << "every block went home";
}

TEST_F(ApplicationTest, AlertReqGoesOnToTheBroadcastOnlyForAnOfferedCall)
{
  // Both enumerators are turned into ULONG so that the braced list has a single element type.
  for (ULONG state : {ULONG{CPlci::stateP_2}, ULONG{CPlci::stateP_ACT}}) {
    SCOPED_TRACE(state);
    connect(state);
    engineDoubles().plciState = state;
    kvtest::MessageBuilder alert(1, CapiAlertReq, 4);
    alert.u32(0x0201);
    ASSERT_EQ(CapiInfoSuccess, put(application, alert));
    std::vector<EngineCall> calls = engineDoubles().takeCalls();
    bool toBroadcast = false;
    for (const EngineCall& call : calls) {
      toBroadcast = toBroadcast || std::string(call.what) == "broadcast alert";
    }
    // Checks both directions: the broadcast must hear of the alert in stateP_2 and must not in
    // stateP_ACT.
    EXPECT_EQ(state == CPlci::stateP_2, toBroadcast);
    // Taken down again for the next round.
    engineDoubles().plciState = CPlci::stateP_6;
    // The PLCI has to be gone before the next round, since connect() makes one with the same value
    // 0x0201. A DISCONNECT_RESP frees it only in stateP_6, which the DISCONNECT_REQ brings about
    // here.
    kvtest::MessageBuilder disconnect(1, CapiDisconnectReq, 5);
    disconnect.u32(0x0201);
    ASSERT_EQ(CapiInfoSuccess, put(application, disconnect));
    kvtest::MessageBuilder response(1, CapiDisconnectResp, 6);
    response.u32(0x0201);
    ASSERT_EQ(CapiInfoSuccess, put(application, response));
    ASSERT_EQ(0, engineDoubles().plcisAlive);
  }
  EXPECT_EQ(16u, application->messagePool().freeCount()) << "every block went home";
}

TEST_F(ApplicationTest, DisconnectRespFreesThePlciOnlyInTurnAndTheLineHearsTheSavedCallReference)
{
  // Set before connect(), so that the PLCI belongs to this call reference.
  engineDoubles().lineCallReference = 0x85;
  connect(CPlci::stateP_ACT);
  // Out of turn: the PLCI keeps what it has in flight, and nothing goes to the line.
  engineDoubles().plciState = CPlci::stateP_ACT;
  // No DISCONNECT_IND has gone out yet, so this response comes too soon.
  kvtest::MessageBuilder early(1, CapiDisconnectResp, 1);
  early.u32(0x0201);
  ASSERT_EQ(CapiInfoSuccess, put(application, early));
  EXPECT_EQ(1, engineDoubles().plcisAlive);
  for (const EngineCall& call : engineDoubles().takeCalls()) {
    EXPECT_STRNE("broadcast disconnect response", call.what);
  }

  // In turn, after the DISCONNECT_IND (the PLCI is in stateP_6).
  kvtest::MessageBuilder disconnect(1, CapiDisconnectReq, 2);
  // The double is to be in this state once the DISCONNECT_REQ has been handled; the response that
  // follows is then in turn.
  engineDoubles().plciState = CPlci::stateP_6;
  disconnect.u32(0x0201);
  ASSERT_EQ(CapiInfoSuccess, put(application, disconnect));
  kvtest::MessageBuilder response(1, CapiDisconnectResp, 3);
  response.u32(0x0201);
  ASSERT_EQ(CapiInfoSuccess, put(application, response));
  EXPECT_EQ(0, engineDoubles().plcisAlive);
  std::vector<EngineCall> calls = engineDoubles().takeCalls();
  // back() needs at least one element, so an empty list must end the test here.
  ASSERT_FALSE(calls.empty());
  EXPECT_STREQ("broadcast disconnect response", calls.back().what);
  EXPECT_EQ(0x85u, calls.back().value) << "the call reference of the PLCI freed before";

  // A response for no PLCI at all ends at the application.
  ASSERT_EQ(CapiInfoSuccess, put(application, response));
  // The trace writes the PLCI in hexadecimal without a prefix, so 0x0201 appears as 201.
  EXPECT_TRUE(traced("! plci 201 for response not found"));
  EXPECT_TRUE(engineDoubles().takeCalls().empty());
}

TEST_F(ApplicationTest, ConnectB3ReqMakesAnNcciFromTheB3PoolAndAFailedOpenLeavesNoNcciAtThePlci)
{
  connect(CPlci::stateP_ACT);
  // Taken before the NCCI exists; the later counts are measured against it. Of 36 blocks, 20
  // remain once the NCCI has its 16.
  ULONG b3Free = application->b3Pool().freeCount();
  kvtest::MessageBuilder request(1, CapiConnectB3Req, 1);
  request.u32(0x0201).u8(0);
  engineDoubles().ncciState = CNcci::stateN_2;
  ASSERT_EQ(CapiInfoSuccess, put(application, request));
  EXPECT_EQ(1, engineDoubles().nccisAlive);
  EXPECT_EQ(b3Free - 16, application->b3Pool().freeCount()) << "7 + 1 send and 7 + 1 receive blocks";
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectB3Conf, wordAt(messages[0].data(), 4));
  // The confirmation names the new NCCI, not the PLCI the request was sent to.
  EXPECT_EQ(0x10201u, dwordAt(messages[0].data(), 8));

  // A second one is refused by the PLCI, which keeps the NCCI it has.
  engineDoubles().connectB3Info = 0x2001;
  // Empties the record so that the loop below sees only what the second request caused.
  engineDoubles().takeCalls();
  ASSERT_EQ(CapiInfoSuccess, put(application, request));
  EXPECT_EQ(1, engineDoubles().nccisAlive);
  for (const EngineCall& call : engineDoubles().takeCalls()) {
    // Invalidating here would make the PLCI forget the NCCI that is still open, although only the
    // second request failed.
    EXPECT_STRNE("plci invalidate ncci", call.what);
  }
  messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(0x2001, wordAt(messages[0].data(), 12));
  // Still 16 blocks less than at the start: the refused request kept none, and the first NCCI lost
  // none.
  EXPECT_EQ(b3Free - 16, application->b3Pool().freeCount());
}

TEST_F(ApplicationTest, NcciWhoseOpenFailedIsForgottenByItsPlci)
{
  connect(CPlci::stateP_ACT);
  ULONG b3Free = application->b3Pool().freeCount();
  // An open that returns 0 has failed, and the application deletes the NCCI again.
  engineDoubles().ncciOpenValue = 0;
  kvtest::MessageBuilder request(1, CapiConnectB3Req, 1);
  request.u32(0x0201).u8(0);
  ASSERT_EQ(CapiInfoSuccess, put(application, request));
  EXPECT_EQ(0, engineDoubles().nccisAlive);
  bool forgotten = false;
  for (const EngineCall& call : engineDoubles().takeCalls()) {
    // The PLCI must be told of the deletion; otherwise it would go on referring to an NCCI that no
    // longer exists.
    forgotten = forgotten || std::string(call.what) == "plci invalidate ncci";
  }
  EXPECT_TRUE(forgotten);
  EXPECT_EQ(b3Free, application->b3Pool().freeCount());
}

TEST_F(ApplicationTest, DisconnectB3RespFreesTheNcciOnlyAfterItsDisconnectB3Ind)
{
  connect(CPlci::stateP_ACT);
  connectB3(CNcci::stateN_ACT);
  ASSERT_EQ(1, engineDoubles().nccisAlive);
  // The same response is put twice: first while the NCCI is active, then after the disconnect.
  // Only the state differs, so only the state can explain the different outcome.
  kvtest::MessageBuilder response(1, CapiDisconnectB3Resp, 2);
  response.u32(0x10201);
  ASSERT_EQ(CapiInfoSuccess, put(application, response));
  EXPECT_EQ(1, engineDoubles().nccisAlive) << "an active NCCI is not freed by a response out of turn";

  kvtest::MessageBuilder disconnect(1, CapiDisconnectB3Req, 3);
  disconnect.u32(0x10201).u8(0);
  // The state the double is to have once the DISCONNECT_B3_REQ is handled, and the one in which
  // the response may free it.
  engineDoubles().ncciState = CNcci::stateN_5;
  ASSERT_EQ(CapiInfoSuccess, put(application, disconnect));
  ASSERT_EQ(CapiInfoSuccess, put(application, response));
  EXPECT_EQ(0, engineDoubles().nccisAlive);
}

TEST_F(ApplicationTest, DataB3ReqWithMoreDataThanABlockIsConfirmedWithAnErrorAndNotSent)
{
  connect(CPlci::stateP_ACT);
  connectB3(CNcci::stateN_ACT);
  // Removes the CONNECT_B3_CONF that connectB3() leaves behind; the next line does the same for
  // the recorded calls. Both lists are checked below.
  delivered();
  engineDoubles().takeCalls();
  // 2049 bytes are more than a block holds, so the request must be turned down before any data
  // goes to the NCCI.
  std::vector<UCHAR> data(2049, 0x55);
  kvtest::MessageBuilder request(1, CapiDataB3Req, 9);
  request.u32(0x10201).u64(reinterpret_cast<ULONG_PTR>(data.data())).u16(2049).u16(0x77).u16(0);
  ASSERT_EQ(CapiInfoSuccess, application->putMessage(request.build().data()));
  settle();
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDataB3Conf, wordAt(messages[0].data(), 4));
  EXPECT_EQ(0x77, wordAt(messages[0].data(), 12));
  // 0x300C is CAPI's info for a data length that is not supported. It comes with the handle 0x77,
  // so the application knows which buffer is its own again.
  EXPECT_EQ(0x300C, wordAt(messages[0].data(), 14));
  EXPECT_TRUE(engineDoubles().takeCalls().empty()) << "nothing reached the NCCI";
}

TEST_F(ApplicationTest, ReleaseWaitsForTheCloseSignalledFromAnotherThreadAndFreesEverything)
{
  connect(CPlci::stateP_ACT);
  // Puts one more message block into use before the release; the final count of 16 shows that it
  // came home as well. 0x0301 belongs to no PLCI here.
  application->disconnectIndication(0x0301, 0, nullptr);
  std::thread closer;
  // Makes the PLCI double report its close as still under way, so the release has to wait for the
  // signal.
  engineDoubles().closeAnswer = true;
  engineDoubles().closeContext = &closer;
  // The lambda captures nothing, so it reaches the test's thread object through closeContext.
  engineDoubles().onCloseForRelease = [](PVOID context, CPlci* plci, CTransferControlBlock* block) {
    // The write's completion on kvusb's side: DISCONNECT_IND in the close's own block.
    *static_cast<std::thread*>(context) = std::thread([plci, block] {
      // The pause gives the worker time to be waiting in the release when the signal comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The close's own block is passed on, so the indication takes no other block from the pool.
      plci->application()->disconnectIndication(plci->value(), 0, block);
    });
  };
  // The call returns before the work is done; release.released tells when it has ended.
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
  closer.join();
  EXPECT_EQ(0, engineDoubles().plcisAlive);
  EXPECT_TRUE(traced("CCApplication::release() exit"));
  // Without this check, a release that merely ran into its time limit would pass the test too.
  EXPECT_FALSE(traced("! release of application 1, close not signalled in 3000 ms"));
  EXPECT_EQ(16u, application->messagePool().freeCount());
  EXPECT_EQ(36u, application->b3Pool().freeCount());
}

TEST_F(ApplicationTest, ReleaseWhoseCloseIsNeverSignalledEndsAfterItsBoundedWait)
{
  connect(CPlci::stateP_ACT);
  engineDoubles().closeAnswer = true;
  // Receives the block that would signal the close. Nothing is done with it, so the wait can end
  // only by its time limit.
  CTransferControlBlock* held = nullptr;
  engineDoubles().closeContext = &held;
  engineDoubles().onCloseForRelease = [](PVOID context, CPlci*, CTransferControlBlock* block) {
    *static_cast<CTransferControlBlock**>(context) = block;
  };
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  // The clock must not move before the worker has come to the close, or time would pass that the
  // wait does not count. takeCalls() empties the list, but finding the entry once is enough.
  ASSERT_TRUE(waitUntil([] {
    for (const EngineCall& call : engineDoubles().takeCalls()) {
      if (std::string(call.what) == "plci close for release") {
        return true;
      }
    }
    return false;
  }));
  // The manual clock runs the wait out.
  for (int step = 0; step < 40 && release.released == 0; ++step) {
    // One step is one second in units of 100 ns, so the 3000 ms are over after about three steps.
    // The short sleep lets the worker run in between, and the limit of 40 steps ends the loop if
    // the release hangs.
    KiAdvanceClock(1000 * 10000ULL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
  EXPECT_TRUE(traced("! release of application 1, close not signalled in 3000 ms"));
  EXPECT_EQ(0, engineDoubles().plcisAlive);
  ASSERT_NE(nullptr, held);
  // The release gave up without this block, so the test, which has held it since the close, gives
  // it back itself.
  held->free();
}

TEST_F(ApplicationTest, ReceivedFrameReachesThePlciOfItsCallReferenceAsAnIndication)
{
  // The far side answers call 5 with the flag set, so its frames carry 0x85; the PLCI has to be
  // found by that value.
  engineDoubles().lineCallReference = 0x85;
  connect(CPlci::stateP_1);
  // CONNECT for call reference 5 from the far side of a call kvcapi made, behind kvusb's header octet.
  receiveFrame({0x00, 0x08, 0x01, 0x85, 0x07});
  std::vector<EngineCall> calls = engineDoubles().takeCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_STREQ("plci indication", calls[0].what);
  EXPECT_EQ(TcbCommandDChannelFrame, calls[0].command);
  EXPECT_EQ(0x85u, calls[0].value) << "the call reference at offset 8";
}

// A stream close cancels the NCCI's reads, whose completions reach the worker's queue while the worker waits in
// the release: the NCCI is deleted only after the worker has taken them.
TEST_F(ApplicationTest, ReleaseDeletesItsNcciOnlyAfterTheCompletionsQueuedDuringTheCloseWereTaken)
{
  connect(CPlci::stateP_ACT);
  connectB3(CNcci::stateN_ACT);
  engineDoubles().ncciCloseAnswer = true;
  // closeContext is a single pointer, so the two things the callback needs travel in one struct.
  struct Worker {
    CCapiManager* manager;
    CTCBResource* pool;
  } worker{&*manager, &*settlePool};
  engineDoubles().closeContext = &worker;
  engineDoubles().onNcciClose = [](PVOID context, CNcci* ncci) {
    auto* queue = static_cast<Worker*>(context);
    // A cancelled read's completion, queued for the worker, and the close's DISCONNECT_B3_IND in completion context.
    queue->manager->queueTcb(queue->pool->alloc());
    CTransferControlBlock* indication = ncci->application()->allocTcb(nullptr);
    CCapiMessageBuilder::disconnectB3Indication(indication->message(), ncci->value(), 0);
    // Signals the end of the close, which lets the waiting release go on. It comes after the
    // completion was queued, so that one is already waiting when the worker wakes up.
    ncci->application()->signalMessage(indication);
  };
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
  std::vector<std::string> lines = traceTexts();
  auto completion = std::find(lines.begin(), lines.end(), "! CTransferControlBlock::dispatch(), no app");
  // The line reports all 36 blocks in the pool, and that cannot be so until the NCCI has given
  // back its 16. It serves as the mark for the deletion.
  auto deletion = std::find(lines.begin(), lines.end(), "36 tcb in application tcbB3FreeQueue");
  ASSERT_NE(lines.end(), completion);
  ASSERT_NE(lines.end(), deletion);
  // Positions in the trace stand for order in time: the completion has to be taken before the NCCI
  // is gone.
  EXPECT_LT(completion - lines.begin(), deletion - lines.begin());
  EXPECT_EQ(0, engineDoubles().nccisAlive);
  EXPECT_EQ(36u, application->b3Pool().freeCount());
}

TEST_F(ApplicationTest, ConnectReqWithoutMemoryForItsPlciIsConfirmedWith2003)
{
  // Makes the allocation for the PLCI fail. The failure is set up right before the request and
  // cleared right after it, so that no other allocation of the test is affected.
  KiPoolFailAfter(0, 1, Image);
  kvtest::MessageBuilder request(1, CapiConnectReq, 4);
  request.u32(1).u16(1);
  ASSERT_EQ(CapiInfoSuccess, put(application, request));
  KiPoolClearFailures();
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectConf, wordAt(messages[0].data(), 4));
  // There is no PLCI, so the address is 0, and 0x2003 tells the application that none was to be
  // had.
  EXPECT_EQ(0u, dwordAt(messages[0].data(), 8));
  EXPECT_EQ(0x2003, wordAt(messages[0].data(), 12));
  EXPECT_EQ(0, engineDoubles().plcisAlive);
}

// One connection registered, two calls made: the second NCCI finds too few B3 blocks; those it took go back.
TEST_F(ApplicationTest, ConnectB3ReqBeyondTheB3PoolIsConfirmedWith2004AndLosesNoBlock)
{
  // The application from SetUp has too large a pool for this case, so it is released first and
  // number 1 is registered again with smaller limits.
  ASSERT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
  application = registerApplication(1, 2, 256);
  ASSERT_NE(nullptr, application);
  ASSERT_EQ(8u, application->b3Pool().freeCount());
  const ULONG plcis[] = {0x0201, 0x0301};
  for (ULONG plci : plcis) {
    // Gives each of the two calls a PLCI value of its own.
    engineDoubles().connectValue = plci;
    connect(CPlci::stateP_ACT);
  }
  kvtest::MessageBuilder first(1, CapiConnectB3Req, 5);
  first.u32(0x0201).u8(0);
  ASSERT_EQ(CapiInfoSuccess, put(application, first));
  // With a window of 2, an NCCI takes 2 + 1 send and 2 + 1 receive blocks: 8 - 6 leaves 2, too few
  // for a second one.
  EXPECT_EQ(2u, application->b3Pool().freeCount());
  delivered();
  kvtest::MessageBuilder second(1, CapiConnectB3Req, 6);
  second.u32(0x0301).u8(0);
  ASSERT_EQ(CapiInfoSuccess, put(application, second));
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectB3Conf, wordAt(messages[0].data(), 4));
  // No NCCI came into being, so the confirmation names the PLCI. 0x2004 is CAPI's info for running
  // out of NCCIs.
  EXPECT_EQ(0x0301u, dwordAt(messages[0].data(), 8));
  EXPECT_EQ(0x2004, wordAt(messages[0].data(), 12));
  EXPECT_EQ(1, engineDoubles().nccisAlive);
  // The second attempt could take only the two blocks left and had to return both.
  EXPECT_EQ(2u, application->b3Pool().freeCount());
}

TEST_F(ApplicationTest, ConnectActiveRespOfAnIncomingCallOpensAnNcciAndHandsTheSameBlockToThePlci)
{
  // Must be set before connect(), so that the PLCI counts as one of an incoming call from the
  // start.
  engineDoubles().incoming = true;
  connect(CPlci::stateP_ACT);
  kvtest::MessageBuilder response(1, CapiConnectActiveResp, 7);
  response.u32(0x0201);
  ASSERT_EQ(CapiInfoSuccess, put(application, response));
  std::vector<EngineCall> calls = engineDoubles().takeCalls();
  ASSERT_EQ(2u, calls.size());
  // The order matters: the new NCCI gets the response first, then the PLCI is handed the block.
  EXPECT_STREQ("ncci response", calls[0].what);
  EXPECT_EQ(CapiConnectActiveResp, calls[0].command);
  EXPECT_STREQ("plci connect active response", calls[1].what);
  EXPECT_EQ(1, engineDoubles().nccisAlive);
  EXPECT_EQ(36u - 16u, application->b3Pool().freeCount());
}

// A simulated DISCONNECT_B3_IND is made in a message block, and that is where it goes back to.
TEST_F(ApplicationTest, BadBProtocolOfAnIncomingCallIsAnsweredWithSimulatedB3IndicationsFromTheMessagePool)
{
  engineDoubles().incoming = true;
  // With this info the B protocol counts as not supported, so no NCCI may be opened.
  engineDoubles().bProtocolInfo = 0x3001;
  connect(CPlci::stateP_ACT);
  kvtest::MessageBuilder response(1, CapiConnectActiveResp, 7);
  response.u32(0x0201);
  ASSERT_EQ(CapiInfoSuccess, put(application, response));
  std::vector<std::vector<UCHAR>> messages = delivered();
  ASSERT_EQ(2u, messages.size());
  // CONNECT_B3_IND goes first, so that the application knows of a connection before it is told of
  // its end. Both carry the bare PLCI value 0x0201, because no NCCI exists to be named.
  EXPECT_EQ(CapiConnectB3Ind, wordAt(messages[0].data(), 4));
  EXPECT_EQ(0x0201u, dwordAt(messages[0].data(), 8));
  EXPECT_EQ(CapiDisconnectB3Ind, wordAt(messages[1].data(), 4));
  EXPECT_EQ(0x0201u, dwordAt(messages[1].data(), 8));
  // The info of the failed B protocol is passed on as the reason of the disconnection.
  EXPECT_EQ(0x3001, wordAt(messages[1].data(), 12));
  EXPECT_TRUE(traced("! bad B-Protocol for in PLCI, simulate DISC B3 IND"));
  EXPECT_EQ(0, engineDoubles().nccisAlive);
  // Both pools are counted, since a block returned to the wrong one would leave one count short
  // and the other too high.
  EXPECT_EQ(16u, application->messagePool().freeCount());
  EXPECT_EQ(36u, application->b3Pool().freeCount());
}

} // namespace
