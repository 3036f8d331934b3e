// A JSON-RPC message or batch of any bytes through the service's dispatcher, from a client of
// any role, with methods that answer at once, fail, throw while reading their parameters, and
// answer later (before their request returns, or after the dispatcher is done). Checks: no
// crash; every answer is JSON-RPC 2.0 as JSON; a batch is answered at most once, as one array
// holding an answer for each request that owes one, and not at all when none does; a single
// message is answered once when it owes an answer.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/service/json_rpc.h"

namespace {

using namespace qrvn::service;

class TestPeer final : public RpcPeer {
 public:
  explicit TestPeer(Principal who) : who_(std::move(who)) {}
  void SendAnswer(std::string line) override { lines.push_back(std::move(line)); }
  const Principal& Who() const override { return who_; }
  std::vector<std::string> lines;

 private:
  Principal who_;
};

// How the late method's provider request ends, from the input's bytes, one per request.
class FakeProvider {
 public:
  explicit FakeProvider(qrvn::fuzz::FuzzInput& input) : input_(input) {}
  // The provider's TSPI function: refuses, completes at once, or leaves the completion for later.
  LONG Request(PendingReplies& pending, DRV_REQUESTID id) {
    switch (input_.Byte() % 4) {
      case 0:
        return LINEERR_INVALCALLHANDLE;
      case 1:
        pending.Complete(id, ResultOf(input_.Byte()));
        return static_cast<LONG>(id);
      default:
        later_.push_back(id);
        return static_cast<LONG>(id);
    }
  }
  // Completes every request left for later.
  void CompleteAll(PendingReplies& pending) {
    for (DRV_REQUESTID id : later_) pending.Complete(id, ResultOf(input_.Byte()));
    later_.clear();
  }

 private:
  static LONG ResultOf(uint32_t byte) { return byte % 2 ? 0 : LINEERR_OPERATIONFAILED; }
  qrvn::fuzz::FuzzInput& input_;
  std::deque<DRV_REQUESTID> later_;
};

bool Owes(const Json& request) {
  return !request.is_object() || request.contains("id") || !request.contains("jsonrpc") ||
         request["jsonrpc"] != "2.0" || !request.contains("method") ||
         !request["method"].is_string();
}

// One answer as a JSON-RPC 2.0 response object, or abort.
void CheckAnswer(const Json& answer) {
  if (!answer.is_object() || answer.value("jsonrpc", Json()) != "2.0" || !answer.contains("id") ||
      answer.contains("result") == answer.contains("error")) {
    std::abort();
  }
  if (answer.contains("error") && !answer["error"]["code"].is_number_integer()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrvn::fuzz::FuzzInput input(data, size);
  Principal who;
  who.user = "fuzz";
  who.role = static_cast<Role>(input.Byte() % 3);
  if (input.Byte() % 2) who.lines = std::set<std::string>{"EXT0101"};
  const std::vector<uint8_t> provider = input.Piece();
  const std::string message(reinterpret_cast<const char*>(input.Rest()), input.Left());

  qrvn::fuzz::FuzzInput providerInput(provider.data(), provider.size());
  FakeProvider fake(providerInput);
  PendingReplies pending;
  DRV_REQUESTID nextId = 1;
  RpcDispatcher dispatcher;
  dispatcher.Add("version", [](RpcCall& call) { return RpcOutcome::Result(call.params); });
  dispatcher.Add("line", [](RpcCall& call) {
    RpcError error;
    // Throws on a line given as text: the dispatcher answers it as wrong parameters.
    const uint32_t line = call.params.value("line", 0u);
    if (!KnownParams(call.params, {"line", "text"}, error)) return RpcOutcome::Error(error);
    if (!MayUseLine(call.Who(), "EXT" + std::to_string(line))) {
      return RpcOutcome::Error(InvalidParams("no such line"));
    }
    return RpcOutcome::Result(Json{{"line", line}});
  });
  dispatcher.Add("calls", [](RpcCall& call) {
    RpcError error;
    const std::optional<uint32_t> line = NumberParam(call.params, "line", 1, 300, error, 1);
    if (!line) return RpcOutcome::Error(error);
    return RpcOutcome::Result(Json::array({*line}));
  });
  dispatcher.Add("makeCall", [&](RpcCall& call) {
    RpcError error;
    const std::optional<std::string> to = StringParam(call.params, "to", error);
    if (!to) return RpcOutcome::Error(error);
    return pending.Run(
        call, nextId++, [&](DRV_REQUESTID id) { return fake.Request(pending, id); },
        [to = *to](LONG) {
          return RpcOutcome::Result(Json{{"call", to}});
        });
  });
  dispatcher.Add("drop", [&](RpcCall& call) {
    return pending.Run(
        call, nextId++, [&](DRV_REQUESTID id) { return fake.Request(pending, id); }, nullptr);
  });
  dispatcher.Add("setPbxClock", [](RpcCall&) {
    return RpcOutcome::Error(TapiError(LINEERR_OPERATIONUNAVAIL, "not on this PBX"));
  });

  auto peer = std::make_shared<TestPeer>(who);
  std::vector<std::string> answers;
  if (std::string answer = dispatcher.Handle(message, peer); !answer.empty()) {
    answers.push_back(std::move(answer));
  }
  fake.CompleteAll(pending);
  if (pending.Size() != 0) std::abort();
  answers.insert(answers.end(), peer->lines.begin(), peer->lines.end());

  const Json request = Json::parse(message, nullptr, false);
  const bool batch = request.is_array() && !request.empty() && request.size() <= kMaxBatchRequests;
  size_t owed = 0;
  if (batch) {
    for (const Json& one : request) owed += Owes(one) ? 1 : 0;
    if (answers.size() != (owed > 0 ? 1u : 0u)) std::abort();
  } else if (answers.size() != (Owes(request) ? 1u : 0u)) {
    std::abort();
  }
  for (const std::string& line : answers) {
    const Json answer = Json::parse(line, nullptr, false);
    if (batch) {
      if (!answer.is_array() || answer.size() != owed) std::abort();
      for (const Json& one : answer) CheckAnswer(one);
    } else {
      CheckAnswer(answer);
    }
  }
  return 0;
}
