// The line device model: download of the PBX's device records, the build of every line in its
// fixed order, the prepared TAPI blocks, the line control flags, and release.
#include "provider/session/device_model.h"

#include "provider/queries/initial_blocks.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/group_download.h"
#include "provider/core/memory_pool.h"
#include "provider/features/feature_status.h"
#include "provider/session/pbx_session.h"

namespace qrvn::provider {
namespace {

// Each line owns one slice of this size: its LINEDEVCAPS followed directly by its LINEDEVSTATUS.
constexpr uint32_t kDeviceBlockStride = kDevCapsSize + kDevStatusSize;  // 1144
// Each line has four address-pointer slots; NewLine fills only slot 0.
constexpr uint32_t kAddressTableStride = 4 * sizeof(uintptr_t);         // four record pointers
constexpr uint32_t kIndexedReplySize = 4096;
// In an indexed reply the records start at byte 12, not at kRecordOffset.
constexpr uint32_t kIndexedRecordStart = 12;
// The single-request download of trunks never asks for more than this, even when the trunk area is
// larger.
constexpr uint32_t kSingleTrunkLimit = 30720;

constexpr uint32_t Align8(uint32_t n) {
  return (n + 7) & ~uint32_t{7};
}
// The record size is rounded up to 8 so the caps block that follows it in each address block keeps
// 8-byte alignment.
constexpr uint32_t kAddressRecordBytes = Align8(sizeof(AddressRecord));

uint32_t U16(const uint8_t* p) {
  // Big-endian: bytes 0x30 0x00 give 12288.
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

// "0000" with the decimal digits of x appended, then the last four characters.
std::string FourDigits(uint32_t x) {
  std::string s = "0000" + std::to_string(x);
  // 7 gives "00007" and then "0007"; 12345 gives "2345", so numbers above 9999 keep only their
  // last four digits.
  return s.substr(s.size() - 4);
}

uint32_t Location(uint32_t k) {
  // The low bit of k picks 1 or 2 for the high half, and half of k plus 1 goes in the low half: k
  // 0 gives 0x10001, k 1 gives 0x20001, k 2 gives 0x10002.
  return (((k & 1) + 1) << 16) | ((k >> 1) + 1);
}

bool InRange(uint32_t n, DeviceRange range) {
  // An empty range holds nothing. The end is summed in 32 bits and is exclusive, so first 100 and
  // count 5 hold 100 to 104.
  return range.count != 0 && n >= range.first && n < uint32_t{range.first} + range.count;
}

std::string Text4(const char text[4]) {
  // The input need not be terminated; at most four characters are read.
  size_t n = 0;
  while (n < 4 && text[n] != '\0') ++n;
  return std::string(text, n);
}

// The size of a record of a class at r within [r, end), or 0 when it is not whole.
uint32_t RecordSize(uint8_t deviceClass, const uint8_t* r, const uint8_t* end) {
  // Class 1 records use the extension layout, and every other class uses the trunk layout.
  return deviceClass == 1 ? ExtensionRecordSize(r, end) : TrunkRecordSize(r, end);
}

// One page of records asked for: the reply and its record count (its second parameter), or
// failed when the exchange or the reply's decoding failed.
struct RecordPage {
  bool failed = false;
  const uint8_t* reply = nullptr;
  uint32_t length = 0;
  uint32_t count = 0;
};

// Asks the PBX for the records of a class page by page through fetch, which sends a
// DeviceDataRequest with the given parameters. page gets every reply that holds records (and
// its length), record each whole record of it. The next page starts after the last record of
// this one. 0 when the class is complete, -1 when an exchange or a decoding fails.
template <typename Fetch, typename Page, typename Record>
int32_t WalkPages(uint8_t deviceClass, Fetch fetch, Page page, Record record) {
  // An all-zero key asks for the first page.
  uint8_t key[4] = {};
  uint32_t lastKey = 0;
  bool first = true;
  for (;;) {
    MessageParam params[3] = {{1, &deviceClass, 1}, {2, "\xFF\xFF", 2}, {3, key, 4}};
    const RecordPage reply = fetch(params);
    if (reply.failed) return -1;
    // A page with a count of 0, or a reply that does not reach past the record offset, ends the
    // walk as complete, not as failed.
    if (reply.count == 0 || reply.length <= kRecordOffset) return 0;
    const uint8_t* const end = reply.reply + reply.length;
    // page sees each reply before its records are walked, and record is called on each record in
    // reply order.
    page(reply.reply, reply.length);
    const uint8_t* p = reply.reply + kRecordOffset;
    const uint8_t* last = nullptr;
    while (p < end) {
      const uint32_t size = RecordSize(deviceClass, p, end);
      // A record that is not whole ends this page's walk; the records before it still count.
      if (size == 0) break;
      record(p, size);
      last = p;
      p += size;
    }
    if (last == nullptr) return 0;
    // The next key is the first two bytes of the last whole record, big-endian.
    uint32_t next = U16(last);
    // A PBX that does not move on would keep this loop going for ever.
    if (!first && next <= lastKey) return 0;
    // The first page only sets lastKey; from the second page on, the key must rise.
    first = false;
    lastKey = next;
    key[0] = 0;
    key[1] = 0;
    key[2] = last[0];
    // The key sent next is 00 00 followed by those two bytes.
    key[3] = last[1];
  }
}

// Walks the records of a reply from kRecordOffset.
template <typename Record>
void WalkRecords(uint8_t deviceClass, const uint8_t* reply, uint32_t length, Record record) {
  const uint8_t* const end = reply + length;
  for (const uint8_t* p = reply + kRecordOffset; p < end;) {
    const uint32_t size = RecordSize(deviceClass, p, end);
    if (size == 0) break;
    record(p, size);
    p += size;
  }
}

// The builder of one start-up: downloads into the session's model and builds its lines.
class Builder {
 public:
  // m_ refers to the model the session keeps, so a Builder used for Download and a later one used
  // for Build share the same counts and raw areas.
  Builder(CtiPbxSession& session, CVN2448Driver& instance)
      : s_(session), in_(instance), m_(session.BuildModel()) {}

  int Download();
  int Build(void (*onCounted)(void*, uint32_t), void* context);

 private:
  uint32_t Cti() const { return in_.pbx.ctiVersion; }
  int32_t Paged(uint8_t deviceClass, uint8_t* area, uint32_t areaSize, uint32_t* stored,
                uint8_t* temp, uint32_t tempSize, uint32_t* records);
  bool Single(uint8_t deviceClass, uint8_t* area, uint32_t limit, uint32_t* stored);
  bool AccessCodes();
  void CountLines();
  // Pages through an indexed number class (DISA 4, BV 8, further features 28) and hands each
  // record (index, digits) to put; false when a record is bad or an exchange fails.
  template <typename Put>
  bool Indexed(uint8_t deviceClass, bool paged, Put put);
  bool AllocateLines();
  LineDevice& NewLine(uint32_t kind, uint32_t deviceNumber, const char* prefix,
                      const std::string& suffix, const std::string& dial, uint32_t location);
  void SetAddressText(LineDevice& line, const std::string& text);
  bool BuildLines();
  bool Groups();

  CtiPbxSession& s_;
  CVN2448Driver& in_;
  DeviceModel& m_;
  PbxDeviceDirectory* dir_ = nullptr;
  uint32_t next_ = 0;  // the next line index
};

int32_t Builder::Paged(uint8_t deviceClass, uint8_t* area, uint32_t areaSize, uint32_t* stored,
                       uint8_t* temp, uint32_t tempSize, uint32_t* records) {
  // Each page is received into temp and decoded there, so temp is overwritten by every exchange.
  auto fetch = [&](const MessageParam* params) {
    RecordPage reply;
    const int32_t n = s_.Exchange(kDeviceDataRequest, params, 3, temp, tempSize);
    if (n < 0 || s_.Decode(temp, n) < 0) {
      reply.failed = true;
      return reply;
    }
    const ParsedParam* count = s_.ParamAt(2);
    reply.reply = temp;
    reply.length = static_cast<uint32_t>(n);
    // A missing count, or one shorter than 2 bytes, reads as 0, which ends the walk.
    reply.count = count != nullptr && count->length >= 2 ? U16(temp + count->offset) : 0;
    return reply;
  };
  return WalkPages(
      deviceClass, fetch,
      [&](const uint8_t* reply, uint32_t end) {
        // The first reply is kept whole, later ones without their 13 leading bytes; a reply
        // larger than the space left is cut to it.
        uint32_t from = *stored == 0 ? 0 : kRecordOffset;
        uint32_t add = end - from;
        // Once the area is full, later pages add nothing, but their records are still counted
        // through records.
        if (add > areaSize - *stored) add = areaSize - *stored;
        std::memcpy(area + *stored, reply + from, add);
        *stored += add;
      },
      [&](const uint8_t*, uint32_t) { ++*records; });
}

bool Builder::Single(uint8_t deviceClass, uint8_t* area, uint32_t limit, uint32_t* stored) {
  // One request with no key, so only what a single reply holds is downloaded.
  MessageParam params[2] = {{1, &deviceClass, 1}, {2, "\xFF\xFF", 2}};
  if (limit == 0) {
    // No room reserved: the reply is still asked for (the exchange must succeed).
    uint8_t scratch[16];
    // The reply is received into a 16-byte scratch buffer and then dropped; only the exchange's
    // success matters.
    if (s_.Exchange(kDeviceDataRequest, params, 2, scratch, sizeof scratch) < 0) return false;
    *stored = 0;
    return true;
  }
  int32_t n = s_.Exchange(kDeviceDataRequest, params, 2, area, limit);
  if (n < 0) return false;
  *stored = static_cast<uint32_t>(n);
  return true;
}

bool Builder::AccessCodes() {
  // The codes are cleared first, so any code not found stays empty.
  std::memset(&m_.codes, 0, sizeof m_.codes);
  char* codes[5] = {m_.codes.local, m_.codes.trunkGroup, m_.codes.pagingIn, m_.codes.pagingOut,
                    m_.codes.doorPhone};
  if (Cti() >= 0x13000) {
    // Each number fills the code at the same position: 18 gives local, 19 trunk group, 26 paging
    // in, 24 paging out and 23 door phone.
    const uint16_t numbers[5] = {18, 19, 26, 24, 23};
    for (int i = 0; i < 5; ++i) {
      const uint8_t one = 1;
      const uint8_t number[2] = {static_cast<uint8_t>(numbers[i] >> 8),
                                 static_cast<uint8_t>(numbers[i])};
      MessageParam params[3] = {{1, &one, 1}, {2, &one, 1}, {3, number, 2}};
      int32_t n = s_.Exchange(kSystemParameterRequest, params, 3);
      if (n < 0) return false;
      const uint8_t* reply = s_.Reply();
      // The decode result is not checked; a reply that does not decode simply finds no tag 3.
      s_.Decode(reply, n);
      const ParsedParam* code = s_.ParamByTag(3);
      if (code != nullptr && code->length > 2) {
        // The code is the 4 bytes that begin 4 bytes into the value, as far as it goes.
        uint32_t len = code->length > 4 ? code->length - 4 : 0;
        std::memcpy(codes[i], reply + code->offset + 4, len < 4 ? len : 4);
      }
    }
    return true;
  }
  // For older CTI versions only the local and trunk-group codes come from the registry; a missing
  // key leaves every code empty and still succeeds.
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(ProviderKeyName(in_.permanentProviderId),
                                  platform::RegAccess::Read, key) != platform::RegResult::Ok) {
    return true;
  }
  const char* names[2] = {"LOCALACCESSFLX", "TRUNKGROUPACCESSFLX"};
  for (int i = 0; i < 2; ++i) {
    std::string value;
    if (key.QueryString(names[i], value) == platform::RegResult::Ok) {
      // At most 4 bytes are copied and no terminator is added beyond the earlier clearing.
      std::memcpy(codes[i], value.data(), value.size() < 4 ? value.size() : 4);
    }
  }
  return true;
}

int Builder::Download() {
  const SystemCapacity& cap = s_.Capacity();
  // 64-bit products keep large capacities from wrapping; a total above 0x7FFFFFF0 fails the
  // download with 0.
  const uint64_t extArea = uint64_t{cap.extensions} * kRawExtensionSize;
  const uint64_t trunkArea = uint64_t{cap.trunks} * kRawTrunkSize;
  if (extArea + trunkArea > 0x7FFFFFF0) return 0;
  m_.extensionArea = static_cast<uint32_t>(extArea);
  m_.trunkArea = static_cast<uint32_t>(trunkArea);
  // One zeroed block holds the extension area followed by the trunk area, plus 8 bytes to spare.
  m_.raw = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, m_.extensionArea + m_.trunkArea + 8));
  if (m_.raw == nullptr) return 0;
  uint8_t* trunks = m_.raw + m_.extensionArea;
  const PbxModel model = s_.Pbx();
  uint32_t extensions = cap.extensions;
  uint32_t trunkCount = cap.trunks;
  if (Cti() >= 0x13130) {
    // The paging buffer is at least one message and at least the extension area.
    uint32_t tempSize = m_.extensionArea > kMaxMessage ? m_.extensionArea : kMaxMessage;
    auto* temp = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, tempSize));
    if (temp == nullptr) return 0;
    // Trunks are downloaded only when the extensions succeeded.
    bool ok = Paged(1, m_.raw, m_.extensionArea, &m_.extensionBytes, temp, tempSize,
                    &m_.extensionRecords) >= 0 &&
              Paged(2, trunks, m_.trunkArea, &m_.trunkBytes, temp, tempSize, &m_.trunkRecords) >= 0;
    // A VN9000 takes its counts from the records actually received; other models keep the capacity
    // counts.
    if (ok && model == PbxModel::VN9000) {
      extensions = m_.extensionRecords;
      trunkCount = m_.trunkRecords;
    }
    ok = ok && AccessCodes();
    // temp is freed whether or not the downloads and AccessCodes succeeded.
    FreeMemory(temp);
    if (!ok) return 0;
  } else {
    if (!Single(1, m_.raw, m_.extensionArea, &m_.extensionBytes)) return 0;
    // A VN9000 takes its extension count from bytes 11 and 12 of the reply.
    if (model == PbxModel::VN9000 && m_.extensionBytes >= kRecordOffset)
      extensions = U16(m_.raw + 11);
    uint32_t limit = m_.trunkArea < kSingleTrunkLimit ? m_.trunkArea : kSingleTrunkLimit;
    if (!Single(2, trunks, limit, &m_.trunkBytes)) return 0;
    if (model == PbxModel::VN9000 && m_.trunkBytes >= kRecordOffset) trunkCount = U16(trunks + 11);
    if (!AccessCodes()) return 0;
  }
  // Extension lines: the records among the first `extensions` that become lines.
  const DeviceRange excludedExt = s_.ExcludedExtensions();
  uint32_t valid = 0;
  const uint8_t* end = m_.raw + m_.extensionBytes;
  const uint8_t* p = m_.extensionBytes > kRecordOffset ? m_.raw + kRecordOffset : end;
  // At most `extensions` records are looked at, whether or not each one becomes a line.
  for (uint32_t i = 0; i < extensions && p < end; ++i) {
    uint32_t size = ExtensionRecordSize(p, end);
    if (size == 0) break;
    // The type byte follows the number (l1 bytes at byte 4), its length byte and the l2 bytes
    // after it. With l1 3 and l2 2 it is byte 10 of a 19-byte record.
    uint8_t type = p[4 + p[3] + 1 + p[4 + p[3]]];
    // A record becomes a line only with a non-empty number and a type other than 4 or 5, and on a
    // VN2448D only outside the excluded range. BuildLines applies the same rules, so the counts
    // match.
    bool line = p[3] != 0 && type != 4 && type != 5 &&
                !(model == PbxModel::VN2448D && InRange(U16(p), excludedExt));
    if (line) ++valid;
    p += size;
  }
  // A VN2448 shows 64 extension lines; never more lines than records to build them from.
  if (model == PbxModel::VN2448 && valid > 64) valid = 64;
  m_.extensionLines = valid;
  // Trunk lines likewise.
  const DeviceRange excludedTrunk = s_.ExcludedTrunks();
  if (model == PbxModel::VN2448D)
    trunkCount = trunkCount > excludedTrunk.count ? trunkCount - excludedTrunk.count : 0;
  uint32_t trunkValid = 0;
  end = trunks + m_.trunkBytes;
  p = m_.trunkBytes > kRecordOffset ? trunks + kRecordOffset : end;
  while (p < end && trunkValid < trunkCount) {
    uint32_t size = TrunkRecordSize(p, end);
    if (size == 0) break;
    // Excluded trunks are skipped without counting, and the walk stops once trunkCount trunks are
    // counted.
    if (!(model == PbxModel::VN2448D && InRange(U16(p), excludedTrunk))) ++trunkValid;
    p += size;
  }
  m_.trunkLines = trunkValid;
  return 1;
}

