// Transfer: the commands the PBX receives for TSPI_lineSetupTransfer, TSPI_lineCompleteTransfer
// and TSPI_lineBlindTransfer with their results and refusals (and that nothing stays behind
// after one), and the TransferredInform event: the states, links and identities of every call
// after a transfer, and its wait for the reply of the request that caused it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_request_fixture.h"
#include "platform/clock.h"
#include "provider/control/request.h"
#include "provider/control/transfer_requests.h"
#include "provider/core/notice_analyzer.h"
#include "provider/features/transfer_events.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// Exercises the provider's transfer handling against a scripted PBX provided by
// CallRequestFixture. Each test builds calls and links in the model, then either calls a TSPI
// entry point or dispatches a TransferredInform event, and checks the commands sent, the
// completions and events posted, the resulting call states, links and identities, and that no
// request is left pending. RefusingDataComm wraps the recording data path so each case can choose
// the byte written into a refusal. TransferTest installs it in SetUp and supplies helpers for
// building call pairs. CompleteTransferTest and TransferredTest derive from it and prebuild the
// held, consultation and target calls their scenarios need.
const HTAPICALL kConsultationTapiCall = reinterpret_cast<HTAPICALL>(uintptr_t{0x7900});

// The first byte of the first parameter of the scripted PBX's refusals (the scripted PBX writes
// 0 there).
inline uint8_t g_refusalFirstByte = 0;

// Passes the command through RecordingDataComm, then patches byte 7 of a negative reply with
// g_refusalFirstByte, so a table of cases can vary that byte without a separate PBX script. The
// answered length is returned unchanged.
int32_t RefusingDataComm(uint32_t link, const uint8_t* request, int32_t length, uint8_t* reply,
                         int32_t replySize) {
  const int32_t answered = RecordingDataComm(link, request, length, reply, replySize);
  // Replies shorter than 9 bytes, and replies of any other kind, pass through untouched.
  if (answered >= 9 && reply[1] == kKindNegativeReply) reply[7] = g_refusalFirstByte;
  return answered;
}

// LINECALLPARAMS followed by the number to consult in UTF-16 with its NUL.
struct CallParams {
  // The buffer holds the fixed structure, then two bytes per character plus two for the NUL, then
  // 8 spare zero bytes. For "103" that is sizeof(LINECALLPARAMS) + 8 + 8 bytes, and
  // dwOrigAddressSize is 8.
  explicit CallParams(const std::string& number, DWORD addressMode = LINEADDRESSMODE_DIALABLEADDR)
      : bytes(sizeof(LINECALLPARAMS) + (number.size() + 1) * 2 + 8, 0) {
    LINECALLPARAMS& p = Params();
    p.dwTotalSize = static_cast<DWORD>(bytes.size());
    p.dwAddressMode = addressMode;
    p.dwOrigAddressOffset = sizeof(LINECALLPARAMS);
    p.dwOrigAddressSize = static_cast<DWORD>((number.size() + 1) * 2);
    // Only the low byte of each UTF-16 unit is written, at an even offset. The high bytes and the
    // terminating NUL stay zero from the vector's fill, so only single-byte characters are encoded
    // faithfully.
    for (size_t i = 0; i < number.size(); ++i) {
      bytes[sizeof(LINECALLPARAMS) + 2 * i] = static_cast<uint8_t>(number[i]);
    }
  }
  // The reference points into bytes, so it is only valid while the vector is not resized.
  LINECALLPARAMS& Params() { return *reinterpret_cast<LINECALLPARAMS*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

class TransferTest : public CallRequestFixture {
 protected:
  // The refusal byte is reset so one test's choice cannot leak into the next, and the link's data
  // path is replaced so every command the provider sends goes through RefusingDataComm.
  void SetUp() override {
    CallRequestFixture::SetUp();
    g_refusalFirstByte = 0;
    Owner().link.dataComm = &RefusingDataComm;
  }

  // Two calls in state joined by one link: a on aLine (the calling side), b on bLine.
  std::pair<CallRecord*, CallRecord*> Pair(uint32_t aLine, uint32_t bLine,
                                           uint32_t state = LINECALLSTATE_CONNECTED) {
    // Both calls are created in the same state before the link joins them. A link that cannot be
    // created fails the test but still returns the pair.
    CallRecord* a = NewCall(Owner(), KeyOfLine(aLine), state);
    CallRecord* b = NewCall(Owner(), KeyOfLine(bLine), state);
    EXPECT_NE(CreateCallLink(Owner(), a, b, {}, 0), nullptr);
    return {a, b};
  }
  // 101 talks to 102 and puts it on hold: 101's held call and 102's call.
  std::pair<CallRecord*, CallRecord*> HoldAt101() {
    // Only picks each extension's single call. HeldInform for devices 1 and 2 must then move 101's
    // call to on hold, which the expectation confirms before the pair is handed back.
    Connect101To102();
    const std::pair<CallRecord*, CallRecord*> calls{Only(kExt101), Only(kExt102)};
    Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    EXPECT_EQ(StateOf(calls.first), LINECALLSTATE_ONHOLD);
    return calls;
  }
  // The (request ID, result) of every completion so far.
  std::vector<std::pair<DWORD_PTR, LONG>> Replies() {
    std::vector<std::pair<DWORD_PTR, LONG>> replies;
    // Each completion's p1 is taken as the request ID and p2 as the result, so one vector
    // comparison checks both values and the order of completions.
    for (const PostedEvent& e : Completions()) replies.emplace_back(e.p1, static_cast<LONG>(e.p2));
    return replies;
  }
  LONG Setup(CallRecord* call, HDRVCALL* consultation, const LINECALLPARAMS* params = nullptr) {
    // Every consultation this helper sets up carries kConsultationTapiCall, which later assertions
    // look for on the new call and on its events.
    return TSPI_lineSetupTransfer(kRequestId, H(call), kConsultationTapiCall, consultation, params);
  }
  // The calls of 101 other than the one given.
  std::vector<CallRecord*> CallsBeside(CallRecord* call) {
    std::vector<CallRecord*> others;
    // Used to find the call a request created beside the existing one, and to prove that a refusal
    // created none.
    for (CallRecord* c : Calls(kExt101)) {
      if (c != call) others.push_back(c);
    }
    return others;
  }
};

// ---- Setup transfer ----

TEST_F(TransferTest, SetupTransferConsultsAndReportsTheDialToneAfterTheReply) {
  auto [held, party] = Pair(kExt101, kExt102);
  HDRVCALL handle = nullptr;
  // Without call parameters no number is dialled, so the only command is 21 with 101's device.
  ASSERT_EQ(Setup(held, &handle), kAccepted);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(21, {{1, kDevice101}})});
  // The instance is the request's until the PBX answered.
  ASSERT_EQ(exchanges_.size(), 1u);
  EXPECT_EQ(exchanges_[0].providerBusy, 1u);
  EXPECT_EQ(exchanges_[0].activeRequests, 1u);

