// The PBX's answers: one request in, its replies out, by the model. No I/O here, so that
// every reply layout can be checked byte for byte. Call-control commands and device
// snapshots go to the call model.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pbxsim/call_model.h"
#include "pbxsim/message.h"
#include "pbxsim/model.h"

namespace qrvn::pbxsim {

// What the PBX does with one request.
struct Answer {
  std::vector<Bytes> replies;   // whole messages, carrying the request's code and sequence
  bool silent = false;          // no reply at all (configured or for a non-request)
  bool switchToBinary = false;  // the reply accepts binary framing
  bool sessionOpen = false;     // the request opened (or re-opened) the session
  uint32_t delayedMs = 0;       // the answer follows this many milliseconds later, through the
                                // call model's sink
};

// Negative reply causes (first value byte 9, as the host reads them).
inline constexpr uint8_t kCauseUnknownRequest = 0x01;
inline constexpr uint8_t kCauseBadParameter = 0x02;
inline constexpr uint8_t kCauseNoData = 0x03;
inline constexpr uint8_t kCauseRefused = 0x04;
inline constexpr uint8_t kCauseTextOnly = 0x12;  // the binary framing proposal is refused

class Pbx {
 public:
  explicit Pbx(Model model);

  // Answers one decoded request message (its raw bytes), as the call model's command rules
  // (refuse, delay) say.
  Answer Handle(const Bytes& request);

  // The model as it was given (the device actions change the call model's copy, Data()).
  const Model& GetModel() const { return model_; }
  // The CTI version word of the model.
  uint32_t Cti() const { return cti_; }

  // The device parameter of an extension by number, empty when unknown.
  Bytes ExtensionParam(const std::string& number) const;
  // The device parameter of a trunk by number, empty when unknown.
  Bytes TrunkParam(uint16_t number) const;

  // True from the host's event registration until its next session open or closing: a
  // PBX reports calls only to a host that registered for them.
  bool EventsWanted();

  // Sets the status the poll reports (2 normal, 3 messages lost), without an event.
  void SetSystemStatus(uint8_t status);
  // Stops (true) or resumes answering the status poll.
  void SetPollSilent(bool silent);
  // Pins the snapshot answer for a device parameter; the call model answers for the others.
  void SetDeviceState(const Bytes& device, DeviceState state);

  // The calls and their states: actions, CTI commands and snapshots go through it.
  CallModel& Calls() { return calls_; }
  const CallModel& Calls() const { return calls_; }

 private:
  Answer Respond(const Message& m);
  Answer SessionOpen(const Message& m);
  Answer Version(const Message& m);
  Answer DeviceData(const Message& m);
  Answer SystemParameter(const Message& m);
  Answer GroupMembers(const Message& m);
  Answer Snapshot(const Message& m);
  Answer Poll(const Message& m);
  Answer Positive(const Message& m, std::vector<Param> params = {});
  Answer Negative(const Message& m, uint8_t cause);
  static const Group* FindGroup(const Model& data, const Bytes& groupParam);

  Model model_;
  uint32_t cti_;
  CallModel calls_;
  std::mutex mutex_;  // guards the run-time state below
  bool pollSilent_ = false;
  bool eventsWanted_ = false;
  std::map<Bytes, DeviceState> states_;
};

}  // namespace qrvn::pbxsim
