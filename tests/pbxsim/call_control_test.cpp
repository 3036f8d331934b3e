// The call-control and feature commands the simulated PBX carries out, and the people's
// actions beside them: each command's reply and the events that follow, in order, read back
// the way the host decodes them; refusals with their causes; where forwarded calls go; do-not-
// disturb, message waiting and call completion; the refuse and delay rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxsim/pbx.h"
#include "platform/clock.h"
#include "tests/pbxsim/call_reading.h"

namespace qrvn::pbxsim {
namespace {

using testing_calls::Command;
using testing_calls::Events;
using testing_calls::Exchange;
using testing_calls::Harness;
using testing_calls::RunFlows;

// The five events a plain call from 101 to an idle 102 yields, in this order: the caller's service
// begins, it dials, it hears ringback, and 102 accepts and is offered the call. Several flows
// start with this call, and the MakeCall check expects the same five after its positive reply.
const Events kCall101To102 = {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
                              "RingBackInform 1=ext 101 2=ext 102",
                              "AcceptInform 1=ext 102 2=ext 101",
                              "OfferringInform 1=ext 102 2=ext 101"};

// Each flow pairs every step with the exact events it must yield, in order, and its closing text
// is the state the whole PBX must be in afterwards; "state" steps only look and so expect no
// events.
TEST(CallControl, CommandsAnswerThenReportWhatTheyDid) {
  // Steps written "Name: params" are host commands, answered by a positive or negative reply
  // before their events; plain actions such as "hold 101" act as a person would and yield events
  // only, which is why the two holds in the first flow differ by the "Hold positive" line.
  RunFlows({
      {"hold and retrieve; the held party hangs up",
       {{"dial 101 102", kCall101To102},
        {"answer 102", {"ConnectInform 1=ext 102 2=ext 101"}},
        {"Hold: ext 101, byte 1", {"Hold positive", "HeldInform 1=ext 101 2=ext 102"}},
        {"state 101", {}},
        {"Retrieve: ext 101, ext 101, ext 102",
         {"Retrieve positive", "RetrievedInform 1=ext 101 2=ext 102"}},
        {"hold 101", {"HeldInform 1=ext 101 2=ext 102"}},
        {"hangup 102", {"ClearInform 1=ext 102 2=ext 101", "ServiceEndedInform 1=ext 102"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}}},
       "all idle"},
      {"the holder hangs up: the held call is cleared from its other side",
       {{"incoming trunk3 from 0612345 to 105",
         {"ServiceBeginInform 1=trunk 3", "DialingInform 1=trunk 3 2=ext 105 3=dialled 0612345",
          "RingBackInform 1=trunk 3 2=ext 105", "AcceptInform 1=ext 105 2=trunk 3",
          "OfferringInform 1=ext 105 2=trunk 3"}},
        {"answer 105", {"ConnectInform 1=ext 105 2=trunk 3"}},
        {"hold 105", {"HeldInform 1=ext 105 2=trunk 3"}},
        {"hangup 105",
         {"ClearInform 1=trunk 3 2=ext 105", "ServiceEndedInform 1=ext 105",
          "ServiceEndedInform 1=trunk 3"}}},
       "all idle"},
      {"pickup of a ringing extension",
       {{"dial 101 102", kCall101To102},
        {"Pickup: number 103, number 102",
         {"Pickup positive", "Diverted 1=ext 102 2=ext 101 3=ext 103",
          "ConnectInform 1=ext 103 2=ext 101"}},
        {"hangup 103", {"ClearInform 1=ext 103 2=ext 101", "ServiceEndedInform 1=ext 103"}}},
       "101 cleared"},
      {"pickup of a held trunk call",
       {{"incoming trunk2 from 0612345 to 104",
         {"ServiceBeginInform 1=trunk 2", "DialingInform 1=trunk 2 2=ext 104 3=dialled 0612345",
          "RingBackInform 1=trunk 2 2=ext 104", "AcceptInform 1=ext 104 2=trunk 2",
          "OfferringInform 1=ext 104 2=trunk 2"}},
        {"answer 104", {"ConnectInform 1=ext 104 2=trunk 2"}},
        {"hold 104", {"HeldInform 1=ext 104 2=trunk 2"}},
        {"Retrieve: number 106, ext 104, trunk 2",
         {"Retrieve positive", "RetrievedInform 1=ext 104 2=trunk 2",
          "FeatureEventInform 1=ext 106 2=trunk 2 3=4", "ClearInform 1=ext 104 2=trunk 2",
          "ServiceEndedInform 1=ext 104"}}},
       "106 connected with trunk2; trunk2 connected with 106 (incoming from 0612345)"},
      {"redirect of a ringing call, named by its caller",
       {{"dial 101 102", kCall101To102},
        {"Redirect: ext 101, dialled 103",
         {"Redirect positive", "Diverted 1=ext 102 2=ext 101 3=ext 103",
          "OfferringInform 1=ext 103 2=ext 101"}},
        {"answer 103", {"ConnectInform 1=ext 103 2=ext 101"}}},
       "101 connected with 103; 103 connected with 101"},
  });
}

// One setup puts devices into ringing, outgoing, dial-tone and connected states, so that every
// refused command meets a device in a definite wrong state.
TEST(CallControl, RefusedCommandsNameTheirCauseAndChangeNothing) {
  Exchange x;
  x.Do("dial 101 102");                         // 101 ringback, 102 ringing
  x.Do("dial 103 0612345");                     // 103 calls out on trunk 1
  x.Do("offhook 104");                          // 104 at dial tone
  x.Do("incoming trunk5 from 0612345 to 105");  // 105 rings from outside
  x.Do("answer 105");
  // Taken after the setup and compared at the end, so any refused command that still moved a
  // device shows up as a state change.
  const std::string before = x.State();
  // Cause 17 comes back in every case where the devices exist but their state forbids the command;
  // cause 2 where the command names something the PBX cannot use, such as 999 as the extension to
  // pick, feature item 9 or a feature on a trunk; cause 29 where the dialled destination is 999.
  const std::pair<const char*, const char*> cases[] = {
      {"Hold: ext 101, byte 1", "Hold negative cause 17"},  // not connected
      {"Hold: hex 01 00 00 00 00 39 39 39 00, byte 1", "Hold negative cause 2"},
      {"Retrieve: ext 105, ext 105, trunk 5", "Retrieve negative cause 17"},  // holds nothing
      {"Retrieve: number 106, ext 105, trunk 5", "Retrieve negative cause 17"},
      {"Pickup: number 106, number 104", "Pickup negative cause 17"},  // 104 is not ringing
      {"Pickup: number 105, number 102", "Pickup negative cause 17"},  // the picker is busy
      {"Pickup: number 106, number 999", "Pickup negative cause 2"},
      {"Redirect: ext 101, dialled 999", "Redirect negative cause 29"},
      {"Redirect: ext 101, dialled 104", "Redirect negative cause 17"},  // busy destination
      {"Redirect: ext 103, dialled 106", "Redirect negative cause 17"},  // a call going out
      {"FeatureSet: ext 106, byte 1, byte 1, number 106", "FeatureSet negative cause 17"},
      {"FeatureSet: ext 106, byte 1, byte 1, number 999", "FeatureSet negative cause 29"},
      {"FeatureSet: ext 106, byte 1, byte 9, number 107", "FeatureSet negative cause 2"},
      {"FeatureSet: trunk 2, byte 2", "FeatureSet negative cause 2"},
      {"FeatureCommand: ext 101, byte 2", "FeatureCommand negative cause 21"},  // intrusion
      {"FeatureCommand: ext 104, byte 1", "FeatureCommand negative cause 17"},  // no busy call
      {"FeatureCommand: ext 104, byte 0", "FeatureCommand negative cause 17"},  // none to cancel
  };
  // Each case must yield exactly one event, its negative reply, with no state events after it.
  for (const auto& [command, reply] : cases) {
    EXPECT_EQ(x.Do(command), Events{reply}) << command;
  }
  // The whole state text must match, not just the devices named in the commands.
  EXPECT_EQ(x.State(), before);
}

// A feature set of forwarding: item 1, type, destination.
std::string Forward(const char* ext, int type, const char* to) {
  // Builds a forwarding feature set with the forward type as a byte and the destination as a
  // number, so Forward("102", 2, "104") gives "FeatureSet: ext 102, byte 1, byte 2, number 104";
  // the reports show type 1 as always, 2 as busy and 3 as no answer.
  return std::string("FeatureSet: ext ") + ext + ", byte 1, byte " + std::to_string(type) +
         ", number " + to;
}

// Forwarding is applied while the call is set up, so RingBackInform already names the destination
// and Diverted follows AcceptInform; busy forwarding only moves calls while 102 is off-hook, and
// an outside destination given as dialled digits takes trunk 1.
TEST(CallControl, ForwardedCallsGoWhereTheyShould) {
  // In the outside-number flow the Reached event shows the dialled number without its first digit.
  // In the do-not-disturb flow the failure carries cause 14 against 102, the extension that was
  // dialled, not 103. Clearing a forwarding that is already clear gives a positive reply with no
  // report.
  RunFlows({
      {"unconditional: an internal and an outside call go to the destination at once",
       {{Forward("102", 1, "103"),
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=1 3=1 4=1 5=number 103"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "RingBackInform 1=ext 101 2=ext 103", "AcceptInform 1=ext 103 2=ext 101",
          "Diverted 1=ext 102 2=ext 101 3=ext 103", "OfferringInform 1=ext 103 2=ext 101"}},
        {"hangup 101", {"ClearInform 1=ext 103 2=ext 101", "ServiceEndedInform 1=ext 101"}},
        {"incoming trunk1 from 0612345 to 102",
         {"ServiceBeginInform 1=trunk 1", "DialingInform 1=trunk 1 2=ext 102 3=dialled 0612345",
          "RingBackInform 1=trunk 1 2=ext 103", "AcceptInform 1=ext 103 2=trunk 1",
          "Diverted 1=ext 102 2=trunk 1 3=ext 103", "OfferringInform 1=ext 103 2=trunk 1"}},
        {"hangup trunk1", {"ClearInform 1=ext 103 2=trunk 1", "ServiceEndedInform 1=trunk 1"}}},
       "102 idle, forwarded always to 103"},
      {"on busy: only while the extension is busy",
       {{Forward("102", 2, "104"),
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=1 3=1 4=2 5=number 104"}},
        {"offhook 102", {"ServiceBeginInform 1=ext 102"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "RingBackInform 1=ext 101 2=ext 104", "AcceptInform 1=ext 104 2=ext 101",
          "Diverted 1=ext 102 2=ext 101 3=ext 104", "OfferringInform 1=ext 104 2=ext 101"}},
        {"hangup 101", {"ClearInform 1=ext 104 2=ext 101", "ServiceEndedInform 1=ext 101"}},
        {"hangup 102", {"ServiceEndedInform 1=ext 102"}},
        {"dial 101 102", kCall101To102},
        {"hangup 101", {"ClearInform 1=ext 102 2=ext 101", "ServiceEndedInform 1=ext 101"}}},
       "102 idle, forwarded busy to 104"},
      {"to an outside number through the trunk code",
       {{"FeatureSet: ext 102, byte 1, byte 5, dialled 0612345",
         {"FeatureSet positive",
          "FeatureStatReportInform 1=ext 102 2=1 3=1 4=5 5=dialled 0612345"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "RingBackInform 1=ext 101 2=trunk 1", "AcceptInform 1=trunk 1 2=ext 101",
          "Diverted 1=ext 102 2=ext 101 3=dialled 0612345"}},
        {"answer trunk1", {"Reached 1=ext 101 2=trunk 1 3=dialled 612345"}},
        {"hangup 101",
         {"ClearInform 1=ext 101 2=trunk 1", "ServiceEndedInform 1=ext 101",
          "ServiceEndedInform 1=trunk 1"}}},
       "102 idle, forwarded always to 0612345"},
      {"a destination that cannot take the call: it fails as there",
       {{Forward("102", 1, "103"),
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=1 3=1 4=1 5=number 103"}},
        {"dnd 103 on", {"FeatureStatReportInform 1=ext 103 2=2 3=1"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "ServiceFailedInform 1=ext 101 2=ext 102 3=14"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}}},
       "102 idle, forwarded always to 103; 103 idle, dnd"},
      {"query, cancel, and the cancel of all forwarding with do-not-disturb",
       {{"forward 102 busy 104", {"FeatureStatReportInform 1=ext 102 2=1 3=1 4=2 5=number 104"}},
        {"FeatureQuery: ext 102, byte 1",
         {"FeatureQuery positive 1=ext 102 2=1 3=1 4=2 5=number 104"}},
        {"FeatureClear: ext 102, byte 1",
         {"FeatureClear positive", "FeatureStatReportInform 1=ext 102 2=1 3=0"}},
        {"FeatureQuery: ext 102, byte 1", {"FeatureQuery positive 1=ext 102 2=1 3=0 4=0"}},
        {"FeatureClear: ext 102, byte 1", {"FeatureClear positive"}},  // nothing to report
        {"forward 102 always 103", {"FeatureStatReportInform 1=ext 102 2=1 3=1 4=1 5=number 103"}},
        {"FeatureSet: ext 102, byte 2",
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=2 3=1"}},
        {"FeatureQuery: ext 102, byte 2", {"FeatureQuery positive 1=ext 102 2=2 3=1 4=0"}},
        {"FeatureClear: ext 102, byte 13",
         {"FeatureClear positive", "FeatureStatReportInform 1=ext 102 2=13 3=0"}},
        {"forward 102 noanswer 103",
         {"FeatureStatReportInform 1=ext 102 2=1 3=1 4=3 5=number 103"}},
        {"forward 102 off", {"FeatureStatReportInform 1=ext 102 2=1 3=0"}}},
       "all idle"},
  });
}

// Both forwardings are set by one FeatureSet, the internal pair of values first, the outside pair
// after it, and each call follows its own: the internal call from 101 goes to 103, the outside
// call from trunk 1 to 104.
TEST(CallControl, InternalAndOutsideCallsForwardedApart) {
  // A VN2448 of country 5 forwards internal and outside calls separately: tags 3 and 4 are
  // for internal calls, 5 and 6 for outside calls, and reports carry the second in 6 and 7.
  Model split = DefaultModel("VN2448");
  split.country = 5;
  // The model is passed last so that every flow runs on the split PBX; in the second flow only the
  // internal forwarding is set, the report carries no tags 6 and 7, and the outside call rings 102
  // itself.
  RunFlows(
      {{"both set",
        {{"FeatureSet: ext 102, byte 1, byte 1, number 103, byte 1, number 104",
          {"FeatureSet positive",
           "FeatureStatReportInform 1=ext 102 2=1 3=1 4=1 "
           "5=number 103 6=1 7=number 104"}},
         {"dial 101 102",
          {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
           "RingBackInform 1=ext 101 2=ext 103", "AcceptInform 1=ext 103 2=ext 101",
           "Diverted 1=ext 102 2=ext 101 3=ext 103", "OfferringInform 1=ext 103 2=ext 101"}},
         {"incoming trunk1 from 0612345 to 102",
          {"ServiceBeginInform 1=trunk 1", "DialingInform 1=trunk 1 2=ext 102 3=dialled 0612345",
           "RingBackInform 1=trunk 1 2=ext 104", "AcceptInform 1=ext 104 2=trunk 1",
           "Diverted 1=ext 102 2=trunk 1 3=ext 104", "OfferringInform 1=ext 104 2=trunk 1"}}},
        "101 ringback with 103; 102 idle, forwarded always to 103 (internal calls), forwarded "
        "always to 104 (outside calls); 103 ringing with 101; 104 ringing with trunk1; "
        "trunk1 ringback with 104 (incoming from 0612345)"},
       {"internal only: an outside call rings the extension itself",
        {{"FeatureSet: ext 102, byte 1, byte 1, number 103",
          {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=1 3=1 4=1 5=number 103"}},
         {"incoming trunk1 from 0612345 to 102",
          {"ServiceBeginInform 1=trunk 1", "DialingInform 1=trunk 1 2=ext 102 3=dialled 0612345",
           "RingBackInform 1=trunk 1 2=ext 102", "AcceptInform 1=ext 102 2=trunk 1",
           "OfferringInform 1=ext 102 2=trunk 1"}}},
        "102 ringing with trunk1, forwarded always to 103 (internal calls); trunk1 ringback "
        "with 102 (incoming from 0612345)"}},
      split);
}

// Forwarding on no answer runs on the call model's scheduler, which fires only when advanced, so
// the test drives both clocks by hand and checks exactly when the call moves.
TEST(CallControl, UnansweredCallMovesAfterTheRingTime) {
  platform::ManualClock clock(1000);
  // Makes the manual clock the process clock for this test's scope, so the times timers are set
  // from follow Advance.
  platform::ScopedClock scoped(clock);
  Exchange x;
  Scheduler& timers = x.pbx.Calls().Timers();
  // Clears the collected events, moves the clock and then fires every timer due by the new time,
  // returning only what that step produced; the scheduler is given the clock's time explicitly and
  // never reads it on its own.
  auto advance = [&](uint64_t ms) {
    x.out.clear();
    clock.Advance(ms);
    timers.Advance(clock.NowMs());
    return x.out;
  };
  x.Do("forward 102 noanswer 104");
  EXPECT_EQ(x.Do("dial 101 102"), kCall101To102);
  // One millisecond short of the ring time nothing moves; the last millisecond moves the call to
  // 104, so a timer fires at exactly its due time.
  EXPECT_EQ(advance(CallModel::kNoAnswerMs - 1), Events{});
  EXPECT_EQ(advance(1), (Events{"Diverted 1=ext 102 2=ext 101 3=ext 104",
                                "OfferringInform 1=ext 104 2=ext 101"}));
  EXPECT_EQ(x.Do("answer 104"), Events{"ConnectInform 1=ext 104 2=ext 101"});
  // A call that ends before its time leaves no timer behind that could move a later call.
  x.Do("dial 103 102");
  // With T as kNoAnswerMs: 103's call starts at t=0 and ends, 105 dials 102 at T/2, and at T, when
  // 103's timer would have been due, nothing moves, showing that hanging up dropped that timer.
  x.Do("hangup 103");
  advance(CallModel::kNoAnswerMs / 2);
  x.Do("dial 105 102");
  EXPECT_EQ(advance(CallModel::kNoAnswerMs / 2), Events{});
  // At T the call from 105 is only T/2 old, so 102 still rings with the no-answer forwarding still
  // set.
  EXPECT_EQ(x.State(),
            "101 connected with 104; 102 ringing with 105, forwarded noanswer to 104; 104 "
            "connected with 101; 105 ringback with 102");
  // The destination is busy now: the call rings on where it is.
  EXPECT_EQ(advance(CallModel::kNoAnswerMs / 2), Events{});
  // 105's timer fired at 3T/2, found 104 busy and left the call ringing; no timer is left pending
  // after it.
  EXPECT_EQ(timers.Pending(), 0u);
}

// Do-not-disturb makes a call fail with cause 14 right after dialing, with no ringback. Each
// message-waiting set is reported, even a repeated one, and the query's count shows the repeated
// originator counted once. Clearing one originator reports the list still left.
TEST(CallControl, DoNotDisturbAndMessageWaiting) {
  // A second "msgwait 102 off" yields nothing, as no originator is left to report.
  RunFlows({
      {"do-not-disturb refuses calls",
       {{"FeatureSet: ext 102, byte 2",
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=2 3=1"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "ServiceFailedInform 1=ext 101 2=ext 102 3=14"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"FeatureClear: ext 102, byte 2",
         {"FeatureClear positive", "FeatureStatReportInform 1=ext 102 2=2 3=0"}}},
       "all idle"},
      {"message waiting: each originator set, then cleared in a counted list",
       {{"FeatureSet: ext 102, byte 3, number 101",
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=3 3=1 4=from 101"}},
        {"msgwait 102 on 103", {"FeatureStatReportInform 1=ext 102 2=3 3=1 4=from 103"}},
        {"msgwait 102 on 103", {"FeatureStatReportInform 1=ext 102 2=3 3=1 4=from 103"}},
        // The count and each originator with its length (kind 1, device ID, two zero bytes,
        // number).
        {"FeatureQuery: ext 102, byte 3",
         {"FeatureQuery positive 1=ext 102 2=3 3=1 4=bad kind 00 02 08 01 00 01 00 00 31 30 31 08 "
          "01 00 03 00 00 31 30 33"}},
        {"FeatureClear: ext 102, byte 3, number 101",
         {"FeatureClear positive",
          "FeatureStatReportInform 1=ext 102 2=3 3=0 4=bad kind 00 01 08 01 00 01 00 00 31 30 31"}},
        {"state 102", {}},
        {"msgwait 102 off",
         {"FeatureStatReportInform 1=ext 102 2=3 3=0 4=bad kind 00 01 08 01 00 03 00 00 31 30 "
          "33"}},
        {"msgwait 102 off", {}}},
       "all idle"},
  });
  // A CTI 1.2 PBX names the one originator cleared, or none when all are.
  RunFlows({{"CTI 1.2",
             {{"msgwait 102 on 103", {"FeatureStatReportInform 1=ext 102 2=3 3=1 4=from 103"}},
              {"msgwait 102 on 104", {"FeatureStatReportInform 1=ext 102 2=3 3=1 4=from 104"}},
              {"msgwait 102 off 103", {"FeatureStatReportInform 1=ext 102 2=3 3=0 4=from 103"}},
              {"msgwait 102 on", {"FeatureStatReportInform 1=ext 102 2=3 3=1 4=from 102"}},
              {"msgwait 102 off 102", {"FeatureStatReportInform 1=ext 102 2=3 3=0 4=from 102"}},
              {"state 102", {}},
              {"msgwait 102 off", {"FeatureStatReportInform 1=ext 102 2=3 3=0 4=empty"}}},
             "all idle"}},
           DefaultModel("VN2448"));
}

// Completion is requested by the caller with FeatureCommand byte 1 after it hits a busy extension,
// and is reported as feature 11; it only acts once the target is free and the requester is
// on-hook.
TEST(CallControl, CompletionCallsTheRequesterBack) {
  // Dialing a busy 102 fails at once with cause 3, and every flow below starts its request from
  // that failure.
  const Events busyCall = {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
                           "ServiceFailedInform 1=ext 101 2=ext 102 3=3"};
  // When it fires, the report that feature 11 is off comes first, then a call from 102 to 101
  // marked by a Recall event. "busy" and "idle" actions make 102 busy or free without a call. Once
  // the recall has started, cancelling it is refused with cause 17, and a cancel before the target
  // is free leaves "idle 102" with no events.
  RunFlows({
      {"the recall, answered, rings the target",
       {{"dial 102 103",
         {"ServiceBeginInform 1=ext 102", "DialingInform 1=ext 102 2=ext 103",
          "RingBackInform 1=ext 102 2=ext 103", "AcceptInform 1=ext 103 2=ext 102",
          "OfferringInform 1=ext 103 2=ext 102"}},
        {"answer 103", {"ConnectInform 1=ext 103 2=ext 102"}},
        {"dial 101 102", busyCall},
        {"FeatureCommand: ext 101, byte 1",
         {"FeatureCommand positive", "FeatureStatReportInform 1=ext 101 2=11 3=1"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"hangup 103", {"ClearInform 1=ext 103 2=ext 102", "ServiceEndedInform 1=ext 103"}},
        {"hangup 102",
         {"ServiceEndedInform 1=ext 102", "FeatureStatReportInform 1=ext 101 2=11 3=0",
          "DialingInform 1=ext 102 2=ext 101", "RingBackInform 1=ext 102 2=ext 101",
          "Recall 1=ext 101 2=1 3=ext 102", "OfferringInform 1=ext 101 2=ext 102"}},
        {"state 101", {}},
        {"Answer: ext 101, ext 102", {"Answer positive", "ConnectInform 1=ext 101 2=ext 102"}}},
       "101 connected with 102; 102 connected with 101"},
      {"the extension it was for gives the recall up",
       {{"busy 102", {}},
        {"dial 101 102", busyCall},
        {"FeatureCommand: ext 101, byte 1",
         {"FeatureCommand positive", "FeatureStatReportInform 1=ext 101 2=11 3=1"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"idle 102",
         {"FeatureStatReportInform 1=ext 101 2=11 3=0", "DialingInform 1=ext 102 2=ext 101",
          "RingBackInform 1=ext 102 2=ext 101", "Recall 1=ext 101 2=1 3=ext 102",
          "OfferringInform 1=ext 101 2=ext 102"}},
        {"FeatureCommand: ext 101, byte 0", {"FeatureCommand negative cause 17"}},
        {"hangup 102", {"ClearInform 1=ext 101 2=ext 102", "ServiceEndedInform 1=ext 102"}}},
       "all idle"},
      {"the requester is still off-hook: the recall waits for it",
       {{"busy 102", {}},
        {"dial 101 102", busyCall},
        {"FeatureCommand: ext 101, byte 1",
         {"FeatureCommand positive", "FeatureStatReportInform 1=ext 101 2=11 3=1"}},
        {"idle 102", {}},
        {"state 101", {}},
        {"hangup 101",
         {"ServiceEndedInform 1=ext 101", "FeatureStatReportInform 1=ext 101 2=11 3=0",
          "DialingInform 1=ext 102 2=ext 101", "RingBackInform 1=ext 102 2=ext 101",
          "Recall 1=ext 101 2=1 3=ext 102", "OfferringInform 1=ext 101 2=ext 102"}},
        {"answer 101", {"ConnectInform 1=ext 101 2=ext 102"}}},
       "101 connected with 102; 102 connected with 101"},
      {"cancelled before the target is free",
       {{"busy 102", {}},
        {"dial 101 102", busyCall},
        {"FeatureCommand: ext 101, byte 1",
         {"FeatureCommand positive", "FeatureStatReportInform 1=ext 101 2=11 3=1"}},
        {"FeatureCommand: ext 101, byte 0",
         {"FeatureCommand positive", "FeatureStatReportInform 1=ext 101 2=11 3=0"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"idle 102", {}}},
       "all idle"},
  });
}

// Rules are kept per command code: refuse answers with a cause, for one command when "once" is
// given and otherwise until "accept"; delay holds the answer back; both can be set on the same
// code at the same time.
TEST(CallControl, RefuseDelayAndAcceptRules) {
  platform::ManualClock clock(5000);
  platform::ScopedClock scoped(clock);
  Exchange x;
  // A refused command still gives its negative reply, and with "once" the next MakeCall goes
  // through with its reply followed by the call's events.
  EXPECT_EQ(x.Do("refuse MakeCall 21 once"), Events{});
  EXPECT_EQ(x.Do("MakeCall: ext 101, dialled 102"), Events{"MakeCall negative cause 21"});
  Events made = {"MakeCall positive"};
  made.insert(made.end(), kCall101To102.begin(), kCall101To102.end());
  EXPECT_EQ(x.Do("MakeCall: ext 101, dialled 102"), made);
  x.Do("answer 102");
  // Every command of a refused code until it is accepted again, with the default cause.
  x.Do("refuse Hold");
  // Without a cause given, every Hold is refused with cause 17 and the refusal stays until
  // accepted.
  EXPECT_EQ(x.Do("Hold: ext 101, byte 1"), Events{"Hold negative cause 17"});
  EXPECT_EQ(x.Do("Hold: ext 101, byte 1"), Events{"Hold negative cause 17"});
  x.Do("accept Hold");
  EXPECT_EQ(x.Do("Hold: ext 101, byte 1"),
            (Events{"Hold positive", "HeldInform 1=ext 101 2=ext 102"}));
  // The snapshot confirms the accepted Hold really changed the call: 101 holds and its other party
  // is 102.
  DeviceState held = x.pbx.Calls().Snapshot(x.pbx.ExtensionParam("101"));
  EXPECT_EQ(held.mode, kModeHolding);
  EXPECT_EQ(held.other, x.pbx.ExtensionParam("102"));
  // A delayed command is carried out when its answer is due.
  x.Do("delay Retrieve 500");
  // The same Retrieve as "Retrieve: ext 101, ext 101, ext 102" in the flows, sent to Handle
  // directly so the returned Answer can be read: it reports its delay and carries no replies yet.
  Answer late = x.pbx.Handle(Command(22, 6,
                                     {{1, x.pbx.ExtensionParam("101")},
                                      {2, x.pbx.ExtensionParam("101")},
                                      {3, x.pbx.ExtensionParam("102")}}));
  EXPECT_EQ(late.delayedMs, 500u);
  EXPECT_TRUE(late.replies.empty());
  x.out.clear();
  // At 499 ms nothing is sent and 101 still holds, so the command has not been carried out early.
  clock.Advance(499);
  x.pbx.Calls().Timers().Advance(clock.NowMs());
  EXPECT_EQ(x.out, Events{});
  EXPECT_EQ(x.pbx.Calls().Run("state 101").text, "101 held with 102");
  // At exactly 500 ms the reply and its event come together.
  clock.Advance(1);
  x.pbx.Calls().Timers().Advance(clock.NowMs());
  EXPECT_EQ(x.out, (Events{"Retrieve positive", "RetrievedInform 1=ext 101 2=ext 102"}));
  // A refusal and a delay together: the refusal comes late.
  x.Do("refuse Drop 20 once");
  x.Do("delay Drop 100");
  EXPECT_EQ(x.Do("Drop: ext 101"), Events{});
  clock.Advance(100);
  x.pbx.Calls().Timers().Advance(clock.NowMs());
  EXPECT_EQ(x.out, Events{"Drop negative cause 20"});
  // Accepting the code ends the delay as well: the next Drop is answered at once without any clock
  // step, and clears the call.
  x.Do("accept Drop");
  EXPECT_EQ(x.Do("Drop: ext 101"), (Events{"Drop positive", "ClearInform 1=ext 101 2=ext 102",
                                           "ServiceEndedInform 1=ext 101"}));
}

// Each bad action yields one event, "error: " followed by its reason, and changes nothing, so the
// PBX is still all idle after the whole list; the reasons state the limits, 1 to 32 dial
// characters, causes 0 to 255 and delays 0 to 99999 ms.
TEST(CallControl, NewActionsRefusedWithTheirReason) {
  Harness h;
  const std::pair<const char*, const char*> cases[] = {
      {"hold 101", "101 has no call to hold (it is idle)"},
      {"retrieve 101", "101 holds no call (it is idle)"},
      {"hold trunk1", "trunk1 cannot hold a call"},
      {"forward 101 sideways 102", "usage: forward EXTENSION always|busy|noanswer NUMBER|off"},
      {"forward 101 busy", "usage: forward EXTENSION always|busy|noanswer NUMBER|off"},
      {"forward trunk1 busy 102", "trunk1 is not an extension"},
      {"forward 101 busy 1x", "\"1x\" is not a number to dial (1 to 32 of 0-9, * and #)"},
      {"forward 101 busy 101", "101 cannot be forwarded to itself"},
      {"forward 101 busy 999", "no extension or trunk code in \"999\""},
      {"msgwait 101 maybe", "usage: msgwait EXTENSION on|off [FROM]"},
      {"msgwait 101 on trunk1", "trunk1 is not an extension"},
      {"refuse", "usage: refuse CODE [CAUSE] [once]"},
      {"refuse Nothing", "unknown command \"Nothing\""},
      {"refuse MakeCall 300", "usage: refuse CODE [CAUSE] [once] (a cause is 0 to 255)"},
      {"refuse MakeCall 21 twice", "usage: refuse CODE [CAUSE] [once] (a cause is 0 to 255)"},
      {"delay MakeCall", "usage: delay CODE MILLISECONDS"},
      {"delay MakeCall soon", "\"soon\" is not a delay (0 to 99999 ms)"},
      {"delay SessionOpen 10", "the session open is always answered at once"},
      {"accept", "usage: accept CODE"},
  };
  for (const auto& [action, reason] : cases) {
    // Compared as a one-event list, so an error that also let the action partly run would fail
    // here.
    EXPECT_EQ(h.Do(action), Events{std::string("error: ") + reason}) << action;
  }
  // Read from the call model directly, after every refused action, to show that none of them left
  // a call behind.
  EXPECT_EQ(h.calls.Run("state").text, "all idle");
}

}  // namespace
}  // namespace qrvn::pbxsim
