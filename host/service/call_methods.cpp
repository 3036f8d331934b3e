/*
 * Registers the JSON-RPC methods that control calls and lines through the running providers' TSPI
 * entry points, and resolves the lines and calls those methods name. Each method registered here
 * first checks its parameters (OpenLineOf or CallOf for its target, TextOf for numbers, Offered
 * for the entry point) and returns an RpcOutcome error at the first failure. It then hands
 * TelephonyService::CallProvider a function that runs the TSPI request under a request ID, and a
 * reply function that builds the answer. Requests that make calls go through the host's
 * RequestCall or RequestCalls, which write the host's handles into a MadeCalls shared with the
 * reply. The reply can then adopt the new calls into the service's call view and answer with their
 * IDs.
 */
#include "host/service/call_methods.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/lib/tapi_answer.h"
#include "host/service/call_settings.h"
#include "host/service/provider_instance.h"
#include "host/service/telephony_service.h"
#include "tapi/forward_list_bytes.h"
#include "tapi/tapi_names.h"

namespace qrvn::service {
namespace {

using tapi::TapiFamily;

// Two different calls that one request acts on, named by params[first] and params[second].
// Both must belong to one provider: a provider is never handed another provider's call.
std::optional<std::pair<CallTarget, CallTarget>> CallPairOf(TelephonyService& service,
                                                            const RpcCall& call, const char* first,
                                                            const char* second, RpcError& error) {
  // Both IDs resolve through CallOf under the caller's principal, so either one missing, unknown
  // or on a stopped provider fails before the pair is compared.
  std::optional<CallTarget> a = CallOf(service, call.Who(), call.params, error, first);
  if (!a) return std::nullopt;
  std::optional<CallTarget> b = CallOf(service, call.Who(), call.params, error, second);
  if (!b) return std::nullopt;
  // Comparing the host handles catches the same ID given twice, e.g. call and held both 42, before
  // any provider sees it.
  if (a->call.call == b->call.call) {
    error = InvalidParams(std::string(first) + " and " + second + " name the same call");
    return std::nullopt;
  }
  // CallOf already found a running provider for each device, so ProviderIdOf is nonzero on both
  // sides here and unequal IDs mean two providers; the pair methods later hand both handles to the
  // first call's table alone, which is why this must hold.
  if (service.Host().ProviderIdOf(a->call.deviceId) !=
      service.Host().ProviderIdOf(b->call.deviceId)) {
    error = TapiError(LINEERR_INVALCALLHANDLE, "the calls are on lines of different providers");
    return std::nullopt;
  }
  return std::pair{*a, *b};
}

// A number the PBX dials or a name it looks up (UTF-16, as the provider takes it); nullopt with
// the error when it is missing (and required), not a string, or holds a control character: the
// provider's strings end at a NUL, so "1\u00002" would dial 1, and the PBX has no use for the
// others.
std::optional<std::u16string> TextOf(const Json& params, const char* name, bool required,
                                     RpcError& error) {
  const auto value = params.find(name);
  // Absent and null are one case: an optional text becomes the empty string, which setupTransfer
  // and forward read as no number.
  if (value == params.end() || value->is_null()) {
    if (!required) return std::u16string();
    error = InvalidParams(std::string("give ") + name);
    return std::nullopt;
  }
  if (!value->is_string()) {
    error = InvalidParams(std::string(name) + " is a text");
    return std::nullopt;
  }
  // The JSON reader takes only UTF-8, so this conversion fails only for what it let through.
  std::optional<std::u16string> text = host::Utf8ToUtf16(value->get<std::string>());
  if (!text) {
    error = InvalidParams(std::string(name) + " is not UTF-8");
    return std::nullopt;
  }
  // C0 and C1 controls and DEL.
  const auto control = [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
  // Each UTF-16 unit is checked, so NUL, tab, newline, DEL (0x7F) and the C1 range 0x80 to 0x9F
  // are refused, while 0xA0 and up pass.
  if (std::any_of(text->begin(), text->end(), control)) {
    error = InvalidParams(std::string(name) + " holds a control character");
    return std::nullopt;
  }
  return text;
}

// LINEERR_OPERATIONUNAVAIL for a provider without the function.
template <typename Fn>
bool Offered(Fn fn, RpcError& error) {
  // Methods that call this do so before CallProvider, so an entry point the provider lacks is
  // refused without starting a request.
  if (fn != nullptr) return true;
  error = TapiError(LINEERR_OPERATIONUNAVAIL, "the provider does not offer this request");
  return false;
}

// The reply for requests whose answer carries nothing but success: the completion result is not
// looked at and the answer is an empty object.
RpcOutcome Done(LONG) {
  return RpcOutcome::Result(Json::object());
}

// The answer of a request on calls: the provider may have changed a call's information
// without an event (call completion sets its reason), so the view reads them again first.
PendingReplies::OnReply RefreshedAnswer(TelephonyService& service, std::vector<HTAPICALL> calls) {
  // The handles are moved into the closure and read again when the reply runs, not when the
  // request starts, so the refresh sees what the provider changed meanwhile; service is held by
  // reference and must outlive the pending reply.
  return [&service, calls = std::move(calls)](LONG) {
    for (HTAPICALL call : calls) service.Calls().RefreshCall(call);
    return RpcOutcome::Result(Json::object());
  };
}

// The calls that a request makes: the names under which its answer gives their IDs, and the
// host's handles, written before the provider is asked.
struct MadeCalls {
  // handles starts with one null per name; RequestCall or RequestCalls writes the host's handles
  // into it, and the host sets them back to null when it forgets the calls again.
  explicit MadeCalls(std::vector<const char*> callNames)
      : names(std::move(callNames)), handles(names.size(), nullptr) {}
  std::vector<const char*> names;
  std::vector<HTAPICALL> handles;
};

// What a call-making request answers: the new calls' IDs in the service's view, taken in in
// the order the request made them (a conference call before its consultation call); the
// calls in refreshed are read again as well.
PendingReplies::OnReply NewCallsAnswer(TelephonyService& service,
                                       const std::shared_ptr<MadeCalls>& made, uint32_t deviceId,
                                       std::vector<HTAPICALL> refreshed = {}) {
  // made is shared with the request's closure, so the handles the host wrote are still there when
  // the reply runs after the request function has returned.
  return [&service, made, deviceId, refreshed = std::move(refreshed)](LONG) {
    for (HTAPICALL call : refreshed) service.Calls().RefreshCall(call);
    Json result = Json::object();
    for (size_t i = 0; i < made->handles.size(); ++i) {
      // Each name maps to the ID Adopt returns, e.g. {"conference": ..., "consult": ...} for
      // setupConference; the provider's handle is looked up now because the provider writes it
      // during the request.
      const HDRVCALL hdCall = service.Host().DriverCall(made->handles[i]);
      result[made->names[i]] =
          service.Calls().Adopt(made->handles[i], deviceId, hdCall, service.LineNameOf(deviceId));
    }
    return RpcOutcome::Result(std::move(result));
  };
}

// Call parameters that carry the number a consultation call dials, as their orig address
// (UTF-16 with its terminator), the way TSPI_lineSetupTransfer reads it.
std::vector<uint8_t> ConsultParamsBytes(const std::u16string& number) {
  // Worked size: for "201" the text is 3 units plus the terminator, 4 × 2 = 8 bytes, so
  // dwTotalSize is sizeof(LINECALLPARAMS) + 8 and the address starts right after the structure.
  const size_t textBytes = (number.size() + 1) * sizeof(char16_t);
  LINECALLPARAMS params{};
  params.dwTotalSize = static_cast<DWORD>(sizeof params + textBytes);
  params.dwBearerMode = LINEBEARERMODE_VOICE;
  params.dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
  params.dwAddressMode = LINEADDRESSMODE_DIALABLEADDR;
  params.dwOrigAddressSize = static_cast<DWORD>(textBytes);
  params.dwOrigAddressOffset = static_cast<DWORD>(sizeof(LINECALLPARAMS));
  // The structure is copied out byte for byte and the text appended, so the buffer is one block
  // whose offsets count from its start, as TAPI variable-length structures are laid out.
  std::vector<uint8_t> bytes(sizeof params);
  std::memcpy(bytes.data(), &params, sizeof params);
  const auto* text = reinterpret_cast<const uint8_t*>(number.c_str());
  bytes.insert(bytes.end(), text, text + textBytes);
  return bytes;
}

// params["forward"]: null or [] cancels all forwarding; else entries {mode, to}.
std::optional<std::vector<tapi::ForwardListEntry>> ForwardEntriesOf(const Json& params,
                                                                    RpcError& error) {
  std::vector<tapi::ForwardListEntry> entries;
  const auto list = params.find("forward");
  // An empty list is a valid result, not an error; the forward method turns it into no forward
  // list at all.
  if (list == params.end() || list->is_null()) return entries;
  if (!list->is_array()) {
    error = InvalidParams("forward is a list of {\"mode\", \"to\"} entries, or null");
    return std::nullopt;
  }
  for (const Json& item : *list) {
    if (!item.is_object()) {
      error = InvalidParams("a forward entry is {\"mode\": ..., \"to\": ...}");
      return std::nullopt;
    }
    if (!KnownParams(item, {"mode", "to"}, error)) return std::nullopt;
    const auto mode = item.find("mode");
    std::optional<DWORD> value;
    // A mode that is not a string, or a name TapiConstantValue does not know, leaves value empty
    // and gets the one error that lists accepted names.
    if (mode != item.end() && mode->is_string()) {
      value = tapi::TapiConstantValue(TapiFamily::ForwardMode, mode->get<std::string>());
    }
    if (!value) {
      error = InvalidParams("mode is a forwarding mode (uncond, busy, noansw, busyna, ...)");
      return std::nullopt;
    }
    std::optional<std::u16string> to = TextOf(item, "to", false, error);
    if (!to) return std::nullopt;
    // An entry without a destination (do-not-disturb) has none in the list either.
    entries.push_back({*value, to->empty() ? std::nullopt : std::move(to)});
  }
  return entries;
}

// The line device status flags named by params["flags"].
std::optional<DWORD> StatusFlagsOf(const Json& params, RpcError& error) {
  const auto flags = params.find("flags");
  // An absent, non-array or empty list is refused with the same message as an unknown flag name.
  if (flags == params.end() || !flags->is_array() || flags->empty()) {
    error = InvalidParams("flags is a list of connected, msgwait, inservice");
    return std::nullopt;
  }
  DWORD value = 0;
  for (const Json& flag : *flags) {
    std::optional<DWORD> bit;
    if (flag.is_string()) {
      bit = tapi::TapiConstantValue(TapiFamily::DevStatusFlags, flag.get<std::string>());
    }
    if (!bit) {
      error = InvalidParams("flags is a list of connected, msgwait, inservice");
      return std::nullopt;
    }
    // Bits are OR-ed, so ["connected", "inservice"] gives both bits and a repeated name changes
    // nothing.
    value |= *bit;
  }
  return value;
}

// A method on one call with no argument besides it.
using CallRequest = LONG (*)(const host::TspiTable&, DRV_REQUESTID, HDRVCALL);

void AddSimpleCallMethod(TelephonyService& service, const char* name, CallRequest request) {
  // Each simple method resolves its call, copies the provider's handle and table out of the
  // target, and reads that call's information again when the reply comes.
  service.AddMethod(name, [&service, request](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(service, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    const HDRVCALL hdCall = target->call.hdCall;
    const host::TspiTable& tspi = *target->tspi;
    return service.CallProvider(
        call, [&](DRV_REQUESTID id) { return request(tspi, id, hdCall); },
        RefreshedAnswer(service, {target->call.call}));
  });
}

}  // namespace

void AddCallControlMethods(TelephonyService& service) {
  TelephonyService& s = service;
  AddCallSettingMethods(service);

  s.AddMethod("makeCall", [&s](RpcCall& call) {
    RpcError error;
    std::optional<LineTarget> line = OpenLineOf(s, call.Who(), call.params, error);
    if (!line) return RpcOutcome::Error(error);
    std::optional<std::u16string> to = TextOf(call.params, "to", true, error);
    // Offered runs only when to was read, so the error returned is the first check that failed; on
    // success the answer is {"call": ID}.
    if (!to || !Offered(line->tspi->TSPI_lineMakeCall, error)) return RpcOutcome::Error(error);
    auto made = std::make_shared<MadeCalls>(std::vector{"call"});
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          // RequestCall writes the host's handle into made->handles[0] and the provider writes its
          // own through hdCall; the trailing 0 and null are the country code and the absent call
          // parameters of TSPI_lineMakeCall.
          return s.Host().RequestCall(
              line->deviceId, id,
              [&](HTAPICALL htCall, HDRVCALL* hdCall) {
                return line->tspi->TSPI_lineMakeCall(id, line->hdLine, htCall, hdCall, to->c_str(),
                                                     0, nullptr);
              },
              made->handles.data());
        },
        NewCallsAnswer(s, made, line->deviceId));
  });

