// A PBX for request tests on the call fixture: it takes the place of the link driver's
// DataComm, records every command the provider sends and answers each from a script (accept
// with parameters, refuse with a cause, or fail the exchange); commands beyond the script are
// accepted. The fixture's device directory is given the model's lines so that the provider
// can encode its own devices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "call_fixture.h"
#include "provider/core/device_directory.h"
#include "provider/core/message_codec.h"

namespace qrvn::testing {

using Bytes = std::vector<uint8_t>;

// One scripted answer.
struct PbxAnswer {
  enum class Kind { Accept, Refuse, Fail };
  Kind kind = Kind::Accept;
  Params params;      // of a positive reply
  uint8_t cause = 0;  // of a negative reply: the second byte of its first parameter
  Bytes records;      // of a positive reply: record bytes after the parameters

  static PbxAnswer Accept(Params params = {}, Bytes records = {}) {
    return {Kind::Accept, std::move(params), 0, std::move(records)};
  }
  static PbxAnswer Refuse(uint8_t cause = 1) { return {Kind::Refuse, {}, cause, {}}; }
  static PbxAnswer Fail() { return {Kind::Fail, {}, 0, {}}; }
};

// The scripted PBX. Commands are read by the test after the request returned (the front end
// waits for its worker, which made the exchange).
struct ScriptedPbx {
  std::deque<PbxAnswer> script;
  std::vector<Bytes> commands;
};

inline ScriptedPbx* g_scriptedPbx = nullptr;

// The DataComm the provider sends its commands through.
inline int32_t ScriptedDataComm(uint32_t, const uint8_t* request, int32_t length, uint8_t* reply,
                                int32_t replySize) {
  ScriptedPbx& pbx = *g_scriptedPbx;
  pbx.commands.emplace_back(request, request + length);
  PbxAnswer answer;
  if (!pbx.script.empty()) {
    answer = pbx.script.front();
    pbx.script.pop_front();
  }
  if (answer.kind == PbxAnswer::Kind::Fail) return -1;
  Bytes message;
  if (answer.kind == PbxAnswer::Kind::Refuse) {
    message = {request[0], provider::kKindNegativeReply, request[2], 0, 1, 0, 2, 0, answer.cause};
  } else {
    message = CtiEvent(request[0], answer.params);
    message[1] = provider::kKindPositiveReply;
    message[2] = request[2];
    message.insert(message.end(), answer.records.begin(), answer.records.end());
  }
  const auto size = std::min<size_t>(message.size(), static_cast<size_t>(replySize));
  std::memcpy(reply, message.data(), size);
  return static_cast<int32_t>(size);
}

// A command as the provider builds it: code, kind 1, then the (tag, value) parameters; the
// sequence byte is not compared.
inline Bytes Command(uint8_t code, const Params& params) {
  return CtiEvent(code, params);
}
// A sent command with its sequence byte cleared, for comparison with Command.
inline Bytes WithoutSequence(Bytes command) {
  if (command.size() > 2) command[2] = 0;
  return command;
}

// The call fixture with the scripted PBX in place of the link driver and every line open.
class ScriptedPbxFixture : public CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    g_scriptedPbx = &pbx_;
    lines_ = std::make_unique<ModelDirectoryLines>(Owner());
    directory_->SetLines(lines_.get());
    Owner().link.dataComm = &ScriptedDataComm;
    OpenAll();
  }
  void TearDown() override {
    directory_->SetLines(nullptr);
    CallFixture::TearDown();
    g_scriptedPbx = nullptr;
  }

  // The commands sent since the test began, without their sequence bytes.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> sent;
    for (const Bytes& c : pbx_.commands) sent.push_back(WithoutSequence(c));
    return sent;
  }

  ScriptedPbx pbx_;
  std::unique_ptr<ModelDirectoryLines> lines_;
};

}  // namespace qrvn::testing