  // The returned handle must resolve to a real call that is 101's only call besides the held one.
  CallRecord* consultation = CallOfHandle(handle);
  ASSERT_NE(consultation, nullptr);
  EXPECT_EQ(CallsBeside(held), std::vector<CallRecord*>{consultation});
  EXPECT_EQ(consultation->htCall, kConsultationTapiCall);
  EXPECT_EQ(StateOf(consultation), LINECALLSTATE_DIALTONE);
  // The held call is the PBX's HeldInform to move.
  EXPECT_EQ(StateOf(held), LINECALLSTATE_CONNECTED);
  // Filtering for three message types shows that no LINE_NEWCALL is posted: the consultation call
  // takes the TAPI handle passed with the request.
  EXPECT_EQ(Messages({LINE_REPLY, LINE_CALLSTATE, LINE_NEWCALL}),
            (std::vector<DWORD>{LINE_REPLY, LINE_CALLSTATE}));
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  // The single call-state event belongs to the consultation handle and reports dial tone, with p2
  // 0 and the interactive voice media mode in p3.
  const PostedEvent state = Posted(kExt101, LINE_CALLSTATE).at(0);
  EXPECT_EQ(state.call, kConsultationTapiCall);
  EXPECT_EQ(state.p1, DWORD_PTR{LINECALLSTATE_DIALTONE});
  EXPECT_EQ(state.p2, 0u);
  EXPECT_EQ(state.p3, DWORD_PTR{LINEMEDIAMODE_INTERACTIVEVOICE});
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(Logged(LogFormat("TSPI_lineSetupTransfer( hdCall=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(H(held)))));
  EXPECT_TRUE(Logged("TSPI_lineSetupTransfer = x2a"));
  EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2a, Code=0"));
}

TEST_F(TransferTest, SetupTransferDialsTheNumberOfTheCallParameters) {
  auto [held, party] = Pair(kExt101, kExt102);
  // Separators are dropped as in every dial string; 39 characters (80 bytes) are the most.
  const std::string longest = "1" + std::string(38, '2');
  const struct {
    std::string given;
    std::string dialled;
  } cases[] = {{"1 03", "103"}, {longest, longest}};
  // Each case gets its own request ID, so its reply is not confused with the previous case's
  // reply.
  DRV_REQUESTID id = kRequestId;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ClearRecords();
    CallParams params(c.given);
    HDRVCALL handle = nullptr;
    // An accepted asynchronous request returns its own request ID, not a fixed value.
    ASSERT_EQ(TSPI_lineSetupTransfer(id, H(held), kConsultationTapiCall, &handle, &params.Params()),
              static_cast<LONG>(id));
    ASSERT_TRUE(Settled());
    // With a number in the parameters, the dial command 17 follows the consultation command 21 on
    // the same device.
    EXPECT_EQ(Sent(),
              (std::vector<Bytes>{Command(21, {{1, kDevice101}}),
                                  Command(17, {{1, kDevice101}, {2, DialledParam(c.dialled)}})}));
    // Only the second exchange, the dial, is checked for the busy flag here.
    ASSERT_EQ(exchanges_.size(), 2u);
    EXPECT_EQ(exchanges_[1].providerBusy, 1u);
    EXPECT_EQ(StateOf(CallOfHandle(handle)), LINECALLSTATE_DIALTONE);
    EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{id, 0}}));
    EXPECT_TRUE(NothingLeft());
    // The consultation ends before the next one starts.
    FreeCallInfoData(Owner(), CallOfHandle(handle), true);
    ++id;
  }
}

