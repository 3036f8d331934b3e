// Pacing of reports per address through the inbound queue.
#include "provider/core/paced_reports.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/clock.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/notice_analyzer.h"

namespace qrvn::provider {
namespace {

uint32_t ReadWord(std::span<const uint8_t> bytes, size_t at) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return word;
}

// Puts the report back to wait for its turn. False when it cannot wait (too long, built by the
// provider, or the queue refused it): it is then taken at once.
bool Defer(CVN2448Driver& owner, const EventView& event, const Paced& paced, PacingWords words) {
  std::array<uint8_t, kPacedBlockSize> block{};
  const std::span<const uint8_t> record = event.record;
  uint32_t tag = paced.tag;
  if (paced.requeued) {
    std::copy(record.begin(), record.end(), block.begin());
  } else {
    if (record.size() < kEventRecordHeader || record.size() > kPacedRecordMax) return false;
    std::copy(record.begin(), record.end(), block.begin());
    const auto length = static_cast<uint32_t>(record.size());
    tag = words.deferred++;
    std::memcpy(block.data() + kPacedRecordMax, &length, sizeof length);
    std::memcpy(block.data() + kPacedRecordMax + 4, &tag, sizeof tag);
  }
  // A waiting report is stamped anew each time it goes back: the intake drops events that
  // waited 15 s for a call, but these wait only for their turn, and losing one would stop
  // the address's reports for good.
  SetRecordHeader(block.data(), platform::TickCount(), 0);
  if (RequeueEvent(owner, block.data(), static_cast<int32_t>(block.size())) == 1) return true;
  if (!paced.requeued) {
    --words.deferred;  // no other report took a tag meanwhile
  } else {
    // Its turn can never come: the order is given up, and the reports still waiting are
    // taken as they come round.
    words.applied = words.deferred;
  }
  return false;
}

}  // namespace

Paced ReadPacedBlock(CVN2448Driver& owner, const EventView& event, EventView& view,
                     std::array<ParsedParam, kEventParams>& params) {
  if (event.fresh || event.record.size() != kPacedBlockSize) return {};
  const uint32_t length = ReadWord(event.record, kPacedRecordMax);
  if (length < kEventRecordHeader + 4 || length > kPacedRecordMax) return {};
  view.message = event.record.subspan(kEventRecordHeader, length - kEventRecordHeader);
  const int32_t count =
      ParseMessage(owner.parts.session.get(), params.data(), kEventParams, view.message.data(),
                   static_cast<int32_t>(view.message.size()));
  view.params = std::span<const ParsedParam>(params.data(), count > 0 ? count : 0);
  return {true, ReadWord(event.record, kPacedRecordMax + 4)};
}

bool TakeTurn(CVN2448Driver& owner, const EventView& event, const Paced& paced, PacingWords words,
              uint32_t delayMs) {
  const bool waiting = words.deferred != words.applied;
  // A report whose tag lies behind the applied count lost its place when the order was given
  // up; it is in order as well as the one whose tag is next.
  const bool inOrder =
      !waiting || (paced.requeued && static_cast<int32_t>(paced.tag - words.applied) <= 0);
  const bool early = platform::TicksSince(words.lastTick, platform::TickCount()) < delayMs;
  if ((!inOrder || early) && Defer(owner, event, paced, words)) return false;
  if (waiting && paced.requeued && paced.tag == words.applied) ++words.applied;
  return true;
}

}  // namespace qrvn::provider
