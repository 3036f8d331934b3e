// TSPI_providerInstall and TUISPI_providerInstall: the installation flow and PBX detection.
#include "provider/ui/provider_install.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "provider/core/instance_config.h"
#include "provider/core/link_binding.h"
#include "provider/core/pbx_identity.h"
#include "provider/session/pbx_session.h"

namespace qrvn::provider {
namespace {

using platform::RegistryKey;
using platform::RegResult;

constexpr uint8_t kSessionOpenCode = 1;
constexpr uint8_t kClosingCode = 2;
constexpr uint8_t kVersionCode = 0xB9;
constexpr int32_t kShortReply = 256;
constexpr int32_t kMaxParams = 32;
// The provider has no session yet: the codec's version word before negotiation.
constexpr uint32_t kUnnegotiated = 0x10100;

constexpr const char* kTypeDiffersText =
    "PBXTYPE different to configsettingtype.\nDo you  use machinetype(YES) or use "
    "configsettingtype(NO)\n or change(CANCEL)?";
constexpr const char* kInstallCaption = "Provider Install";

// The link driver, loaded and connected for the length of one detection. Members go in
// reverse order: the link is disconnected before the module is unloaded.
struct DetectionLink {
  std::unique_ptr<platform::Module> module;
  DisConnectFn disConnect = nullptr;
  DataCommFn dataComm = nullptr;
  uint32_t handle = 0;
  bool connected = false;

