#include "host/service/call_settings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/lib/tapi_answer.h"
#include "host/service/call_methods.h"
#include "host/service/line_report.h"
#include "host/service/telephony_service.h"
#include "tapi/tapi_names.h"

namespace qrvn::service {
namespace {

using tapi::TapiFamily;

// The most digits the PBX reports at once; the provider's buffer has room for them and a
// terminator.
constexpr uint32_t kMaxGatherDigits = 127;
constexpr uint32_t kGatherRoom = 128;
// The first-digit time-out when the client gives none; within every extension's range.
constexpr uint32_t kDefaultFirstTimeoutMs = 10000;
// The longest call data the provider keeps.
constexpr size_t kMaxCallDataBytes = 128;
constexpr std::string_view kDigits = "0123456789*#ABCD";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A gathering the provider holds a buffer of: whose request it answers and with what limits.
struct Gathering {
  HTAPICALL call = nullptr;
  uint32_t deviceId = 0;
  std::unique_ptr<char16_t[]> buffer;  // kGatherRoom + 1 units, zeroed
  uint32_t max = kMaxGatherDigits;
  std::string end;
  LateAnswer answer;
};

// The running gatherings by end-to-end ID. Each ends exactly once: the first of its event, its
// call going idle and its provider going takes it out.
class Gatherings {
 public:
  // Keeps a gathering; its end-to-end ID.
  DWORD Add(Gathering gathering) {
    std::lock_guard guard(mutex_);
    const DWORD id = next_++;
    if (next_ == 0) next_ = 1;
    running_[id] = std::move(gathering);
    return id;
  }
  // Takes out the gathering id of call, if it still runs.
  std::optional<Gathering> Take(DWORD id, HTAPICALL call) {
    std::lock_guard guard(mutex_);
    auto it = running_.find(id);
    if (it == running_.end() || it->second.call != call) return std::nullopt;
    Gathering taken = std::move(it->second);
    running_.erase(it);
    return taken;
  }
  // Takes out the gatherings that match.
  template <typename Pred>
  std::vector<Gathering> TakeAll(Pred pred) {
    std::lock_guard guard(mutex_);
    std::vector<Gathering> taken;
    for (auto it = running_.begin(); it != running_.end();) {
      if (pred(it->second)) {
        taken.push_back(std::move(it->second));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

 private:
  std::mutex mutex_;
  std::map<DWORD, Gathering> running_;
  DWORD next_ = 1;
};

// Sends the answer owed for a gathering that ended.
void Answer(const Gathering& gathering, const RpcOutcome& outcome) {
  gathering.answer.Send(outcome);
}

Json OutcomeJson(const GatherOutcome& outcome, const std::string& keyed) {
  return Json{{"digits", outcome.digits},
              {"terminator", outcome.terminator},
              {"termination", tapi::TapiFlagNames(TapiFamily::GatherTerm, outcome.termination)},
              {"keyed", keyed}};
}

// Ends a gathering with its LINE_GATHERDIGITS: answers its request and adds the digits to the
// event's notification.
void EndGathering(const Gathering& gathering, DWORD providerTermination, Json& params) {
  // The buffer is zeroed one unit past the provider's room: always terminated.
  const std::string keyed = host::Utf16ToUtf8(gathering.buffer.get());
  const GatherOutcome outcome =
      ApplyGatherLimits(keyed, gathering.max, gathering.end, providerTermination);
  const Json result = OutcomeJson(outcome, keyed);
  for (const auto& [name, value] : result.items()) params[name] = value;
  Answer(gathering, RpcOutcome::Result(result));
}

// A byte parameter: a text (its UTF-8 bytes) or a list of numbers 0..255.
std::optional<std::vector<uint8_t>> BytesOf(const Json& params, const char* name, RpcError& error) {
  const auto value = params.find(name);
  if (value != params.end() && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  if (value != params.end() && value->is_array()) {
    std::vector<uint8_t> bytes;
    for (const Json& b : *value) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
        error = InvalidParams(std::string(name) + " bytes are numbers 0..255");
        return std::nullopt;
      }
      bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return bytes;
  }
  // Appended rather than concatenated: GCC 12 at -O2 warns of a bound it made up in the latter.
  std::string message(name);
  message += " is a text or a list of bytes";
  error = InvalidParams(message);
  return std::nullopt;
}

// A treatment ID written as a number: decimal or 0x hex.
std::optional<DWORD> TreatmentNumber(const std::string& text) {
  const bool hex = text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"));
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
          std::string::npos) {
    return std::nullopt;
  }
  return static_cast<DWORD>(std::stoul(digits, nullptr, hex ? 16 : 10));
}

// The treatment ID a name stands for on the call's address: a name its address lists (the
// line report reads them), or a treatment of the telephony API (silence, ringback, busy, music).
std::optional<DWORD> TreatmentNamed(TelephonyService& service, const CallTarget& target,
                                    const std::string& name) {
  const LineReport report = BuildLineReport(service.Host(), target.call.deviceId,
                                            service.LineNameOf(target.call.deviceId));
  for (const std::optional<ReportSection>& section : report.addressCaps) {
    if (!section) continue;
    for (const ReportItem& item : section->items) {
      if (item.name != "CallTreatments" || !item.json.is_array()) continue;
      for (const Json& entry : item.json) {
        if (Lower(entry.value("name", std::string())) == Lower(name)) {
          return entry.value("id", DWORD{0});
        }
      }
    }
  }
  return tapi::TapiConstantValue(TapiFamily::CallTreatment, name);
}

}  // namespace

GatherOutcome ApplyGatherLimits(std::string_view keyed, uint32_t max, std::string_view endDigits,
                                DWORD providerTermination) {
  GatherOutcome outcome;
  const size_t end = endDigits.empty() ? std::string_view::npos : keyed.find_first_of(endDigits);
  if (end != std::string_view::npos && end < max) {
    outcome.digits = keyed.substr(0, end);
    outcome.terminator = keyed.substr(end, 1);
    outcome.termination = LINEGATHERTERM_TERMDIGIT;
  } else if (keyed.size() >= max) {
    outcome.digits = keyed.substr(0, max);
    outcome.termination = LINEGATHERTERM_BUFFERFULL;
  } else {
    outcome.digits = keyed;
    outcome.termination = providerTermination;
  }
  return outcome;
}

void AddCallSettingMethods(TelephonyService& service) {
  TelephonyService& s = service;
  auto gatherings = std::make_shared<Gatherings>();

  s.AddEventWatcher(
      {[gatherings](const host::HostEvent& event, Json& params) {
         if (event.call == nullptr) return;
         if (event.message == LINE_GATHERDIGITS) {
           std::optional<Gathering> ended =
               gatherings->Take(static_cast<DWORD>(event.param2), event.call);
           if (ended) EndGathering(*ended, static_cast<DWORD>(event.param1), params);
           return;
         }
         // The provider reports a gathering's end before its call goes idle; one that did not
         // (its line was closed) never will, and the provider no longer writes to the buffer.
         if (event.message == LINE_CALLSTATE && event.param1 == LINECALLSTATE_IDLE) {
           for (const Gathering& gone :
                gatherings->TakeAll([&](const Gathering& g) { return g.call == event.call; })) {
             Answer(gone, RpcOutcome::Error(TapiError(LINEERR_INVALCALLHANDLE,
                                                      "the call went idle while it gathered")));
           }
         }
       },
       [gatherings](uint32_t first, uint32_t count) {
         for (const Gathering& gone : gatherings->TakeAll([&](const Gathering& g) {
                return g.deviceId >= first && g.deviceId - first < count;
              })) {
           Answer(gone, RpcOutcome::Error(TapiError(LINEERR_NODEVICE,
                                                    "the call's provider went while it gathered")));
         }
       }});

  s.AddMethod("setCallData", [&s](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    std::optional<std::vector<uint8_t>> data = BytesOf(call.params, "data", error);
    if (!data) return RpcOutcome::Error(error);
    if (data->size() > kMaxCallDataBytes) {
      return RpcOutcome::Error(InvalidParams("data is at most 128 bytes"));
    }
    if (target->tspi->TSPI_lineSetCallData == nullptr) {
      return RpcOutcome::Error(
          TapiError(LINEERR_OPERATIONUNAVAIL, "the provider does not offer this request"));
    }
    const HTAPICALL htCall = target->call.call;
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          return target->tspi->TSPI_lineSetCallData(id, target->call.hdCall, data->data(),
                                                    static_cast<DWORD>(data->size()));
        },
        [&s, htCall](LONG) {
          s.Calls().RefreshCall(htCall);
          return RpcOutcome::Result(Json::object());
        });
  });

