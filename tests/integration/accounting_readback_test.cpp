// An accounting record read back by its sequence number end to end: a call through the
// simulated PBX leaves its record in the provider's queue file, the QR_AINFOCREATE event names
// its sequence number, and a client reads the record through the service (the provider's
// full-form read) and through `qrvn accounting get`; both show what the queue file reader
// shows, and the service adds the connection of the call it saw. A sequence number that holds
// no record is refused with the provider's error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/host/command_run.h"
#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;

class AccountingReadBackEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  // Makes an internal call from 101 to 102 and ends it; the sequence number of its record.
  uint32_t MakeAccountedCall() {
    AnsweredCallFrom101To102();
    return CreatedSequence();
  }
  // The sequence number of the next record the provider announces.
  uint32_t CreatedSequence() {
    const json created = client_->Take(
        "event", {{"line", "SYSTEM"}, {"message", "LINE_DEVSPECIFIC"}, {"code", "QR_AINFOCREATE"}});
    EXPECT_FALSE(created.is_null()) << "no QR_AINFOCREATE";
    EXPECT_EQ(created["params"]["type"], "accounting");
    return created.is_null() ? 0 : created["params"]["sequence"].get<uint32_t>();
  }
};

TEST_F(AccountingReadBackEndToEnd, ACallsRecordIsReadBackBySequenceNumber) {
  Ready();
  const uint32_t sequence = MakeAccountedCall();

  const json record = Result("readAccountingRecord", {{"sequence", sequence}});
  EXPECT_EQ(record["sequence"], sequence) << record;
  // Every field by what it is: an internal call, answered, between two extensions.
  EXPECT_EQ(record["calling"], "101") << record;
  EXPECT_EQ(record["called"], "102") << record;
  EXPECT_EQ(record["trunk"], nullptr) << record;
  EXPECT_EQ(record["callKind"], 1) << record;
  EXPECT_EQ(record["callType"], 1) << record;
  EXPECT_EQ(record["dialled"], "102") << record;
  EXPECT_EQ(record["description"], "internal") << record;
  EXPECT_TRUE(record["talkSeconds"].is_number_unsigned() &&
              record["ringSeconds"].is_number_unsigned())
      << record;
  EXPECT_GT(record["callNumber"], 0) << record;
  EXPECT_FALSE(record["start"].is_null()) << record;

  // The queue file reader, the service and `qrvn accounting get` show the same record; the
  // service also names the connection of the call.
  const qrvn::cli::Outcome file =
      qrvn::cli::Qrvn({"accounting", "--json", "--since", std::to_string(sequence)});
  ASSERT_EQ(file.status, 0) << file.err;
  const std::string fileLine = file.out.substr(0, file.out.find('\n') + 1);
  json withoutConnection = record;
  withoutConnection.erase("connectionId");
  EXPECT_EQ(json::parse(fileLine), withoutConnection);
  const qrvn::cli::Outcome got =
      qrvn::cli::Qrvn({"accounting", "get", std::to_string(sequence), "--json"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out), record);
  const qrvn::cli::Outcome row = qrvn::cli::Qrvn({"accounting", "get", std::to_string(sequence)});
  EXPECT_EQ(row.status, 0) << row.err;
  const qrvn::cli::Outcome table =
      qrvn::cli::Qrvn({"accounting", "--since", std::to_string(sequence)});
  EXPECT_EQ(row.out, table.out);

  // The next sequence number holds no record yet.
  const json missing = client_->Call("readAccountingRecord", {{"sequence", sequence + 1}});
  EXPECT_EQ(missing["error"]["data"]["lineerr"], "LINEERR_OPERATIONFAILED") << missing;
  const qrvn::cli::Outcome none =
      qrvn::cli::Qrvn({"accounting", "get", std::to_string(sequence + 1)});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("LINEERR_OPERATIONFAILED"), std::string::npos) << none.err;
}

// The records of an internal and an incoming call name the connection that the call's events
// carried.
TEST_F(AccountingReadBackEndToEnd, ACallsRecordNamesItsConnection) {
  Ready();
  Act("dial 101 102");
  WaitForState({{"line", "EXT0102"}}, "OFFERING");
  Act("answer 102");
  const json connected = WaitForState({{"line", "EXT0101"}}, "CONNECTED");
  const json connection = connected["connectionId"];
  ASSERT_TRUE(connection.is_number_unsigned()) << connected;
  EXPECT_EQ(WaitForState({{"line", "EXT0102"}}, "CONNECTED")["connectionId"], connection);
  Act("hangup 101");
  Act("hangup 102");

  const json record = Result("readAccountingRecord", {{"sequence", CreatedSequence()}});
  EXPECT_EQ(record["calling"], "101") << record;
  EXPECT_EQ(record["connectionId"], connection) << record;

  // An outside party is the trunk its call came in on.
  Act("incoming trunk8 from 0612345 to 105");
  WaitForState({{"line", "EXT0105"}}, "OFFERING");
  Act("answer 105");
  const json answered = WaitForState({{"line", "EXT0105"}}, "CONNECTED");
  ASSERT_TRUE(answered["connectionId"].is_number_unsigned()) << answered;
  EXPECT_NE(answered["connectionId"], connection);
  Act("hangup trunk8");
  const json incoming = Result("readAccountingRecord", {{"sequence", CreatedSequence()}});
  EXPECT_EQ(incoming["trunk"], incoming["calling"]) << incoming;
  EXPECT_EQ(incoming["connectionId"], answered["connectionId"]) << incoming;
}

}  // namespace
