/*
 * Packs a call record's address and the low 16 bits of its pool serial into one handle, and
 * unpacks one only when IsBadBlock passes and the block's current serial gives the same tag.
 */
#include "provider/calls/call_handle.h"

#include <cstdint>

#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

static_assert(sizeof(uintptr_t) == 8, "call handles carry a tag above a 48-bit address");
constexpr unsigned kTagShift = 48;
constexpr uintptr_t kAddressMask = (uintptr_t{1} << kTagShift) - 1;

uintptr_t TagOf(uint32_t serial) {
  return static_cast<uintptr_t>(serial & 0xFFFFu) << kTagShift;
}

}  // namespace

HDRVCALL CallHandleOf(const CallRecord* call) {
  const auto address = reinterpret_cast<uintptr_t>(call);
  const uint32_t serial = BlockSerial(call);
  // Serial 0 or an address using bits 48 and up gives no handle, since the tag would overwrite the
  // address.
  if (serial == 0 || (address & ~kAddressMask) != 0) return nullptr;
  return reinterpret_cast<HDRVCALL>(address | TagOf(serial));
}

CallRecord* CallOfHandle(HDRVCALL hdCall) {
  const auto handle = reinterpret_cast<uintptr_t>(hdCall);
  auto* call = reinterpret_cast<CallRecord*>(handle & kAddressMask);
  if (call == nullptr || IsBadBlock(call, sizeof(CallRecord)) != 0) return nullptr;
  const uint32_t serial = BlockSerial(call);
  // A record reused with serial 0x10002 after 0x10001 has tag 0x0002, not 0x0001, so the old
  // handle fails here.
  if (serial == 0 || TagOf(serial) != (handle & ~kAddressMask)) return nullptr;
  return call;
}

}  // namespace qrvn::provider