template <typename Put>
bool Builder::Indexed(uint8_t deviceClass, bool paged, Put put) {
  auto* buffer = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, kIndexedReplySize));
  if (buffer == nullptr) return false;
  uint8_t key[4] = {};
  // Pages continue only while the last index of a page rises above that of the page before.
  int32_t lastIndex = -1;
  bool ok = true;
  for (;;) {
    MessageParam params[3] = {{1, &deviceClass, 1}, {2, "\xFF\xFF", 2}, {3, key, 4}};
    // Unpaged classes send no key and take a single reply.
    int32_t n = s_.Exchange(kDeviceDataRequest, params, paged ? 3 : 2, buffer, kIndexedReplySize);
    if (n < 0) {
      ok = false;
      break;
    }
    if (s_.Decode(buffer, n) < 0) {
      // put(-1, ...) decides the result: the BV handler fills in defaults and succeeds, while the
      // DISA and feature handlers fail.
      ok = put(-1, nullptr, 0);  // the reply does not decode
      break;
    }
    const ParsedParam* count = s_.ParamAt(2);
    // The count here is one byte, where WalkPages reads two.
    uint32_t records = count != nullptr && count->length >= 1 ? buffer[count->offset] : 0;
    if (records == 0) break;
    const uint32_t end = static_cast<uint32_t>(n);
    uint32_t p = kIndexedRecordStart;
    int32_t last = -1;
    for (uint32_t r = 0; r < records && ok; ++r) {
      // A record is an index byte, a length byte, up to 4 digits, a length byte at 2+len and more
      // bytes after it. With len 3 and that byte 2, the size is 2+3+3+2 = 10.
      if (p + 2 > end) break;
      uint32_t len = buffer[p + 1];
      // More than 4 digits, or a length byte past the reply, fails the whole download.
      if (len > 4 || p + 2 + len + 1 > end) {
        ok = false;
        break;
      }
      uint32_t size = 2 + len + 3 + buffer[p + 2 + len];
      if (p + size > end) {
        ok = false;
        break;
      }
      ok = put(buffer[p], reinterpret_cast<const char*>(buffer + p + 2), len);
      last = buffer[p];
      p += size;
    }
    if (!ok || !paged || last < 0 || last <= lastIndex) break;
    lastIndex = last;
    // Only byte 3 of the key is set, so the next page starts from the low byte of the last index.
    key[3] = static_cast<uint8_t>(last);
  }
  FreeMemory(buffer);
  return ok;
}