TEST_F(TransferTest, SetupTransferCompletionByThePbxAnswers) {
  auto [held, party] = Pair(kExt101, kExt102);
  // script lists the PBX's answers in order: the first goes to command 21, the second to the dial
  // command. refusalFirstByte is patched into a refusal, result is the LINE_REPLY code, and kept
  // tells whether the consultation call survives. The table shows that a failed or lost
  // consultation command, or a lost dial, undoes the call. A dial refused with byte 0x09 and
  // reason 0x11, 0x14 or 0x15 keeps it with result 0, while reason 0x12, or byte 0x00 with 0x11,
  // gives LINEERR_INVALCALLPARAMS.
  struct Case {
    const char* name;
    std::vector<PbxAnswer> script;
    uint8_t refusalFirstByte;
    LONG result;
    bool kept;
    const char* code;  // of the LINE_REPLY line
  } cases[] = {
      {"consultation refused",
       {PbxAnswer::Refuse(0x11)},
       0x09,
       LINEERR_OPERATIONFAILED,
       false,
       "LINEERR_OPERATIONFAILED"},
      {"consultation lost",
       {PbxAnswer::Fail()},
       0,
       LINEERR_OPERATIONFAILED,
       false,
       "LINEERR_OPERATIONFAILED"},
      {"dial lost",
       {PbxAnswer::Accept(), PbxAnswer::Fail()},
       0,
       LINEERR_OPERATIONFAILED,
       false,
       "LINEERR_OPERATIONFAILED"},
      {"dial refused 09 11", {PbxAnswer::Accept(), PbxAnswer::Refuse(0x11)}, 0x09, 0, true, "0"},
      {"dial refused 09 14", {PbxAnswer::Accept(), PbxAnswer::Refuse(0x14)}, 0x09, 0, true, "0"},
      {"dial refused 09 15", {PbxAnswer::Accept(), PbxAnswer::Refuse(0x15)}, 0x09, 0, true, "0"},
      {"dial refused 09 12",
       {PbxAnswer::Accept(), PbxAnswer::Refuse(0x12)},
       0x09,
       LINEERR_INVALCALLPARAMS,
       false,
       "LINEERR_INVALCALLPARAMS"},
      {"dial refused 00 11",
       {PbxAnswer::Accept(), PbxAnswer::Refuse(0x11)},
       0x00,
       LINEERR_INVALCALLPARAMS,
       false,
       "LINEERR_INVALCALLPARAMS"},
  };
  // A separate ID range keeps each case's log line and reply apart.
  DRV_REQUESTID id = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    pbx_.script.assign(c.script.begin(), c.script.end());
    g_refusalFirstByte = c.refusalFirstByte;
    CallParams params("103");
    HDRVCALL handle = nullptr;
    // The request itself is accepted: the PBX answers its completion thread.
    ASSERT_EQ(TSPI_lineSetupTransfer(id, H(held), kConsultationTapiCall, &handle, &params.Params()),
              static_cast<LONG>(id));
    ASSERT_TRUE(NothingLeft());
    EXPECT_EQ(Sent().size(), c.script.size());
    EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{id, c.result}}));
    // The ID is formatted in hex, matching how the provider logs request IDs.
    EXPECT_TRUE(Logged(LogFormat("LINE_REPLY, RequestID=x%x, Code=%s", id, c.code)));
    // A kept call is the telephony service's without a state report; an undone one is gone.
    EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
    EXPECT_EQ(CallOfHandle(handle) != nullptr, c.kept);
    EXPECT_EQ(CallsBeside(held).size(), c.kept ? 1u : 0u);
    // A kept consultation is released so the next case can set up a new one beside the same held
    // call.
    if (c.kept) FreeCallInfoData(Owner(), CallOfHandle(handle), true);
    ++id;
  }
}

TEST_F(TransferTest, SetupTransferRefusalsCreateNothing) {
  auto [held, party] = HoldAt101();
  // A connected call on 103 serves as the valid call for the parameter checks.
  auto [connected, other] = Pair(kExt103, kTrunk1);
  auto [marked, markedParty] = Pair(kExt102, kTrunk1);
  // An on-hold multi-party call beside 102's connected call; per the case table, this makes 102 an
  // address already in a transfer.
  CallRecord* markedBeside = NewCall(Owner(), KeyOfLine(kExt102), LINECALLSTATE_ONHOLD);
  markedBeside->dwCallMark = kMarkMultiParty;
  // The handle is kept after its call is freed, to test a released call.
  CallRecord* gone = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  const HDRVCALL stale = H(gone);
  FreeCallInfoData(Owner(), gone, true);

  CallParams noMode("103", 0);
  CallParams tooLong(std::string(40, '1'));
  // The '-' character is the one that gets refused.
  CallParams refused("12-3");
  CallParams beyondItsSize("103");
  // Moving the offset to two bytes before the end lets the 8-byte number run 6 bytes past
  // dwTotalSize.
  beyondItsSize.Params().dwOrigAddressOffset = beyondItsSize.Params().dwTotalSize - 2;
  CallParams shortBlock("103");
  shortBlock.Params().dwTotalSize = 175;
  HDRVCALL handle = nullptr;
  struct Case {
    const char* name;
    HDRVCALL call;
    const LINECALLPARAMS* params;
    HDRVCALL* out;
    LONG expected;
  } cases[] = {
      {"held call", H(held), nullptr, &handle, LINEERR_INVALCALLSTATE},
      {"held call with bad parameters", H(held), &noMode.Params(), &handle, LINEERR_INVALCALLSTATE},
      {"address mode 0", H(connected), &noMode.Params(), &handle, LINEERR_INVALCALLPARAMS},
      {"40 digits (82 bytes)", H(connected), &tooLong.Params(), &handle, LINEERR_INVALCALLPARAMS},
      {"refused character", H(connected), &refused.Params(), &handle, LINEERR_INVALCALLPARAMS},
      {"number beyond the block", H(connected), &beyondItsSize.Params(), &handle,
       LINEERR_INVALCALLPARAMS},
      {"block below its fixed part", H(connected), &shortBlock.Params(), &handle,
       LINEERR_INVALCALLPARAMS},
      {"address already in a transfer", H(marked), nullptr, &handle, LINEERR_OPERATIONFAILED},
      {"released call", stale, nullptr, &handle, LINEERR_INVALCALLHANDLE},
      {"no room for the handle", H(connected), nullptr, nullptr, LINEERR_INVALPOINTER},
  };
  // Every case must leave the model with exactly this many calls: a refusal creates no
  // consultation call.
  const size_t callsBefore = ModelCalls(Owner()).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    // Each refusal is returned synchronously, before any command is sent.
    EXPECT_EQ(TSPI_lineSetupTransfer(kRequestId, c.call, kConsultationTapiCall, c.out, c.params),
              c.expected);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(ModelCalls(Owner()).size(), callsBefore);
    EXPECT_TRUE(NothingLeft());
  }
  // Synchronous refusals post no LINE_REPLY, so no completion is recorded across all the cases.
  EXPECT_TRUE(Replies().empty());
}

// ---- Complete transfer ----

// 101 holds its call with 102 and consults 103.
class CompleteTransferTest : public TransferTest {
 protected:
  // 101 is left with two calls, the held one with 102 and a connected one with 103. ClearRecords
  // then drops everything the setup sent and posted, so each test sees only its own traffic.
  void SetUp() override {
    TransferTest::SetUp();
    std::tie(held_, heldParty_) = HoldAt101();
    std::tie(consult_, consulted_) = Pair(kExt101, kExt103);
    ClearRecords();
  }
  CallRecord* held_ = nullptr;
  CallRecord* heldParty_ = nullptr;
  CallRecord* consult_ = nullptr;
  CallRecord* consulted_ = nullptr;
};

