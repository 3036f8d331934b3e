/*
 * Turns devices into command parameters and runs one command-and-reply exchange with the PBX.
 * EncodeKey asks the instance's directory to encode a line/address key, while ExtensionByNumber
 * builds an extension parameter by hand. ExchangeCommand builds the message in a heap buffer of
 * its own, sends it over the instance's link and decodes the reply into the caller's CommandReply,
 * noting any failure for the request. CommandAccepted wraps it for callers that need only a yes or
 * no, and Value reads decoded parameters back out of the kept reply message.
 */
#include "provider/control/pbx_command.h"

#include <algorithm>
#include <memory>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/instance_parts.h"
#include "provider/core/link_binding.h"
#include "provider/core/request_failure.h"

namespace qrvn::provider {

DeviceParam EncodeKey(CVN2448Driver& owner, uint32_t key) {
  DeviceParam device;
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  // Without a directory the length is kEncodeBad, so callers must test Valid() before using the
  // parameter.
  device.length = directory != nullptr
                      ? directory->EncodeDevice(key, device.bytes.data(), DeviceParam::kRoom)
                      : kEncodeBad;
  return device;
}

DeviceParam ExtensionByNumber(std::span<const char> digits) {
  DeviceParam device;
  device.bytes[0] = 1;  // an extension, four zero bytes, then the number
  // Writing starts at 5 because bytes 1 to 4 stay zero from the array's value initialisation.
  // Example: "1234" gives 1,0,0,0,0,'1','2','3','4' with length 9. At most 95 characters fit
  // before kRoom stops the loop.
  int32_t length = 5;
  for (char c : digits) {
    if (c == '\0' || length >= static_cast<int32_t>(DeviceParam::kRoom)) break;
    device.bytes[static_cast<size_t>(length++)] = static_cast<uint8_t>(c);
  }
  device.length = length;
  return device;
}

std::span<const uint8_t> CommandReply::Value(int32_t index) const {
  // A reply that was not accepted keeps count 0, so every index gives an empty span.
  if (index < 0 || index >= count) return {};
  const ParsedParam& p = params[static_cast<size_t>(index)];
  return std::span<const uint8_t>(message).subspan(p.offset, p.length);
}

void ExchangeCommand(CVN2448Driver& owner, uint32_t code, std::span<const MessageParam> params,
                     CommandReply& reply) {
  // Resetting first means every early return leaves NotSent with count 0, so a reused reply never
  // shows an earlier exchange's result.
  reply.outcome = CommandReply::Outcome::NotSent;
  reply.cause = 0;
  reply.count = 0;
  reply.length = 0;
  // The command needs a buffer of its own only for the exchange; the reply is kept.
  auto command = std::make_unique<std::array<uint8_t, kMaxMessage>>();
  const int32_t length = BuildMessage(owner.parts.session.get(), code, command->data(), kMaxMessage,
                                      params.data(), static_cast<int32_t>(params.size()));
  // Each exchange notes its own outcome: an accepted one clears what an earlier one noted.
  ClearRequestFailure();
  if (length < 0) {
    NoteRequestFailure("the command could not be built");
    return;
  }
  // SendRequest notes why it failed.
  const int32_t answered = SendRequest(owner, owner.link.handle, command->data(), length,
                                       reply.message.data(), kMaxMessage);
  if (answered < 0) return;
  // Clamped so that length never claims more than the message buffer holds.
  reply.length = static_cast<uint32_t>(std::min(answered, kMaxMessage));
  const int32_t decoded =
      ParseMessage(owner.parts.session.get(), reply.params.data(),
                   static_cast<int32_t>(reply.params.size()), reply.message.data(), answered);
  reply.outcome = CommandReply::Outcome::Refused;
  // The second byte is checked before the decode result is judged, because a negative reply
  // decodes to its parameter count negated. Example: decoded -1 with params[0] at offset 6 and
  // length 2 gives the cause message[7].
  if (answered >= 2 && reply.message[1] == kKindNegativeReply) {
    // A negative reply decodes to its parameter count negated.
    const bool decodes = decoded <= 0 && decoded >= -static_cast<int32_t>(reply.params.size());
    if (decodes && decoded < 0 && reply.params[0].length >= 2) {
      reply.cause = reply.message[reply.params[0].offset + 1];
      NotePbxRefusal(reply.cause);
    } else {
      NoteRequestFailure("the PBX refused the command without a cause");
    }
    return;
  }
  // Outcome was already set to Refused, so a positive reply that fails to decode is reported as
  // refused.
  if (decoded < 0) {
    NoteRequestFailure("the PBX's reply could not be read");
    return;
  }
  reply.count = decoded;
  reply.outcome = CommandReply::Outcome::Accepted;
}

bool CommandAccepted(CVN2448Driver& owner, uint32_t code,
                     std::initializer_list<MessageParam> params) {
  // The reply is on the heap because it carries a whole kMaxMessage buffer and the parameter
  // table.
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(owner, code, std::span<const MessageParam>(params.begin(), params.size()),
                  *reply);
  return reply->Accepted();
}

}  // namespace qrvn::provider
