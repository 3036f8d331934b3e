// The head of every call record: the fields that event posting, asynchronous completions and
// request admission read. The call table's CallRecord begins with it, so the core can hand a
// call back to the telephony service without knowing the rest of the record.
#pragma once

#include <atomic>
#include <cstdint>

#include "tapi/tspi.h"

namespace qrvn::provider {

struct CallHead {
  HTAPICALL htCall = nullptr;  // TAPI's handle of the call, given back in its line events
  // 1 while a request on this call waits for its completion; the reply job clears it.
  std::atomic<uint32_t> bCommandPending{0};
  // Requests admitted on this call and not yet ended; the call's release waits for them.
  std::atomic<uint32_t> dwRequestsInProgress{0};
};

}  // namespace qrvn::provider