TEST_F(CompleteTransferTest, TransferSendsTheOwnDeviceAndTheHeldParty) {
  ASSERT_EQ(TSPI_lineCompleteTransfer(kRequestId, H(held_), H(consult_), nullptr, nullptr,
                                      LINETRANSFERMODE_TRANSFER),
            kAccepted);
  // A transfer sends command 23 with the transferring device 101 and the held party 102; the
  // consulted 103 is not named.
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(23, {{1, kDevice101}, {2, kDevice102}})});
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  // The PBX's TransferredInform moves the calls.
  EXPECT_EQ(StateOf(held_), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(consult_), LINECALLSTATE_CONNECTED);
  // Neither of 101's calls is removed by the request.
  EXPECT_EQ(Calls(kExt101).size(), 2u);
  EXPECT_TRUE(Logged("TSPI_lineCompleteTransfer = x2a"));
}

TEST_F(CompleteTransferTest, ConferenceCreatesThePendingConferenceCallBeforeSending) {
  HDRVCALL conference = nullptr;
  const HTAPICALL tapiConference = reinterpret_cast<HTAPICALL>(uintptr_t{0x7A00});
  ASSERT_EQ(TSPI_lineCompleteTransfer(kRequestId, H(held_), H(consult_), tapiConference,
                                      &conference, LINETRANSFERMODE_CONFERENCE),
            kAccepted);
  // A conference sends command 26 naming 101, the consulted 103 and the held 102, in that order.
  EXPECT_EQ(Sent(),
            std::vector<Bytes>{Command(26, {{1, kDevice101}, {2, kDevice103}, {3, kDevice102}})});
  ASSERT_TRUE(NothingLeft());
  // The conference call is created before the command is sent, and its handle is returned through
  // the out pointer.
  CallRecord* call = CallOfHandle(conference);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(Calls(kExt101).size(), 3u);
  EXPECT_EQ(StateOf(call), LINECALLSTATE_ONHOLDPENDCONF);
  EXPECT_EQ(call->htCall, tapiConference);
  // The call is flagged as made by a request and counted as on-hold-pending-conference, so the
  // line's call counts include it.
  EXPECT_EQ(call->bMadeByRequest, 1u);
  EXPECT_EQ(call->countedAs, CallCount::OnHoldPendConf);
  // The conference events report it.
  EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
}

TEST_F(CompleteTransferTest, Refusals) {
  auto [other, otherParty] = Pair(kExt102, kExt103);
  CallRecord* dialTone = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALTONE);
  CallRecord* gone = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_CONNECTED);
  const HDRVCALL stale = H(gone);
  FreeCallInfoData(Owner(), gone, true);
  HDRVCALL conference = nullptr;
  constexpr DWORD kTransfer = LINETRANSFERMODE_TRANSFER;
  constexpr DWORD kConference = LINETRANSFERMODE_CONFERENCE;
  struct Case {
    const char* name;
    HDRVCALL call;
    HDRVCALL consult;
    HDRVCALL* out;
    DWORD mode;
    std::vector<PbxAnswer> script;
    LONG expected;
    size_t commands;
  } cases[] = {
      {"mode 3", H(held_), H(consult_), &conference, 3, {}, LINEERR_INVALTRANSFERMODE, 0},
      {"calls swapped", H(consult_), H(held_), nullptr, kTransfer, {}, LINEERR_INVALCALLSTATE, 0},
      {"consultation at dial tone",
       H(held_),
       H(dialTone),
       nullptr,
       kTransfer,
       {},
       LINEERR_INVALCALLSTATE,
       0},
      {"conference with a dial tone",
       H(held_),
       H(dialTone),
       &conference,
       kConference,
       {},
       LINEERR_INVALCALLSTATE,
       0},
      {"conference without room for its handle",
       H(held_),
       H(consult_),
       nullptr,
       kConference,
       {},
       LINEERR_OPERATIONFAILED,
       0},
      {"consultation released",
       H(held_),
       stale,
       nullptr,
       kTransfer,
       {},
       LINEERR_INVALCALLHANDLE,
       0},
      {"held call released",
       stale,
       H(consult_),
       nullptr,
       kTransfer,
       {},
       LINEERR_INVALCALLHANDLE,
       0},
      {"consultation on another address",
       H(held_),
       H(other),
       nullptr,
       kTransfer,
       {},
       LINEERR_INVALCALLHANDLE,
       0},
      {"transfer refused",
       H(held_),
       H(consult_),
       nullptr,
       kTransfer,
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
      {"transfer lost",
       H(held_),
       H(consult_),
       nullptr,
       kTransfer,
       {PbxAnswer::Fail()},
       LINEERR_OPERATIONFAILED,
       1},
      {"conference refused",
       H(held_),
       H(consult_),
       &conference,
       kConference,
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
  };
  const size_t callsBefore = ModelCalls(Owner()).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    pbx_.script.assign(c.script.begin(), c.script.end());
    // kConsultationTapiCall serves as the conference's TAPI handle in every case.
    EXPECT_EQ(TSPI_lineCompleteTransfer(kRequestId, c.call, c.consult, kConsultationTapiCall, c.out,
                                        c.mode),
              c.expected);
    EXPECT_EQ(Sent().size(), c.commands);
    // A refused conference leaves no conference call behind.
    EXPECT_EQ(ModelCalls(Owner()).size(), callsBefore);
    EXPECT_TRUE(NothingLeft());
  }
  EXPECT_TRUE(Replies().empty());
  // After PBX refusals and losses the held call's pending-command flag is back to 0. While that
  // flag is set, a TransferredInform is kept waiting, as the last tests show.
  EXPECT_EQ(held_->bCommandPending.load(), 0u);
}

// ---- Blind transfer ----