bool Builder::AllocateLines() {
  const SystemCapacity& cap = s_.Capacity();
  // This count must equal the number of lines BuildLines makes; Build checks this after
  // BuildLines.
  const uint32_t n = PlannedLineCount(cap, m_.trunkLines, m_.extensionLines);
  if (n > 0xFFFF) return false;  // a line index is 16 bits of a LineAddressKey
  const auto count = static_cast<uint32_t>(n);
  auto* table = AllocMemory(kPoolZeroInit, static_cast<uint32_t>(sizeof(LineDevice) * count));
  if (table == nullptr) return false;
  m_.lines = static_cast<LineDevice*>(table);
  // Each LineDevice is constructed in place in the zeroed pool memory.
  for (uint32_t i = 0; i < count; ++i) new (&m_.lines[i]) LineDevice();
  m_.lineCount = count;
  m_.deviceBlocks = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, kDeviceBlockStride * count));
  m_.addressTables = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, kAddressTableStride * count));
  m_.addressBlocks = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, AddressStride() * count));
  // At least 4 bytes each, even with no extension lines.
  uint32_t perExtension = 4 * (m_.extensionLines > 0 ? m_.extensionLines : 1);
  m_.extensionNumbers = static_cast<uint32_t*>(AllocMemory(kPoolZeroInit, perExtension));
  m_.extensionDeviceIds = static_cast<uint32_t*>(AllocMemory(kPoolZeroInit, perExtension));
  // Blocks already allocated stay in the model when this fails; ReleaseDeviceModel frees what is
  // not null.
  if (m_.deviceBlocks == nullptr || m_.addressTables == nullptr || m_.addressBlocks == nullptr ||
      m_.extensionNumbers == nullptr || m_.extensionDeviceIds == nullptr) {
    return false;
  }
  DirectorySizes sizes;
  sizes.extensions = m_.extensionLines;
  sizes.trunks = m_.trunkLines;
  sizes.doorPhones = cap.doorPhones;
  sizes.disa = cap.disa;
  sizes.pagingOut = cap.pagingOut;
  sizes.pagingIn = cap.pagingIn;
  sizes.bv = cap.bv;
  // The feature table holds every group member plus further room for the class-28 features Build
  // adds.
  sizes.features = cap.groupMemberTotal + kFurtherFeatureRoom;
  sizes.specials = cap.groupLinkTotal;
  sizes.bvNumbers = 256;
  sizes.disaNumbers = cap.disa;
  // The directory's sizes follow the counted lines for extensions and trunks, and the capacity for
  // the rest.
  return dir_->Allocate(sizes);
}

