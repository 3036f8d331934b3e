#include "pbxsim/call_events.h"

namespace qrvn::pbxsim {

namespace {

// One event: code, kind 1, sequence 0 (the host numbers only its own requests).
Bytes Event(uint8_t code, std::vector<Param> params) {
  Message m;
  m.code = code;
  m.kind = 1;
  m.params = std::move(params);
  return Encode(m);
}

Bytes ByteValue(uint8_t value) {
  return Bytes{value};
}

}  // namespace

Bytes ExtensionDevice(const Extension& e, uint32_t cti) {
  Bytes p = {1, 0, 0};
  PutU16(p, cti >= 0x13000 ? e.device : 0);
  p.insert(p.end(), e.number.begin(), e.number.end());
  p.push_back(0);
  return p;
}

Bytes TrunkDevice(const Trunk& t, uint32_t cti) {
  Bytes p = {2};
  PutU16(p, cti >= 0x13000 ? t.value : 0);
  PutU16(p, t.number);
  return p;
}

Bytes DoorPhoneDevice(uint8_t n) {
  return {10, n};
}

Bytes PagingOutDevice(uint8_t n) {
  return {12, 2, 1, n};
}

Bytes PagingInDevice(uint8_t n) {
  return {12, 3, 2, n};
}

Bytes DialledNumber(const std::string& digits) {
  Bytes p = {3};
  p.insert(p.end(), digits.begin(), digits.end());
  return p;
}

Bytes GroupDevice(uint8_t kind, uint16_t number) {
  Bytes p = {33, 0, 0, kind};
  PutU16(p, number);
  p.insert(p.end(), {0, 0});
  return p;
}

namespace {

// CallerID's identification for a call from a trunk: kind 2 (a CO line), the party the call
// is offered to (its length, then the parameter), the elements (their total length, then each
// as its length, its type and its characters; the length counts the type byte).
Bytes CallerIdentification(const Bytes& party, const std::string& number, const std::string& name) {
  Bytes elements;
  auto element = [&elements](uint8_t type, const std::string& text) {
    std::string t = text.substr(0, 250);
    elements.push_back(static_cast<uint8_t>(t.size() + 1));
    elements.push_back(type);
    elements.insert(elements.end(), t.begin(), t.end());
  };
  if (!number.empty()) element(kCallerNumberElement, number);
  if (!name.empty()) element(kCallerNameElement, name);
  Bytes id;
  id.reserve(3 + party.size() + elements.size());
  id.push_back(2);
  id.push_back(static_cast<uint8_t>(party.size()));
  id.insert(id.end(), party.begin(), party.end());
  id.push_back(static_cast<uint8_t>(elements.size()));
  id.insert(id.end(), elements.begin(), elements.end());
  return id;
}

}  // namespace

std::vector<Bytes> EventsOf(const Change& c) {
  const Bytes& a = c.a;
  const Bytes& b = c.b;
  switch (c.transition) {
    case Transition::OffHook:
      return {Event(kServiceBeginInform, {{1, a}})};
    case Transition::CallRings:
      // Routed, the caller hears ringback, the call is offered at the called device, which
      // rings: the host needs the caller's call in progress before it offers the call.
      return {Event(kDialingInform, {{1, a}, {2, b}}), Event(kRingBackInform, {{1, a}, {2, b}}),
              Event(kAcceptInform, {{1, b}, {2, a}}), Event(kOfferringInform, {{1, b}, {2, a}})};
    case Transition::CallSeizesTrunk:
      // The trunk does not ring: it is offered the call and carries it until the far end
      // answers (OutsideAnswers).
      return {Event(kDialingInform, {{1, a}, {2, DialledNumber(c.digits)}}),
              Event(kRingBackInform, {{1, a}, {2, b}}), Event(kAcceptInform, {{1, b}, {2, a}})};
    case Transition::CallToDoorPhone:
      // A dialled door phone is offered the call by the dialling event itself.
      return {Event(kDialingInform, {{1, a}, {2, b}}), Event(kConnectInform, {{1, b}, {2, a}})};
    case Transition::CallToPaging:
      // A paging connection names the pager first and the paging group second.
      return {Event(kDialingInform, {{1, a}, {2, b}}), Event(kConnectInform, {{1, a}, {2, b}})};
    case Transition::CallFails: {
      Bytes party = b.empty() ? DialledNumber(c.digits) : b;
      return {Event(kDialingInform, {{1, a}, {2, party}}),
              Event(kServiceFailedInform, {{1, a}, {2, party}, {3, ByteValue(c.cause)}})};
    }
    case Transition::IncomingRings:
      // A trunk's dialling event carries the outside caller's number as tag 3.
      return {Event(kServiceBeginInform, {{1, a}}),
              Event(kDialingInform, {{1, a}, {2, b}, {3, DialledNumber(c.digits)}}),
              Event(kRingBackInform, {{1, a}, {2, b}}), Event(kAcceptInform, {{1, b}, {2, a}}),
              Event(kOfferringInform, {{1, b}, {2, a}})};
    case Transition::IncomingFails:
      return {Event(kServiceBeginInform, {{1, a}}),
              Event(kDialingInform, {{1, a}, {2, b}, {3, DialledNumber(c.digits)}}),
              Event(kServiceFailedInform, {{1, a}, {2, b}, {3, ByteValue(c.cause)}}),
              Event(kServiceEndedInform, {{1, a}})};
    case Transition::Answered:
      return {Event(kConnectInform, {{1, a}, {2, b}})};
    case Transition::OutsideAnswers:
      return {Event(kReached, {{1, a}, {2, b}, {3, DialledNumber(c.digits)}})};
    case Transition::OnHook:
      return {Event(kServiceEndedInform, {{1, a}})};
    case Transition::CallerAbandons: {
      // The offer at the ringing party is withdrawn first (its call goes idle, the caller's
      // is disconnected), then the caller's service ends.
      std::vector<Bytes> out = {Event(kClearInform, {{1, b}, {2, a}}),
                                Event(kServiceEndedInform, {{1, a}})};
      if (c.release) out.push_back(Event(kServiceEndedInform, {{1, b}}));
      return out;
    }
    case Transition::PartyHangsUp: {
      // The hanging-up party's connection is cleared (the other party's call is disconnected
      // and stays so until it hangs up too); a trunk, door phone or paging port is released
      // by the PBX at once.
      std::vector<Bytes> out = {Event(kClearInform, {{1, a}, {2, b}}),
                                Event(kServiceEndedInform, {{1, a}})};
      if (c.release) out.push_back(Event(kServiceEndedInform, {{1, b}}));
      return out;
    }
    case Transition::DoNotDisturb:
      return {Event(kFeatureStatReportInform,
                    {{1, a}, {2, ByteValue(kFeatureDoNotDisturb)}, {3, ByteValue(c.on ? 1 : 0)}})};
    case Transition::Held:
      return {Event(kHeldInform, {{1, a}, {2, b}})};
    case Transition::Retrieved:
      return {Event(kRetrievedInform, {{1, a}, {2, b}})};
    case Transition::HolderHangsUp: {
      // The held party's connection is the one cleared: a held call is cleared only from its
      // other side (it is disconnected there), then the holder's service ends.
      std::vector<Bytes> out = {Event(kClearInform, {{1, b}, {2, a}}),
                                Event(kServiceEndedInform, {{1, a}})};
      if (c.release) out.push_back(Event(kServiceEndedInform, {{1, b}}));
      return out;
    }
    case Transition::ForwardedRings: {
      // Routed towards b, rung at c: the offer at c is reported as usual and then named a
      // diversion from b, so that the host marks the offered call as redirected.
      bool trunk = !c.c.empty() && c.c[0] == 2;
      std::vector<Bytes> out = {Event(kDialingInform, {{1, a}, {2, b}}),
                                Event(kRingBackInform, {{1, a}, {2, c.c}}),
                                Event(kAcceptInform, {{1, c.c}, {2, a}})};
      out.push_back(Event(kDiverted, {{1, b}, {2, a}, {3, trunk ? DialledNumber(c.digits) : c.c}}));
      if (!trunk) out.push_back(Event(kOfferringInform, {{1, c.c}, {2, a}}));
      return out;
    }
    case Transition::IncomingForwarded:
      return {Event(kServiceBeginInform, {{1, a}}),
              Event(kDialingInform, {{1, a}, {2, b}, {3, DialledNumber(c.digits)}}),
              Event(kRingBackInform, {{1, a}, {2, c.c}}),
              Event(kAcceptInform, {{1, c.c}, {2, a}}),
              Event(kDiverted, {{1, b}, {2, a}, {3, c.c}}),
              Event(kOfferringInform, {{1, c.c}, {2, a}})};
    case Transition::Diverts:
      // The offer at a is withdrawn and made at c by the diversion itself; c then rings.
      return {Event(kDiverted, {{1, a}, {2, b}, {3, c.c}}),
              Event(kOfferringInform, {{1, c.c}, {2, b}})};
    case Transition::PickedUp:
      // The ringing call moves to the picking extension, which answers it there.
      return {Event(kDiverted, {{1, a}, {2, b}, {3, c.c}}),
              Event(kConnectInform, {{1, c.c}, {2, b}})};
    case Transition::TrunkPickedUp:
      // The holder takes the call back for a moment, the pickup moves it to c, and the holder's
      // part, left without its call, is cleared and ended.
      return {Event(kRetrievedInform, {{1, a}, {2, b}}),
              Event(kFeatureEventInform, {{1, c.c}, {2, b}, {3, ByteValue(kFeatureEventPickup)}}),
              Event(kClearInform, {{1, a}, {2, b}}), Event(kServiceEndedInform, {{1, a}})};
    case Transition::FeatureReport: {
      std::vector<Param> params = {{1, a}};
      params.insert(params.end(), c.extra.begin(), c.extra.end());
      return {Event(kFeatureStatReportInform, std::move(params))};
    }
    case Transition::Recall:
      // The completion is used up; the PBX places the call from b and offers it at a as a
      // recall (the host then offers it with the reminder reason).
      return {Event(kFeatureStatReportInform,
                    {{1, a}, {2, ByteValue(kFeatureCompletion)}, {3, ByteValue(0)}}),
              Event(kDialingInform, {{1, b}, {2, a}}), Event(kRingBackInform, {{1, b}, {2, a}}),
              Event(kRecall, {{1, a}, {2, ByteValue(1)}, {3, b}}),
              Event(kOfferringInform, {{1, a}, {2, b}})};
    case Transition::Disconnected:
      return {Event(kClearInform, {{1, a}, {2, b}})};
    case Transition::Consulted:
      // The call on hold first, so that the host finds it connected; then the dial tone of the
      // consultation, a second call of the same device.
      return {Event(kHeldInform, {{1, a}, {2, b}}), Event(kServiceBeginInform, {{1, a}})};
    case Transition::Swapped:
      // The active call goes on hold before the held one comes back: the host takes a call
      // back only while the device has no other call in progress.
      return {Event(kHeldInform, {{1, a}, {2, b}}), Event(kRetrievedInform, {{1, a}, {2, c.c}})};
    case Transition::Transferred:
      // The transferring device leaves both calls and is released.
      return {Event(kTransferredInform, {{1, a}, {2, b}, {3, c.c}}),
              Event(kServiceEndedInform, {{1, a}})};
    case Transition::BlindTransferred: {
      // The call is held while the PBX transfers it without a consultation; the host then
      // finds the held party's call marked as transferred when the destination is offered it.
      bool trunk = !c.c.empty() && c.c[0] == 2;
      std::vector<Bytes> out = {
          Event(kHeldInform, {{1, a}, {2, b}}),
          Event(kTransferredInform, {{1, a}, {2, b}, {3, trunk ? DialledNumber(c.digits) : c.c}}),
          Event(kServiceEndedInform, {{1, a}}), Event(kAcceptInform, {{1, c.c}, {2, b}})};
      if (!trunk) out.push_back(Event(kOfferringInform, {{1, c.c}, {2, b}}));
      return out;
    }
    case Transition::Conferenced:
      // The connected party first, the held one second.
      return {Event(kConferencedInform, {{1, a}, {2, c.c}, {3, b}})};
    case Transition::PartyDropped:
      return {Event(kConfPartyDroppedInform, {{1, a}, {2, ByteValue(1)}, {3, b}})};
    case Transition::ConferenceFallsBack:
      // The device that leads the conference names itself as the party dropped: its two
      // parties are joined directly.
      return {Event(kConfPartyDroppedInform, {{1, a}, {2, ByteValue(1)}, {3, a}})};
    case Transition::ConferenceEnds:
      // A fourth parameter says that nobody stays in the call.
      return {
          Event(kConfPartyDroppedInform, {{1, a}, {2, ByteValue(1)}, {3, a}, {4, ByteValue(1)}})};
    case Transition::Parked:
      // The party waits in the PBX without a connection; the device gets dial tone for the next.
      return {Event(kQueued, {{1, a}, {2, b}}), Event(kServiceBeginInform, {{1, a}})};
    case Transition::FiveConferenced:
    case Transition::FiveConfDropped: {
      std::vector<Param> params = {{1, a}};
      params.insert(params.end(), c.extra.begin(), c.extra.end());
      return {
          Event(c.transition == Transition::FiveConferenced ? kFiveConferenced : kFiveConfDropped,
                std::move(params))};
    }
    case Transition::InService:
      return {Event(kInService, {{1, a}})};
    case Transition::OutOfService:
      return {Event(kOutOfService, {{1, a}})};
    case Transition::Suspended:
      return {Event(kSuspended, {})};
    case Transition::Resumed:
      return {Event(kResumed, {})};
    case Transition::ProgramModeEnded:
      return {Event(kTimeoutOfProgramMode, {})};
    case Transition::SystemStatus:
      return {Event(kSysStatEvent, {{1, ByteValue(c.cause)}})};
    case Transition::DeviceChanged:
      // A device's own change says whether it is in service; a group's has no third part.
      if (c.cause == kChangeGroup)
        return {Event(kChangeDeviceInfo, {{1, ByteValue(c.cause)}, {2, a}})};
      return {Event(kChangeDeviceInfo,
                    {{1, ByteValue(c.cause)}, {2, a}, {3, ByteValue(c.on ? 1 : 0)}})};
    case Transition::AgentLoggedOn:
      return {Event(kAgentLoggedOn, {{1, a}, {2, b}})};
    case Transition::AgentLoggedOff:
      return {Event(kAgentLoggedOff, {{1, a}, {2, b}})};
    case Transition::CallerIdentified:
      // Sent once the call is offered, so that the host finds the trunk's call and passes the
      // identification on to the offered one.
      return {Event(kCallerId, {{1, a}, {2, CallerIdentification(b, c.digits, c.text)}})};
    case Transition::ReminderResult: {
      std::vector<Param> params = {{1, a}};
      params.insert(params.end(), c.extra.begin(), c.extra.end());
      return {Event(kResultOfTimedReminder, params)};
    }
    case Transition::DigitsKeyed: {
      // The digits follow one byte that is not a digit: the dialled-number kind.
      Bytes keyed = DialledNumber(c.digits);
      return {Event(kReportDtmf, {{1, a}, {2, keyed}})};
    }
  }
  return {};
}

Bytes PositiveReply(const Bytes& request) {
  Message r;
  r.code = request.empty() ? 0 : request[0];
  r.kind = 2;
  r.sequence = request.size() > 2 ? request[2] : 0;
  return Encode(r);
}

Bytes NegativeReply(const Bytes& request, uint8_t cause) {
  Message r;
  r.code = request.empty() ? 0 : request[0];
  r.kind = 3;
  r.sequence = request.size() > 2 ? request[2] : 0;
  r.params.push_back({1, {0x09, cause}});
  return Encode(r);
}

}  // namespace qrvn::pbxsim
