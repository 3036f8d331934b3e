// Why a request failed, for the program that made it: the PBX's refusal cause and its meaning,
// or the provider's own reason when no refusal of the PBX is to blame. What went wrong is
// noted on the thread it happened on (a request's command and each completion run on threads
// of their own, and every PBX exchange notes its outcome where it was made), and handed to the
// program just before the request's error reaches it.
#pragma once

#include <cstdint>
#include <string_view>

#include "tapi/tspi.h"

namespace qrvn::provider {

// Forgets what the calling thread noted.
void ClearRequestFailure();
// Notes that the PBX refused a command with cause.
void NotePbxRefusal(uint8_t cause);
// Notes why a request fails without a refusal of the PBX (one line, cut at 255 bytes).
void NoteRequestFailure(std::string_view reason);
// Hands what the calling thread noted to the program when request requestId failed with
// result (a LINEERR_ code); nothing for a result that is no error or when nothing was noted.
// Called before the error is returned or completed.
void ReportRequestFailure(DRV_REQUESTID requestId, LONG result);

// The meaning of a PBX refusal cause in words.
const char* PbxCauseText(uint8_t cause);
// What a negative result of the link driver's exchange means, in words.
const char* LinkErrorText(int32_t error);

}  // namespace qrvn::provider
