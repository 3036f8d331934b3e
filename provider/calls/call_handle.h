// The handle by which the telephony service knows a call (HDRVCALL). It is the record's address
// with the low 16 bits of the record's pool serial number in its top 16 bits: a handle kept
// after its call was released is refused even when a later call's record took over the same
// memory, because that record has another serial number. User-space addresses of the platforms
// we build for fit in 48 bits.
#pragma once

#include "provider/calls/call_record.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// The handle of a live call record (null for a record the pool does not know).
HDRVCALL CallHandleOf(const CallRecord* call);
// The live call record a handle names, or null for a stale, foreign or malformed handle. The
// handle is checked against the pool's table and never followed before that.
CallRecord* CallOfHandle(HDRVCALL hdCall);

}  // namespace qrvn::provider