LineDevice& Builder::NewLine(uint32_t kind, uint32_t deviceNumber, const char* prefix,
                             const std::string& suffix, const std::string& dial,
                             uint32_t location) {
  // The index is taken in call order, so the order of NewLine calls in BuildLines is the order of
  // lines.
  const uint32_t i = next_++;
  LineDevice& line = m_.lines[i];
  line.lineIndex = i;
  line.lineKind = kind;
  // The device number is kept in 16 bits; the permanent ID below uses the full value.
  line.deviceNumber = static_cast<uint16_t>(deviceNumber);
  // Provider 3 with device 12288 gives 0x30000 + 0x3000 = 0x33000.
  line.permanentLineId = (in_.permanentProviderId << 16) + deviceNumber;
  line.location = location;
  line.table = m_.lines;
  line.providerSlot = in_.slot;
  line.instance = &in_;
  std::snprintf(line.namePrefix, sizeof line.namePrefix, "%s", prefix);
  // snprintf cuts prefix and suffix to the buffer and always terminates it.
  std::snprintf(line.name, sizeof line.name, "%s%s", prefix, suffix.c_str());

  uint8_t* device = m_.deviceBlocks + size_t{i} * kDeviceBlockStride;
  auto* caps = reinterpret_cast<LINEDEVCAPS*>(device);
  auto* status = reinterpret_cast<LINEDEVSTATUS*>(device + kDevCapsSize);
  caps->dwTotalSize = caps->dwNeededSize = caps->dwUsedSize = kDevCapsSize;
  // The texts (provider, switch, line name) are written with the rest of the query values
  // once every line is built (FillInitialLineBlocks).
  caps->dwDevSpecificOffset = 432;
  caps->dwDevSpecificSize = 24;
  caps->dwStringFormat = STRINGFORMAT_UNICODE;
  caps->dwNumAddresses = 1;
  caps->dwPermanentLineID = line.permanentLineId;
  status->dwTotalSize = status->dwNeededSize = status->dwUsedSize = kDevStatusSize;
  status->dwDevSpecificOffset = 88;
  status->dwDevSpecificSize = 600;
  line.devCaps = caps;
  line.devStatus = status;

  uint8_t* block = m_.addressBlocks + size_t{i} * AddressStride();
  // In each address block the record comes first, then the caps at the padded record size, then
  // the status, then the call list, which is the sum AddressStride gives.
  auto* address = new (block) AddressRecord{};
  auto* addressCaps = reinterpret_cast<LINEADDRESSCAPS*>(block + kAddressRecordBytes);
  auto* addressStatus =
      reinterpret_cast<LINEADDRESSSTATUS*>(block + kAddressRecordBytes + kAddressCapsSize);
  address->addressCaps = addressCaps;
  address->addressStatus = addressStatus;
  address->callList = block + kAddressRecordBytes + kAddressCapsSize + kAddressStatusSize;
  // At most 4 bytes of dial are copied; the rest of the field keeps its zeroes.
  std::memcpy(address->dialNumber, dial.data(), dial.size() < 4 ? dial.size() : 4);
  address->addressIndex = 0;
  address->line = &line;
  addressCaps->dwTotalSize = addressCaps->dwNeededSize = addressCaps->dwUsedSize = kAddressCapsSize;
  // The line's index: applications add the device ID base themselves.
  addressCaps->dwLineDeviceID = i;
  addressCaps->dwAddressOffset = 228;
  addressCaps->dwDevSpecificOffset = 276;
  addressCaps->dwDevSpecificSize = 8;
  addressStatus->dwTotalSize = addressStatus->dwNeededSize = addressStatus->dwUsedSize =
      kAddressStatusSize;
  addressStatus->dwForwardOffset = 64;
  addressStatus->dwForwardSize = 154;
  addressStatus->dwDevSpecificOffset = kStatusDevSpecificOffset;
  addressStatus->dwDevSpecificSize = 636;
  line.addressTable =
      reinterpret_cast<AddressRecord**>(m_.addressTables + size_t{i} * kAddressTableStride);
  // Only the first slot gets an address; every line has exactly one.
  line.addressTable[0] = address;
  return line;
}

