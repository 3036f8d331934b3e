// Pickup of a held outside call end to end: 104 holds an incoming trunk call, and a client of
// the telephony service picks it up at 106 by the trunk's name; the PBX simulator reports the
// pickup as a feature event, and the service sees the call move to 106.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;

using HeldCallPickupEndToEnd = qrvn::testing::CallEndToEnd;

TEST_F(HeldCallPickupEndToEnd, HeldOutsideCallPickedUpAtAnotherExtension) {
  Ready();
  Act("incoming trunk2 from 0612345 to 104");
  const json offered = WaitForState({{"line", "EXT0104"}}, "OFFERING");
  Result("answer", {{"call", offered["callId"]}});
  WaitForState({{"callId", offered["callId"]}}, "CONNECTED");
  Result("hold", {{"call", offered["callId"]}});
  WaitForState({{"callId", offered["callId"]}}, "ONHOLD");

  const json picked = Result("pickup", {{"line", "EXT0106"}, {"group", "CO0002"}});
  ASSERT_TRUE(picked.contains("call")) << picked;
  WaitForState({{"callId", picked["call"]}}, "CONNECTED");
  WaitForState({{"callId", offered["callId"]}}, "IDLE");
  const json at106 = CallOn("EXT0106");
  ASSERT_FALSE(at106.is_null());
  EXPECT_EQ(at106["state"], "CONNECTED");
  EXPECT_NE(at106.value("caller", std::string()).find("0612345"), std::string::npos) << at106;

  Result("drop", {{"call", picked["call"]}});
  WaitForState({{"callId", picked["call"]}}, "IDLE");
}

}  // namespace
