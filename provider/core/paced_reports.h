// Pacing of reports per address: an address takes at most one report of a kind every so many
// milliseconds, and those that come faster wait in the inbound queue, each in a block that
// carries its order tag, so that the address takes them in arrival order. Forwarding and
// do-not-disturb reports are paced this way, and so are call-accounting records.
#pragma once

#include <array>
#include <cstdint>

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// A report waiting for its turn: the queued record copied into a zeroed block of this size
// whose last two 32-bit words hold the record's length and its order tag.
inline constexpr uint32_t kPacedBlockSize = 524;
// The longest record that waits; a longer one is taken at once.
inline constexpr uint32_t kPacedRecordMax = kPacedBlockSize - 8;

// The three pacing words of one address for one kind of report.
struct PacingWords {
  uint32_t& lastTick;  // tick count of the last report taken
  uint32_t& deferred;  // order tags handed to reports put back to wait
  uint32_t& applied;   // reports of those taken since
};

// What a handler knows of a report that waited in the queue.
struct Paced {
  bool requeued = false;
  uint32_t tag = 0;
};

// A report put back to wait: the view of its own message (the block's padding and trailer are
// no part of it), decoded into params. For any other event, {} and view is left as it was.
Paced ReadPacedBlock(CVN2448Driver& owner, const EventView& event, EventView& view,
                     std::array<ParsedParam, kEventParams>& params);

// True when the report is to be taken now; false when it was put back to wait for its turn
// (delayMs after the last one taken, and after the reports that came before it). A report that
// cannot wait (too long, or the queue refused it) is taken at once. The caller sets lastTick
// when it has taken the report.
bool TakeTurn(CVN2448Driver& owner, const EventView& event, const Paced& paced, PacingWords words,
              uint32_t delayMs);

}  // namespace qrvn::provider
