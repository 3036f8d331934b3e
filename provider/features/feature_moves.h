// FeatureEventInform: the PBX executed a feature that moves a call to other parties (pickup and
// the like), reports that a dialled call now rings back, or reports a group overflow.
// OGMPlayEndedInform: an outgoing message finished playing. ResultOfTimedReminder: a timed
// reminder went off, with its outcome.
#pragma once

#include <cstdint>
#include <span>

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// The packed clock value (date word << 16 | time word) of an 8-byte PBX clock block; 0 for a
// block of another size.
uint32_t PackedClockValue(std::span<const uint8_t> block);
// The year of an 8-byte PBX clock block from its two BCD year bytes, kept to 12 bits; 0 for a
// block of another size.
uint32_t ClockBlockYear(std::span<const uint8_t> block);

// 71: rearranges the calls a feature execution affects. False when a device list names nothing
// known, an overflow report carries no group, or memory runs out.
bool FeatureEventInform(CVN2448Driver& owner, const EventView& event);
// 120: tells the SYSTEM line and the device's line which message ended. False without a device.
bool OGMPlayEndedInform(CVN2448Driver& owner, const EventView& event);
// 177: records when a reminder went off and how, and tells each extension's line.
bool ResultOfTimedReminder(CVN2448Driver& owner, const EventView& event);

// Puts the three handlers into the event table.
void InstallFeatureMoveHandlers();

}  // namespace qrvn::provider
