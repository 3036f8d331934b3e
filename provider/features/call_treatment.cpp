// The call treatment step: the treatment table, the device the treatment is played to, and the
// CallTreatment exchange with the PBX.
#include "provider/features/call_treatment.h"

#include "provider/calls/call_table.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"

namespace qrvn::provider {
namespace {

// The class bytes of the treatment value.
constexpr uint8_t kClassSilence = 0;
constexpr uint8_t kClassTone = 1;
constexpr uint8_t kClassMusic = 2;
constexpr uint8_t kClassMessage = 3;
// The first byte of every treatment value.
constexpr uint8_t kTreatmentLead = 5;

// A run of treatment IDs first..last with selectors from firstSelector on.
struct TreatmentRange {
  DWORD first;
  DWORD last;
  uint8_t treatmentClass;
  uint8_t firstSelector;
  bool (*offered)(PbxModel model);
};

bool Always(PbxModel) {
  return true;
}
bool Vn9000OrVn1224(PbxModel model) {
  return model == PbxModel::VN9000 || model == PbxModel::VN1224;
}
bool Vn1224(PbxModel model) {
  return model == PbxModel::VN1224;
}

constexpr TreatmentRange kTreatments[] = {
    {LINECALLTREATMENT_SILENCE, LINECALLTREATMENT_SILENCE, kClassSilence, 0, Always},
    {LINECALLTREATMENT_BUSY, LINECALLTREATMENT_BUSY, kClassTone, 0x21, Always},
    {0x200, 0x203, kClassTone, 'A', Always},   // CONFIRM1..4
    {0x211, 0x214, kClassMessage, 1, Always},  // OGM01..04
    {0x215, 0x218, kClassMessage, 5, Vn9000OrVn1224},
    {0x219, 0x219, kClassMessage, 9, Vn1224},
    {0x231, 0x234, kClassMusic, 1, Always},  // BGM01..04
    {0x241, 0x244, kClassTone, 1, Always},
    {0x251, 0x252, kClassTone, 0x11, Always},
    {0x261, 0x261, kClassTone, '1', Always},
    {0x271, 0x271, kClassTone, 'Q', Always},
};

// The confirmation tones, the only treatments a caller hears at dial tone.
bool IsConfirmation(DWORD treatment) {
  return treatment >= 0x200 && treatment <= 0x203;
}

// The key of the device the treatment is played to, or an error.
LONG TargetOf(CallRecord* call, uint32_t state, DWORD treatment, uint32_t& key) {
  if (state == LINECALLSTATE_DIALTONE) {
    if (!IsConfirmation(treatment)) return LINEERR_INVALCALLSTATE;
    key = KeyOf(call);
    return 0;
  }
  if (state != LINECALLSTATE_ONHOLD) return LINEERR_INVALCALLSTATE;
  // The held party hears it: the other side of the held call's link.
  const CallLink* link = LinkOf(call);
  if (link == nullptr) return LINEERR_INVALCALLHANDLE;
  if (link->pCallA == call) {
    key = link->dwKeyB;
  } else if (link->pCallB == call) {
    key = link->dwKeyA;
  } else {
    return LINEERR_INVALCALLHANDLE;
  }
  return 0;
}

}  // namespace

std::optional<std::array<uint8_t, 3>> TreatmentValue(DWORD treatment, PbxModel model) {
  for (const TreatmentRange& range : kTreatments) {
    if (treatment < range.first || treatment > range.last) continue;
    if (!range.offered(model)) return std::nullopt;
    const auto selector = static_cast<uint8_t>(range.firstSelector + (treatment - range.first));
    return std::array<uint8_t, 3>{kTreatmentLead, range.treatmentClass, selector};
  }
  return std::nullopt;
}

LONG CallTreatmentStep(AdmittedRequest& request, DRV_REQUESTID requestId, DWORD treatment) {
  CallRecord* call = request.call;
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr || !ValidCall(call)) return LINEERR_INVALCALLHANDLE;
  CVN2448Driver& owner = *request.instance;
  const auto value = TreatmentValue(treatment, owner.pbx.model);
  if (!value) return LINEERR_INVALPARAM;
  uint32_t key = 0;
  if (LONG target = TargetOf(call, call->pCallStatus->dwCallState, treatment, key); target != 0) {
    return target;
  }
  const DeviceParam device = EncodeKey(owner, key);
  if (!device.Valid()) return LINEERR_INVALCALLHANDLE;
  if (!CommandAccepted(owner, kCallTreatmentCommand,
                       {device.As(1), {2, value->data(), static_cast<uint32_t>(value->size())}})) {
    return LINEERR_OPERATIONFAILED;
  }
  info->dwCallTreatment = treatment;
  return static_cast<LONG>(requestId);
}

}  // namespace qrvn::provider
