// The names of the fields the commands read in the telephony service's answers and events, in
// one place, so that a field the service renames is one edit here.
#pragma once

namespace qrvn::cli::field {

// A call of the `calls` answer.
inline constexpr const char* kCallId = "callId";
inline constexpr const char* kConnectionId = "connectionId";
inline constexpr const char* kCallLine = "line";  // the line's name
inline constexpr const char* kCallState = "state";
inline constexpr const char* kCallMode = "mode";
inline constexpr const char* kCallOrigin = "origin";
inline constexpr const char* kCallReason = "reason";
inline constexpr const char* kCaller = "caller";
inline constexpr const char* kCallerName = "callerName";
inline constexpr const char* kCalled = "called";
inline constexpr const char* kCalledName = "calledName";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kConnectedName = "connectedName";
inline constexpr const char* kRelated = "related";
inline constexpr const char* kConference = "conference";
inline constexpr const char* kParties = "parties";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kCallData = "callData";
inline constexpr const char* kCallDataText = "text";  // in callData: readable text
inline constexpr const char* kCallDataHex = "hex";    // in callData: else its bytes in hex

// A line of the `lines` answer.
inline constexpr const char* kLineDevice = "deviceId";
inline constexpr const char* kLineName = "name";
inline constexpr const char* kInService = "inService";
inline constexpr const char* kLineError = "error";

// A provider of the `providers` answer.
inline constexpr const char* kProviderId = "id";
inline constexpr const char* kProviderFile = "file";
inline constexpr const char* kProviderState = "state";
inline constexpr const char* kProviderStarting = "starting";  // its states
inline constexpr const char* kProviderUp = "up";
inline constexpr const char* kProviderLines = "lines";      // how many lines it has
inline constexpr const char* kProviderReason = "reason";    // when down: why
inline constexpr const char* kProviderReasons = "reasons";  // ... and what its modules said

// The `subscribe` answer: the client's subscriptions, each with the lines it names.
inline constexpr const char* kSubscriptions = "subscriptions";
inline constexpr const char* kSubscriptionLines = "lines";

// The `line` answer (its sections are printed as they are).
inline constexpr const char* kReportErrors = "errors";
inline constexpr const char* kReportText = "text";

// An extension's settings read back: `readClassOfService`, `readMessageWaiting`, `readReminder`.
inline constexpr const char* kClassOfService = "cos";
inline constexpr const char* kMessagesFrom = "from";
inline constexpr const char* kReminderSet = "set";
inline constexpr const char* kReminderTime = "time";
inline constexpr const char* kReminderRepeat = "repeat";

// The PBX's settings read back: `readPbxClock`, `readSetting`.
inline constexpr const char* kPbxTime = "time";
inline constexpr const char* kSettingValue = "value";

// The incoming-call groups: `queueGroups`, `groupMembers` and its members, `countGroupMembers`,
// `findGroupQueue`.
inline constexpr const char* kGroups = "groups";
inline constexpr const char* kMembers = "members";
inline constexpr const char* kMemberNumber = "number";
inline constexpr const char* kMemberLine = "line";
inline constexpr const char* kMemberDevice = "deviceId";
inline constexpr const char* kMemberCount = "count";
inline constexpr const char* kGroupQueue = "queue";

// What a request of `qrvn call` or `qrvn line` made: the IDs of its calls and completion.
inline constexpr const char* kMadeCall = "call";
inline constexpr const char* kMadeConference = "conference";
inline constexpr const char* kMadeConsult = "consult";
inline constexpr const char* kMadeCompletion = "completionId";
// The `lineIdentity` answer.
inline constexpr const char* kIdentityDevice = "deviceId";
inline constexpr const char* kIdentityBase = "deviceIdBase";
inline constexpr const char* kIdentityLines = "lines";
// The `gatherDigits` answer.
inline constexpr const char* kGatheredDigits = "digits";
inline constexpr const char* kGatherTerminator = "terminator";
inline constexpr const char* kGatherTermination = "termination";

// The `providerDialogData` answer.
inline constexpr const char* kDialogRunning = "running";
inline constexpr const char* kDialogBlock = "block";
inline constexpr const char* kDialogResult = "result";

// A notification's method for an event of a line, and the field of its params that names the
// event's message (a notice without it is given its method there).
inline constexpr const char* kEventNotice = "event";
inline constexpr const char* kEventMessage = "message";
// A notification's method for a provider's change ("provider-down", "provider-up").
inline constexpr const char* kProviderNoticePrefix = "provider-";

}  // namespace qrvn::cli::field