  DetectionLink() = default;
  DetectionLink(const DetectionLink&) = delete;
  DetectionLink& operator=(const DetectionLink&) = delete;
  ~DetectionLink() {
    if (connected) disConnect(handle);
  }
};

// Loads and connects the driver the instance's configuration names, as a start does; false
// when any step fails (the driver is unloaded again).
bool ConnectLink(DWORD permanentProviderId, DetectionLink& link) {
  InstanceConfig config;
  if (!ReadInstanceConfig(permanentProviderId, config)) return false;
  if ((config.comType != 1 && config.comType != 2) || config.comPortNoZero) return false;
  std::string error;
  link.module =
      platform::Module::Load(config.comType == 1 ? kSerialLinkDriver : kEthernetLinkDriver, &error);
  if (link.module == nullptr) return false;
  auto connect = link.module->Function<ConnectFn>("Connect");
  link.disConnect = link.module->Function<DisConnectFn>("DisConnect");
  auto sendData = link.module->Function<SendDataFn>("SendData");
  link.dataComm = link.module->Function<DataCommFn>("DataComm");
  if (connect == nullptr || link.disConnect == nullptr || sendData == nullptr ||
      link.dataComm == nullptr) {
    return false;
  }
  if (connect(&link.handle, permanentProviderId, 0, nullptr, nullptr) < 0) return false;
  link.connected = true;
  return true;
}

// Exchanges one request; the reply length (at most the buffer's), or a negative driver result.
int32_t Exchange(DetectionLink& link, const uint8_t* request, int32_t length, uint8_t* reply,
                 int32_t replySize) {
  int32_t n = link.dataComm(link.handle, request, length, reply, replySize);
  return n > replySize ? replySize : n;
}

// Sends a request without parameters into a short reply buffer; the reply length or negative.
int32_t ExchangePlain(DetectionLink& link, const CodecSession& codec, uint8_t code,
                      std::array<uint8_t, kShortReply>& reply) {
  uint8_t request[10];
  const int32_t length = BuildMessage(&codec, code, request, sizeof request, nullptr, 0);
  if (length < 0) return length;
  return Exchange(link, request, length, reply.data(), kShortReply);
}

// How the PBX answered one version proposal.
enum class Proposal { Failed, Negative, Positive };

Proposal Propose(DetectionLink& link, const CodecSession& codec, const char* version,
                 std::array<uint8_t, kMaxMessage>& reply,
                 std::array<ParsedParam, kMaxParams>& params, int32_t& count) {
  const uint8_t one = 1;
  const MessageParam proposal[2] = {{1, &one, 1}, {2, version, 3}};
  uint8_t request[32];
  const int32_t length = BuildMessage(&codec, kVersionCode, request, sizeof request, proposal, 2);
  if (length < 0) return Proposal::Failed;
  reply.fill(0);
  const int32_t n = Exchange(link, request, length, reply.data(), kMaxMessage);
  if (n < 0) return Proposal::Failed;
  count = ParseMessage(&codec, params.data(), kMaxParams, reply.data(), n);
  return count < 0 ? Proposal::Negative : Proposal::Positive;
}

// True when the version text (the third reply parameter) is one this provider speaks.
bool KnownVersion(const uint8_t* reply, const std::array<ParsedParam, kMaxParams>& params,
                  int32_t count) {
  if (count < 3) return false;
  const ParsedParam& third = params[2];
  if (third.length < 3) return false;
  const std::string text(reinterpret_cast<const char*>(reply + third.offset), 3);
  return text == "1.2" || text == "1.3";
}

void WriteDetection(DWORD permanentProviderId, const Detection& detection) {
  RegistryKey key;
  if (RegistryKey::Create(ProviderKeyName(permanentProviderId), key) != RegResult::Ok) return;
  key.SetDword("PBXTYPE", detection.pbxType);
  key.SetDword("LINEENUMDEV", detection.lineCount);
}

void WriteInstallDefaults(DWORD permanentProviderId) {
  RegistryKey key;
  if (RegistryKey::Create(ProviderKeyName(permanentProviderId), key) != RegResult::Ok) return;
  key.SetDword("FWDDNDDELEY", 1000);
  key.SetDword("DEBUG", 0);
  key.SetDword("INCOMINGACCOUNT", 1);
  key.SetDword("DISAADDRESS", 0);
  // A new instance takes up the calls the PBX has when it starts.
  key.SetDword(kRestoreCallsValue, 1);
}

uint32_t StoredPbxType(DWORD permanentProviderId) {
  RegistryKey key;
  uint32_t type = 0;
  if (RegistryKey::Open(ProviderKeyName(permanentProviderId), platform::RegAccess::Read, key) ==
      RegResult::Ok) {
    key.QueryDword("PBXTYPE", type);
  }
  return type;
}

}  // namespace

uint32_t PbxTypeOfModelCode(uint32_t code) {
  switch (code) {
    case 1:
      return 3;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 6;
    case 16:
      return 4;
    default:
      return 1;
  }
}

uint32_t DetectedLineCount(uint32_t pbxType, bool cti12, const uint8_t* reply,
                           const ParsedParam* params, int32_t count) {
  // Counted the way the start-up counts its lines, so that the first start finds the number
  // it was announced. A "1.3" answer stands for any 1.3xx version: the BV count is taken
  // when the reply gives it.
  const SystemCapacity cap =
      ReadSystemCapacity(cti12 ? 0x12000 : 0x13170, reply,
                         std::span<const ParsedParam>(params, count > 0 ? count : 0));
  uint64_t extensions = cap.extensions;
  // A VN2448 shows at most 64 extension lines.
  if (PbxModelOf(pbxType) == PbxModel::VN2448 && extensions > 64) extensions = 64;
  return PlannedLineCount(cap, cap.trunks, extensions);
}

Detection DetectPbx(DWORD permanentProviderId) {
  Detection detection;
  DetectionLink link;
  if (!ConnectLink(permanentProviderId, link)) return detection;
  uint32_t ctiVersion = kUnnegotiated;
  const CodecSession codec(&ctiVersion);

  std::array<uint8_t, kShortReply> shortReply{};
  const int32_t opened = ExchangePlain(link, codec, kSessionOpenCode, shortReply);
  if (opened < 2 || shortReply[1] != kKindPositiveReply) return detection;

  auto reply = std::make_unique<std::array<uint8_t, kMaxMessage>>();
  std::array<ParsedParam, kMaxParams> params{};
  int32_t count = 0;
  Proposal answer = Propose(link, codec, "1.3", *reply, params, count);
  if (answer == Proposal::Negative) answer = Propose(link, codec, "1.2", *reply, params, count);
  if (answer == Proposal::Negative) {
    detection.outcome = Detection::Outcome::Refused;
    return detection;
  }
  if (answer == Proposal::Failed) {
    detection.outcome = Detection::Outcome::NoAnswer;
  } else {
    if (!KnownVersion(reply->data(), params, count)) {
      detection.outcome = Detection::Outcome::Refused;
      return detection;
    }
    const ParsedParam& first = params[0];
    detection.pbxType = PbxTypeOfModelCode(first.length >= 1 ? (*reply)[first.offset] : 0);
    const bool cti12 =
        std::string_view(reinterpret_cast<const char*>(reply->data() + params[2].offset), 3) ==
        "1.2";
    detection.lineCount =
        DetectedLineCount(detection.pbxType, cti12, reply->data(), params.data(), count);
    detection.outcome = Detection::Outcome::Detected;
    WriteDetection(permanentProviderId, detection);
  }
  if (ExchangePlain(link, codec, kClosingCode, shortReply) < 0) {
    // Installed without the type check: the PBX did not take the closing request.
    detection.outcome = Detection::Outcome::NotRun;
  }
  return detection;
}

LONG RunProviderInstall(HWND owner, DWORD permanentProviderId, ConfigDialog& dialog,
                        DetectFn detect) {
  for (;;) {
    WriteInstallDefaults(permanentProviderId);
    // The provider does not run in this process: the dialog gets the registry's answers.
    if (RunProviderConfig(&TSPI_providerGenericDialogData, owner, permanentProviderId, dialog) !=
        0) {
      return LINEERR_OPERATIONFAILED;
    }
    const Detection detection = detect(permanentProviderId);
    switch (detection.outcome) {
      case Detection::Outcome::NotRun:
        return 0;
      case Detection::Outcome::Refused:
        return LINEERR_OPERATIONFAILED;
      default:
        break;
    }
    if (StoredPbxType(permanentProviderId) == detection.pbxType) return 0;
    const platform::MessageBoxResult choice = platform::ShowMessageBox(
        kTypeDiffersText, kInstallCaption, platform::MessageBoxButtons::YesNoCancel);
    if (choice == platform::MessageBoxResult::Cancel) continue;
    if (choice == platform::MessageBoxResult::Yes) {
      // "Use the machine's type": the type the PBX reported (or 1 when it did not say).
      RegistryKey key;
      if (RegistryKey::Create(ProviderKeyName(permanentProviderId), key) == RegResult::Ok) {
        key.SetDword("PBXTYPE", detection.pbxType);
      }
    }
    return 0;
  }
}

}  // namespace qrvn::provider

extern "C" {

LONG TSPI_providerInstall(HWND hwndOwner, DWORD dwPermanentProviderID) {
  // Without a window system the dialog is answered as message boxes are.
  qrvn::provider::HeadlessConfigDialog dialog;
  return qrvn::provider::RunProviderInstall(hwndOwner, dwPermanentProviderID, dialog);
}

LONG TUISPI_providerInstall(TUISPIDLLCALLBACK /*lpfnUIDLLCallback*/, HWND hwndOwner,
                            DWORD dwPermanentProviderID) {
  return TSPI_providerInstall(hwndOwner, dwPermanentProviderID);
}

}  // extern "C"