TEST_F(TransferTest, BlindTransferDestinationByAccessCodesAndFeatureNumbers) {
  // The arrays start zeroed, so copying one byte gives the one-character codes "0" and "9".
  AccessCodes codes{};
  std::memcpy(codes.local, "0", 1);
  std::memcpy(codes.trunkGroup, "9", 1);
  AccessCodes noLocal{};
  std::memcpy(noLocal.trunkGroup, "9", 1);
  // Taken together, the results show three rules. A number starting with the local code is
  // dialled. A number equal to the trunk group code, or matching a feature number or its
  // beginning, is dialled. Other numbers go as an extension by number.
  const struct {
    const char* digits;
    const AccessCodes& codes;
    Bytes expected;
  } cases[] = {
      {"0312345", codes, DialledParam("0312345")},
      {"9", codes, DialledParam("9")},
      {"91", codes, ExtByNumber("91")},   // only equal to the trunk group code
      {"7", codes, DialledParam("7")},    // the beginning of feature number 70
      {"70", codes, DialledParam("70")},  // feature number 70
      {"701", codes, ExtByNumber("701")},
      {"103", codes, ExtByNumber("103")},
      {"103", noLocal, DialledParam("103")},  // an empty local code matches every number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    DialString digits;
    // The narrow digits are widened one char at a time into a UTF-16 string. NormalizeDialString
    // returns 0 on success.
    ASSERT_EQ(NormalizeDialString(
                  std::u16string(c.digits, c.digits + std::strlen(c.digits)).c_str(), digits),
              0);
    std::vector<uint8_t> param;
    // Each case must succeed. Only the parameter bytes differ between the two kinds.
    ASSERT_TRUE(BlindTransferDestination(c.codes, directory_, digits, param));
    Bytes expected = c.expected;
    // An extension by number has no NUL after its digits.
    if (expected[0] == kParamExtension) expected.pop_back();
    EXPECT_EQ(param, expected);
  }
  // An extension's number that the parameter could not hold.
  DialString longest;
  // 128 digits normalize without error, but BlindTransferDestination refuses to build the
  // parameter.
  ASSERT_EQ(NormalizeDialString(std::u16string(128, u'1').c_str(), longest), 0);
  std::vector<uint8_t> param;
  EXPECT_FALSE(BlindTransferDestination(codes, directory_, longest, param));
}

TEST_F(TransferTest, BlindTransferSendsTheConnectedCallToTheDestination) {
  auto [caller, called] = Pair(kExt101, kExt102);
  // The request is made on 102's call, so 102 is the device named in the command. The 0 is TAPI's
  // country code argument.
  ASSERT_EQ(TSPI_lineBlindTransfer(kRequestId, H(called), u"1,03", 0), kAccepted);
  // Without the PBX's access codes every number is dialled.
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(24, {{1, kDevice102}, {2, DialledParam("1P03")}})});
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  // The call stays connected after the reply; the request alone does not change its state.
  EXPECT_EQ(StateOf(called), LINECALLSTATE_CONNECTED);
  EXPECT_TRUE(Logged("TSPI_lineBlindTransfer = x2a"));
}