void Builder::SetAddressText(LineDevice& line, const std::string& text) {
  // Kept in the ANSI code page like every text of the model; the queries convert it.
  SetModelAddressText(*line.addressTable[0]->addressCaps, text);
}

bool Builder::BuildLines() {
  const SystemCapacity& cap = s_.Capacity();
  const provider::AccessCodes& codes = m_.codes;
  const PbxModel model = s_.Pbx();
  // SYSTEM is built first so it gets index 0, the line the accounting handlers look up.
  NewLine(kLineSystem, 1, "SYSTEM", "", "", 0);
  static constexpr const char* kQueueNames[4] = {"QO", "QH", "QIO", "QIH"};
  // At most four queue lines, named by their position.
  for (uint32_t k = 0; k < cap.queues && k < 4; ++k) {
    LineDevice& line = NewLine(kLineQueue, 2 + k, kQueueNames[k], "0001", "", 0);
    dir_->PutQueue(k, MakeLineAddressKey(line.lineIndex));
  }
  if (cap.tr != 0)
    dir_->PutTr(MakeLineAddressKey(NewLine(kLineQueue, 16, "TR", "0001", "", 0).lineIndex));
  if (cap.rm != 0)
    dir_->PutRm(MakeLineAddressKey(NewLine(kLineRm, 32, "RM", "0001", "", 0).lineIndex));
  // On a VN1224 the BV numbers are downloaded before the BV lines, so FindIndexDevice below can
  // find them.
  if (model == PbxModel::VN1224 && cap.bv != 0) {
    uint32_t used = 0;
    bool ok = Indexed(8, true, [&](int32_t index, const char* digits, uint32_t len) {
      if (index < 0) {
        // No BV numbers from this PBX: both BV kinds take the default number.
        dir_->PutBvNumber(0, 1, "725", 3);
        dir_->PutBvNumber(1, 2, "725", 3);
        return true;
      }
      dir_->PutBvNumber(used++, static_cast<uint16_t>(index), digits, len);
      return true;
    });
    if (!ok) return false;
  }
  for (uint32_t k = 0; k < cap.bv; ++k) {
    // BV device numbers start at 48, and the suffix counts from 0001.
    LineDevice& line = NewLine(kLineBv, 48 + k, "BV", FourDigits(k + 1), "", 0);
    dir_->PutBv(k, MakeLineAddressKey(line.lineIndex));
    // BV line k+1 shows the number the PBX gave BV device k+1 (on a VN1224; other models
    // have no BV numbers, and their BV lines no address text).
    const uint8_t device[2] = {kParamBv, static_cast<uint8_t>(k + 1)};
    char digits[4] = {};
    dir_->FindIndexDevice(device, sizeof device, digits);
    // An empty number leaves the line without address text.
    if (digits[0] != '\0') SetAddressText(line, Text4(digits));
  }
  for (uint32_t k = 0; k < cap.doorPhones; ++k) {
    LineDevice& line =
        NewLine(kLineDoorPhone, 256 + k, "DOOR", FourDigits(k + 1), FourDigits(k + 1), Location(k));
    dir_->PutDoorPhone(k, MakeLineAddressKey(line.lineIndex));
    if (codes.doorPhone[0] != '\0')
      SetAddressText(line, Text4(codes.doorPhone) + std::to_string(k + 1));
  }
  if (cap.disa != 0) {
    uint32_t used = 0;
    // An undecodable reply fails the build, and numbers beyond cap.disa are read but not stored.
    bool ok = Indexed(4, true, [&](int32_t index, const char* digits, uint32_t len) {
      if (index < 0) return false;
      if (used < cap.disa) dir_->PutDisaNumber(used++, static_cast<uint16_t>(index), digits, len);
      return true;
    });
    if (!ok) return false;
  }
  for (uint32_t k = 0; k < cap.disa; ++k) {
    std::string dial = FourDigits(k + 1);
    // With DISAADDRESS 1 the dial is the four-digit index and there is no address text; otherwise
    // it comes from the downloaded table, empty when absent.
    bool fromTable = in_.config.disaAddress != 1;
    if (fromTable) {
      const IndexedNumberEntry* entry = dir_->DisaNumber(k);
      dial = entry != nullptr ? Text4(entry->digits) : "";
    }
    LineDevice& line = NewLine(kLineDisa, 512 + k, "DISA", FourDigits(k + 1), dial, Location(k));
    dir_->PutDisa(k, MakeLineAddressKey(line.lineIndex));
    if (fromTable) SetAddressText(line, dial);
  }
  char two[3];
  for (uint32_t k = 0; k < cap.pagingIn; ++k) {
    LineDevice& line =
        NewLine(kLinePaging, 768 + k, "INPAGE", FourDigits(k + 1), FourDigits(k + 1), Location(k));
    dir_->PutPagingIn(k, MakeLineAddressKey(line.lineIndex));
    // Two digits that wrap at 100: 7 gives "07" and 100 gives "00".
    std::snprintf(two, sizeof two, "%02u", (k + 1) % 100);
    if (codes.pagingIn[0] != '\0') SetAddressText(line, Text4(codes.pagingIn) + two);
  }
  for (uint32_t k = 0; k < cap.pagingOut; ++k) {
    // Outgoing paging device numbers continue after the incoming ones.
    LineDevice& line = NewLine(kLinePaging, 768 + cap.pagingIn + k, "OUTPAGE", FourDigits(k + 1),
                               FourDigits(k + 1), Location(k));
    dir_->PutPagingOut(k, MakeLineAddressKey(line.lineIndex));
    std::snprintf(two, sizeof two, "%02u", (k + 1) % 100);
    if (codes.pagingOut[0] != '\0') SetAddressText(line, Text4(codes.pagingOut) + two);
  }
  // Trunks, in download order.
  const DeviceRange excludedTrunk = s_.ExcludedTrunks();
  uint8_t* trunks = m_.raw + m_.extensionArea;
  const uint8_t* end = trunks + m_.trunkBytes;
  const uint8_t* p = m_.trunkBytes > kRecordOffset ? trunks + kRecordOffset : end;
  for (uint32_t built = 0; built < m_.trunkLines && p < end;) {
    uint32_t size = TrunkRecordSize(p, end);
    if (size == 0) break;
    const uint8_t* r = p;
    p += size;
    uint32_t number = U16(r);
    // Excluded trunks are skipped without taking a position, as in Download.
    if (model == PbxModel::VN2448D && InRange(number, excludedTrunk)) continue;
    uint8_t type = r[4 + r[3]];
    uint32_t value = U16(r + 5 + r[3]);
    // The type sits after the number and the 16-bit value follows it. Type 2 adds the number to
    // 8191, other types to 4095: number 5 with type 2 gives 8196.
    uint32_t device = (type == 2 ? 8191 : 4095) + number;
    LineDevice& line = NewLine(kLineTrunk, device, "CO", FourDigits(number), FourDigits(number), 0);
    line.rawRecord = r;
    auto* dev =
        reinterpret_cast<uint8_t*>(line.addressTable[0]->addressStatus) + kStatusDevSpecificOffset;
    auto trunkValue = static_cast<uint16_t>(value);
    // The value is written as 2 bytes in host order.
    std::memcpy(dev + kStatusTrunkValueOffset, &trunkValue, 2);
    SetAddressText(line, std::to_string(number));
    dir_->PutTrunk(built, static_cast<uint16_t>(number), MakeLineAddressKey(line.lineIndex));
    ++built;
  }
  // Extensions, in download order.
  const DeviceRange excludedExt = s_.ExcludedExtensions();
  end = m_.raw + m_.extensionBytes;
  p = m_.extensionBytes > kRecordOffset ? m_.raw + kRecordOffset : end;
  uint32_t ordinary = 0;
  uint32_t voice = 0;
  for (uint32_t built = 0; built < m_.extensionLines && p < end;) {
    uint32_t size = ExtensionRecordSize(p, end);
    if (size == 0) break;
    const uint8_t* r = p;
    p += size;
    uint32_t l1 = r[3];
    // Same type position and skip rules as Download, so built reaches extensionLines only if the
    // raw area has not changed.
    uint8_t type = r[4 + l1 + 1 + r[4 + l1]];
    uint32_t deviceId = U16(r);
    if (l1 == 0 || type == 4 || type == 5 ||
        (model == PbxModel::VN2448D && InRange(deviceId, excludedExt))) {
      continue;
    }
    std::string number(reinterpret_cast<const char*>(r + 4), l1 < 4 ? l1 : 4);
    // Type 6 extensions get numbers from 24576 and all others from 12288, each with its own
    // counter.
    uint32_t device = type == 6 ? 24576 + voice++ : 12288 + ordinary++;
    LineDevice& line =
        NewLine(kLineExtension, device, "EXT", FourDigits(built + 1), number, Location(built));
    // The record stays in the raw area: it keeps the device ID that encoding sends back.
    line.rawRecord = r;
    SetAddressText(line, number);
    uint32_t key = MakeLineAddressKey(line.lineIndex);
    dir_->PutExtension(built, static_cast<uint16_t>(deviceId), number.c_str(), key);
    // Each entry takes all 4 bytes of the dial number, zero padding included.
    std::memcpy(&m_.extensionNumbers[built], line.addressTable[0]->dialNumber, 4);
    m_.extensionDeviceIds[built] = key;
    ++built;
  }
  // Both tables are sorted only after every entry is in place.
  dir_->SortExtensions();
  dir_->SortTrunks();
  return true;
}

