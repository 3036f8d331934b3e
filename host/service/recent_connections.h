// The connections the service saw end lately, and the one a call-accounting record belongs to.
// The PBX's call events name devices only, never the call number of its record, so the tie is
// made from what the service saw: the parties of the connection's legs and how long it lasted
// by the service's clock. The PBX's clock may be set differently, so only lengths are compared,
// never moments. A record is tied only when exactly one remembered connection fits it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

namespace qrvn::service {

// A connection that ended, as the service saw it.
struct EndedConnection {
  uint64_t id = 0;
  std::set<std::string> extensions;  // the extension numbers of its legs' lines
  std::set<uint32_t> trunks;         // the trunks its legs ran over
  uint64_t beganMs = 0;              // by the process clock: when its calls were first linked
  uint64_t endedMs = 0;              // when the first of its legs was disconnected
};

// What an accounting record says of its call that the service can check.
struct AccountedCall {
  // One party: an extension's number, or a trunk's number for an outside party.
  struct Party {
    std::string number;
    bool trunk = false;
  };
  Party calling;
  Party called;
  uint32_t seconds = 0;  // ring and talk seconds together
};

// The trunk a number names (a trunk line's address, a record's trunk party): its decimal
// number; nullopt for anything else.
std::optional<uint32_t> TrunkNumber(const std::string& text);

class RecentConnections {
 public:
  // How many ended connections are remembered, and for how long (process clock).
  static constexpr size_t kCapacity = 1024;
  static constexpr uint64_t kKeepMs = 60 * 60 * 1000;
  // The PBX rounds ring and talk time down to whole seconds each, which takes up to 2 s off
  // the call's length; the events that begin and end it at the service may each come up to
  // kSlackMs later than the PBX's own moments.
  static constexpr uint64_t kRoundingMs = 2000;
  static constexpr uint64_t kSlackMs = 2000;

  // Keeps an ended connection; the oldest goes when more than kCapacity are kept.
  void Remember(EndedConnection connection);
  // The ID of the one connection, ended within kKeepMs before nowMs, whose parties include
  // both of the call's and whose length fits its seconds; nullopt when none or several do.
  std::optional<uint64_t> Match(const AccountedCall& call, uint64_t nowMs) const;

 private:
  std::deque<EndedConnection> ended_;  // in the order they ended
};

}  // namespace qrvn::service
