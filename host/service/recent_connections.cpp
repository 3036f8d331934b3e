#include "host/service/recent_connections.h"

#include <charconv>
#include <utility>

namespace qrvn::service {
namespace {

bool HasParty(const EndedConnection& connection, const AccountedCall::Party& party) {
  if (!party.trunk) return connection.extensions.contains(party.number);
  const std::optional<uint32_t> trunk = TrunkNumber(party.number);
  return trunk && connection.trunks.contains(*trunk);
}

// Whether a connection that lasted lengthMs at the service is a call of seconds at the PBX.
bool LengthFits(uint64_t lengthMs, uint32_t seconds) {
  const uint64_t accountedMs = uint64_t{seconds} * 1000;
  const uint64_t shortest =
      accountedMs > RecentConnections::kSlackMs ? accountedMs - RecentConnections::kSlackMs : 0;
  const uint64_t longest =
      accountedMs + RecentConnections::kRoundingMs + RecentConnections::kSlackMs;
  return lengthMs >= shortest && lengthMs <= longest;
}

}  // namespace

std::optional<uint32_t> TrunkNumber(const std::string& text) {
  uint32_t number = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return number;
}

void RecentConnections::Remember(EndedConnection connection) {
  ended_.push_back(std::move(connection));
  if (ended_.size() > kCapacity) ended_.pop_front();
}

std::optional<uint64_t> RecentConnections::Match(const AccountedCall& call, uint64_t nowMs) const {
  std::optional<uint64_t> found;
  for (const EndedConnection& c : ended_) {
    // A connection that ended after nowMs cannot have been accounted by then.
    if (c.endedMs > nowMs || nowMs - c.endedMs > kKeepMs || c.endedMs < c.beganMs) continue;
    if (!HasParty(c, call.calling) || !HasParty(c, call.called)) continue;
    if (!LengthFits(c.endedMs - c.beganMs, call.seconds)) continue;
    if (found) return std::nullopt;  // two fit: either may be the record's
    found = c.id;
  }
  return found;
}

}  // namespace qrvn::service