bool Builder::Groups() {
  GroupDownloadContext context;
  context.codec = &s_;
  context.exchange = [this](const uint8_t* request, int32_t length, uint8_t* reply, int32_t size) {
    // Group requests go straight to the link through SendRequest, not through the session's
    // Exchange.
    return SendRequest(in_, in_.link.handle, request, length, reply, size);
  };
  context.ctiVersion = Cti();
  context.model = s_.Pbx();
  context.directory = dir_;
  if (s_.Capacity().queues >= 4) {
    for (uint32_t q = 0; q < 4; ++q) {
      context.queueLines[q] = &m_.lines[1 + q];
      context.queueStatus[q] = m_.lines[1 + q].addressTable[0]->addressStatus;
    }
  }
  context.lineDeviceIdBase = in_.lineDeviceIdBase;
  context.featuresUsed = &m_.featuresUsed;
  context.specialsUsed = &m_.specialsUsed;
  // Any result other than 1 fails the build.
  return DownloadGroupData(context) == 1;
}

int Builder::Build(void (*onCounted)(void*, uint32_t), void* context) {
  dir_ = DirectoryOf(in_);
  if (dir_ == nullptr) return 0;
  dir_->SetLines(&s_);
  if (!AllocateLines()) return 0;
  // The callback learns the count before any line is built.
  if (onCounted != nullptr) onCounted(context, m_.lineCount);
  if (!BuildLines()) return 0;
  if (next_ != m_.lineCount) return 0;  // every counted line must have been built
  // The prepared blocks get the values the queries answer with, line by line.
  const InitialBlockValues values = InitialValuesOf(in_);
  for (uint32_t i = 0; i < m_.lineCount; ++i) FillInitialLineBlocks(m_.lines[i], values);
  // Groups and further features are downloaded only from CTI 0x13000 on.
  if (Cti() >= 0x13000) {
    if (!Groups()) return 0;
    // Paged unless the CTI version is exactly 0x13000.
    bool ok = Indexed(28, Cti() != 0x13000, [&](int32_t index, const char* digits, uint32_t len) {
      if (index < 0) return false;
      // The counter moves on only when PutFeature returns 1.
      if (dir_->PutFeature(m_.featuresUsed, 9, static_cast<uint16_t>(index), digits, len) == 1) {
        ++m_.featuresUsed;
      }
      return true;
    });
    if (!ok) return 0;
  }
  return ReadLineControlFlags(in_.permanentProviderId, m_.lines, m_.lineCount) ? 1 : 0;
}

}  // namespace

