// Test helpers: one command sent to the simulated PBX on an exchange, and what it sent back for
// it, whole or decoded; and the events of the call most flows start with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "pbxsim/message.h"
#include "pbxsim/pbx.h"
#include "tests/pbxsim/call_reading.h"

namespace qrvn::pbxsim::testing_calls {

// What 101 dialling 102 reports, up to 102 ringing.
inline const Events kRingsFrom101To102 = {
    "ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
    "RingBackInform 1=ext 101 2=ext 102", "AcceptInform 1=ext 102 2=ext 101",
    "OfferringInform 1=ext 102 2=ext 101"};

// Everything the PBX sent for one command: the replies of its answer, then what went the way
// of the events (a call command's reply among them). The exchange collects events again
// afterwards.
inline std::vector<Bytes> SendCommand(Exchange& x, uint8_t code, std::vector<Param> params,
                                      uint8_t sequence = 7) {
  std::vector<Bytes> sent;
  x.pbx.Calls().SetSink([&sent](const Bytes& b) { sent.push_back(b); });
  Answer a = x.pbx.Handle(Command(code, sequence, std::move(params)));
  x.pbx.Calls().SetSink([&x](const Bytes& b) { x.out.push_back(x.Read(b)); });
  sent.insert(sent.begin(), a.replies.begin(), a.replies.end());
  return sent;
}

// The PBX's reply to one command, decoded: the first message it sent for it.
inline Message Reply(Exchange& x, uint8_t code, std::vector<Param> params, uint8_t sequence = 7) {
  const std::vector<Bytes> sent = SendCommand(x, code, std::move(params), sequence);
  std::optional<Message> m = sent.empty() ? std::nullopt : Decode(sent[0]);
  EXPECT_TRUE(m.has_value()) << "no reply to command " << static_cast<int>(code);
  return m ? *m : Message{};
}

}  // namespace qrvn::pbxsim::testing_calls
