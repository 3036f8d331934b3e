// The line-level feature requests: forwarding of an extension (TSPI_lineForward), call
// completion and its cancellation (TSPI_lineCompleteCall, TSPI_lineUncompleteCall) and the
// line status flags (TSPI_lineSetLineDevStatus). The exported functions are defined in
// line_feature_requests.cpp; the forwarding request is also reachable with settings of the
// caller's choosing, so that both forwarding modes can be exercised without a PBX session.
#pragma once

#include <functional>

#include "provider/control/forward_list.h"
#include "provider/control/request.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;

// The forwarding settings of an instance's PBX session (normal mode, no access codes without
// one).
ForwardSettings ForwardSettingsOf(CVN2448Driver& owner);

// The arguments of TSPI_lineForward that the provider uses.
struct ForwardArgs {
  DRV_REQUESTID requestId = 0;
  HDRVLINE hdLine = nullptr;
  DWORD allAddresses = 0;
  DWORD addressId = 0;
  const LINEFORWARDLIST* list = nullptr;
  const LINECALLPARAMS* callParams = nullptr;
};

// Where the forwarding request reads the settings of its admitted instance.
using ForwardSettingsSource = std::function<ForwardSettings(CVN2448Driver& owner)>;

// The forwarding request (TSPI_lineForward passes ForwardSettingsOf), for RunRequest.
RequestSpec ForwardSpec(const ForwardArgs& args, ForwardSettingsSource settingsOf);

// The pause between the acceptance of a line status change and its LINE_REPLY.
inline constexpr uint32_t kLineStatusReplyDelayMs = 10;

}  // namespace qrvn::provider
