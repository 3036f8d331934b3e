// One command that a request exchanges with the PBX: the device parameter it names, the
// command built in a buffer of its own, sent through the link, and the reply decoded. Every
// call-control and feature request sends its commands through here.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "provider/core/message_codec.h"

namespace qrvn::provider {

class CVN2448Driver;

// A device parameter made by EncodeDevice (or by hand: an extension named by its number).
struct DeviceParam {
  static constexpr uint32_t kRoom = 100;
  std::array<uint8_t, kRoom> bytes{};
  int32_t length = 0;  // below 1: the device could not be encoded

  // True when the parameter holds a device.
  bool Valid() const { return length > 0; }
  // The parameter as a command argument with tag.
  MessageParam As(int32_t tag) const {
    return {tag, bytes.data(), static_cast<uint32_t>(length > 0 ? length : 0)};
  }
};

// The device parameter of the line/address key (EncodeDevice of the instance's directory);
// length below 1 when the instance has no directory or the key names no device.
DeviceParam EncodeKey(CVN2448Driver& owner, uint32_t key);
// An extension named by its directory number: kind byte 1, four zero bytes and the number's
// characters (at most digits.size(), ending at the first NUL).
DeviceParam ExtensionByNumber(std::span<const char> digits);

// The outcome of one exchange.
struct CommandReply {
  enum class Outcome {
    NotSent,   // the command could not be built, or SendRequest failed
    Accepted,  // a positive reply that decodes
    Refused,   // a negative reply, or a reply that does not decode
  };
  Outcome outcome = Outcome::NotSent;
  // A refusal's cause: the second byte of its first parameter's value (0 when there is none).
  uint8_t cause = 0;
  int32_t count = 0;    // decoded parameters of an accepted reply
  uint32_t length = 0;  // bytes of the reply in message
  std::array<ParsedParam, 16> params{};
  std::array<uint8_t, kMaxMessage> message{};

  // True for an accepted reply.
  bool Accepted() const { return outcome == Outcome::Accepted; }
  // The value of the accepted reply's parameter at index (empty beyond count).
  std::span<const uint8_t> Value(int32_t index) const;
};

// Builds command code with params (in the instance's CTI version), exchanges it with the PBX
// and decodes the reply into *reply.
void ExchangeCommand(CVN2448Driver& owner, uint32_t code, std::span<const MessageParam> params,
                     CommandReply& reply);
// Builds and exchanges a command and tells only whether the PBX accepted it.
bool CommandAccepted(CVN2448Driver& owner, uint32_t code,
                     std::initializer_list<MessageParam> params);

}  // namespace qrvn::provider