uint32_t AddressStride() {
  // Each line's address block holds, in this order, the padded AddressRecord, LINEADDRESSCAPS,
  // LINEADDRESSSTATUS and the call list.
  return kAddressRecordBytes + kAddressCapsSize + kAddressStatusSize + kCallListSize;
}

// Must come before BuildDevices, whose builder reads the counts and raw areas this one leaves in
// the session's model.
int DownloadDevices(CtiPbxSession& session, CVN2448Driver& instance) {
  Builder builder(session, instance);
  return builder.Download();
}

int BuildDevices(CtiPbxSession& session, CVN2448Driver& instance,
                 void (*onCounted)(void*, uint32_t), void* context) {
  Builder builder(session, instance);
  return builder.Build(onCounted, context);
}

void ReleaseDeviceModel(DeviceModel& model, CVN2448Driver& instance) {
  if (model.lines != nullptr) {
    for (uint32_t i = 0; i < model.lineCount; ++i) {
      LineDevice& line = model.lines[i];
      AddressRecord* address = line.addressTable != nullptr ? line.addressTable[0] : nullptr;
      // Group data is released for queue lines and for any line with groups, and originator lists
      // for extension lines, before the memory they live in is freed.
      if (line.lineKind == kLineQueue || line.groups != nullptr) {
        ReleaseGroupData(line, address != nullptr ? address->addressStatus : nullptr);
      }
      if (line.lineKind == kLineExtension && address != nullptr &&
          address->addressStatus != nullptr) {
        ReleaseOriginatorList(*address->addressStatus);
      }
    }
    FreeMemory(model.lines);
  }
  for (void* block :
       {static_cast<void*>(model.deviceBlocks), static_cast<void*>(model.addressTables),
        static_cast<void*>(model.addressBlocks), static_cast<void*>(model.extensionNumbers),
        static_cast<void*>(model.extensionDeviceIds), static_cast<void*>(model.raw)}) {
    if (block != nullptr) FreeMemory(block);
  }
  // The directory is cleared and detached from the lines, since the lines it refers to are freed
  // here.
  if (PbxDeviceDirectory* directory = DirectoryOf(instance); directory != nullptr) {
    directory->Clear();
    directory->SetLines(nullptr);
  }
  // The model is reset, so a second release finds only null blocks.
  model = DeviceModel{};
}

