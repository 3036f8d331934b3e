/*
 * Keeps, for each thread, the last noted failure of a request: either a PBX refusal cause or the
 * provider's own reason text. It hands that failure to the platform when the request ends in
 * error. Each Note call overwrites the calling thread's record. ReportRequestFailure reads the
 * record, clears it and passes on the cause and text, which for a refusal comes from the cause
 * table.
 */
#include "provider/core/request_failure.h"

#include <algorithm>
#include <cstring>

#include "platform/failure_reason.h"

namespace qrvn::provider {
namespace {

// No PBX cause: the failure is the provider's own.
constexpr int32_t kNoCause = -1;

// Plain data, so that the provider's many short-lived threads pay nothing to end.
struct NotedFailure {
  bool noted = false;
  int32_t cause = kNoCause;
  // NoteRequestFailure copies at most 255 bytes, so the terminating zero always fits.
  char reason[256] = {};  // room for a reason that says how to mend it
};

// thread_local, so a note made on a completion's thread is never seen or reported by another
// thread.
thread_local NotedFailure t_failure;

struct CauseText {
  uint8_t cause;
  const char* text;
};

// The causes the PBX gives in the first parameter of a negative reply (its second byte).
constexpr CauseText kPbxCauses[] = {
    {0x01, "the PBX does not know the command"},
    {0x02, "the PBX has no such device or parameter"},
    {0x03, "the PBX has no such data"},
    {0x04, "the PBX refused the command"},
    {0x11, "a device is not in a state that allows it"},
    {0x12, "the PBX takes text framing only"},
    {0x14, "the PBX has suspended its CTI service or is congested"},
    {0x15, "the PBX does not offer this feature"},
    {0x1D, "the PBX cannot route the number"},
};

}  // namespace

void ClearRequestFailure() {
  t_failure.noted = false;
  t_failure.cause = kNoCause;
  t_failure.reason[0] = '\0';
}

void NotePbxRefusal(uint8_t cause) {
  t_failure.noted = true;
  // A cause is 0..255, so it never equals kNoCause; the empty reason marks that the text comes
  // from the cause table.
  t_failure.cause = cause;
  t_failure.reason[0] = '\0';
}

void NoteRequestFailure(std::string_view reason) {
  t_failure.noted = true;
  t_failure.cause = kNoCause;
  // A 300-byte reason keeps its first 255 bytes, and the zero goes at index 255.
  const size_t length = std::min(reason.size(), sizeof t_failure.reason - 1);
  std::memcpy(t_failure.reason, reason.data(), length);
  t_failure.reason[length] = '\0';
}

void ReportRequestFailure(DRV_REQUESTID requestId, LONG result) {
  // A nonnegative result (a request ID or 0) is no error, and the note stays.
  if (result >= 0 || !t_failure.noted) return;
  // Copied before clearing, so each note is reported once; a second report on this thread without
  // a new note does nothing.
  const NotedFailure noted = t_failure;
  ClearRequestFailure();
  const char* text =
      noted.cause != kNoCause ? PbxCauseText(static_cast<uint8_t>(noted.cause)) : noted.reason;
  platform::ReportRequestFailure(requestId, result, noted.cause, text);
}

const char* PbxCauseText(uint8_t cause) {
  for (const CauseText& known : kPbxCauses) {
    if (known.cause == cause) return known.text;
  }
  // Any cause not in kPbxCauses gets this text.
  return "a cause the provider does not know";
}

const char* LinkErrorText(int32_t error) {
  switch (error) {
    case -1:
      return "the link to the PBX is not connected";
    case -2:
      return "the link to the PBX is blocked or down";
    case -10:
      return "the command is too long for the link";
    case -20:
      return "the PBX blocked the link";
    case -21:
      return "the PBX did not acknowledge the command";
    case -22:
      return "the PBX kept refusing the command's frames";
    case -23:
      return "the PBX did not answer the command in time";
    case -24:
      return "the PBX's answer did not fit its buffer";
    default:
      return "the link driver could not send the command";
  }
}

}  // namespace qrvn::provider
