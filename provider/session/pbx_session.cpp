// The PBX session: start-up, version negotiation, event registration and close.
#include "provider/session/pbx_session.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/message_box.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/link_binding.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/queue_file.h"

namespace qrvn::provider {
namespace {

// Reads two bytes as a big-endian value, so {0x01, 0x02} gives 0x0102 (258). The caller must check
// that the parameter has at least two bytes.
uint32_t U16(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

// The CTI version words of the 1.313 .. 1.319 texts; 0 for any other text.
uint32_t MinorVersionWord(const std::string& text) {
  // Only an exact text match counts. The word holds the version digits as hex nibbles followed by
  // a zero, so "1.317" gives 0x13170.
  static constexpr struct {
    const char* text;
    uint32_t word;
  } kWords[] = {{"1.319", 0x13190}, {"1.318", 0x13180}, {"1.317", 0x13170}, {"1.316", 0x13160},
                {"1.315", 0x13150}, {"1.314", 0x13140}, {"1.313", 0x13130}};
  for (const auto& w : kWords) {
    if (text == w.text) return w.word;
  }
  // Any other text, "1.320" and "1.312" included, gives 0, and NegotiateVersion treats that as a
  // failed negotiation.
  return 0;
}

// The PBX model of a model code; nullopt when the model is not supported.
std::optional<PbxModel> PbxModelOfCode(uint32_t code) {
  // Only codes 1 to 4 and 16 are known. StartUp shows a message box and fails on any other code,
  // including 0 for a missing parameter.
  switch (code) {
    case 1:
      return PbxModel::VN1632;
    case 2:
      return PbxModel::VN2448;
    case 3:
      return PbxModel::VN2448D;
    case 4:
      return PbxModel::VN1224;
    case 16:
      return PbxModel::VN9000;
    default:
      return std::nullopt;
  }
}

// Maps a country code to group 0, 1 or 2; for example, country 5 gives group 1. ReadCountry uses
// the result as an index into a three-entry table, so it must stay within 0..2.
uint32_t CountryGroupOf(uint32_t country) {
  switch (country) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
      return 2;
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 20:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

// The base session is handed a pointer to the owner's CTI version word, not its current value.
CtiPbxSession::CtiPbxSession(CVN2448Driver& owner)
    : PbxSession(&owner.pbx.ctiVersion), owner_(owner) {}

// Frees the queue file and every block of the model; the header says ReleaseDeviceModel tolerates
// a partly built or already freed model.
CtiPbxSession::~CtiPbxSession() {
  ReleaseDevices();
}

// Returns null when there is no line table or the index is past lineCount.
LineDevice* CtiPbxSession::Line(uint32_t index) {
  return model_.lines != nullptr && index < model_.lineCount ? &model_.lines[index] : nullptr;
}

// Each line has exactly one address, so entry 0 of its address table is the whole answer. Returns
// null for a bad index or a line without a table.
AddressRecord* CtiPbxSession::Address(uint32_t lineIndex) const {
  if (model_.lines == nullptr || lineIndex >= model_.lineCount) return nullptr;
  const LineDevice& line = model_.lines[lineIndex];
  return line.addressTable != nullptr ? line.addressTable[0] : nullptr;
}

// Fills out from the line and its address; out is cleared first, so deviceId stays 0 for
// non-extension lines. The trunk value is two raw bytes copied from byte 228 of the address status
// block (220 + 8).
bool CtiPbxSession::DescribeLine(uint32_t index, DirectoryLine& out) const {
  AddressRecord* address = Address(index);
  if (address == nullptr) return false;
  const LineDevice& line = model_.lines[index];
  out = {};
  out.kind = line.lineKind;
  std::memcpy(out.name, line.namePrefix, sizeof out.name);
  std::memcpy(out.dialNumber, address->dialNumber, sizeof out.dialNumber);
  if (line.lineKind == kLineExtension) out.deviceId = ExtensionDeviceId(line);
  const auto* dev =
      reinterpret_cast<const uint8_t*>(address->addressStatus) + kStatusDevSpecificOffset;
  std::memcpy(&out.trunkValue, dev + kStatusTrunkValueOffset, 2);
  return true;
}

// With a null reply, the session's own reply_ buffer is used, and only then is replyLength_
// updated. Returns -1 when building or sending the message fails; otherwise returns the byte
// count, capped at replySize.
int32_t CtiPbxSession::Exchange(uint8_t code, const MessageParam* params, int32_t count,
                                uint8_t* reply, uint32_t replySize) {
  if (reply == nullptr) {
    reply = reply_.data();
    replySize = static_cast<uint32_t>(reply_.size());
  }
  int32_t length = BuildMessage(this, code, request_.data(), static_cast<uint32_t>(request_.size()),
                                params, count);
  if (length < 0) return -1;
  int32_t n = SendRequest(owner_, owner_.link.handle, request_.data(), length, reply,
                          static_cast<int32_t>(replySize));
  if (n < 0) return -1;
  // A reported length larger than the buffer is cut down; for example, 5000 into a 4096-byte
  // buffer gives 4096.
  if (static_cast<uint32_t>(n) > replySize) n = static_cast<int32_t>(replySize);
  if (reply == reply_.data()) replyLength_ = n;
  return n;
}

// Sets decoded_ to the reply, because every parameter offset is relative to it. The reply buffer
// must therefore stay intact while the parameters are read. On a too-short or versionless reply
// paramCount_ stays 0; a negative result still counts its absolute value of parameters.
int32_t CtiPbxSession::Decode(const uint8_t* reply, int32_t length, int32_t max) {
  if (max > static_cast<int32_t>(params_.size())) max = static_cast<int32_t>(params_.size());
  paramCount_ = 0;
  decoded_ = reply;
  int32_t n = ParseMessage(this, params_.data(), max, reply, length);
  if (n == kCodecTooShort || n == kCodecNoVersion) return n;
  paramCount_ = n < 0 ? -n : n;
  return n;
}

// Positions are 1-based: 0 or any position beyond the decoded count gives null.
const ParsedParam* CtiPbxSession::ParamAt(uint32_t position) const {
  if (position < 1 || position > static_cast<uint32_t>(paramCount_)) return nullptr;
  return &params_[position - 1];
}

// Returns the first parameter with the tag, scanning in reply order.
const ParsedParam* CtiPbxSession::ParamByTag(uint32_t tag) const {
  for (int32_t i = 0; i < paramCount_; ++i) {
    if (params_[i].tag == tag) return &params_[i];
  }
  return nullptr;
}

// Proposes "1.320" first. A "1.2" answer skips the "1.3" proposal. "1.320" is accepted. A
// five-character answer above "1.319" fails. An older five-character answer is proposed back and
// mapped by MinorVersionWord. Anything else falls through to "1.3", then to "1.2".
bool CtiPbxSession::NegotiateVersion() {
  // Preset so that the fallback level is 1.2 until a better answer is accepted.
  owner_.pbx.ctiVersion = 0x12000;
  const uint8_t one = 1;
  // Proposes a version text; the PBX's text (the third reply parameter), or nothing when the
  // exchange fails.
  auto propose = [&](const std::string& text, std::string* answer) {
    // Parameter 1 is the single byte 1; parameter 2 is the version text without a terminating NUL.
    MessageParam params[2] = {{1, &one, 1}, {2, text.data(), static_cast<uint32_t>(text.size())}};
    int32_t n = Exchange(kVersionRequest, params, 2);
    if (n < 0) return false;
    // The decode result is not checked; a reply without a third parameter leaves the answer empty.
    Decode(reply_.data(), n);
    const ParsedParam* third = ParamAt(3);
    answer->clear();
    if (third != nullptr) {
      answer->assign(reinterpret_cast<const char*>(decoded_ + third->offset), third->length);
    }
    return true;
  };
  std::string answer;
  bool askThree = true;
  if (propose("1.320", &answer)) {
    if (answer == "1.2") {
      askThree = false;
    } else if (answer.size() == 5) {
      if (answer == "1.320") {
        owner_.pbx.ctiVersion = 0x13200;
        return true;
      }
      // Uses plain string ordering, so "1.321" compares above "1.319" and ends the negotiation
      // with failure.
      if (answer.compare("1.319") > 0) return false;
      // The PBX names an older 1.3xx: propose it back. That reply goes into a buffer of its
      // own, so that the parameter table keeps the first reply, which settled the version.
      MessageParam params[2] = {{1, &one, 1},
                                {2, answer.data(), static_cast<uint32_t>(answer.size())}};
      std::array<uint8_t, kMaxMessage> scratch{};
      if (Exchange(kVersionRequest, params, 2, scratch.data(), scratch.size()) < 0) return false;
      // The version comes from the answer text; the echoed proposal only has to be exchanged
      // without error. For example, "1.313" sets 0x13130, while "1.305" gives 0 and fails.
      uint32_t word = MinorVersionWord(answer);
      if (word == 0) return false;
      owner_.pbx.ctiVersion = word;
      return true;
    }
  }
  // Only an exact "1.3" answer sets 0x13000; any other answer, or a failed exchange, moves on to
  // the 1.2 proposal.
  if (askThree && propose("1.3", &answer) && answer == "1.3") {
    owner_.pbx.ctiVersion = 0x13000;
    return true;
  }
  // Version 1.2 is accepted whenever the exchange itself succeeds, whatever the PBX answers.
  if (!propose("1.2", &answer)) return false;
  owner_.pbx.ctiVersion = 0x12000;
  return true;
}

PbxModel CtiPbxSession::Pbx() const {
  return owner_.pbx.model;
}

// Reads tag 4 from the last decoded reply. During StartUp that is a version-negotiation reply,
// since the session-open reply is never decoded. At most 59 bytes go onto a zeroed buffer, which
// is then copied to the owner.
void CtiPbxSession::ReadModel() {
  std::memset(romVersion_, 0, sizeof romVersion_);
  if (const ParsedParam* rom = ParamByTag(4); rom != nullptr) {
    std::memcpy(romVersion_, decoded_ + rom->offset, rom->length < 59 ? rom->length : 59);
  }
  std::memcpy(owner_.pbx.romVersion, romVersion_, sizeof romVersion_);
}

// Takes the leading decimal digits of parameter 5, up to 63 characters, and stops at the first
// non-digit, so "49x" gives 49. Only VN2448 and VN2448D get a country group. Only VN2448D gets
// excluded extension and trunk ranges, picked by group. Always returns true.
bool CtiPbxSession::ReadCountry() {
  const ParsedParam* fifth = ParamAt(5);
  uint32_t country = 0;
  if (fifth != nullptr) {
    uint32_t length = fifth->length < 63 ? fifth->length : 63;
    const uint8_t* text = decoded_ + fifth->offset;
    for (uint32_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
      country = country * 10 + (text[i] - '0');
      if (country > 100000000) break;  // far beyond any country code; keeps it from wrapping
    }
  }
  owner_.pbx.country = country;
  countryGroup_ = 0;
  excludedExt_ = {};
  excludedTrunk_ = {};
  if (Pbx() == PbxModel::VN2448 || Pbx() == PbxModel::VN2448D)
    countryGroup_ = CountryGroupOf(country);
  if (Pbx() == PbxModel::VN2448D) {
    static constexpr DeviceRange kExt[3] = {{96, 97}, {80, 81}, {120, 121}};
    excludedExt_ = kExt[countryGroup_];
    excludedTrunk_ = {12, 13};
  }
  return true;
}

// Starts from defaults: paging-out 4, and for any version but 1.2 also tr 1, rm 1, bv 2 and queues
// 4. A parameter applies only when it has enough bytes. Tags 13 to 22 are stored in words by tag
// number from 1.3 on, and tag 27 only from 1.317.
SystemCapacity ReadSystemCapacity(uint32_t cti, const uint8_t* reply,
                                  std::span<const ParsedParam> params) {
  SystemCapacity capacity_;
  capacity_.pagingOut = 4;
  if (cti != 0x12000) {
    capacity_.tr = 1;
    capacity_.rm = 1;
    capacity_.bv = 2;
    capacity_.queues = 4;
  }
  for (const ParsedParam& p : params) {
    const uint8_t* v = reply + p.offset;
    const bool one = p.length >= 1;
    const bool two = p.length >= 2;
    const bool newer = cti >= 0x13000;
    switch (p.tag) {
      case 6:
        if (two) capacity_.extensions = U16(v);
        break;
      case 7:
        if (two) capacity_.trunks = U16(v);
        break;
      case 9:
        if (one) capacity_.doorPhones = v[0];
        break;
      case 10:
        if (one) capacity_.disa = v[0];
        break;
      case 11:
        if (one) capacity_.pagingOut = v[0];
        break;
      case 24:
        if (one) capacity_.pagingIn = v[0];
        break;
      case 13:
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
      case 22:
        if (newer && one) capacity_.words[p.tag] = v[0];
        break;
      case 19:
        if (newer && one) {
          capacity_.words[19] = v[0];
          // Member totals add up across tags 19 and 21, so a repeated tag adds twice. For example,
          // tag 19 = 5 and tag 21 = 0x0010 give 21 members and a link total of 10.
          capacity_.groupMemberTotal += v[0];
          capacity_.groupLinkTotal = 2u * v[0];
        }
        break;
      case 21:
        if (newer && two) {
          capacity_.words[21] = U16(v);
          capacity_.groupMemberTotal += U16(v);
        }
        break;
      case 27:
        if (cti >= 0x13170 && one) capacity_.bv = v[0];
        break;
      default:
        break;
    }
  }
  // When no tag 24 arrived (or it was 0), the paging-in count falls back to the value from tag 19.
  if (capacity_.pagingIn == 0) capacity_.pagingIn = capacity_.words[19];
  return capacity_;
}

// Summed in 64 bits and clamped to the 32-bit maximum. For example, with default queues 4, tr 1,
// rm 1 and bv 2, zero other counts, 10 trunks and 20 extensions, the result is 1+4+1+1+2+10+20 =
// 39.
uint32_t PlannedLineCount(const SystemCapacity& cap, uint64_t trunkLines, uint64_t extensionLines) {
  const uint64_t n = 1ull + cap.queues + cap.tr + cap.rm + cap.bv + cap.doorPhones + cap.disa +
                     cap.pagingIn + cap.pagingOut + trunkLines + extensionLines;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

void CtiPbxSession::ReadCapacity() {
  capacity_ = ReadSystemCapacity(owner_.pbx.ctiVersion, decoded_,
                                 std::span<const ParsedParam>(params_.data(), paramCount_));
}

// Order matters. Any previous model is released, the session is opened, and the version is
// negotiated. The model, country and capacity are then read from the parameters of the last
// negotiation reply. After that, devices are downloaded and built, and finally the queue file is
// opened. Any failure after the download starts frees the partly built model.
StartUpResult CtiPbxSession::StartUp(uint32_t permanentProviderId, uint32_t slot) {
  providerId_ = permanentProviderId;
  slot_ = slot;
  linesCounted_ = false;
  ReleaseDevices();
  if (Exchange(kSessionOpen, nullptr, 0) < 0) return StartUpResult::Failed;
  if (!NegotiateVersion()) return StartUpResult::Failed;
  // A configured useExtVersion of 0x10000 holds the session at 1.2 whenever a newer version was
  // negotiated, and records that the hold took place.
  owner_.pbx.ctiHeldByUseExtVersion =
      owner_.config.useExtVersion == 0x10000 && owner_.pbx.ctiVersion != 0x12000;
  if (owner_.pbx.ctiHeldByUseExtVersion) owner_.pbx.ctiVersion = 0x12000;
  const uint32_t cti = owner_.pbx.ctiVersion;
  // For example, 1.2, 1.3 and 1.313..1.319 give 0x10002, while 1.320 gives 0x10003.
  providerExtVersion_ =
      (cti == 0x12000 || cti == 0x13000 || (cti >= 0x13130 && cti <= 0x13190)) ? 0x10002 : 0x10003;
  ReadModel();
  const ParsedParam* first = ParamAt(1);
  // The model code is the first byte of parameter 1, or 0 when that parameter is missing or empty.
  modelCode_ = first != nullptr && first->length >= 1 ? decoded_[first->offset] : 0;
  const std::optional<PbxModel> model = PbxModelOfCode(modelCode_);
  if (!model) {
    platform::ShowMessageBox(std::string(romVersion_) + kNotSupportedText, kProviderCaption,
                             platform::MessageBoxButtons::Ok);
    return StartUpResult::Failed;
  }
  owner_.pbx.model = *model;
  ReadCountry();
  ReadCapacity();
  WriteEventLog(owner_, LogFormat("CtiPbxSession::StartUp() %s CTI=x%x ROM=%s",
                                  PbxModelName(*model), cti, romVersion_));

  bool changed = false;
  struct Counted {
    CtiPbxSession* self;
    bool* changed;
  } counted{this, &changed};
  // A captureless lambda, so it converts to the plain function pointer BuildDevices takes. The
  // Counted context carries the session and the changed flag. A line count different from the
  // owner's current one marks the start-up as LineCountChanged.
  auto onCounted = [](void* context, uint32_t lines) {
    auto* c = static_cast<Counted*>(context);
    *c->changed = lines != c->self->owner_.NumberOfLines();
    c->self->owner_.lineFlags.Resize(lines);
    c->self->linesCounted_ = true;
  };
  if (DownloadDevices(*this, owner_) != 1 ||
      BuildDevices(*this, owner_, onCounted, &counted) != 1) {
    ReleaseDevices();
    return StartUpResult::Failed;
  }
  queueFile_ = std::make_unique<QueueFile>(owner_.config.accInfoFilePath,
                                           owner_.config.accInfoMaxSize, owner_.config.initMsgWait);
  if (!queueFile_->OpenAtStartUp()) {
    ReleaseDevices();
    return StartUpResult::Failed;
  }
  return changed ? StartUpResult::LineCountChanged : StartUpResult::Ready;
}

// The 8-byte extra block is sent as a fourth parameter only when it is non-null. Success means the
// exchange did not fail; the reply is not decoded.
bool CtiPbxSession::Register(const uint8_t* selector, uint32_t selectorLength,
                             const uint8_t mask[4], const uint8_t options[2],
                             const uint8_t* extra) {
  MessageParam params[4] = {
      {1, selector, selectorLength}, {2, mask, 4}, {3, options, 2}, {4, extra, 8}};
  return Exchange(kEventRegistration, params, extra != nullptr ? 4 : 3) >= 0;
}

bool CtiPbxSession::RegisterEvents() {
  const uint32_t cti = owner_.pbx.ctiVersion;
  if (cti >= 0x13000) {
    const uint8_t all[6] = {1, 0xFF, 0xFF, 0, 0, 0};
    const uint8_t mask[4] = {0x7F, 0x1F, 0xFF, 0xF7};
    // For example, VN1224 in country group 0 at version 1.317 gives options {0x02, 0x9E}, and
    // VN2448 in group 1 at 1.318 gives {0x06, 0x5E}.
    uint8_t options[2] = {static_cast<uint8_t>(cti < 0x13180 ? 0x02 : 0x06), 0x1E};
    if (countryGroup_ == 1) options[1] = static_cast<uint8_t>(options[1] + 0x40);
    if (Pbx() == PbxModel::VN1224) options[1] = static_cast<uint8_t>(options[1] + 0x80);
    if (!Register(all, sizeof all, mask, options)) return false;
    const uint8_t none[4] = {0, 0, 0, 0};
    const uint8_t noOptions[2] = {0, 0};
    if (Pbx() == PbxModel::VN2448D) {
      // These extensions do not exist on this VN2448D: stop their reports.
      for (uint32_t n = excludedExt_.first; n < uint32_t{excludedExt_.first} + excludedExt_.count;
           ++n) {
        const uint8_t one[6] = {1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0};
        // A failure here is ignored, whereas a failed excluded-trunk registration below ends
        // RegisterEvents with false.
        Register(one, sizeof one, none, noOptions);
      }
    }
    const uint8_t trunks[5] = {2, 0, 0, 0xFF, 0xFF};
    const uint8_t trunkMask[4] = {0x5E, 0x05, 0xD8, 0x00};
    const uint8_t trunkOptions[2] = {0x04, 0x04};
    if (!Register(trunks, sizeof trunks, trunkMask, trunkOptions)) return false;
    if (Pbx() == PbxModel::VN2448D) {
      for (uint32_t n = excludedTrunk_.first;
           n < uint32_t{excludedTrunk_.first} + excludedTrunk_.count; ++n) {
        const uint8_t one[5] = {2, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        if (!Register(one, sizeof one, none, noOptions)) return false;
      }
    }
    const uint8_t queueMask[4] = {0x18, 0x00, 0x00, 0x01};
    const uint8_t queueOptions[2] = {0x00, 0x04};
    // Registers queues 1 to 4 one by one, with the same mask and options for each.
    for (uint8_t k = 1; k <= 4; ++k) {
      const uint8_t queue[8] = {0x21, 0, 0, k, 0xFF, 0xFF, 0, 0};
      if (!Register(queue, sizeof queue, queueMask, queueOptions)) return false;
    }
    if (Pbx() == PbxModel::VN1224) {
      const uint8_t bv[2] = {0x23, 0xFF};
      const uint8_t bvMask[4] = {0x18, 0, 0, 0};
      if (!Register(bv, sizeof bv, bvMask, queueOptions)) return false;
    }
    return true;
  }
  // Before 1.3, VN9000 gets two blanket registrations. Every other model registers each extension
  // and trunk line on its own; other line kinds, and lines without an address, are skipped.
  const uint8_t extensionMask[4] = {0x41, 0x02, 0x40, 0x17};
  const uint8_t extensionOptions[2] = {0x00, 0x0E};
  if (Pbx() == PbxModel::VN9000) {
    const uint8_t all[5] = {1, 0xFF, 0xFF, 0, 0};
    if (!Register(all, sizeof all, extensionMask, extensionOptions)) return false;
    const uint8_t trunks[5] = {2, 0, 0, 0xFF, 0xFF};
    const uint8_t trunkMask[4] = {0, 0, 0x40, 0};
    const uint8_t trunkOptions[2] = {0, 4};
    return Register(trunks, sizeof trunks, trunkMask, trunkOptions);
  }
  for (uint32_t i = 0; i < model_.lineCount; ++i) {
    const LineDevice& line = model_.lines[i];
    const AddressRecord* address = Address(i);
    if (address == nullptr) continue;
    if (line.lineKind == kLineExtension) {
      // The selector is class 1, four zero bytes, then up to four dial-number characters, stopping
      // at a NUL. For example, "201" gives an 8-byte selector.
      uint8_t selector[10] = {1, 0, 0, 0, 0};
      uint32_t length = 0;
      while (length < 4 && address->dialNumber[length] != '\0') ++length;
      std::memcpy(selector + 5, address->dialNumber, length);
      if (!Register(selector, 5 + length, extensionMask, extensionOptions)) return false;
    } else if (line.lineKind == kLineTrunk) {
      // The trunk number is built from the leading digits of the dial number and sent big-endian,
      // so "12" gives the bytes 0 and 12.
      uint32_t number = 0;
      for (uint32_t d = 0; d < 4 && address->dialNumber[d] >= '0' && address->dialNumber[d] <= '9';
           ++d) {
        number = number * 10 + static_cast<uint32_t>(address->dialNumber[d] - '0');
      }
      const uint8_t selector[5] = {2, 0, 0, static_cast<uint8_t>(number >> 8),
                                   static_cast<uint8_t>(number)};
      const uint8_t mask[4] = {0x40, 0x00, 0x40, 0x00};
      const uint8_t options[2] = {0x01, 0x04};
      const uint8_t extra[8] = {0x02, 0x03, 0x00, 0x04, 0xFF, 0xFF, 0x01, 0x00};
      if (!Register(selector, sizeof selector, mask, options, extra)) return false;
    }
  }
  return true;
}

// Returns false when there is no data link. Up to 1.2 (except on VN9000) a close request is
// exchanged and up to 16 parameters decoded. A pending reinitialisation stops here with true. The
// VN9000 family gets the closing message with no wait for a reply; other models exchange it.
bool CtiPbxSession::CloseSession() {
  if (owner_.link.dataComm == nullptr) return false;
  if (owner_.pbx.ctiVersion <= 0x12000 && Pbx() != PbxModel::VN9000) {
    int32_t n = Exchange(kCloseRequest, nullptr, 0);
    if (n < 0) return false;
    Decode(reply_.data(), n, 16);
  }
  if (owner_.link.reinitPending.load() == 1) return true;
  if (IsVn9000Family(Pbx())) {
    // These models send no reply to the closing message.
    int32_t length = BuildMessage(this, kClosingMessageCode, request_.data(),
                                  static_cast<uint32_t>(request_.size()), nullptr, 0);
    if (length < 0 || owner_.link.sendData == nullptr) return false;
    return owner_.link.sendData(owner_.link.handle, request_.data(), length) < 0 ? 0 : 1;
  }
  return Exchange(kClosingMessageCode, nullptr, 0) < 0 ? 0 : 1;
}

// The queue file goes first, then the model blocks; linesCounted_ is cleared so a later start-up
// counts lines afresh.
void CtiPbxSession::ReleaseDevices() {
  queueFile_.reset();
  linesCounted_ = false;
  ReleaseDeviceModel(model_, owner_);
}

std::unique_ptr<PbxSession> MakeCtiPbxSession(CVN2448Driver& owner) {
  return std::make_unique<CtiPbxSession>(owner);
}

// Makes the part factory create CtiPbxSession objects for new instances.
void InstallSessionParts() {
  PartFactories().makeSession = MakeCtiPbxSession;
}

// Gives null when the instance has no session or its session is not a CtiPbxSession.
CtiPbxSession* SessionOf(CVN2448Driver& instance) {
  return dynamic_cast<CtiPbxSession*>(instance.parts.session.get());
}

}  // namespace qrvn::provider