bool ReadLineControlFlags(uint32_t permanentProviderId, LineDevice* lines, uint32_t count) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(ProviderKeyName(permanentProviderId), platform::RegAccess::Read,
                                  key) != platform::RegResult::Ok) {
    // With no registry key, no line gets a flag and the read still succeeds.
    return true;  // no key: no flags
  }
  uint32_t entries = 0;
  // A missing version counts as 1; a version above 0x10000 fails the read.
  uint32_t version = 1;
  key.QueryDword("LINECTRLFLAGNO", entries);
  key.QueryDword("LINECTRLFLAGVER", version);
  if (version > 0x10000) return false;
  if (entries == 0) return true;
  std::vector<uint8_t> value;
  if (key.QueryBinary("LINECTRLFLAG", value) != platform::RegResult::Ok) return true;
  // The entry count is cut to what the value holds: LINECTRLFLAGNO 5 with 24 bytes gives 3
  // entries.
  if (entries > value.size() / 8) entries = static_cast<uint32_t>(value.size() / 8);
  for (uint32_t i = 0; i < count; ++i) {
    LineDevice& line = lines[i];
    if (line.addressTable == nullptr || line.addressTable[0] == nullptr) continue;
    const char* dial = line.addressTable[0]->dialNumber;
    for (uint32_t e = 0; e < entries; ++e) {
      uint32_t flags = 0;
      // Each 8-byte entry is a 4-byte dial number followed by 4 bytes of flags.
      std::memcpy(&flags, value.data() + 8 * e + 4, 4);
      // All 4 bytes are compared, so a shorter dial number matches only an entry padded with
      // zeroes. Only bit 0 of an entry is looked at.
      if (std::memcmp(value.data() + 8 * e, dial, 4) == 0 && (flags & 1) != 0) {
        line.lineControlFlag = static_cast<uint16_t>(line.lineControlFlag | 1);
      }
    }
  }
  return true;
}

uint32_t ExtensionRecordSize(const uint8_t* r, const uint8_t* end) {
  // At least 5 bytes are needed to read the number length at byte 3.
  if (end - r < 5) return 0;
  uint32_t l1 = r[3];
  // The second length byte at 4+l1 must lie inside the range.
  if (static_cast<uint32_t>(end - r) < 5 + l1) return 0;
  uint32_t l2 = r[4 + l1];
  // With l1 4 and l2 0 the record is 18 bytes.
  uint32_t size = 14 + l1 + l2;
  return static_cast<uint32_t>(end - r) >= size ? size : 0;
}

uint32_t TrunkRecordSize(const uint8_t* r, const uint8_t* end) {
  if (end - r < 4) return 0;
  // The length at byte 3 plus 10: 4 gives 14.
  uint32_t size = 10 + r[3];
  return static_cast<uint32_t>(end - r) >= size ? size : 0;
}

bool ReadDeviceRecord(CVN2448Driver& owner, uint8_t deviceClass, uint16_t device,
                      const RecordVisit& visit) {
  const uint8_t number[2] = {static_cast<uint8_t>(device >> 8), static_cast<uint8_t>(device)};
  // One reply object is allocated on the heap for the single exchange.
  auto reply = std::make_unique<CommandReply>();
  const MessageParam params[2] = {{1, &deviceClass, 1}, {2, number, 2}};
  ExchangeCommand(owner, kDeviceDataRequest, params, *reply);
  // The result is judged by Accepted alone.
  if (!reply->Accepted()) return false;
  // Every whole record of the reply is visited, not only the one asked for.
  WalkRecords(deviceClass, reply->message.data(), reply->length, visit);
  return true;
}

bool ReadAllDeviceRecords(CVN2448Driver& owner, uint8_t deviceClass, const RecordVisit& visit) {
  // One reply object is reused by every page; WalkPages visits a page's records before it fetches
  // the next page, so this reuse is safe.
  auto reply = std::make_unique<CommandReply>();
  auto fetch = [&](const MessageParam* params) {
    RecordPage page;
    ExchangeCommand(owner, kDeviceDataRequest, std::span<const MessageParam>(params, 3), *reply);
    if (!reply->Accepted()) {
      page.failed = true;
      return page;
    }
    // Value(1) is the second parameter, the page's record count.
    const std::span<const uint8_t> count = reply->Value(1);
    page.reply = reply->message.data();
    page.length = reply->length;
    page.count = count.size() >= 2 ? U16(count.data()) : 0;
    return page;
  };
  return WalkPages(
             deviceClass, fetch, [](const uint8_t*, uint32_t) {}, visit) >= 0;
}

}  // namespace qrvn::provider
