// The provider's answers in the configuration exchange.
#include "provider/ui/config_exchange.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "provider/core/admission.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/instance_config.h"
#include "provider/core/line_events.h"
#include "provider/core/model_lock.h"
#include "provider/session/device_model.h"
#include "provider/ui/config_layout.h"

namespace qrvn::provider {
namespace {

using platform::RegistryKey;
using platform::RegResult;

// The version word LINECTRLFLAG is written with.
constexpr uint32_t kLineControlVersion = 0x10000;
// Each LINECTRLFLAG record is 8 bytes: the line's four directory-number bytes, then at offset 4 a
// word that is 1 when the line is withheld and 0 when it is not.
constexpr uint32_t kLineControlRecord = 8;

// When the query fails, out keeps the value it had, so a missing registry value leaves the
// ConfigValues default in place.
void ReadDword(const RegistryKey& key, const char* name, uint32_t& out) {
  uint32_t value = 0;
  if (key.QueryDword(name, value) == RegResult::Ok) out = value;
}

// A text value read into a field of fieldSize bytes with its terminator.
void ReadText(const RegistryKey& key, const char* name, size_t fieldSize, std::string& out) {
  std::string value;
  if (key.QueryString(name, value) != RegResult::Ok) return;
  // The value is cut so that it fits with its terminator. For example, with a fieldSize of 16, a
  // 20-character value keeps its first 15 characters.
  if (value.size() >= fieldSize) value.resize(fieldSize - 1);
  out = value;
}

// A null line counts as not an extension, so callers can pass session->Line results unchecked.
bool IsExtension(const LineDevice* line) {
  return line != nullptr && line->lineKind == kLineExtension;
}

// Sets or clears line control's bit 0; the line's status query and event posting read it
// without the instance.
void SetWithheld(LineDevice& line, bool withheld) {
  // The bit is changed under ModelLock because other code reads lineControlFlag without holding
  // the instance.
  ModelLock changing;
  line.lineControlFlag =
      static_cast<uint16_t>(withheld ? line.lineControlFlag | 1u : line.lineControlFlag & ~1u);
}

// Returns 1 when the line has no devStatus or its in-service flag is clear, and 0 only when the
// line is known to be in service.
uint32_t OutOfServiceFlag(const LineDevice& line) {
  return line.devStatus != nullptr &&
                 (line.devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0
             ? 0
             : 1;
}

// The four directory-number bytes of a line's first address (zero when it has none).
std::array<char, 4> DialOf(const LineDevice& line) {
  // The array is zero-initialised, so a line with no address table or no first address yields four
  // zero bytes.
  std::array<char, 4> dial{};
  if (line.addressTable != nullptr && line.addressTable[0] != nullptr) {
    std::memcpy(dial.data(), line.addressTable[0]->dialNumber, dial.size());
  }
  return dial;
}

// Copies the four call-back bytes from the block's call-back field. The block must hold its fixed
// part.
std::array<uint8_t, 4> BlockCallBack(const uint8_t* block) {
  std::array<uint8_t, 4> callBack{};
  std::memcpy(callBack.data(), block + config::kMsgWaitCallback, callBack.size());
  return callBack;
}

// Checks what every command needs of a block: its fixed part, a known command and, for read
// and write, room for the entries it counts.
bool BlockUsable(const void* params, DWORD size) {
  // Commands above kWrite are rejected. A size query needs only the fixed part, while any other
  // command needs BlockSize of its counted entries to fit in size.
  if (params == nullptr || size < config::kFixedSize) return false;
  const auto* block = static_cast<const uint8_t*>(params);
  const uint32_t command = config::Word(block, config::kCommand);
  if (command > config::kWrite) return false;
  return command == config::kSizeQuery ||
         config::BlockSize(config::Word(block, config::kEntryCount)) <= size;
}

// The exchange is bound to one running instance. Answer checks the block, takes the instance,
// writes the link driver version and then hands the block to the size query, Read or Write.
class InstanceConfigExchange final : public ConfigExchange {
 public:
  explicit InstanceConfigExchange(CVN2448Driver& owner) : owner_(owner) {}

  LONG Answer(LPVOID params, DWORD size) override {
    // The block is checked before admission, so a bad block is refused without waiting for the
    // instance.
    if (!BlockUsable(params, size)) return LINEERR_OPERATIONFAILED;
    auto* block = static_cast<uint8_t*>(params);
    // The exchange changes line control flags and posts line events: it takes the instance
    // like an event does, so that no handler works on the same lines meanwhile.
    const AdmissionChecks checks{[this](CVN2448Driver*& instance) {
                                   instance = &owner_;
                                   return LONG{0};
                                 },
                                 nullptr};
    InstanceHold hold;
    // If admission fails, the block is left untouched.
    if (Admit(checks, AdmissionWait{}, hold) != 0) return LINEERR_OPERATIONFAILED;
    // The link version is written for every command. It is copied up to its terminator or the full
    // array, whichever comes first.
    config::PutText(block, config::kLinkVersion, config::kLinkVersionSize,
                    std::string_view(owner_.link.version,
                                     strnlen(owner_.link.version, sizeof owner_.link.version)));
    switch (config::Word(block, config::kCommand)) {
      case config::kSizeQuery:
        // The size query reports the number of extension lines, so the caller can size a block for
        // a read.
        config::PutWord(block, config::kEntryCount, static_cast<uint32_t>(Extensions().size()));
        return 0;
      case config::kRead:
        Read(block);
        return 0;
      // Any command that is neither the size query nor a read goes to Write, whose result becomes
      // the answer.
      default:
        return Write(block);
    }
  }

 private:
  // Extension lines are kept in session order. The list is empty when there is no session, and
  // Read and Write both rely on this same order.
  std::vector<LineDevice*> Extensions() const {
    std::vector<LineDevice*> lines;
    PbxSession* session = owner_.parts.session.get();
    if (session == nullptr) return lines;
    for (uint32_t i = 0; i < session->LineCount(); ++i) {
      LineDevice* line = session->Line(i);
      if (IsExtension(line)) lines.push_back(line);
    }
    return lines;
  }

  // Read fills min(asked, extensions) entries and zeroes each entry first. For example, a block
  // asking for 10 entries on an instance with 6 extensions gets 6 entries, and its count is set to
  // 6.
  void Read(uint8_t* block) {
    const std::vector<LineDevice*> lines = Extensions();
    const uint32_t asked = config::Word(block, config::kEntryCount);
    const uint32_t count = std::min<uint32_t>(asked, static_cast<uint32_t>(lines.size()));
    for (uint32_t i = 0; i < count; ++i) {
      const LineDevice& line = *lines[i];
      uint8_t* entry = block + config::EntryOffset(i);
      std::memset(entry, 0, config::kEntrySize);
      config::PutWord(entry, config::kEntryLine, line.lineIndex);
      const std::array<char, 4> dial = DialOf(line);
      std::memcpy(entry + config::kEntryDial, dial.data(), dial.size());
      config::PutHalf(entry, config::kEntryControl, line.lineControlFlag);
      config::PutWord(entry, config::kEntryOutOfService, OutOfServiceFlag(line));
    }
    // Fewer lines than the dialog asked for: it shows only those that were filled.
    config::PutWord(block, config::kEntryCount, count);
    // The call-back field comes from the instance's own config. The call-back read from the
    // registry into stored is not used.
    std::memset(block + config::kMsgWaitCallback, 0, config::kMsgWaitCallbackSize);
    std::memcpy(block + config::kMsgWaitCallback, owner_.config.msgWaitCallback.data(),
                config::kMsgWaitStored);
    std::array<uint8_t, 4> stored{};
    PutBlockValues(block, ReadConfigValues(owner_.permanentProviderId, stored));
  }

  // The extension line an entry names, or null when it names none or another number.
  LineDevice* EntryLine(const uint8_t* entry) const {
    PbxSession* session = owner_.parts.session.get();
    LineDevice* line = session->Line(config::Word(entry, config::kEntryLine));
    if (!IsExtension(line)) return nullptr;
    const std::array<char, 4> dial = DialOf(*line);
    if (std::memcmp(entry + config::kEntryDial, dial.data(), dial.size()) != 0) return nullptr;
    return line;
  }

  // Write checks every entry, stores the plain values, applies each line's withheld bit, writes
  // the LINECTRLFLAG record and then updates the instance's call-back, in that order.
  LONG Write(uint8_t* block) {
    const uint32_t count = config::Word(block, config::kEntryCount);
    if (owner_.parts.session == nullptr) return LINEERR_OPERATIONFAILED;
    // Every entry is checked before anything changes: a block that names a line that is not
    // one of the extension lines it was read from changes nothing.
    if (count > Extensions().size()) return LINEERR_OPERATIONFAILED;
    std::vector<LineDevice*> lines;
    for (uint32_t i = 0; i < count; ++i) {
      LineDevice* line = EntryLine(block + config::EntryOffset(i));
      if (line == nullptr) return LINEERR_OPERATIONFAILED;
      lines.push_back(line);
    }
    // The plain values are stored before any line changes. If the registry store fails, no line
    // control flag is touched.
    const std::array<uint8_t, 4> callBack = BlockCallBack(block);
    if (!StoreConfigValues(owner_.permanentProviderId, BlockValues(block), callBack)) {
      return LINEERR_OPERATIONFAILED;
    }
    // The record is count × 8 bytes, zero-filled. For example, 3 entries give a 24-byte record.
    std::vector<uint8_t> record(count * kLineControlRecord, 0);
    for (uint32_t i = 0; i < count; ++i) {
      LineDevice& line = *lines[i];
      const bool withheld =
          (config::Half(block + config::EntryOffset(i), config::kEntryControl) & 1) != 0;
      Apply(line, withheld);
      const std::array<char, 4> dial = DialOf(line);
      std::memcpy(record.data() + i * kLineControlRecord, dial.data(), dial.size());
      // The withheld word for entry i goes at offset i × 8 + 4. For entry 2 that is offset 20,
      // after the dial bytes at 16–19.
      config::PutWord(record.data(), i * kLineControlRecord + 4, withheld ? 1 : 0);
    }
    // By this point the lines' flags have already been applied. Failing to create the key returns
    // failure without writing the record or updating the instance's call-back.
    RegistryKey key;
    if (RegistryKey::Create(ProviderKeyName(owner_.permanentProviderId), key) != RegResult::Ok) {
      return LINEERR_OPERATIONFAILED;
    }
    key.SetBinary("LINECTRLFLAG", record);
    key.SetDword("LINECTRLFLAGNO", count);
    key.SetDword("LINECTRLFLAGVER", kLineControlVersion);
    // The instance's call-back is replaced only after the record has been written, so a later Read
    // returns the stored number.
    owner_.config.msgWaitCallback.fill(0);
    std::memcpy(owner_.config.msgWaitCallback.data(), callBack.data(), callBack.size());
    return 0;
  }

  // Withholds a line from applications or gives it back, telling an open line's application.
  void Apply(LineDevice& line, bool withheld) {
    // Apply acts only when bit 0 actually changes, so writing a line's current state posts
    // nothing.
    const bool open = owner_.lineFlags.IsOpen(line.lineIndex);
    if ((line.lineControlFlag & 1) != 0 && !withheld) {
      SetWithheld(line, false);
      if (open) PostLineEvent(&line, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_INSERVICE, 0, 0);
    } else if ((line.lineControlFlag & 1) == 0 && withheld) {
      // The service state is read before bit 0 is set. A line that is already out of service is
      // withheld without an OUTOFSERVICE event.
      const bool inService = OutOfServiceFlag(line) == 0;
      SetWithheld(line, true);
      if (inService && open) {
        PostLineEvent(&line, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
      }
    }
  }

  CVN2448Driver& owner_;
};

}  // namespace

// Out-of-range values fall back to defaults. pbxType or comType of 0 or 3 become 1, an initMsgWait
// of 5 becomes 1, a useExtVersion of 0x10001 becomes 0x10000 (0x10002 is kept), a comPortNo of 17
// becomes 1 (0 is kept), and a comSpeed of 3600 becomes 9600.
ConfigValues ClampConfigValues(const ConfigValues& values) {
  ConfigValues v = values;
  if (v.pbxType == 0 || v.pbxType > 2) v.pbxType = 1;
  if (v.comType == 0 || v.comType > 2) v.comType = 1;
  if (v.initMsgWait != 0) v.initMsgWait = 1;
  if (v.useExtVersion < 0x10002) v.useExtVersion = 0x10000;
  if (v.comPortNo > 16) v.comPortNo = 1;
  if (v.comSpeed != 1200 && v.comSpeed != 2400 && v.comSpeed != 4800 && v.comSpeed != 9600 &&
      v.comSpeed != 19200) {
    v.comSpeed = 9600;
  }
  if (v.ipAddress.size() >= config::kIpAddressSize) v.ipAddress.resize(config::kIpAddressSize - 1);
  if (v.ipPortNo.size() >= config::kIpPortNoSize) v.ipPortNo.resize(config::kIpPortNoSize - 1);
  return v;
}

// The call-back is zeroed first. A binary value shorter than four bytes fills only its leading
// bytes, and a longer one is cut to four.
ConfigValues ReadConfigValues(uint32_t permanentProviderId,
                              std::array<uint8_t, 4>& msgWaitCallback) {
  ConfigValues v;
  msgWaitCallback.fill(0);
  RegistryKey key;
  if (RegistryKey::Open(ProviderKeyName(permanentProviderId), platform::RegAccess::Read, key) !=
      RegResult::Ok) {
    // If the key does not open, the struct defaults are returned unclamped. They already lie
    // inside the clamping rules.
    return v;
  }
  ReadDword(key, "PBXTYPE", v.pbxType);
  ReadDword(key, "COMTYPE", v.comType);
  ReadDword(key, "INITMSGWAIT", v.initMsgWait);
  ReadDword(key, "USEEXTVERSION", v.useExtVersion);
  ReadDword(key, "COMPORTNO", v.comPortNo);
  ReadDword(key, "COMSPEED", v.comSpeed);
  ReadText(key, "IPADDRESS", config::kIpAddressSize, v.ipAddress);
  ReadText(key, "IPPORTNO", config::kIpPortNoSize, v.ipPortNo);
  ReadDword(key, "DEBUG", v.debug);
  std::vector<uint8_t> bytes;
  if (key.QueryBinary("MSGWAITCALLBACK", bytes) == RegResult::Ok) {
    std::memcpy(msgWaitCallback.data(), bytes.data(),
                std::min(bytes.size(), msgWaitCallback.size()));
  }
  return ClampConfigValues(v);
}

// Every value is written even after an earlier write fails, because each call comes before && ok.
// The result is false if any single write failed.
bool StoreConfigValues(uint32_t permanentProviderId, const ConfigValues& values,
                       const std::array<uint8_t, 4>& msgWaitCallback) {
  RegistryKey key;
  if (RegistryKey::Create(ProviderKeyName(permanentProviderId), key) != RegResult::Ok) return false;
  const ConfigValues v = ClampConfigValues(values);
  bool ok = key.SetDword("PBXTYPE", v.pbxType) == RegResult::Ok;
  ok = key.SetDword("COMTYPE", v.comType) == RegResult::Ok && ok;
  ok = key.SetDword("INITMSGWAIT", v.initMsgWait) == RegResult::Ok && ok;
  ok = key.SetDword("USEEXTVERSION", v.useExtVersion) == RegResult::Ok && ok;
  ok = key.SetDword("COMPORTNO", v.comPortNo) == RegResult::Ok && ok;
  ok = key.SetDword("COMSPEED", v.comSpeed) == RegResult::Ok && ok;
  ok = key.SetString("IPADDRESS", v.ipAddress) == RegResult::Ok && ok;
  ok = key.SetBinary("MSGWAITCALLBACK", msgWaitCallback) == RegResult::Ok && ok;
  ok = key.SetString("IPPORTNO", v.ipPortNo) == RegResult::Ok && ok;
  ok = key.SetDword("DEBUG", v.debug) == RegResult::Ok && ok;
  return ok;
}

// The values are taken raw from the block. Clamping happens only when they are stored or read
// back.
ConfigValues BlockValues(const uint8_t* block) {
  ConfigValues v;
  v.pbxType = config::Word(block, config::kPbxType);
  v.comType = config::Word(block, config::kComType);
  v.comPortNo = config::Word(block, config::kComPortNo);
  v.comSpeed = config::Word(block, config::kComSpeed);
  v.ipAddress = config::Text(block, config::kIpAddress, config::kIpAddressSize);
  v.ipPortNo = config::Text(block, config::kIpPortNo, config::kIpPortNoSize);
  v.initMsgWait = config::Word(block, config::kInitMsgWait);
  v.useExtVersion = config::Word(block, config::kUseExtVersion);
  v.debug = config::Word(block, config::kDebug);
  return v;
}

void PutBlockValues(uint8_t* block, const ConfigValues& values) {
  config::PutWord(block, config::kPbxType, values.pbxType);
  config::PutWord(block, config::kComType, values.comType);
  config::PutWord(block, config::kComPortNo, values.comPortNo);
  config::PutWord(block, config::kComSpeed, values.comSpeed);
  config::PutText(block, config::kIpAddress, config::kIpAddressSize, values.ipAddress);
  config::PutText(block, config::kIpPortNo, config::kIpPortNoSize, values.ipPortNo);
  config::PutWord(block, config::kInitMsgWait, values.initMsgWait);
  config::PutWord(block, config::kUseExtVersion, values.useExtVersion);
  config::PutWord(block, config::kDebug, values.debug);
}

// For a provider that is not running, the answer works from the registry alone: there are no lines
// and no link version.
LONG AnswerFromRegistry(DWORD permanentProviderId, LPVOID params, DWORD size) {
  // A command the exchange does not know has nothing to read or store: a provider that is
  // not running answers it with success and leaves block and registry as they are.
  if (params != nullptr && size >= config::kFixedSize &&
      config::Word(static_cast<const uint8_t*>(params), config::kCommand) > config::kWrite) {
    // This test comes before BlockUsable, so an unknown command succeeds even when the block is
    // too short for its counted entries.
    return 0;
  }
  if (!BlockUsable(params, size)) return LINEERR_OPERATIONFAILED;
  auto* block = static_cast<uint8_t*>(params);
  switch (config::Word(block, config::kCommand)) {
    case config::kSizeQuery:
      // The size query reports zero entries, because there are no lines to list.
      config::PutWord(block, config::kEntryCount, 0);
      return 0;
    case config::kRead: {
      // A provider that is not running has no lines to show and no link driver version.
      config::PutWord(block, config::kEntryCount, 0);
      config::PutText(block, config::kLinkVersion, config::kLinkVersionSize, "");
      std::array<uint8_t, 4> callBack{};
      // Values and call-back come from the registry with their defaults and clamping applied. The
      // call-back field is zeroed over its full size before the four bytes are copied.
      PutBlockValues(block, ReadConfigValues(permanentProviderId, callBack));
      std::memset(block + config::kMsgWaitCallback, 0, config::kMsgWaitCallbackSize);
      std::memcpy(block + config::kMsgWaitCallback, callBack.data(), callBack.size());
      return 0;
    }
    default:
      // A write stores only the plain values and the call-back. Its entries are ignored and no
      // LINECTRLFLAG record is written.
      return StoreConfigValues(permanentProviderId, BlockValues(block), BlockCallBack(block))
                 ? 0
                 : LINEERR_OPERATIONFAILED;
  }
}

// The exchange holds a reference to owner, so owner must outlive it.
std::unique_ptr<ConfigExchange> MakeInstanceConfigExchange(CVN2448Driver& owner) {
  return std::make_unique<InstanceConfigExchange>(owner);
}

}  // namespace qrvn::provider
