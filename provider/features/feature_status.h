// FeatureStatReportInform: the PBX reports the state of one of an extension's features whenever
// it changes (forwarding, do-not-disturb, message waiting, class of service, timed reminder,
// call completion, feature item 14). The handler keeps the extension's line and address status
// blocks and feature words up to date and tells the application.
//
// Forwarding and do-not-disturb reports are paced per address: one is applied at most every
// FWDDNDDELEY milliseconds, and those that come faster wait in the inbound queue, each in a
// block that carries its order tag, so that an address applies them in arrival order.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "provider/core/event_dispatch.h"
#include "provider/core/paced_reports.h"
#include "tapi/tapi.h"

namespace qrvn::provider {

class CVN2448Driver;

// What the handler needs to know of the PBX beyond the instance's identity.
struct FeatureReportSettings {
  // Internal and external calls are forwarded apart (the PBX's country group 1).
  bool separateForwarding = false;
};

// The settings of an instance's PBX session (ordinary forwarding without one).
FeatureReportSettings FeatureReportSettingsOf(CVN2448Driver& owner);

// 64 with the instance's settings: applies the report to every extension its first parameter
// names. False when the report cannot be decoded (no state, a destination of an unknown kind)
// or memory runs out.
bool FeatureStatReportInform(CVN2448Driver& owner, const EventView& event);
// The same with settings of the caller's choosing.
bool ApplyFeatureStatReport(CVN2448Driver& owner, const EventView& event,
                            const FeatureReportSettings& settings);

// Frees the message-waiting originator list of an extension's address status block and
// forgets it (count 0); for a model that is released.
void ReleaseOriginatorList(LINEADDRESSSTATUS& status);

// Replaces the message-waiting originator list of an extension's address status block with
// numbers (directory numbers of 4 characters, NUL-padded). False without memory: the address
// then keeps no list.
bool ReplaceOriginatorList(LINEADDRESSSTATUS& status, std::span<const std::array<char, 4>> numbers);

// Puts the handler into the event table.
void InstallFeatureStatusHandlers();

}  // namespace qrvn::provider