  s.AddMethod("pickup", [&s](RpcCall& call) {
    RpcError error;
    std::optional<LineTarget> line = OpenLineOf(s, call.Who(), call.params, error);
    if (!line) return RpcOutcome::Error(error);
    const bool hasFrom = call.params.contains("from") && !call.params["from"].is_null();
    const bool hasGroup = call.params.contains("group") && !call.params["group"].is_null();
    // Equal flags mean both or neither were given; either way the request is refused, so exactly
    // one of from and group reaches the provider.
    if (hasFrom == hasGroup) {
      return RpcOutcome::Error(
          InvalidParams("give from (the ringing extension) or group (a trunk's name), not both"));
    }
    // The absent one of the two reads as an empty string only as a placeholder: the provider gets
    // null in its place below.
    std::optional<std::u16string> from = TextOf(call.params, "from", false, error);
    std::optional<std::u16string> group = TextOf(call.params, "group", false, error);
    if (!from || !group) return RpcOutcome::Error(error);
    // address defaults to 0 when absent; a negative or non-integer value is refused before the
    // cast to DWORD.
    const Json address = call.params.value("address", Json(0u));
    if (!address.is_number_unsigned()) {
      return RpcOutcome::Error(InvalidParams("address is an address ID (0 and up)"));
    }
    if (!Offered(line->tspi->TSPI_linePickup, error)) return RpcOutcome::Error(error);
    auto made = std::make_shared<MadeCalls>(std::vector{"call"});
    const auto addressId = static_cast<DWORD>(address.get<uint64_t>());
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          return s.Host().RequestCall(
              line->deviceId, id,
              [&](HTAPICALL htCall, HDRVCALL* hdCall) {
                return line->tspi->TSPI_linePickup(id, line->hdLine, addressId, htCall, hdCall,
                                                   hasFrom ? from->c_str() : nullptr,
                                                   hasGroup ? group->c_str() : nullptr);
              },
              made->handles.data());
        },
        NewCallsAnswer(s, made, line->deviceId));
  });

  // Requests on a call that take a number: dial (digits) and redirect (to).
  auto numberMethod =
      [&s](const char* name, const char* argument,
           LONG (*request)(const host::TspiTable&, DRV_REQUESTID, HDRVCALL, LPCWSTR)) {
        // Each number method needs its argument; the request function checks the entry point
        // itself and returns LINEERR_OPERATIONUNAVAIL through CallProvider rather than before it.
        s.AddMethod(name, [&s, argument, request](RpcCall& call) {
          RpcError error;
          std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
          if (!target) return RpcOutcome::Error(error);
          std::optional<std::u16string> number = TextOf(call.params, argument, true, error);
          if (!number) return RpcOutcome::Error(error);
          return s.CallProvider(
              call,
              [&](DRV_REQUESTID id) {
                return request(*target->tspi, id, target->call.hdCall, number->c_str());
              },
              RefreshedAnswer(s, {target->call.call}));
        });
      };
  numberMethod("dial", "digits",
               [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c, LPCWSTR n) {
                 // The trailing 0 is the country code TSPI_lineDial takes; redirect and blind
                 // transfer pass 0 the same way.
                 return t.TSPI_lineDial ? t.TSPI_lineDial(id, c, n, 0) : LINEERR_OPERATIONUNAVAIL;
               });
  numberMethod(
      "redirect", "to", [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c, LPCWSTR n) {
        return t.TSPI_lineRedirect ? t.TSPI_lineRedirect(id, c, n, 0) : LINEERR_OPERATIONUNAVAIL;
      });

  // Answer and drop pass no user-user information: a null buffer of size 0.
  AddSimpleCallMethod(s, "answer", [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c) {
    return t.TSPI_lineAnswer ? t.TSPI_lineAnswer(id, c, nullptr, 0) : LINEERR_OPERATIONUNAVAIL;
  });
  AddSimpleCallMethod(s, "drop", [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c) {
    return t.TSPI_lineDrop ? t.TSPI_lineDrop(id, c, nullptr, 0) : LINEERR_OPERATIONUNAVAIL;
  });
  AddSimpleCallMethod(s, "hold", [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c) {
    return t.TSPI_lineHold ? t.TSPI_lineHold(id, c) : LINEERR_OPERATIONUNAVAIL;
  });
  AddSimpleCallMethod(s, "unhold", [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c) {
    return t.TSPI_lineUnhold ? t.TSPI_lineUnhold(id, c) : LINEERR_OPERATIONUNAVAIL;
  });

  AddSimpleCallMethod(
      s, "removeFromConference", [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c) {
        return t.TSPI_lineRemoveFromConference ? t.TSPI_lineRemoveFromConference(id, c)
                                               : LINEERR_OPERATIONUNAVAIL;
      });
  numberMethod("blindTransfer", "to",
               [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL c, LPCWSTR n) {
                 return t.TSPI_lineBlindTransfer ? t.TSPI_lineBlindTransfer(id, c, n, 0)
                                                 : LINEERR_OPERATIONUNAVAIL;
               });

  // Requests on two calls of one line that make no call: swapHold and addToConference.
  auto pairMethod =
      [&s](const char* name, const char* first, const char* second,
           LONG (*request)(const host::TspiTable&, DRV_REQUESTID, HDRVCALL, HDRVCALL)) {
        // CallPairOf has refused a repeated call and calls of two providers, so a's table serves
        // both handles; both calls are read again at the reply.
        s.AddMethod(name, [&s, first, second, request](RpcCall& call) {
          RpcError error;
          auto calls = CallPairOf(s, call, first, second, error);
          if (!calls) return RpcOutcome::Error(error);
          const CallTarget& a = calls->first;
          const CallTarget& b = calls->second;
          return s.CallProvider(
              call,
              [&](DRV_REQUESTID id) { return request(*a.tspi, id, a.call.hdCall, b.call.hdCall); },
              RefreshedAnswer(s, {a.call.call, b.call.call}));
        });
      };
  pairMethod("swapHold", "call", "held",
             [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL active, HDRVCALL held) {
               return t.TSPI_lineSwapHold ? t.TSPI_lineSwapHold(id, active, held)
                                          : LINEERR_OPERATIONUNAVAIL;
             });
  pairMethod("addToConference", "conference", "consult",
             [](const host::TspiTable& t, DRV_REQUESTID id, HDRVCALL conf, HDRVCALL consult) {
               return t.TSPI_lineAddToConference ? t.TSPI_lineAddToConference(id, conf, consult)
                                                 : LINEERR_OPERATIONUNAVAIL;
             });

  s.AddMethod("setupTransfer", [&s](RpcCall& call) {
    RpcError error;
    // to is optional here; given, it becomes the orig address of the consultation call's
    // parameters, and the answer names the new call "consult".
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    std::optional<std::u16string> to = TextOf(call.params, "to", false, error);
    if (!to || !Offered(target->tspi->TSPI_lineSetupTransfer, error)) {
      return RpcOutcome::Error(error);
    }
    // Without a number the consultation call waits at dial tone (dial on it later).
    const std::vector<uint8_t> params =
        to->empty() ? std::vector<uint8_t>() : ConsultParamsBytes(*to);
    const auto* callParams =
        params.empty() ? nullptr : reinterpret_cast<const LINECALLPARAMS*>(params.data());
    auto made = std::make_shared<MadeCalls>(std::vector{"consult"});
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          // The consultation call is made on the original call's device, and that original call is
          // read again at the reply besides adopting the new one.
          return s.Host().RequestCalls(target->call.deviceId, id, made->handles,
                                       [&](std::span<const host::TelephonyHost::NewCall> calls) {
                                         return target->tspi->TSPI_lineSetupTransfer(
                                             id, target->call.hdCall, calls[0].htCall,
                                             calls[0].hdCall, callParams);
                                       });
        },
        NewCallsAnswer(s, made, target->call.deviceId, {target->call.call}));
  });

  s.AddMethod("completeTransfer", [&s](RpcCall& call) {
    RpcError error;
    auto calls = CallPairOf(s, call, "call", "consult", error);
    if (!calls) return RpcOutcome::Error(error);
    const CallTarget& held = calls->first;
    const CallTarget& consult = calls->second;
    // mode defaults to transfer; any known name other than conference completes the transfer
    // without making a call, so no conference handles are passed.
    const Json mode = call.params.value("mode", Json("transfer"));
    const std::optional<DWORD> value =
        mode.is_string()
            ? tapi::TapiConstantValue(TapiFamily::TransferMode, mode.get<std::string>())
            : std::nullopt;
    if (!value) return RpcOutcome::Error(InvalidParams("mode is transfer or conference"));
    if (!Offered(held.tspi->TSPI_lineCompleteTransfer, error)) return RpcOutcome::Error(error);
    const std::vector<HTAPICALL> refreshed = {held.call.call, consult.call.call};
    if (*value != LINETRANSFERMODE_CONFERENCE) {
      return s.CallProvider(
          call,
          [&](DRV_REQUESTID id) {
            return held.tspi->TSPI_lineCompleteTransfer(id, held.call.hdCall, consult.call.hdCall,
                                                        nullptr, nullptr, *value);
          },
          RefreshedAnswer(s, refreshed));
    }
    // As a conference the provider makes the conference call, on the consultation call's line.
    auto made = std::make_shared<MadeCalls>(std::vector{"conference"});
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          // The conference call is made on the consultation call's device and answered as
          // "conference"; both original calls are read again first.
          return s.Host().RequestCalls(
              consult.call.deviceId, id, made->handles,
              [&](std::span<const host::TelephonyHost::NewCall> conference) {
                return held.tspi->TSPI_lineCompleteTransfer(
                    id, held.call.hdCall, consult.call.hdCall, conference[0].htCall,
                    conference[0].hdCall, *value);
              });
        },
        NewCallsAnswer(s, made, consult.call.deviceId, refreshed));
  });

  s.AddMethod("setupConference", [&s](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target || !Offered(target->tspi->TSPI_lineSetupConference, error)) {
      return RpcOutcome::Error(error);
    }
    // The provider receives the line's handle as well as the call's, looked up from the call's
    // device.
    const HDRVLINE hdLine = s.Host().DriverLine(target->call.deviceId);
    // The conference call comes first: the provider reports it before the consultation call.
    auto made = std::make_shared<MadeCalls>(std::vector{"conference", "consult"});
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          // calls[0] receives the conference call and calls[1] the consultation call, matching the
          // order of made->names, so the answer maps each name to the right ID.
          return s.Host().RequestCalls(target->call.deviceId, id, made->handles,
                                       [&](std::span<const host::TelephonyHost::NewCall> calls) {
                                         // Three parties: the call's two and the one the
                                         // consultation call reaches.
                                         return target->tspi->TSPI_lineSetupConference(
                                             id, target->call.hdCall, hdLine, calls[0].htCall,
                                             calls[0].hdCall, calls[1].htCall, calls[1].hdCall, 3,
                                             nullptr);
                                       });
        },
        NewCallsAnswer(s, made, target->call.deviceId, {target->call.call}));
  });

  s.AddMethod("completeCall", [&s](RpcCall& call) {
    RpcError error;
    std::optional<CallTarget> target = CallOf(s, call.Who(), call.params, error);
    if (!target) return RpcOutcome::Error(error);
    // mode defaults to callback; a mode that is not a string is not read as one but becomes an
    // empty name for the lookup below.
    const std::string mode = call.params.value("mode", Json("callback")).is_string()
                                 ? call.params.value("mode", std::string("callback"))
                                 : std::string();
    const std::optional<DWORD> value = tapi::TapiConstantValue(TapiFamily::CallComplMode, mode);
    if (!value) return RpcOutcome::Error(InvalidParams("mode is callback or intrude"));
    if (!Offered(target->tspi->TSPI_lineCompleteCall, error)) return RpcOutcome::Error(error);
    // The provider writes the completion ID through the pointer it is given, and the reply reads
    // it at completion; the reply's closure holds its own reference, keeping the storage alive
    // until then.
    auto completionId = std::make_shared<DWORD>(0);
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          return target->tspi->TSPI_lineCompleteCall(id, target->call.hdCall, completionId.get(),
                                                     *value, 0);
        },
        [&s, completionId, htCall = target->call.call](LONG) {
          s.Calls().RefreshCall(htCall);
          return RpcOutcome::Result(Json{{"completionId", *completionId}});
        });
  });

  s.AddMethod("uncompleteCall", [&s](RpcCall& call) {
    RpcError error;
    std::optional<LineTarget> line = OpenLineOf(s, call.Who(), call.params, error);
    if (!line) return RpcOutcome::Error(error);
    // Without completionId the value 1 is used.
    const Json completion = call.params.value("completionId", Json(1u));
    if (!completion.is_number_unsigned()) {
      return RpcOutcome::Error(InvalidParams("completionId is a number from completeCall"));
    }
    if (!Offered(line->tspi->TSPI_lineUncompleteCall, error)) return RpcOutcome::Error(error);
    const auto completionId = static_cast<DWORD>(completion.get<uint64_t>());
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          return line->tspi->TSPI_lineUncompleteCall(id, line->hdLine, completionId);
        },
        Done);
  });

  s.AddMethod("forward", [&s](RpcCall& call) {
    RpcError error;
    std::optional<LineTarget> line = OpenLineOf(s, call.Who(), call.params, error);
    if (!line) return RpcOutcome::Error(error);
    std::optional<std::vector<tapi::ForwardListEntry>> entries =
        ForwardEntriesOf(call.params, error);
    if (!entries) return RpcOutcome::Error(error);
    // Leaving out address forwards all of the line's addresses; the address ID sent then is the
    // default 0.
    const bool allAddresses = !call.params.contains("address");
    const Json address = call.params.value("address", Json(0u));
    if (!address.is_number_unsigned()) {
      return RpcOutcome::Error(InvalidParams("address is an address ID (0 and up)"));
    }
    if (!Offered(line->tspi->TSPI_lineForward, error)) return RpcOutcome::Error(error);
    const std::vector<uint8_t> list = tapi::ForwardListBytes(*entries);
    // An empty entry list passes a null forward list rather than the bytes of an empty one.
    const auto* forwardList =
        entries->empty() ? nullptr : reinterpret_cast<const LINEFORWARDLIST*>(list.data());
    const auto addressId = static_cast<DWORD>(address.get<uint64_t>());
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          // No host handle for a consultation call is offered (null), the no-answer ring count is
          // 0 and there are no call parameters; whatever the provider writes into consult is
          // dropped when this function returns.
          HDRVCALL consult = nullptr;
          return line->tspi->TSPI_lineForward(id, line->hdLine, allAddresses ? 1 : 0, addressId,
                                              forwardList, 0, nullptr, &consult, nullptr);
        },
        Done);
  });

  s.AddMethod("setLineStatus", [&s](RpcCall& call) {
    RpcError error;
    std::optional<LineTarget> line = OpenLineOf(s, call.Who(), call.params, error);
    if (!line) return RpcOutcome::Error(error);
    std::optional<DWORD> flags = StatusFlagsOf(call.params, error);
    if (!flags) return RpcOutcome::Error(error);
    const auto on = call.params.find("on");
    if (on == call.params.end() || !on->is_boolean()) {
      return RpcOutcome::Error(InvalidParams("on is true (set the flags) or false (clear them)"));
    }
    if (!Offered(line->tspi->TSPI_lineSetLineDevStatus, error)) return RpcOutcome::Error(error);
    // TSPI_lineSetLineDevStatus takes one true/false value for all the flags named: all bits set
    // for on, 0 for off.
    const DWORD status = on->get<bool>() ? 0xFFFFFFFFu : 0;
    return s.CallProvider(
        call,
        [&](DRV_REQUESTID id) {
          return line->tspi->TSPI_lineSetLineDevStatus(id, line->hdLine, *flags, status);
        },
        Done);
  });
}

