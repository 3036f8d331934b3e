// Tying an accounting record to the connection the service saw: only when exactly one
// remembered connection has both of the record's parties and lasted as long as the record says
// (within the PBX's rounding and the events' delay), never by a guess.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/service/accounting_json.h"
#include "host/service/recent_connections.h"

namespace qrvn::service {
namespace {

constexpr uint64_t kNow = 10 * 60 * 1000;  // the service's clock when the record is read

// A connection of extensions and trunks that ended endedAgoMs before kNow after lengthMs.
EndedConnection Ended(uint64_t id, std::set<std::string> extensions, uint64_t lengthMs,
                      std::set<uint32_t> trunks = {}, uint64_t endedAgoMs = 5000) {
  return {id, std::move(extensions), std::move(trunks), kNow - endedAgoMs - lengthMs,
          kNow - endedAgoMs};
}

AccountedCall Internal(const std::string& calling, const std::string& called, uint32_t seconds) {
  return {{calling, false}, {called, false}, seconds};
}

TEST(RecentConnectionsTest, ARecordNamesTheOneConnectionThatFits) {
  struct Case {
    const char* what;
    std::vector<EndedConnection> remembered;
    AccountedCall record;
    std::optional<uint64_t> connection;
  };
  const Case cases[] = {
      {"one fit among others",
       {Ended(1, {"101", "102"}, 12000), Ended(2, {"101", "103"}, 12000),
        Ended(3, {"101", "102"}, 40000)},
       Internal("101", "102", 12),
       1},
      {"the parties either way round",
       {Ended(1, {"101", "102"}, 12000)},
       Internal("102", "101", 12),
       1},
      {"two fit: neither is named",
       {Ended(1, {"101", "102"}, 12000), Ended(2, {"101", "102"}, 13000)},
       Internal("101", "102", 12),
       std::nullopt},
      {"one party missing",
       {Ended(1, {"101", "103"}, 12000)},
       Internal("101", "102", 12),
       std::nullopt},
      // Each of ring and talk time is rounded down at the PBX, and the events come late.
      {"rounded down and late",
       {Ended(1, {"101", "102"}, 12000 + 3900)},
       Internal("101", "102", 12),
       1},
      {"events early", {Ended(1, {"101", "102"}, 12000 - 1900)}, Internal("101", "102", 12), 1},
      {"too long",
       {Ended(1, {"101", "102"}, 12000 + 4100)},
       Internal("101", "102", 12),
       std::nullopt},
      {"too short",
       {Ended(1, {"101", "102"}, 12000 - 2100)},
       Internal("101", "102", 12),
       std::nullopt},
      {"a call that never rang long",
       {Ended(1, {"101", "102"}, 300)},
       Internal("101", "102", 0),
       1},
      {"an incoming call's trunk",
       {Ended(7, {"105"}, 30000, {8})},
       {{"8", true}, {"105", false}, 30},
       7},
      {"an outgoing call's trunk",
       {Ended(7, {"101"}, 30000, {12})},
       {{"101", false}, {"12", true}, 30},
       7},
      // A trunk's number is no extension's, though it reads the same.
      {"an extension numbered like the trunk",
       {Ended(7, {"8", "105"}, 30000)},
       {{"8", true}, {"105", false}, 30},
       std::nullopt},
      {"an extension party that is a trunk there",
       {Ended(7, {"105"}, 30000, {8})},
       Internal("8", "105", 30),
       std::nullopt},
      {"forgotten after an hour",
       {Ended(1, {"101", "102"}, 12000, {}, RecentConnections::kKeepMs + 1)},
       Internal("101", "102", 12),
       std::nullopt},
      {"ended the moment the record was read",
       {Ended(1, {"101", "102"}, 12000, {}, 0)},
       Internal("101", "102", 12),
       1},
  };
  for (const Case& c : cases) {
    RecentConnections recent;
    for (const EndedConnection& connection : c.remembered) recent.Remember(connection);
    EXPECT_EQ(recent.Match(c.record, kNow), c.connection) << c.what;
  }
  RecentConnections recent;
  recent.Remember(Ended(1, {"101", "102"}, 12000));
  EXPECT_EQ(recent.Match(Internal("101", "102", 12), kNow - 6000), std::nullopt)
      << "a connection that ended later than the record was read";
}

TEST(RecentConnectionsTest, TheOldestConnectionGoesWhenTheListIsFull) {
  RecentConnections recent;
  recent.Remember(Ended(1, {"101", "102"}, 12000));
  for (uint64_t id = 2; id <= RecentConnections::kCapacity; ++id) {
    recent.Remember(Ended(id, {"103", "104"}, 12000));
  }
  EXPECT_EQ(recent.Match(Internal("101", "102", 12), kNow), 1u);
  recent.Remember(Ended(RecentConnections::kCapacity + 1, {"105", "106"}, 12000));
  EXPECT_EQ(recent.Match(Internal("101", "102", 12), kNow), std::nullopt);
}

TEST(RecentConnectionsTest, ARecordsTrunkPartyFollowsItsCallType) {
  struct Case {
    Json record;
    std::optional<AccountedCall> call;
  };
  // Its fields as AccountingRecordJson gives them: numbers unsigned, a missing type null.
  auto record = [](uint32_t kind, Json type, const char* calling, const char* called) {
    return Json{{"callKind", kind}, {"callType", type},   {"calling", calling},
                {"called", called}, {"talkSeconds", 20u}, {"ringSeconds", 4u}};
  };
  auto call = [](bool callingTrunk, const char* calling, bool calledTrunk, const char* called) {
    return AccountedCall{{calling, callingTrunk}, {called, calledTrunk}, 24};
  };
  const Case cases[] = {
      {record(1, 1u, "101", "102"), call(false, "101", false, "102")},
      {record(1, 2u, "101", "102"), call(false, "101", false, "102")},
      {record(2, 3u, "101", "12"), call(false, "101", true, "12")},
      {record(2, 4u, "8", "105"), call(true, "8", false, "105")},
      {record(2, 6u, "8", "105"), call(true, "8", false, "105")},
      {record(2, nullptr, "8", "105"), std::nullopt},  // which one is the trunk?
      {record(1, 1u, "", "102"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<AccountedCall> got = AccountedCallOf(c.record);
    ASSERT_EQ(got.has_value(), c.call.has_value()) << c.record;
    if (!got) continue;
    EXPECT_EQ(got->calling.number, c.call->calling.number) << c.record;
    EXPECT_EQ(got->calling.trunk, c.call->calling.trunk) << c.record;
    EXPECT_EQ(got->called.number, c.call->called.number) << c.record;
    EXPECT_EQ(got->called.trunk, c.call->called.trunk) << c.record;
    EXPECT_EQ(got->seconds, 24u) << c.record;
  }
}

}  // namespace
}  // namespace qrvn::service