TEST_F(TransferTest, BlindTransferRefusals) {
  auto [caller, called] = Pair(kExt101, kExt102);
  // A held call on 103 is rejected before the destination is looked at.
  auto [held, heldParty] = Pair(kExt103, kTrunk1, LINECALLSTATE_ONHOLD);
  auto [lonely, lost] = Pair(kExt103, kTrunk1);
  LinkOf(lonely)->dwKeyA = 0;  // the link no longer names the call's device
  struct Case {
    const char* name;
    HDRVCALL call;
    const char16_t* destination;
    std::vector<PbxAnswer> script;
    LONG expected;
    size_t commands;
  } cases[] = {
      {"held call", H(held), u"103", {}, LINEERR_INVALCALLSTATE, 0},
      {"refused character", H(caller), u"10-3", {}, LINEERR_INVALADDRESS, 0},
      {"no destination", H(caller), nullptr, {}, LINEERR_INVALADDRESS, 0},
      {"link without the own device", H(lonely), u"103", {}, LINEERR_INVALCALLHANDLE, 0},
      {"refused by the PBX", H(caller), u"103", {PbxAnswer::Refuse()}, LINEERR_OPERATIONFAILED, 1},
      {"lost on the link", H(caller), u"103", {PbxAnswer::Fail()}, LINEERR_OPERATIONFAILED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    pbx_.script.assign(c.script.begin(), c.script.end());
    // Only the PBX cases send a command; every other refusal is returned synchronously.
    EXPECT_EQ(TSPI_lineBlindTransfer(kRequestId, c.call, c.destination, 0), c.expected);
    EXPECT_EQ(Sent().size(), c.commands);
    EXPECT_TRUE(NothingLeft());
  }
  EXPECT_TRUE(Replies().empty());
}

TEST_F(TransferTest, BlindTransferRacingTheClearingEventThatFreesItsCall) {
  // The helper frees the call with a clearing event while the request runs. Either listed result
  // is accepted, depending on which side wins.
  RaceWithTheClearingEvent(
      [](HDRVCALL call) { return TSPI_lineBlindTransfer(kRequestId, call, u"103", 0); },
      {LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLSTATE});
}

// ---- TransferredInform ----

// The calls of a transfer: 101's held call with 102 (the held party), 101's consultation call
// and the target's call, as each scenario makes them.
struct TransferCalls {
  // Unconsulted leaves consultation and target null, and DiallingConsultation leaves target null,
  // because 103 has no call yet.
  CallRecord* held = nullptr;
  CallRecord* party = nullptr;
  CallRecord* consultation = nullptr;
  CallRecord* target = nullptr;
};

// What one call looks like after the transfer. partner names the call it is joined to ("" for
// none); texts are the identification numbers (connected: "" is not compared).
struct CallAfter {
  // Names are resolved through TransferredTest::Named.
  const char* call;
  uint32_t state;
  uint32_t mark;
  const char* partner;
  // A reason of 0 is not compared.
  DWORD reason;
  const char* redirection;
  const char* redirecting;
  const char* connected;
  bool relatedReported;  // LINE_CALLINFO with LINECALLINFOSTATE_RELATEDCALLID
};

class TransferredTest : public TransferTest {
 public:
  // An empty or unknown name yields nullptr, so "" as a partner expects the call to have none.
  CallRecord* Named(const TransferCalls& calls, const std::string& name) {
    if (name == "held") return calls.held;
    if (name == "party") return calls.party;
    if (name == "consultation") return calls.consultation;
    if (name == "target") return calls.target;
    return nullptr;
  }
  bool RelatedReported(CallRecord* call) {
    // Events are matched by TAPI handle, so calls must first get distinct handles from
    // NameForTapi.
    for (const PostedEvent& e : events_) {
      if (e.call == call->htCall && e.msg == LINE_CALLINFO &&
          e.p1 == LINECALLINFOSTATE_RELATEDCALLID) {
        return true;
      }
    }
    return false;
  }
  DWORD_PTR InfoCount(CallRecord* call, DWORD state) {
    DWORD_PTR count = 0;
    for (const PostedEvent& e : events_) {
      if (e.call == call->htCall && e.msg == LINE_CALLINFO && e.p1 == state) ++count;
    }
    return count;
  }
  // Gives every call a TAPI handle of its own, so that posted events tell them apart.
  void NameForTapi(const TransferCalls& calls) {
    // Handles count up from 0x6100 in the order held, party, consultation, target. A null call is
    // skipped without using up a number.
    uintptr_t next = 0x6100;
    for (CallRecord* call : {calls.held, calls.party, calls.consultation, calls.target}) {
      if (call != nullptr) call->htCall = reinterpret_cast<HTAPICALL>(next++);
    }
  }

  // 101 called 102, which answered; 101 held it, then dialled 103, which answered.
  TransferCalls ConsultedExtension() {
    TransferCalls calls;
    std::tie(calls.held, calls.party) = HoldAt101();
    // Service begin, dialing 101→103, accept and connect build the consultation the way the PBX
    // reports it, rather than by linking calls directly.
    Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
    Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
    Dispatch(kAcceptInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
    Dispatch(kConnectInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
    // The consultation is 101's only call besides the held one, and the target is 103's only call.
    calls.consultation = CallsBeside(calls.held).at(0);
    calls.target = Only(kExt103);
    EXPECT_EQ(StateOf(calls.held), LINECALLSTATE_ONHOLD);
    EXPECT_EQ(StateOf(calls.consultation), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(StateOf(calls.target), LINECALLSTATE_CONNECTED);
    return calls;
  }
  // 101 holds 102 and talks to an outside party on trunk CO0001.
  TransferCalls ConsultedTrunk() {
    TransferCalls calls;
    std::tie(calls.held, calls.party) = HoldAt101();
    std::tie(calls.consultation, calls.target) = Pair(kExt101, kTrunk1);
    // A trunk number on the held call gives the outcome test a value to find again on the target
    // call.
    InfoOf(calls.held)->dwTrunk = 7;
    return calls;
  }
  // 101 holds 102 and has no other call (the PBX transferred it without a consultation).
  TransferCalls Unconsulted() {
    TransferCalls calls;
    std::tie(calls.held, calls.party) = HoldAt101();
    return calls;
  }
  // 101 holds 102 and dials 103; the PBX reports the transfer before the offer at 103.
  TransferCalls DiallingConsultation() {
    TransferCalls calls;
    std::tie(calls.held, calls.party) = HoldAt101();
    Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
    Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
    calls.consultation = CallsBeside(calls.held).at(0);
    // 103 has not been offered the call yet, so there is no target call.
    EXPECT_EQ(StateOf(calls.consultation), LINECALLSTATE_PROCEEDING);
    EXPECT_TRUE(Calls(kExt103).empty());
    return calls;
  }
};

TEST_F(TransferredTest, OutcomesOfTheTransfers) {
  using MakeCalls = TransferCalls (TransferredTest::*)();
  constexpr DWORD kTransfer = LINECALLREASON_TRANSFER;
  constexpr DWORD kDirect = LINECALLREASON_DIRECT;
  const struct Scenario {
    const char* name;
    // Pointer to a TransferredTest member that builds the scenario's calls.
    MakeCalls setup;
    Bytes target;
    std::vector<CallAfter> after;
    size_t offeredAt103;  // LINECALLINFOSTATE_REASON reports of the target's call
  } scenarios[] = {
      {"to an extension, consulted",
       &TransferredTest::ConsultedExtension,
       ExtParam(3),
       {
           {"held", LINECALLSTATE_IDLE, 0, "", kDirect, "103", "", "102", false},
           {"consultation", LINECALLSTATE_IDLE, 0, "", kDirect, "103", "", "103", false},
           {"party", LINECALLSTATE_CONNECTED, kMarkMultiParty, "target", kDirect, "101", "", "103",
            true},
           {"target", LINECALLSTATE_CONNECTED, 0, "party", kTransfer, "", "101", "102", true},
       },
       1},
      {"to a trunk, consulted",
       &TransferredTest::ConsultedTrunk,
       TrunkParam(1),
       {
           {"held", LINECALLSTATE_IDLE, 0, "", 0, "CO0001", "", "", false},
           {"consultation", LINECALLSTATE_IDLE, 0, "", 0, "CO0001", "", "", false},
           {"party", LINECALLSTATE_CONNECTED, kMarkMultiParty, "target", 0, "101", "", "CO0001",
            true},
           {"target", LINECALLSTATE_CONNECTED, 0, "party", kTransfer, "", "101", "102", true},
       },
       1},
      {"blind, without a consultation call",
       &TransferredTest::Unconsulted,
       ExtByNumber("103"),
       {
           {"held", LINECALLSTATE_IDLE, 0, "", 0, "", "", "", false},
           {"party", LINECALLSTATE_CONNECTED, kMarkMultiParty, "", 0, "", "", "", false},
       },
       0},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Each scenario builds its calls in a model that the previous scenario emptied at its end.
    const TransferCalls calls = (this->*s.setup)();
    NameForTapi(calls);
    // Events from building the calls are cleared, so counts and relation reports come from the
    // transfer alone.
    events_.clear();
    // Parameter 1 is the transferring device 101, parameter 2 the held party 102, and parameter 3
    // the scenario's target.
    EXPECT_EQ(Dispatch(kTransferredInform, {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, s.target}}),
              DispatchOutcome::Handled);
    for (const CallAfter& a : s.after) {
      SCOPED_TRACE(a.call);
      CallRecord* call = Named(calls, a.call);
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(StateOf(call), a.state);
      EXPECT_EQ(call->dwCallMark, a.mark);
      EXPECT_EQ(FindPartnerCall(call), Named(calls, a.partner));
      if (a.reason != 0) {
        EXPECT_EQ(InfoOf(call)->dwReason, a.reason);
      }
      EXPECT_EQ(IdText(call, IdPart::Redirection), a.redirection);
      EXPECT_EQ(IdText(call, IdPart::Redirecting), a.redirecting);
      if (a.connected[0] != '\0') {
        EXPECT_EQ(IdText(call, IdPart::Connected), a.connected);
      }
      EXPECT_EQ(RelatedReported(call), a.relatedReported);
    }
    // In the blind scenario there is no target, so only the held party's missing relation is
    // checked.
    if (calls.party != nullptr && calls.target != nullptr) {
      // The held party's call carries the target's link now.
      EXPECT_EQ(InfoOf(calls.party)->dwRelatedCallID, InfoOf(calls.target)->dwRelatedCallID);
      EXPECT_NE(InfoOf(calls.party)->dwRelatedCallID, 0u);
      // The held call's trunk is carried over to the target call.
      EXPECT_EQ(InfoOf(calls.target)->dwTrunk, InfoOf(calls.held)->dwTrunk);
      EXPECT_EQ(InfoCount(calls.target, LINECALLINFOSTATE_REASON), s.offeredAt103);
    } else {
      EXPECT_EQ(InfoOf(calls.party)->dwRelatedCallID, 0u);
    }
    // 101 keeps no call counted.
    EXPECT_EQ(L(kExt101).devStatus->dwNumActiveCalls, 0u);
    EXPECT_EQ(L(kExt101).devStatus->dwNumOnHoldCalls, 0u);
    // Every call is closed so the next scenario starts from an empty model; the assertion confirms
    // nothing remains.
    for (CallRecord* call : ModelCalls(Owner())) ASSERT_EQ(TSPI_lineCloseCall(H(call)), 0);
    ASSERT_TRUE(ModelCalls(Owner()).empty());
  }
}

TEST_F(TransferredTest, TheOfferNotYetReportedIsMadeForTheTarget) {
  const TransferCalls calls = DiallingConsultation();
  NameForTapi(calls);
  events_.clear();
  Dispatch(kTransferredInform, {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, ExtParam(3)}});
  // The transfer itself creates the target's call at 103, in the offering state.
  CallRecord* target = Only(kExt103);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(StateOf(target), LINECALLSTATE_OFFERING);
  EXPECT_EQ(FindPartnerCall(calls.party), target);
  EXPECT_EQ(InfoOf(target)->dwReason, LINECALLREASON_TRANSFER);
  EXPECT_EQ(IdText(target, IdPart::Redirecting), "101");
  EXPECT_EQ(IdText(calls.party, IdPart::Redirection), "101");
  // Told of the reason when the offer was joined, and again with the new relation.
  EXPECT_EQ(InfoCount(target, LINECALLINFOSTATE_REASON), 2u);
  EXPECT_EQ(InfoCount(target, LINECALLINFOSTATE_RELATEDCALLID), 1u);
  EXPECT_EQ(StateOf(calls.held), LINECALLSTATE_IDLE);
  EXPECT_EQ(StateOf(calls.consultation), LINECALLSTATE_IDLE);
  // The event was processed, not dropped from the queue.
  EXPECT_EQ(EventLogText().find("QueDataDelete"), std::string::npos);
}

TEST_F(TransferredTest, GroupTargetMarksTheNextClearingAndConnectionAsExpected) {
  // An extension as the target takes nothing for granted.
  const Bytes targets[] = {KindParam(17), KindParam(18), KindParam(kParamFeature), ExtParam(3)};
  for (const Bytes& target : targets) {
    const uint8_t kind = target[0];
    SCOPED_TRACE(int{kind});
    auto [held, party] = HoldAt101();
    // The consultation is still ringing at 103 when the transfer is reported.
    auto [consultation, ringing] = Pair(kExt101, kExt103, LINECALLSTATE_RINGBACK);
    Dispatch(kTransferredInform, {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, target}});
    EXPECT_EQ(StateOf(held), LINECALLSTATE_IDLE);
    EXPECT_EQ(StateOf(consultation), LINECALLSTATE_IDLE);
    // In every kind the held party is joined to the ringing call that the consultation had.
    EXPECT_EQ(FindPartnerCall(party), ringing);
    const CallLink* link = LinkOf(party);
    ASSERT_NE(link, nullptr);
    const uint16_t expected = kind == 17 || kind == 18 ? kSwallowClear | kSwallowConnect : 0;
    EXPECT_EQ(link->wGroupRinging & (kSwallowClear | kSwallowConnect), expected);
    // Closing all calls lets the next kind start with a fresh HoldAt101.
    for (CallRecord* call : ModelCalls(Owner())) ASSERT_EQ(TSPI_lineCloseCall(H(call)), 0);
  }
}

TEST_F(TransferredTest, ToAGroupTheCallsItOfferedLearnTheTransfer) {
  // 101 holds an outside caller and rings a group (102 and 103), whose member 103 is offered
  // the consultation.
  auto [held, party] = Pair(kExt101, kTrunk1);
  Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
  ASSERT_EQ(StateOf(held), LINECALLSTATE_ONHOLD);
  // The held call is marked external on trunk 1, so the offered call can be checked for inheriting
  // both values.
  InfoOf(held)->dwOrigin = LINECALLORIGIN_EXTERNAL;
  InfoOf(held)->dwTrunk = 1;
  CallRecord* consultation = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_RINGBACK);
  // The consultation's link has no B call and lists devices 2 and 3, the ringing group. The
  // offered call at 103 is then attached to the same link.
  CallLink* link = CreateCallLink(Owner(), consultation, nullptr, DeviceList({2, 3}), 0);
  ASSERT_NE(link, nullptr);
  CallRecord* offered = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_OFFERING);
  ASSERT_TRUE(SetLink(offered, link));
  NameForTapi({held, party, consultation, offered});
  events_.clear();
  // The held party is named here by trunk, not by extension.
  Dispatch(kTransferredInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}, {3, KindParam(17)}});
  EXPECT_EQ(StateOf(held), LINECALLSTATE_IDLE);
  EXPECT_EQ(StateOf(consultation), LINECALLSTATE_IDLE);
  // The outside caller takes the consultation's place before the group.
  EXPECT_EQ(LinkOf(party), link);
  EXPECT_EQ(link->pCallA, party);
  // The link's A side is now the outside caller's call, keyed by the trunk's line.
  EXPECT_EQ(link->dwKeyA, KeyOfLine(kTrunk1));
  EXPECT_EQ(LinkOf(offered), link);
  EXPECT_EQ(link->wGroupRinging & (kSwallowClear | kSwallowConnect),
            kSwallowClear | kSwallowConnect);
  EXPECT_EQ(party->dwCallMark, kMarkMultiParty);
  EXPECT_EQ(IdText(party, IdPart::Redirection), "101");
  EXPECT_TRUE(RelatedReported(party));
  const LINECALLINFO* info = InfoOf(offered);
  EXPECT_EQ(info->dwReason, LINECALLREASON_TRANSFER);
  EXPECT_EQ(info->dwOrigin, DWORD{LINECALLORIGIN_EXTERNAL});
  EXPECT_EQ(info->dwTrunk, 1u);
  // Reason, origin and trunk are each reported exactly once for the offered call.
  EXPECT_EQ(InfoCount(offered, LINECALLINFOSTATE_REASON), 1u);
  EXPECT_EQ(InfoCount(offered, LINECALLINFOSTATE_ORIGIN), 1u);
  EXPECT_EQ(InfoCount(offered, LINECALLINFOSTATE_TRUNK), 1u);
}