RpcError ProviderNotRunning(TelephonyService& service, uint32_t deviceId, const char* what) {
  // A device no provider ever served (ID 0) gets a bare LINEERR_NODEVICE; otherwise the error
  // carries a RequestFailure with cause -1 and a text built from the provider's state.
  const uint32_t providerId = service.ProviderOfLine(deviceId);
  if (providerId == 0) return TapiError(LINEERR_NODEVICE, what);
  std::string why = "provider " + std::to_string(providerId);
  for (const Json& provider : service.ProviderStates()) {
    if (provider.value("id", 0u) != providerId) continue;
    why += " (" + provider.value("file", std::string()) + ") is " +
           provider.value("state", std::string("down"));
    if (provider.contains("reason")) why += ": " + provider.value("reason", std::string());
  }
  return TapiError(LINEERR_NODEVICE, what,
                   host::RequestFailure{-1, why + "; " + ProviderLogHint(providerId)});
}

std::optional<LineTarget> OpenLineOf(TelephonyService& service, const Principal& who,
                                     const Json& params, RpcError& error, const char* defaultLine) {
  // An explicit line, even null, wins over defaultLine; a null from either source is refused.
  const Json name = params.contains("line")  ? params["line"]
                    : defaultLine != nullptr ? Json(defaultLine)
                                             : Json();
  if (name.is_null()) {
    error = InvalidParams("give a line (a device ID or a line name)");
    return std::nullopt;
  }
  std::optional<uint32_t> id = service.ResolveLine(name, who, error);
  if (!id) return std::nullopt;
  // The provider table is checked before the driver handle, so a line whose provider stopped
  // reports the provider's state rather than only that the line is not open.
  LineTarget line{*id, service.Host().DriverLine(*id), service.Host().ProviderOf(*id)};
  if (line.tspi == nullptr) {
    error = ProviderNotRunning(service, line.deviceId, "the line's provider is not running");
    return std::nullopt;
  }
  if (line.hdLine == nullptr) {
    error = TapiError(LINEERR_INVALLINEHANDLE, "the line is not open");
    return std::nullopt;
  }
  return line;
}

std::optional<CallTarget> CallOf(TelephonyService& service, const Principal& who,
                                 const Json& params, RpcError& error, const char* name) {
  const auto id = params.find(name);
  // The ID must be an unsigned JSON number; FindCall also gets who, and any failure there yields
  // the one LINEERR_INVALCALLHANDLE error naming the ID.
  if (id == params.end() || !id->is_number_unsigned()) {
    error = InvalidParams(std::string(name) + " is a call ID (a number from calls)");
    return std::nullopt;
  }
  std::optional<CallView::Target> call = service.FindCall(id->get<uint64_t>(), who);
  if (!call) {
    error = TapiError(LINEERR_INVALCALLHANDLE, "no call " + id->dump());
    return std::nullopt;
  }
  // The view's entry does not show that the provider still runs, so the table is looked up from
  // the call's device on each request.
  const host::TspiTable* tspi = service.Host().ProviderOf(call->deviceId);
  if (tspi == nullptr) {
    error = ProviderNotRunning(service, call->deviceId, "the call's provider is not running");
    return std::nullopt;
  }
  return CallTarget{*call, tspi};
}

}  // namespace qrvn::service
