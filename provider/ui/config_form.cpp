// The configuration dialog's controls: initialisation from the block, the list lines, the
// ON and OFF buttons, the Ethernet checks and OK.
#include "provider/ui/config_form.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "provider/ui/config_layout.h"

namespace qrvn::provider {
namespace {

// The order matches the "Baud rate:" items, so a speed's index is its list item; item 3 is 9600.
constexpr uint32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200};
constexpr uint32_t kExtVersion10 = 0x10000;
constexpr uint32_t kExtVersion12 = 0x10002;
constexpr int kDefaultSpeedItem = 3;

// An entry is withheld from TAPI when bit 0 of its 16-bit control field is set; the other bits are
// ignored here.
bool Withheld(const uint8_t* entry) {
  return (config::Half(entry, config::kEntryControl) & 1) != 0;
}

}  // namespace

// A block shorter than the fixed part gives the default form, with validate left false whatever is
// passed.
ConfigForm LoadConfigForm(const uint8_t* block, uint32_t size, bool validate) {
  ConfigForm form;
  if (size < config::kFixedSize) return form;
  // Only a stored PBX type of 2 selects the second item; any other value shows the first.
  form.pbxTypeItem = config::Word(block, config::kPbxType) == 2 ? 1 : 0;
  form.serial = config::Word(block, config::kComType) == 1;
  form.rebootMsg = config::Word(block, config::kInitMsgWait) != 0;
  form.extVersion10 = config::Word(block, config::kUseExtVersion) == kExtVersion10;
  const uint32_t port = config::Word(block, config::kComPortNo);
  // A port the list does not have shows as "None" rather than as a wrong port.
  form.portItem = port == 0 || port > 16 ? kPortNoneItem : static_cast<int>(port) - 1;
  const uint32_t speed = config::Word(block, config::kComSpeed);
  // A speed not in the list, for example 38400, shows as item 3 (9600BPS).
  const auto* found = std::find(std::begin(kSpeeds), std::end(kSpeeds), speed);
  form.speedItem = found == std::end(kSpeeds) ? kDefaultSpeedItem
                                              : static_cast<int>(found - std::begin(kSpeeds));
  form.ipAddress = config::Text(block, config::kIpAddress, kIpAddressChars);
  form.ipPort = config::Text(block, config::kIpPortNo, kIpPortChars);
  form.msgWait = config::Text(block, config::kMsgWaitCallback, kMsgWaitChars);
  form.logging = config::Word(block, config::kDebug) != 0;
  form.validate = validate;
  form.linkVersion = config::Text(block, config::kLinkVersion, config::kLinkVersionSize);
  // Only the entries the block really holds are shown, whatever its count says.
  form.entries = std::min(config::Word(block, config::kEntryCount),
                          (size - config::kFixedSize) / config::kEntrySize);
  return form;
}

// i must be below the entry count the block holds, since the offset is not checked against the
// block's size.
std::string ConfigListLine(const uint8_t* block, uint32_t i) {
  const uint8_t* entry = block + config::EntryOffset(i);
  std::string line = config::Text(entry, config::kEntryDial, config::kEntryDialSize);
  // Pads the extension to at least six characters so that the columns line up; "201" becomes "201
  // ", and longer text is not cut.
  line.resize(std::max<size_t>(line.size(), 6), ' ');
  const bool withheld = Withheld(entry);
  const bool outOfService = config::Word(entry, config::kEntryOutOfService) != 0;
  line += withheld ? "OFF" : "ON ";
  line += outOfService ? "   OFF" : "   ON ";
  // The line's total state is ON only when both columns are ON. For example, withheld but in
  // service gives "201   OFF   ON    OFF".
  line += withheld || outOfService ? "   OFF" : "   ON ";
  return line;
}

bool SetConfigLineTapi(uint8_t* block, uint32_t i, bool on) {
  uint8_t* entry = block + config::EntryOffset(i);
  const uint16_t flag = config::Half(entry, config::kEntryControl);
  // Asking for the state the entry already has changes nothing and returns false.
  if (on == !Withheld(entry)) return false;
  // "OFF" sets the whole flag to 1 from 0; "ON" clears only the withheld bit.
  if (on) {
    config::PutHalf(entry, config::kEntryControl, static_cast<uint16_t>(flag & ~1U));
  } else {
    // OFF is refused when any other control bit is set; a flag of 2 stays 2 and the call returns
    // false, while ON turns 3 into 2.
    if (flag != 0) return false;
    config::PutHalf(entry, config::kEntryControl, 1);
  }
  return true;
}

std::string ConfigFormProblem(const ConfigForm& form) {
  if (form.serial) return {};
  in_addr address{};
  // Texts longer than the edit takes are rejected before parsing, and inet_pton accepts only the
  // dotted four-number form.
  if (form.ipAddress.size() > kIpAddressChars ||
      inet_pton(AF_INET, form.ipAddress.c_str(), &address) != 1) {
    return "The IP address must be four numbers from 0 to 255 separated by dots "
           "(for example 192.168.1.20).";
  }
  const std::string& port = form.ipPort;
  // At most five digits keeps std::stoul from throwing or overflowing, so "0" and "65536" reach
  // the range check.
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return "The IP port must be a number from 1 to 65535.";
  }
  return {};
}

// The link version, entry count, validate state and line entries are left as the block has them.
void StoreConfigForm(const ConfigForm& form, uint8_t* block) {
  // Item 0 stores type 1, so a block that held any type other than 2 comes back as 1 after OK.
  config::PutWord(block, config::kPbxType, form.pbxTypeItem == 1 ? 2 : 1);
  config::PutWord(block, config::kComType, form.serial ? 1 : 2);
  config::PutWord(block, config::kUseExtVersion, form.extVersion10 ? kExtVersion10 : kExtVersion12);
  config::PutWord(block, config::kInitMsgWait, form.rebootMsg ? 1 : 0);
  uint32_t port = form.portItem == kPortNoneItem ? 0 : static_cast<uint32_t>(form.portItem) + 1;
  // An item past COM16 falls back to port 1.
  if (port > 16) port = 1;
  config::PutWord(block, config::kComPortNo, port);
  const uint32_t speed = form.speedItem >= 0 && form.speedItem < 5 && form.speedItem != 3
                             ? kSpeeds[form.speedItem]
                             : 9600;
  config::PutWord(block, config::kComSpeed, speed);
  config::PutWord(block, config::kDebug, form.logging ? 1 : 0);
  // PutText keeps one byte for the NUL, so the 30-byte address field holds the 29 characters the
  // edit allows.
  config::PutText(block, config::kIpAddress, config::kIpAddressSize, form.ipAddress);
  config::PutText(block, config::kIpPortNo, config::kIpPortNoSize, form.ipPort);
  config::PutText(block, config::kMsgWaitCallback, config::kMsgWaitCallbackSize, form.msgWait);
}

}  // namespace qrvn::provider