  s.AddMethod("setCallTreatment", [&s](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    const auto given = call.params.find("treatment");
    std::optional<DWORD> treatment;
    if (given != call.params.end() && given->is_number_unsigned() &&
        given->get<uint64_t>() <= 0xFFFFFFFFu) {
      treatment = static_cast<DWORD>(given->get<uint64_t>());
    } else if (given != call.params.end() && given->is_string()) {
      const std::string& text = given->get_ref<const std::string&>();
      treatment = TreatmentNumber(text);
      if (!treatment) treatment = TreatmentNamed(s, *target, text);
    }
    if (!treatment) {
      return RpcOutcome::Error(InvalidParams(
          "treatment is a number or a name the call's address lists (silence, busy, confirm1, "
          "ogm01, bgm01, ...)"));
    }
    if (target->tspi->TSPI_lineSetCallTreatment == nullptr) {
      return RpcOutcome::Error(
          TapiError(LINEERR_OPERATIONUNAVAIL, "the provider does not offer this request"));
    }
    const HTAPICALL htCall = target->call.call;
    const DWORD value = *treatment;
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          return target->tspi->TSPI_lineSetCallTreatment(id, target->call.hdCall, value);
        },
        [&s, htCall, value](LONG) {
          s.Calls().RefreshCall(htCall);
          return RpcOutcome::Result(Json{{"treatment", value}});
        });
  });

  s.AddMethod("gatherDigits", [&s, gatherings](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    const std::optional<uint32_t> max =
        NumberParam(call.params, "max", 1, kMaxGatherDigits, error, kMaxGatherDigits);
    const std::optional<uint32_t> first =
        max ? NumberParam(call.params, "firstTimeout", 0, 0xFFFFFFFFu, error,
                          kDefaultFirstTimeoutMs)
            : std::nullopt;
    const std::optional<uint32_t> inter =
        first ? NumberParam(call.params, "interTimeout", 0, 0xFFFFFFFFu, error, 0) : std::nullopt;
    if (!inter) return RpcOutcome::Error(error);
    std::string end;
    if (const auto given = call.params.find("end"); given != call.params.end()) {
      if (!given->is_string() ||
          given->get_ref<const std::string&>().find_first_not_of(kDigits) != std::string::npos) {
        return RpcOutcome::Error(InvalidParams("end is a text of end digits (0-9 * # A-D)"));
      }
      end = given->get<std::string>();
    }
    const host::TspiTable& tspi = *target->tspi;
    if (tspi.TSPI_lineGatherDigits == nullptr) {
      return RpcOutcome::Error(
          TapiError(LINEERR_OPERATIONUNAVAIL, "the provider does not offer this request"));
    }
    Gathering gathering;
    gathering.call = target->call.call;
    gathering.deviceId = target->call.deviceId;
    gathering.buffer = std::make_unique<char16_t[]>(kGatherRoom + 1);
    gathering.max = *max;
    gathering.end = end;
    gathering.answer = LateAnswer(call);
    char16_t* buffer = gathering.buffer.get();
    // Kept before the provider is asked: its LINE_GATHERDIGITS may come before it returns.
    const DWORD endToEnd = gatherings->Add(std::move(gathering));
    const std::u16string endWide(end.begin(), end.end());
    // The provider collects every digit the PBX reports; the limits apply when they come.
    const LONG r = tspi.TSPI_lineGatherDigits(target->call.hdCall, endToEnd, LINEDIGITMODE_DTMF,
                                              buffer, kGatherRoom, endWide.c_str(), *first, *inter);
    if (r == 0) return RpcOutcome::Later();
    // Refused: the provider keeps nothing of it.
    gatherings->Take(endToEnd, target->call.call);
    if (r == 1) {
      return RpcOutcome::Error(
          {kTapiError, "the call gathers already or has gathered: a call gathers once", 0});
    }
    return RpcOutcome::Error(TapiError(r, "the provider refused the gathering"));
  });

  s.AddMethod("cancelGather", [&s](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    if (target->tspi->TSPI_lineGatherDigits == nullptr) {
      return RpcOutcome::Error(
          TapiError(LINEERR_OPERATIONUNAVAIL, "the provider does not offer this request"));
    }
    // Without a buffer the provider cancels; the gathering's own request is then answered.
    const LONG r = target->tspi->TSPI_lineGatherDigits(target->call.hdCall, 0, LINEDIGITMODE_DTMF,
                                                       nullptr, 0, nullptr, 0, 0);
    if (r < 0) return RpcOutcome::Error(TapiError(r, "the provider refused the cancel"));
    return RpcOutcome::Result(Json::object());
  });
}

}  // namespace qrvn::service
