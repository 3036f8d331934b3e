// The PBX's feature commands and the feature items they name. Tag 1 of each is the extension's
// own device and tag 2 one byte, the item; the items are numbered as in the PBX's feature
// status reports.
#pragma once

#include <cstdint>

namespace qrvn::provider {

// Command codes.
inline constexpr uint8_t kFeatureSetCommand = 97;
inline constexpr uint8_t kFeatureClearCommand = 98;
inline constexpr uint8_t kFeatureQueryCommand = 104;
inline constexpr uint8_t kFeatureCommandCommand = 145;

// Feature items of FeatureSet, FeatureClear and FeatureQuery.
inline constexpr uint8_t kItemForwarding = 1;
inline constexpr uint8_t kItemDoNotDisturb = 2;
inline constexpr uint8_t kItemMessageWaiting = 3;
inline constexpr uint8_t kItemClassOfService = 4;
inline constexpr uint8_t kItemReminder = 5;  // the timed reminder
inline constexpr uint8_t kItemName = 7;      // the extension's display name
inline constexpr uint8_t kItemFeature14 = 14;
// Cancels every forwarding where internal and external calls are forwarded apart.
inline constexpr uint8_t kItemForwardingAll = 13;

// Items of FeatureCommand for call completion.
inline constexpr uint8_t kCompletionCancel = 0;
inline constexpr uint8_t kCompletionCallback = 1;
inline constexpr uint8_t kCompletionIntrude = 2;

}  // namespace qrvn::provider