TEST_F(TransferredTest, WaitsForTheReplyOfTheCompleteTransferThatCausedIt) {
  const TransferCalls calls = ConsultedExtension();
  // The PBX reports the transfer while the reply to the command is still on its way.
  Owner().link.dataComm = [](uint32_t link, const uint8_t* request, int32_t length, uint8_t* reply,
                             int32_t replySize) {
    const int32_t answered = RecordingDataComm(link, request, length, reply, replySize);
    std::vector<uint8_t> record = QueuedRecord(
        CtiEvent(kTransferredInform, {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, ExtParam(3)}}),
        platform::TickCount());
    DispatchEvent(*g_requestOwner, record.data(), static_cast<int32_t>(record.size()));
    return answered;
  };
  ASSERT_EQ(TSPI_lineCompleteTransfer(kRequestId, H(calls.held), H(calls.consultation), nullptr,
                                      nullptr, LINETRANSFERMODE_TRANSFER),
            kAccepted);
  ASSERT_TRUE(NothingLeft());
  // The refusing data path is restored before anything else is sent.
  Owner().link.dataComm = &RefusingDataComm;
  // The event stays queued and no call has moved yet.
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  EXPECT_EQ(StateOf(calls.held), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(calls.consultation), LINECALLSTATE_CONNECTED);
  // Delivered the reply: the event goes through.
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  EXPECT_EQ(StateOf(calls.held), LINECALLSTATE_IDLE);
  EXPECT_EQ(StateOf(calls.consultation), LINECALLSTATE_IDLE);
  EXPECT_EQ(FindPartnerCall(calls.party), calls.target);
  EXPECT_EQ(EventLogText().find("QueDataDelete"), std::string::npos);
}

