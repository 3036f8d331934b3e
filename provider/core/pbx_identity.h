// What an instance knows of its PBX: the model, the ROM text, the CTI version it negotiated
// and the country it reported.
#pragma once

#include <cstdint>

namespace qrvn::provider {

// The PBX models; the values are those of the registry's PBXTYPE.
enum class PbxModel : uint32_t {
  VN2448 = 1,
  VN2448D = 2,
  VN1632 = 3,
  VN9000 = 4,
  VN9000D = 5,
  VN1224 = 6,
};

// The model of a PBXTYPE value; VN2448 for a value outside 1..6, as the registry's default.
PbxModel PbxModelOf(uint32_t pbxType);
// The model's name ("VN2448", ...); "-----" for a value that names no model.
const char* PbxModelName(PbxModel model);
// The model's PBXTYPE value.
constexpr uint32_t PbxTypeValue(PbxModel model) {
  return static_cast<uint32_t>(model);
}
// True for the VN9000 and VN9000D, which differ from the others in many replies.
constexpr bool IsVn9000Family(PbxModel model) {
  return model == PbxModel::VN9000 || model == PbxModel::VN9000D;
}

struct PbxIdentity {
  PbxModel model = PbxModel::VN2448;
  char romVersion[60] = {};       // the ROM text of the version reply, NUL-terminated
  uint32_t ctiVersion = 0x10100;  // 0x12000, 0x13000, 0x13130..0x13190 or 0x13200 once negotiated
  uint32_t country = 0;           // the PBX's country code
  // USEEXTVERSION 0x10000 held the PBX's later CTI version down to 1.2.
  bool ctiHeldByUseExtVersion = false;
};

}  // namespace qrvn::provider
