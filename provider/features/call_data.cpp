// The call data step of TSPI_lineSetCallData.
#include "provider/features/call_data.h"

#include <algorithm>
#include <cstring>

#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"

namespace qrvn::provider {
namespace {

// The fixed part of a LINECALLINFO; the call data lies behind it.
constexpr uint32_t kCallInfoFixed = 324;

// The call data area of a call's LINECALLINFO when the block holds it whole: at least
// kMaxCallData bytes (and its current size) behind the fixed part.
uint8_t* CallDataArea(LINECALLINFO* info) {
  const uint32_t offset = info->dwCallDataOffset;
  const uint32_t room = std::max(info->dwCallDataSize, kMaxCallData);
  if (offset < kCallInfoFixed || offset > kCallInfoSize || room > kCallInfoSize - offset ||
      IsBadBlock(info, offset + room) != 0) {
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(info) + offset;
}

}  // namespace

LONG SetCallDataStep(AdmittedRequest& request, DRV_REQUESTID requestId, const void* data,
                     uint32_t size) {
  LINECALLINFO* info = InfoOf(request.call);
  uint8_t* area = info != nullptr ? CallDataArea(info) : nullptr;
  if (area == nullptr) return LINEERR_INVALCALLHANDLE;
  if (size > kMaxCallData) return LINEERR_INVALPARAM;
  std::memset(area, 0, info->dwCallDataSize);
  // Every request stores its data, an empty one too: the area's room is fixed, so data set
  // after an empty set is kept like any other.
  if (size != 0) std::memcpy(area, data, size);
  info->dwCallDataSize = size;
  PostCall(*request.instance, request.call, LINE_CALLINFO, LINECALLINFOSTATE_CALLDATA, 0, 0);
  // Nothing goes to the PBX: the request is complete now, before the worker returns its ID.
  if (request.instance->completion != nullptr) request.instance->completion(requestId, 0);
  WriteProviderLog(LogFormat("LINE_REPLY, RequestID=x%x, Code=0", requestId));
  request.hold.Release();
  return static_cast<LONG>(requestId);
}

}  // namespace qrvn::provider