TEST_F(TransferredTest, StillWaitingAfter15000MsTheEventIsDropped) {
  // A manual clock starting at 1,000,000 replaces the platform clock for this scope, so the wait
  // can be stepped exactly.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  const TransferCalls calls = ConsultedExtension();
  calls.held->bCommandPending = 1;  // the reply never went out
  // The event is stamped with the clock's current tick, which the wait is measured from.
  Dispatch(kTransferredInform, {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, ExtParam(3)}},
           platform::TickCount());
  // At 14999 ms the record is examined but kept. RunDeferred reports 1 in both runs, so the queue
  // count is what tells a kept record from a removed one.
  clock.Advance(14999);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  EXPECT_EQ(EventLogText().find("QueDataDelete"), std::string::npos);
  // At exactly 15000 ms the record is deleted and the deletion is logged.
  clock.Advance(1);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  EXPECT_NE(EventLogText().find("\r\n###-- QueDataDelete --###\r\n"), std::string::npos);
  // A dropped event leaves the calls as they were.
  EXPECT_EQ(StateOf(calls.held), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(calls.consultation), LINECALLSTATE_CONNECTED);
  // The flag set above is cleared before the fixture tears down.
  calls.held->bCommandPending = 0;
}

TEST_F(TransferredTest, EventsThatFindNoHeldCallChangeNothing) {
  auto [caller, called] = Pair(kExt101, kExt102);
  // The third event carries only the transferring device.
  const std::vector<Params> events = {
      {{1, ExtParam(9)}, {2, ExtParam(2)}, {3, ExtParam(3)}},  // no such transferring device
      {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, ExtParam(3)}},  // 101's call is not held
      {{1, ExtParam(1)}},
  };
  for (const Params& params : events) {
    // Each event counts as handled even though it finds no held call to act on.
    EXPECT_EQ(Dispatch(kTransferredInform, params), DispatchOutcome::Handled);
  }
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(FindPartnerCall(caller), called);
  EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
}

TEST_F(TransferredTest, HandlerIsInstalledWithTheFeatureHandlers) {
  // Clearing first means the lookup can only succeed if InstallFeatureEventHandlers adds
  // TransferredInform.
  ClearEventHandlers();
  InstallFeatureEventHandlers();
  EXPECT_EQ(InstalledEventHandler(kTransferredInform), &TransferredInform);
}

}  // namespace
}  // namespace qrvn::provider
