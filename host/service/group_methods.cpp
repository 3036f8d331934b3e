#include "host/service/group_methods.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/pbx_feature_methods.h"
#include "host/service/telephony_service.h"

namespace qrvn::service {
namespace {

constexpr uint32_t kMaxGroupNumber = 128;  // the largest PBX's range; smaller ones refuse more
// Room for the largest lists a PBX has: group numbers of a queue (4 bytes each) and members
// of a group (an 8-byte head and 20 bytes per member).
constexpr uint32_t kGroupListRoom = 4 * 256;
constexpr uint32_t kMemberListHead = 8;
constexpr uint32_t kMemberEntrySize = 20;
constexpr uint32_t kMemberListRoom = kMemberListHead + kMemberEntrySize * 1024;

// The queues in the order of the provider's queue selector (1 "QO" .. 4 "QIH"), which is also
// the group kind of the log-in requests.
constexpr std::array<std::string_view, 4> kQueues = {"QO", "QH", "QIO", "QIH"};

// The queue selector (1..4) of a queue's name.
std::optional<uint32_t> QueueSelector(std::string_view name) {
  for (uint32_t i = 0; i < kQueues.size(); ++i) {
    if (kQueues[i] == name) return i + 1;
  }
  return std::nullopt;
}

// The queue named by params["queue"]; nullopt with the error otherwise.
std::optional<uint32_t> QueueOf(const Json& params, RpcError& error) {
  std::optional<std::string> name = StringParam(params, "queue", error);
  std::optional<uint32_t> selector = name ? QueueSelector(*name) : std::nullopt;
  if (!selector) error = InvalidParams("queue is \"QO\", \"QH\", \"QIO\" or \"QIH\"");
  return selector;
}

// The queue's own line (QO0001 for "QO"), unless params name another line.
std::optional<LineTarget> QueueLine(TelephonyService& s, const Principal& who, const Json& params,
                                    uint32_t selector, RpcError& error) {
  const std::string name = std::string(kQueues[selector - 1]) + "0001";
  return DevSpecificLine(s, who, params, name.c_str(), error);
}

// The room of a variable part the provider fills: its size in the first word.
std::string OutputRoom(uint32_t size) {
  std::string room(size, '\0');
  std::memcpy(room.data(), &size, sizeof size);
  return room;
}

// The bytes of the first variable part after the provider filled it: where the block was
// built with it, whatever the provider left in dwVarOffset1.
const uint8_t* FirstPart(const std::vector<uint8_t>& block) {
  return block.data() + tapi::kDsHeaderSize;
}

// A list the provider could not fit into the room given (dwParam3 0): never expected, as the
// room is that of the largest PBX.
RpcOutcome TooLong() {
  return RpcOutcome::Error({kInternalError, "the provider's list does not fit its room"});
}

RpcOutcome GroupLogInOut(TelephonyService& s, RpcCall& call, bool in) {
  RpcError error;
  std::optional<uint32_t> group = NumberParam(call.params, "group", 1, kMaxGroupNumber, error);
  if (!group) return RpcOutcome::Error(error);
  if (call.params.contains("kind") && call.params.contains("queue")) {
    return RpcOutcome::Error(InvalidParams("give the group's queue or its kind, not both"));
  }
  // Kind 2 (the QH queue) is the one every PBX model has groups of.
  std::optional<uint32_t> kind = call.params.contains("queue") ? QueueOf(call.params, error)
                                 : call.params.contains("kind")
                                     ? NumberParam(call.params, "kind", 1, 4, error)
                                     : 2;
  if (!kind) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return RunDevSpecific(
      s, call, *line,
      {.code = in ? tapi::kDsGroupLogIn : tapi::kDsGroupLogOut, .param1 = *kind, .param2 = *group});
}

RpcOutcome QueueGroups(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<uint32_t> queue = QueueOf(call.params, error);
  if (!queue) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = QueueLine(s, call.Who(), call.params, *queue, error);
  if (!line) return RpcOutcome::Error(error);
  const std::string room = OutputRoom(kGroupListRoom);
  return RunDevSpecific(
      s, call, *line, {.code = tapi::kDsListQueueGroups, .param1 = *queue, .var1 = room},
      [queue = *queue](const std::vector<uint8_t>& b) {
        if (BlockWord(b, tapi::kDsParam3) == 0) return TooLong();
        const uint32_t count = BlockWord(b, tapi::kDsParam2);
        Json groups = Json::array();
        for (uint32_t i = 0; i < count && 4 * (i + 1) <= kGroupListRoom; ++i) {
          uint32_t number = 0;
          std::memcpy(&number, FirstPart(b) + 4 * i, sizeof number);
          groups.push_back(number);
        }
        return RpcOutcome::Result(Json{{"queue", kQueues[queue - 1]}, {"groups", groups}});
      });
}

RpcOutcome FindGroupQueue(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<uint32_t> group = NumberParam(call.params, "group", 1, kMaxGroupNumber, error);
  if (!group) return RpcOutcome::Error(error);
  // The QO line searches the QH and QO queues; the QIO line (named by "line") the other two.
  std::optional<LineTarget> line = QueueLine(s, call.Who(), call.params, 1, error);
  if (!line) return RpcOutcome::Error(error);
  return RunDevSpecific(
      s, call, *line, {.code = tapi::kDsFindGroupQueue, .param1 = *group},
      [group = *group](const std::vector<uint8_t>& b) {
        const uint32_t queue = BlockWord(b, tapi::kDsParam2);
        if (queue < 1 || queue > kQueues.size()) {
          return RpcOutcome::Error({kInternalError, "the provider named no queue"});
        }
        return RpcOutcome::Result(Json{{"group", group}, {"queue", kQueues[queue - 1]}});
      });
}

// The queue and group number of the member requests, and the queue's line.
struct GroupTarget {
  uint32_t queue = 0;
  uint32_t group = 0;
  LineTarget line;
};
std::optional<GroupTarget> GroupOf(TelephonyService& s, const Principal& who, const Json& params,
                                   RpcError& error) {
  std::optional<uint32_t> queue = QueueOf(params, error);
  std::optional<uint32_t> group =
      queue ? NumberParam(params, "group", 1, kMaxGroupNumber, error) : std::nullopt;
  if (!group) return std::nullopt;
  std::optional<LineTarget> line = QueueLine(s, who, params, *queue, error);
  if (!line) return std::nullopt;
  return GroupTarget{*queue, *group, *line};
}

RpcOutcome CountGroupMembers(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<GroupTarget> target = GroupOf(s, call.Who(), call.params, error);
  if (!target) return RpcOutcome::Error(error);
  return RunDevSpecific(
      s, call, target->line,
      {.code = tapi::kDsCountGroupMembers, .param1 = target->queue, .param2 = target->group},
      [](const std::vector<uint8_t>& b) {
        return RpcOutcome::Result(Json{{"count", BlockWord(b, tapi::kDsParam3)}});
      });
}

RpcOutcome GroupMembers(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<GroupTarget> target = GroupOf(s, call.Who(), call.params, error);
  if (!target) return RpcOutcome::Error(error);
  const std::string room = OutputRoom(kMemberListRoom);
  return RunDevSpecific(
      s, call, target->line,
      {.code = tapi::kDsListGroupMembers,
       .param1 = target->queue,
       .param2 = target->group,
       .var1 = room},
      [&s, queue = target->queue, group = target->group](const std::vector<uint8_t>& b) {
        if (BlockWord(b, tapi::kDsParam3) == 0) return TooLong();
        const uint8_t* list = FirstPart(b);
        uint32_t count = 0;
        std::memcpy(&count, list + 4, sizeof count);
        Json members = Json::array();
        for (uint32_t i = 0;
             i < count && kMemberListHead + kMemberEntrySize * (i + 1) <= kMemberListRoom; ++i) {
          const uint8_t* entry = list + kMemberListHead + kMemberEntrySize * i;
          uint32_t deviceId = 0;
          std::memcpy(&deviceId, entry, sizeof deviceId);
          const char* digits = reinterpret_cast<const char*>(entry + 4);
          members.push_back({{"deviceId", deviceId},
                             {"line", s.LineNameOf(deviceId)},
                             {"number", std::string(digits, strnlen(digits, 4))}});
        }
        return RpcOutcome::Result(
            Json{{"queue", kQueues[queue - 1]}, {"group", group}, {"members", members}});
      });
}

}  // namespace

void AddGroupMethods(TelephonyService& service) {
  TelephonyService& s = service;
  s.AddMethod("groupLogIn", [&s](RpcCall& call) { return GroupLogInOut(s, call, true); });
  s.AddMethod("groupLogOut", [&s](RpcCall& call) { return GroupLogInOut(s, call, false); });
  s.AddMethod("queueGroups", [&s](RpcCall& call) { return QueueGroups(s, call); });
  s.AddMethod("findGroupQueue", [&s](RpcCall& call) { return FindGroupQueue(s, call); });
  s.AddMethod("countGroupMembers", [&s](RpcCall& call) { return CountGroupMembers(s, call); });
  s.AddMethod("groupMembers", [&s](RpcCall& call) { return GroupMembers(s, call); });
}

}  // namespace qrvn::service
