// Calls of more than two parties in the simulated PBX: consultation, swap, transfer (completing
// a consultation and blind, to extensions and trunks), the three-party conference with parties
// leaving in each order, and the five-party conference formed from parked parties. Each command
// or action and the exact events the PBX reports, read back the way the host decodes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxsim/pbx.h"
#include "tests/pbxsim/call_reading.h"

namespace qrvn::pbxsim {
namespace {

using testing_calls::Events;
using testing_calls::Exchange;
using testing_calls::RunFlows;
using FlowStep = testing_calls::Step;

// 101 calls 102, which answers.
const std::vector<FlowStep> k101With102 = {
    {"dial 101 102",
     {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
      "RingBackInform 1=ext 101 2=ext 102", "AcceptInform 1=ext 102 2=ext 101",
      "OfferringInform 1=ext 102 2=ext 101"}},
    {"answer 102", {"ConnectInform 1=ext 102 2=ext 101"}}};

// 101, talking with 102, consults 103, which rings.
const FlowStep kConsult103 = {
    "consult 101 103",
    {"HeldInform 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101",
     "DialingInform 1=ext 101 2=ext 103", "RingBackInform 1=ext 101 2=ext 103",
     "AcceptInform 1=ext 103 2=ext 101", "OfferringInform 1=ext 103 2=ext 101"}};

// The steps of a flow: the shared start, then its own.
std::vector<FlowStep> Then(std::vector<FlowStep> start, const std::vector<FlowStep>& more) {
  // The start is taken by value, so the shared flows such as k101With102 are copied and stay
  // unchanged for every later flow; the added steps always follow the start in order.
  start.insert(start.end(), more.begin(), more.end());
  return start;
}

// 101 holds 102 and talks with 103 in a consultation.
std::vector<FlowStep> Consulting() {
  // Answering 103 completes the consultation: 101 ends up talking with 103 while 102 stays held,
  // the state every flow built on this function starts from.
  return Then(k101With102, {kConsult103, {"answer 103", {"ConnectInform 1=ext 103 2=ext 101"}}});
}

// Each flow pairs a name, its steps with the exact events each step must yield, and the state it
// should end in; the steps are either host commands such as "Transfer: ext 101, ext 102", which
// first get a positive or negative reply, or plain actions such as "transfer 101", which yield
// only the events.
TEST(MultiParty, ConsultationSwapAndTransfer) {
  // The transfer flows show who is joined: after 101 transfers, the held party meets the consulted
  // one, so hanging up 103 clears towards 102, and a target that still rings is connected with
  // 102, not 101, when it answers. A dialled 0612345 is reported as reached 612345, because the
  // leading 0 is taken as the trunk code. Hanging up a held or a consulted party leaves 101 with a
  // plain call, which changes which later actions are allowed.
  RunFlows({
      {"consultation answered, transferred by the command",
       Then(Consulting(),
            {{"state 101", {}},
             {"Transfer: ext 101, ext 102",
              {"Transfer positive", "TransferredInform 1=ext 101 2=ext 102 3=ext 103",
               "ServiceEndedInform 1=ext 101"}},
             {"hangup 103", {"ClearInform 1=ext 103 2=ext 102", "ServiceEndedInform 1=ext 103"}}}),
       "102 cleared"},
      {"the consultation command, then the dial command; transferred while the target rings",
       Then(k101With102,
            {{"Hold: ext 101",
              {"Hold positive", "HeldInform 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101"}},
             {"MakeCall: ext 101, dialled 103",
              {"MakeCall positive", "DialingInform 1=ext 101 2=ext 103",
               "RingBackInform 1=ext 101 2=ext 103", "AcceptInform 1=ext 103 2=ext 101",
               "OfferringInform 1=ext 103 2=ext 101"}},
             {"transfer 101 103",
              {"TransferredInform 1=ext 101 2=ext 102 3=ext 103", "ServiceEndedInform 1=ext 101"}},
             {"state 102", {}},
             {"answer 103", {"ConnectInform 1=ext 103 2=ext 102"}}}),
       "102 connected with 103; 103 connected with 102"},
      {"an outside caller transferred to an extension",
       {{"incoming trunk3 from 0612345 to 105",
         {"ServiceBeginInform 1=trunk 3", "DialingInform 1=trunk 3 2=ext 105 3=dialled 0612345",
          "RingBackInform 1=trunk 3 2=ext 105", "AcceptInform 1=ext 105 2=trunk 3",
          "OfferringInform 1=ext 105 2=trunk 3"}},
        {"answer 105", {"ConnectInform 1=ext 105 2=trunk 3"}},
        {"hold 105", {"HeldInform 1=ext 105 2=trunk 3"}},
        // Dialling while a call is held consults: the call is on hold already.
        {"dial 105 106",
         {"ServiceBeginInform 1=ext 105", "DialingInform 1=ext 105 2=ext 106",
          "RingBackInform 1=ext 105 2=ext 106", "AcceptInform 1=ext 106 2=ext 105",
          "OfferringInform 1=ext 106 2=ext 105"}},
        {"answer 106", {"ConnectInform 1=ext 106 2=ext 105"}},
        {"transfer 105",
         {"TransferredInform 1=ext 105 2=trunk 3 3=ext 106", "ServiceEndedInform 1=ext 105"}}},
       "106 connected with trunk3; trunk3 connected with 106 (incoming from 0612345)"},
      {"transferred to an outside number that answered",
       Then(k101With102,
            {{"consult 101 0612345",
              {"HeldInform 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101",
               "DialingInform 1=ext 101 2=dialled 0612345", "RingBackInform 1=ext 101 2=trunk 1",
               "AcceptInform 1=trunk 1 2=ext 101"}},
             {"answer trunk1", {"Reached 1=ext 101 2=trunk 1 3=dialled 612345"}},
             {"transfer 101 trunk1",
              {"TransferredInform 1=ext 101 2=ext 102 3=trunk 1", "ServiceEndedInform 1=ext 101"}},
             {"hangup 102",
              {"ClearInform 1=ext 102 2=trunk 1", "ServiceEndedInform 1=ext 102",
               "ServiceEndedInform 1=trunk 1"}}}),
       "all idle"},
      {"transferred to an outside number that still rings; it answers the held party",
       Then(k101With102,
            {{"consult 101 0612345",
              {"HeldInform 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101",
               "DialingInform 1=ext 101 2=dialled 0612345", "RingBackInform 1=ext 101 2=trunk 1",
               "AcceptInform 1=trunk 1 2=ext 101"}},
             {"transfer 101",
              {"TransferredInform 1=ext 101 2=ext 102 3=trunk 1", "ServiceEndedInform 1=ext 101"}},
             {"answer trunk1", {"Reached 1=ext 102 2=trunk 1 3=dialled 612345"}}}),
       "102 connected with trunk1; trunk1 connected with 102 (outgoing to 612345)"},
      {"swap, then retrieve: the consultation ends and the held call returns",
       Then(
           Consulting(),
           {{"SwapHold: ext 101, ext 102",
             {"SwapHold positive", "HeldInform 1=ext 101 2=ext 103",
              "RetrievedInform 1=ext 101 2=ext 102"}},
            {"swap 101", {"HeldInform 1=ext 101 2=ext 102", "RetrievedInform 1=ext 101 2=ext 103"}},
            {"retrieve 101",
             {"ClearInform 1=ext 101 2=ext 103", "ServiceEndedInform 1=ext 101",
              "RetrievedInform 1=ext 101 2=ext 102"}}}),
       "101 connected with 102; 102 connected with 101; 103 cleared"},
      {"a consultation at dial tone, taken back by the retrieve command",
       Then(k101With102,
            {{"consult 101", {"HeldInform 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101"}},
             {"Retrieve: ext 101, ext 101, ext 102",
              {"Retrieve positive", "ServiceEndedInform 1=ext 101",
               "RetrievedInform 1=ext 101 2=ext 102"}}}),
       "101 connected with 102; 102 connected with 101"},
      {"hanging up a ringing consultation (or the drop command) keeps the first call held",
       Then(k101With102,
            {kConsult103,
             {"Drop: ext 101",
              {"Drop positive", "ClearInform 1=ext 103 2=ext 101", "ServiceEndedInform 1=ext 101"}},
             {"state 101", {}},
             {"consult 101 104",
              {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 104",
               "RingBackInform 1=ext 101 2=ext 104", "AcceptInform 1=ext 104 2=ext 101",
               "OfferringInform 1=ext 104 2=ext 101"}}}),
       "101 ringback with 104, holding 102; 102 connected with 101; 104 ringing with 101"},
      {"the held party hangs up: the consultation goes on as a plain call",
       Then(Consulting(),
            {{"hangup 102", {"ClearInform 1=ext 102 2=ext 101", "ServiceEndedInform 1=ext 102"}},
             {"transfer 101", {"error: 101 holds no call to transfer (it is connected with 103)"}},
             {"hold 101", {"HeldInform 1=ext 101 2=ext 103"}}}),
       "101 held with 103; 103 connected with 101"},
      {"the consulted party hangs up; the holder takes its call back",
       Then(Consulting(),
            {{"hangup 103", {"ClearInform 1=ext 103 2=ext 101", "ServiceEndedInform 1=ext 103"}},
             {"retrieve 101",
              {"ServiceEndedInform 1=ext 101", "RetrievedInform 1=ext 101 2=ext 102"}}}),
       "101 connected with 102; 102 connected with 101"},
  });
}

// The command form holds the call, reports the transfer, ends the transferring device's service,
// and then offers the held party to the target, all in one reply. A call that came in on a trunk
// can still go to an extension, but it is refused when the target would take it out on a second
// trunk.
TEST(MultiParty, BlindTransfer) {
  // The two extension flows end with the target connected to, or ringing with, the party that was
  // held. The outside flow ends with the trunk still only ringing back, because 106 never answers.
  RunFlows({
      {"to an extension named by its number",
       Then(k101With102,
            {{"BlindTransfer: ext 101, number 105",
              {"BlindTransfer positive", "HeldInform 1=ext 101 2=ext 102",
               "TransferredInform 1=ext 101 2=ext 102 3=ext 105", "ServiceEndedInform 1=ext 101",
               "AcceptInform 1=ext 105 2=ext 102", "OfferringInform 1=ext 105 2=ext 102"}},
             {"answer 105", {"ConnectInform 1=ext 105 2=ext 102"}}}),
       "102 connected with 105; 105 connected with 102"},
      {"to an outside number through the trunk code",
       Then(k101With102, {{"BlindTransfer: ext 102, dialled 0612345",
                           {"BlindTransfer positive", "HeldInform 1=ext 102 2=ext 101",
                            "TransferredInform 1=ext 102 2=ext 101 3=dialled 0612345",
                            "ServiceEndedInform 1=ext 102", "AcceptInform 1=trunk 1 2=ext 101"}},
                          {"answer trunk1", {"Reached 1=ext 101 2=trunk 1 3=dialled 612345"}}}),
       "101 connected with trunk1; trunk1 connected with 101 (outgoing to 612345)"},
      {"an outside caller to an extension; not out again on a second trunk",
       {{"incoming trunk3 from 0612345 to 105",
         {"ServiceBeginInform 1=trunk 3", "DialingInform 1=trunk 3 2=ext 105 3=dialled 0612345",
          "RingBackInform 1=trunk 3 2=ext 105", "AcceptInform 1=ext 105 2=trunk 3",
          "OfferringInform 1=ext 105 2=trunk 3"}},
        {"answer 105", {"ConnectInform 1=ext 105 2=trunk 3"}},
        {"blindtransfer 105 0777", {"error: an outside call is not sent out on a second trunk"}},
        {"blindtransfer 105 106",
         {"HeldInform 1=ext 105 2=trunk 3", "TransferredInform 1=ext 105 2=trunk 3 3=ext 106",
          "ServiceEndedInform 1=ext 105", "AcceptInform 1=ext 106 2=trunk 3",
          "OfferringInform 1=ext 106 2=trunk 3"}}},
       "106 ringing with trunk3; trunk3 ringback with 106 (incoming from 0612345)"},
  });
}

// 101 leads a three-party conference with 102 (held first) and 103.
std::vector<FlowStep> ThreeParty() {
  // The Conference command names the leader, then the consulted party, then the held one;
  // ConferencedInform lists them in that same order.
  return Then(Consulting(),
              {{"Conference: ext 101, ext 103, ext 102",
                {"Conference positive", "ConferencedInform 1=ext 101 2=ext 103 3=ext 102"}}});
}

// After a conference, a party that hangs up or leaves is reported by ConfPartyDroppedInform to the
// leader. When the leader hangs up or leaves, its two parties are joined and talk on. When both
// parties are trunks, this module refuses to join them without an extension, so they end with the
// leader's hangup instead.
TEST(MultiParty, ThreePartyConferenceWithPartiesLeaving) {
  // The state expected once 102 has hung up: the leader and 103 are left as a plain two-party
  // call.
  const char* twoParty = "101 connected with 103; 103 connected with 101";
  // A conference with a trunk can only be formed once the trunk has answered: a consultation that
  // still rings back is refused with the state named in the error.
  RunFlows({
      {"formed", ThreeParty(),
       "101 conference with 102, 103; 102 connected with 101; 103 connected with 101"},
      {"a party hangs up: the leader talks on with the other",
       Then(ThreeParty(),
            {{"hangup 102",
              {"ConfPartyDroppedInform 1=ext 101 2=1 3=ext 102", "ServiceEndedInform 1=ext 102"}}}),
       twoParty},
      {"a party is removed by the command; it stays off-hook",
       Then(ThreeParty(),
            {{"RemoveParty: ext 101, ext 103",
              {"RemoveParty positive", "ConfPartyDroppedInform 1=ext 101 2=1 3=ext 103"}}}),
       "101 connected with 102; 102 connected with 101; 103 cleared"},
      {"a party leaves, then the leader hangs up",
       Then(ThreeParty(),
            {{"leave 102", {"ConfPartyDroppedInform 1=ext 101 2=1 3=ext 102"}},
             {"hangup 101", {"ClearInform 1=ext 101 2=ext 103", "ServiceEndedInform 1=ext 101"}}}),
       "102 cleared; 103 cleared"},
      {"the leader hangs up: its two parties talk on",
       Then(ThreeParty(),
            {{"hangup 101",
              {"ConfPartyDroppedInform 1=ext 101 2=1 3=ext 101", "ServiceEndedInform 1=ext 101"}},
             {"hangup 103", {"ClearInform 1=ext 103 2=ext 102", "ServiceEndedInform 1=ext 103"}}}),
       "102 cleared"},
      {"the leader leaves without hanging up",
       Then(ThreeParty(), {{"leave 101", {"ConfPartyDroppedInform 1=ext 101 2=1 3=ext 101"}}}),
       "101 cleared; 102 connected with 103; 103 connected with 102"},
      {"the conference being set up is given up (remove with the own device twice)",
       Then(Consulting(),
            {{"RemoveParty: ext 101, ext 101",
              {"RemoveParty positive", "ClearInform 1=ext 101 2=ext 103",
               "ServiceEndedInform 1=ext 101", "RetrievedInform 1=ext 101 2=ext 102"}}}),
       "101 connected with 102; 102 connected with 101; 103 cleared"},
      {"two outside parties: the conference ends with its leader",
       {{"incoming trunk2 from 0611 to 101",
         {"ServiceBeginInform 1=trunk 2", "DialingInform 1=trunk 2 2=ext 101 3=dialled 0611",
          "RingBackInform 1=trunk 2 2=ext 101", "AcceptInform 1=ext 101 2=trunk 2",
          "OfferringInform 1=ext 101 2=trunk 2"}},
        {"answer 101", {"ConnectInform 1=ext 101 2=trunk 2"}},
        {"consult 101 0612345",
         {"HeldInform 1=ext 101 2=trunk 2", "ServiceBeginInform 1=ext 101",
          "DialingInform 1=ext 101 2=dialled 0612345", "RingBackInform 1=ext 101 2=trunk 1",
          "AcceptInform 1=trunk 1 2=ext 101"}},
        {"conference 101",
         {"error: 101 has no answered consultation to join with a held call "
          "(it is ringback with trunk1, holding trunk2)"}},
        {"answer trunk1", {"Reached 1=ext 101 2=trunk 1 3=dialled 612345"}},
        {"transfer 101", {"error: the PBX does not join trunk2 and trunk1 without an extension"}},
        {"conference 101", {"ConferencedInform 1=ext 101 2=trunk 1 3=trunk 2"}},
        {"hangup 101",
         {"ConfPartyDroppedInform 1=ext 101 2=1 3=ext 101 4=1", "ServiceEndedInform 1=ext 101",
          "ServiceEndedInform 1=trunk 2", "ServiceEndedInform 1=trunk 1"}}},
       "all idle"},
  });
}

// Each "conference 101" issued while 101 talks with someone parks that party (Queued) and gives
// 101 dial tone, so the dials that follow have no ServiceBeginInform of their own. With one party
// parked the command is refused; with four parked, FiveConferenced lists the leader and then the
// parties in the order they were parked.
TEST(MultiParty, FivePartyConferenceFromParkedParties) {
  // 101 parks each party it talks with and forms the conference from its dial tone.
  const std::vector<FlowStep> formed = {
      k101With102[0],
      k101With102[1],
      {"conference 101", {"Queued 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101"}},
      {"conference 101", {"error: 101 has one party parked: a conference needs two"}},
      {"dial 101 0612345",
       {"DialingInform 1=ext 101 2=dialled 0612345", "RingBackInform 1=ext 101 2=trunk 1",
        "AcceptInform 1=trunk 1 2=ext 101"}},
      {"answer trunk1", {"Reached 1=ext 101 2=trunk 1 3=dialled 612345"}},
      {"conference 101", {"Queued 1=ext 101 2=trunk 1", "ServiceBeginInform 1=ext 101"}},
      {"dial 101 103",
       {"DialingInform 1=ext 101 2=ext 103", "RingBackInform 1=ext 101 2=ext 103",
        "AcceptInform 1=ext 103 2=ext 101", "OfferringInform 1=ext 103 2=ext 101"}},
      {"answer 103", {"ConnectInform 1=ext 103 2=ext 101"}},
      {"conference 101", {"Queued 1=ext 101 2=ext 103", "ServiceBeginInform 1=ext 101"}},
      {"dial 101 104",
       {"DialingInform 1=ext 101 2=ext 104", "RingBackInform 1=ext 101 2=ext 104",
        "AcceptInform 1=ext 104 2=ext 101", "OfferringInform 1=ext 104 2=ext 101"}},
      {"answer 104", {"ConnectInform 1=ext 104 2=ext 101"}},
      {"conference 101", {"Queued 1=ext 101 2=ext 104", "ServiceBeginInform 1=ext 101"}},
      {"state 101", {}},
      {"conference 101", {"FiveConferenced 1=ext 101 2=ext 102 3=trunk 1 4=ext 103 5=ext 104"}}};
  // In FiveConfDropped, field 2 counts the parties listed after it: 4 with four devices, 1 with
  // ext 102 alone, and 0 when the last party has left and the conference ends for the leader.
  // "leave" clears a party without ending its service, unlike "hangup".
  RunFlows({
      {"formed", formed,
       "101 conference with 102, trunk1, 103, 104 (five-party); 102 connected with 101; 103 "
       "connected with 101; 104 connected with 101; trunk1 connected with 101 (outgoing to "
       "612345)"},
      {"parties leave one by one, the leader hangs up last",
       Then(formed,
            {{"hangup 103", {"ClearInform 1=ext 103 2=ext 101", "ServiceEndedInform 1=ext 103"}},
             {"leave 104", {"ClearInform 1=ext 104 2=ext 101"}},
             {"RemoveParty: ext 101, trunk 1",
              {"RemoveParty positive", "ClearInform 1=trunk 1 2=ext 101",
               "ServiceEndedInform 1=trunk 1"}},
             {"hangup 101",
              {"FiveConfDropped 1=ext 101 2=1 3=ext 102", "ServiceEndedInform 1=ext 101"}}}),
       "102 cleared; 104 cleared"},
      {"the leader hangs up at once: every party is dropped",
       Then(formed, {{"hangup 101",
                      {"FiveConfDropped 1=ext 101 2=4 3=ext 102 4=trunk 1 5=ext 103 6=ext 104",
                       "ServiceEndedInform 1=ext 101", "ServiceEndedInform 1=trunk 1"}}}),
       "102 cleared; 103 cleared; 104 cleared"},
      {"the last party leaves: the conference ends for the leader",
       Then(formed,
            {{"hangup trunk1", {"ClearInform 1=trunk 1 2=ext 101", "ServiceEndedInform 1=trunk 1"}},
             {"hangup 102", {"ClearInform 1=ext 102 2=ext 101", "ServiceEndedInform 1=ext 102"}},
             {"hangup 103", {"ClearInform 1=ext 103 2=ext 101", "ServiceEndedInform 1=ext 103"}},
             {"hangup 104",
              {"ClearInform 1=ext 104 2=ext 101", "ServiceEndedInform 1=ext 104",
               "FiveConfDropped 1=ext 101 2=0"}}}),
       "101 cleared"},
      {"a parked party hangs up; the leader hangs up with a party still parked",
       Then(k101With102,
            {{"conference 101", {"Queued 1=ext 101 2=ext 102", "ServiceBeginInform 1=ext 101"}},
             {"dial 101 103",
              {"DialingInform 1=ext 101 2=ext 103", "RingBackInform 1=ext 101 2=ext 103",
               "AcceptInform 1=ext 103 2=ext 101", "OfferringInform 1=ext 103 2=ext 101"}},
             {"answer 103", {"ConnectInform 1=ext 103 2=ext 101"}},
             {"conference 101", {"Queued 1=ext 101 2=ext 103", "ServiceBeginInform 1=ext 101"}},
             {"hangup 103", {"ServiceEndedInform 1=ext 103"}},
             {"hold 101",
              {"error: 101 has no call to hold (it is dial-tone, parked for its "
               "conference: 102)"}},
             {"hangup 101", {"ServiceEndedInform 1=ext 101", "ServiceEndedInform 1=ext 102"}}}),
       "102 cleared"},
  });
}

// Every refused command and action leaves the exchange exactly as it was, and each one names its
// cause.
TEST(MultiParty, RefusalsNameTheirCauseAndChangeNothing) {
  // One exchange is kept for every refusal, so any refusal that did change a call would show up in
  // the final state comparison.
  Exchange x;
  // Only the step texts are run here; their events were checked in the consultation flows.
  for (const FlowStep& s : Consulting()) x.Do(s.step);  // 101 holds 102, talks with 103
  // The devices that follow give each refusal a different state to hit: 104 ringing back to 105,
  // 106 busy, and 107 talking with 108.
  x.Do("dial 104 105");                                 // 104 calls 105, which rings
  x.Do("busy 106");
  x.Do("dial 107 108");
  x.Do("answer 108");
  // The full state is taken after the setup and compared at the end, so a refusal that changed any
  // device fails this test.
  const std::string before = x.State();
  // Command refusals come back as negative replies: cause 17 where the call state forbids the
  // command, cause 2 for a malformed parameter (the raw device bytes or the empty number), and
  // cause 29 for 999, which is neither an extension nor a trunk code.
  const std::pair<const char*, const char*> commands[] = {
      {"Transfer: ext 104, ext 105", "Transfer negative cause 17"},  // no consultation
      {"Transfer: ext 101, ext 103", "Transfer negative cause 17"},  // not the held party
      {"SwapHold: ext 104, ext 105", "SwapHold negative cause 17"},  // holds nothing
      {"Conference: ext 101, ext 102, ext 103", "Conference negative cause 17"},  // swapped
      {"Conference: ext 104, ext 105, ext 106", "Conference negative cause 17"},
      {"RemoveParty: ext 101, ext 103", "RemoveParty negative cause 17"},  // no conference
      {"RemoveParty: ext 101, hex 01 00 00 00 00 39 39 39 00", "RemoveParty negative cause 2"},
      {"BlindTransfer: ext 101, number 107", "BlindTransfer negative cause 17"},  // consulting
      {"BlindTransfer: ext 105, number 106", "BlindTransfer negative cause 17"},  // ringing
      {"BlindTransfer: ext 103, empty", "BlindTransfer negative cause 2"},
      {"Hold: ext 102, byte 1", "Hold negative cause 17"},  // held by 101
      {"Hold: ext 103", "Hold negative cause 17"},          // consulted by 101
      {"BlindTransfer: ext 107, number 106", "BlindTransfer negative cause 17"},  // busy
      {"BlindTransfer: ext 107, number 108", "BlindTransfer negative cause 17"},  // its own
      {"BlindTransfer: ext 107, number 999", "BlindTransfer negative cause 29"},
  };
  // The command text is streamed with a failure, so the failing case is named in the test output.
  for (const auto& [command, reply] : commands) {
    EXPECT_EQ(x.Do(command), Events{reply}) << command;
  }
  // Plain actions are refused with readable text instead; the reasons name the device state that
  // stands in the way, or the usage, or the digit rule (1 to 32 of 0-9, * and #).
  const std::pair<const char*, const char*> actions[] = {
      {"transfer 101 104", "101 is not consulting 104"},
      {"transfer 104", "104 holds no call to transfer (it is ringback with 105)"},
      {"swap 104", "104 holds no second call to swap with (it is ringback with 105)"},
      {"consult 101 107", "101 is consulting (it holds 102)"},
      {"consult 102", "102 is held by 101"},
      {"consult trunk1", "trunk1 cannot consult"},
      {"conference 102", "102 is held by 101"},
      {"conference 104", "104 has no call to add to a conference (it is ringback with 105)"},
      {"leave 103", "103 is in no conference (it is connected with 101)"},
      {"blindtransfer 101 107", "101 is consulting (it holds 102)"},
      {"blindtransfer 103 107", "103 is consulted by 101"},
      {"hold 103", "103 is consulted by 101"},
      {"blindtransfer 107 106", "106 cannot take the call (it is busy)"},
      {"blindtransfer 107 999", "no extension or trunk code in \"999\""},
      {"transfer", "usage: transfer EXTENSION [PARTY]"},
      {"consult 101 1x", "\"1x\" is not a number to dial (1 to 32 of 0-9, * and #)"},
      {"blindtransfer 101", "usage: blindtransfer EXTENSION NUMBER"},
  };
  for (const auto& [action, reason] : actions) {
    // Each action must produce exactly one event, the "error: " prefix followed by its reason, and
    // no call events besides.
    EXPECT_EQ(x.Do(action), Events{std::string("error: ") + reason}) << action;
  }
  // The compared state covers all the devices set up above, not only the ones the refusals named.
  EXPECT_EQ(x.State(), before);
}

TEST(MultiParty, SnapshotsOfConsultingHeldAndConferencedDevices) {
  // Mode and other device: a consulting extension reports its consultation, a held party and
  // every conference party the call with its leader, the leader the party that joined first.
  Exchange x;
  // The lambda gives the mode alone when the device has no other party, and otherwise the mode
  // followed by that party, decoded the way the host reads it, for example "4 ext 101".
  auto snapshot = [&x](const char* ext) {
    DeviceState s = x.pbx.Calls().Snapshot(x.pbx.ExtensionParam(ext));
    if (s.other.empty()) return std::to_string(s.mode);
    return std::to_string(s.mode) + " " + testing_calls::ReadDevice(s.other, x.model, x.pbx.Cti());
  };
  // Only the step texts are run, so the snapshots start from 101 connected with 102.
  for (const FlowStep& s : k101With102) x.Do(s.step);
  // A consultation at dial tone has no other party yet, so 101 reports mode 1 on its own, while
  // the held 102 still names 101.
  x.Do("consult 101");
  EXPECT_EQ(snapshot("101"), "1");
  EXPECT_EQ(snapshot("102"), "4 ext 101");
  // While 103 rings, 101 reports mode 2 with 103.
  x.Do("dial 101 103");
  EXPECT_EQ(snapshot("101"), "2 ext 103");
  x.Do("answer 103");
  // Once 103 answers, 101 reports its consultation (103), not the party it holds.
  EXPECT_EQ(snapshot("101"), "4 ext 103");
  x.Do("conference 101");
  // 102 was held first, so the leader names 102 even though it talked with 103 last.
  EXPECT_EQ(snapshot("101"), "4 ext 102");
  EXPECT_EQ(snapshot("102"), "4 ext 101");
  EXPECT_EQ(snapshot("103"), "4 ext 101");
  // After the leader leaves, the two remaining parties name each other, and 101 has no other
  // party.
  x.Do("hangup 101");  // 102 and 103 talk on
  EXPECT_EQ(snapshot("102"), "4 ext 103");
  EXPECT_EQ(snapshot("101"), "0");
  // A party that has been handed off can lead a conference of its own: 102 parks 103 and is at
  // dial tone (mode 1), and the parked 103 names 102.
  x.Do("conference 102");  // 103 parked for 102's conference
  EXPECT_EQ(snapshot("102"), "1");
  EXPECT_EQ(snapshot("103"), "4 ext 102");
}

}  // namespace
}  // namespace qrvn::pbxsim
