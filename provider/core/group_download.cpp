// The queue group download.
#include "provider/core/group_download.h"

#include <array>
#include <cstring>
#include <vector>

#include "provider/core/memory_pool.h"
#include "provider/core/model_lock.h"
#include "provider/core/provider_log.h"

namespace qrvn::provider {
namespace {

// Where the member list lives in a queue line's LINEADDRESSSTATUS.
constexpr size_t kStatusDevSpecific = 220;
// The group data may grow past its first size only up to this bound.
constexpr uint32_t kGroupDataLimit = 1u << 20;
// Records in a reply start at byte 13. Paged replies after the first are appended without their
// first 13 bytes, so the records of the whole data buffer also run from byte 13 to length_.
constexpr uint32_t kRecordStart = 13;

struct QueueInfo {
  uint8_t subkind;
  uint32_t storedKind;
};
// Indexed by the queue line number q used throughout. subkind goes into byte 3 of the parameter
// GroupParam builds, and storedKind into every MemberEntry of that line's list.
constexpr QueueInfo kQueues[4] = {{2, 1}, {1, 2}, {4, 3}, {3, 4}};

// Big-endian: the bytes 0x01 0x2C give 300.
uint32_t U16(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

// The queue line of a group record type, or -1.
int QueueOfType(uint8_t type) {
  // Record types not listed here still have their numbers entered by EnterNumbers, but they get no
  // group entry on any queue line.
  switch (type) {
    case 23:
      return kQueueQO;
    case 20:
    case 21:
    case 22:
    case 25:
    case 26:
    case 29:
      return kQueueQH;
    case 38:
      return kQueueQIO;
    case 35:
    case 36:
    case 37:
    case 39:
      return kQueueQIH;
    default:
      return -1;
  }
}

// Word n of the list area lies at byte 220 + 4n of the status. It is read with memcpy because that
// offset need not be aligned for a word.
uint32_t ReadWord(const LINEADDRESSSTATUS* status, uint32_t word) {
  uint32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(status) + kStatusDevSpecific + 4 * word, 4);
  return value;
}

// No list of a status area is longer than this; a count above it is a damaged area.
constexpr uint32_t kListEntriesLimit = 0x10000;

void WriteWord(LINEADDRESSSTATUS* status, uint32_t word, uint32_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(status) + kStatusDevSpecific + 4 * word, &value, 4);
}

// One download at a time. Records fills the data buffer and the number tables, Tables builds each
// queue line's sorted group table from that buffer, and MemberMaps and MemberLists then ask the
// PBX about each group. All steps reuse the data buffer for their replies.
class Download {
 public:
  explicit Download(const GroupDownloadContext& context) : c_(context) {}

  int Run() {
    // The buffer is 8192 bytes for VN9000 and 2048 otherwise. data_ points at it only while the
    // steps run, and && stops at the first step that fails.
    PoolBuffer data(c_.model == PbxModel::VN9000 ? 8192 : 2048);
    if (data.data() == nullptr) return 0;
    data_ = &data;
    bool ok = Records() && Tables() && MemberMaps() && MemberLists();
    data_ = nullptr;
    return ok ? 1 : 0;
  }

 private:
  // Builds one request into the request buffer and exchanges it; the reply length or -1.
  int32_t Exchange(uint8_t code, const MessageParam* params, int32_t count, uint8_t* reply,
                   uint32_t replySize) {
    // The request buffer is rebuilt for every exchange. A missing exchange function counts as a
    // failed exchange.
    int32_t length = BuildMessage(c_.codec, code, request_.data(), request_.size(), params, count);
    if (length < 0 || !c_.exchange) return -1;
    int32_t n = c_.exchange(request_.data(), length, reply, static_cast<int32_t>(replySize));
    if (n < 0) return -1;
    // Replies are cut to the buffer size so that parsing never reads past it; a reported 3000
    // bytes with a 2048-byte buffer gives 2048.
    return n > static_cast<int32_t>(replySize) ? static_cast<int32_t>(replySize) : n;
  }

  // Enters one record's number in the feature and special tables as its type asks.
  bool EnterNumbers(const uint8_t* r, bool paged) {
    // Record layout: byte 0 is the type, bytes 1 and 2 the number in big-endian, byte 3 the digit
    // count, and the digits from byte 4. A record with no digits enters nothing.
    uint8_t type = r[0];
    uint32_t len = r[3];
    if (len == 0) return true;
    const char* digits = reinterpret_cast<const char*>(r + 4);
    uint16_t number = static_cast<uint16_t>(U16(r + 1));
    uint8_t featureType = 0;
    if (type == 26) featureType = 7;
    if (paged && type == 35) featureType = 11;
    if (paged && type == 39) featureType = 39;
    if (featureType != 0) {
      // Written at the shared feature count, which advances only when the put succeeds; PutFeature
      // returns 0 for an index outside the table, and that ends the download.
      if (c_.directory->PutFeature(*c_.featuresUsed, featureType, number, digits, len) == 0) {
        return false;  // the feature table is full
      }
      ++*c_.featuresUsed;
    }
    // The special table is filled only from paged replies, and type 23 never enters it.
    if (!paged || type == 23) return true;
    if (*c_.specialsUsed >= c_.directory->Sizes().specials) return false;
    uint8_t specialType = 0;
    if (type == 20 || type == 21 || type == 22 || type == 24 || type == 25) specialType = 1;
    if (type == 36 || type == 37) specialType = 3;
    if (specialType != 0) {
      c_.directory->PutSpecial(*c_.specialsUsed, specialType, number, digits, len);
      ++*c_.specialsUsed;
    }
    return true;
  }

  // Walks the records of bytes [from, end): every record must be whole with a number of at
  // most 4 digits. Calls visit for each; false when a record is bad or visit refuses.
  template <typename Visit>
  static bool Walk(const uint8_t* bytes, uint32_t from, uint32_t end, uint32_t limit, Visit visit) {
    // Each record takes 9 + len bytes: 4 header bytes, len digits, and 5 tail bytes (an attribute
    // and two 16-bit values). For example, len 3 takes 12 bytes. limit caps how many records are
    // visited, and reaching it or the end both count as success.
    uint32_t p = from;
    uint32_t seen = 0;
    while (p < end && seen < limit) {
      if (end - p < 4) return false;
      uint32_t len = bytes[p + 3];
      if (len > 4 || end - p < 9 + len) return false;
      if (!visit(bytes + p)) return false;
      p += 9 + len;
      ++seen;
    }
    return true;
  }

  bool Records() {
    const uint8_t kAllGroups[2] = {0xFF, 0xFF};
    const uint8_t deviceClass = 7;
    // For this CTI version a single request returns every record, and the count in parameter 1
    // bounds the walk. Every other version is paged below.
    if (c_.ctiVersion == 0x13000) {
      MessageParam params[2] = {{1, &deviceClass, 1}, {2, kAllGroups, 2}};
      int32_t n = Exchange(kDeviceDataRequest, params, 2, data_->data(), data_->size());
      if (n < 0) return false;
      ParsedParam parsed[32];
      int32_t count = ParseMessage(c_.codec, parsed, 32, data_->data(), n);
      if (count < 0) return false;
      bool tag2 = false;
      for (int32_t i = 0; i < count; ++i) tag2 = tag2 || parsed[i].tag == 2;
      if (!tag2 || count < 2) return false;
      uint32_t records = parsed[1].length >= 2 ? U16(data_->data() + parsed[1].offset) : 0;
      length_ = static_cast<uint32_t>(n);
      if (records == 0) {
        length_ = 0;
        return true;
      }
      return Walk(data_->data(), kRecordStart, length_, records,
                  [&](const uint8_t* r) { return EnterNumbers(r, false); });
    }
    PoolBuffer page(data_->size());
    if (page.data() == nullptr) return false;
    // The paging key starts at zero. After each page it takes the last record's type and number,
    // so the next request continues after that record.
    uint8_t key[4] = {};
    for (;;) {
      MessageParam params[3] = {{1, &deviceClass, 1}, {2, kAllGroups, 2}, {3, key, 4}};
      int32_t n = Exchange(kDeviceDataRequest, params, 3, page.data(), page.size());
      if (n < 0) return false;
      ParsedParam parsed[32];
      int32_t count = ParseMessage(c_.codec, parsed, 32, page.data(), n);
      if (count < 0) return false;
      // A reply whose record count is missing or zero ends paging without error.
      if (count < 2 || parsed[1].length < 2 || U16(page.data() + parsed[1].offset) == 0) break;
      const uint32_t end = static_cast<uint32_t>(n);
      if (end <= kRecordStart) break;
      // The first reply is kept whole, later ones without their 13 leading bytes.
      uint32_t from = length_ == 0 ? 0 : kRecordStart;
      uint32_t add = end - from;
      if (length_ + add > data_->size()) {
        uint32_t want = data_->size();
        while (want < length_ + add && want < kGroupDataLimit) want *= 2;
        if (length_ + add > want || !data_->Grow(want)) return false;
      }
      std::memcpy(data_->data() + length_, page.data() + from, add);
      length_ += add;
      const uint8_t* last = nullptr;
      // Walks the page rather than the data buffer, because the page's own records also start at
      // byte 13.
      if (!Walk(page.data(), kRecordStart, end, UINT32_MAX, [&](const uint8_t* r) {
            last = r;
            return EnterNumbers(r, true);
          })) {
        return false;
      }
      if (last == nullptr) break;
      key[0] = 0;
      key[1] = last[0];
      key[2] = last[1];
      key[3] = last[2];
    }
    return true;
  }

  // Two passes over the same records: the first counts the groups of each queue line so that each
  // table can be allocated at exact size, and the second inserts each record in sorted place.
  bool Tables() {
    uint32_t counts[4] = {};
    auto count = [&](const uint8_t* r) {
      int q = QueueOfType(r[0]);
      if (q >= 0) ++counts[q];
      return true;
    };
    if (length_ > kRecordStart && !Walk(data_->data(), kRecordStart, length_, UINT32_MAX, count)) {
      return false;
    }
    for (uint32_t q = 0; q < 4; ++q) {
      LineDevice* line = c_.queueLines[q];
      if (counts[q] == 0 || line == nullptr) continue;
      auto* table = static_cast<GroupEntry*>(
          AllocMemory(kPoolZeroInit, static_cast<uint32_t>(sizeof(GroupEntry) * counts[q])));
      if (table == nullptr) return false;
      // Attached at once, so that releasing the model frees it whatever happens next.
      line->groups = table;
      line->groupCount = 0;
    }
    // Insertion sort by type, then number. Using <= puts a new entry after its equals, so ties
    // keep record order. For example, with (20,5) and (21,1) stored, a new (20,7) lands at index
    // 1.
    auto insert = [&](const uint8_t* r) {
      int q = QueueOfType(r[0]);
      LineDevice* line = q >= 0 ? c_.queueLines[q] : nullptr;
      if (line == nullptr || line->groups == nullptr) return true;
      GroupEntry entry{};
      entry.type = r[0];
      entry.number = static_cast<uint16_t>(U16(r + 1));
      // r[3] is at most 4 here, because the counting walk above already rejected longer numbers.
      std::memcpy(entry.dial, r + 4, r[3]);
      const uint8_t* tail = r + 4 + r[3];
      entry.attribute = tail[0];
      entry.value1 = static_cast<uint16_t>(U16(tail + 1));
      entry.value2 = static_cast<uint16_t>(U16(tail + 3));
      uint32_t at = 0;
      while (at < line->groupCount &&
             (line->groups[at].type < entry.type ||
              (line->groups[at].type == entry.type && line->groups[at].number <= entry.number))) {
        ++at;
      }
      // The shift stays inside the table, because the table was sized by counting these same
      // records.
      for (uint32_t i = line->groupCount; i > at; --i) line->groups[i] = line->groups[i - 1];
      line->groups[at] = entry;
      ++line->groupCount;
      return true;
    };
    // The result is not checked, because the counting pass already walked these bytes
    // successfully.
    if (length_ > kRecordStart) Walk(data_->data(), kRecordStart, length_, UINT32_MAX, insert);
    return true;
  }

  // The kind-33 parameter that names a group of queue line q.
  static void GroupParam(uint32_t q, uint16_t number, uint8_t out[8]) {
    const uint8_t p[8] = {33,
                          0,
                          0,
                          kQueues[q].subkind,
                          static_cast<uint8_t>(number >> 8),
                          static_cast<uint8_t>(number),
                          0,
                          0};
    std::memcpy(out, p, 8);
  }

  // The lines the member steps visit: QO and QH always, QIO and QIH when they have groups.
  bool Visits(uint32_t q) const {
    const LineDevice* line = c_.queueLines[q];
    if (line == nullptr) return false;
    // Visiting QO and QH with no groups still makes MemberList store an empty list in place of the
    // old one.
    return q <= kQueueQH || line->groupCount > 0;
  }

  // A failed request, an unparsable reply or a missing map on QO ends the whole download; on the
  // other lines the group is only skipped.
  bool MemberMaps() {
    for (uint32_t q = 0; q < 4; ++q) {
      if (!Visits(q)) continue;
      LineDevice* line = c_.queueLines[q];
      for (uint32_t g = 0; g < line->groupCount; ++g) {
        GroupEntry& group = line->groups[g];
        uint8_t param[8];
        GroupParam(q, group.number, param);
        const uint8_t deviceClass = 32;
        MessageParam params[2] = {{1, &deviceClass, 1}, {2, param, 8}};
        int32_t n = Exchange(kDeviceDataRequest, params, 2, data_->data(), data_->size());
        if (n < 0) {
          if (q == kQueueQO) return false;
          continue;
        }
        ParsedParam parsed[32];
        int32_t count = ParseMessage(c_.codec, parsed, 32, data_->data(), n);
        const bool undecodable = count == kCodecTooShort || count == kCodecNoVersion;
        if (count < 0 && q == kQueueQO) return false;
        if (undecodable) continue;
        // Any other negative result is read as the count of parameters parsed.
        if (count < 0) count = -count;
        const ParsedParam* map = nullptr;
        for (int32_t i = 0; i < count && map == nullptr; ++i) {
          if (parsed[i].tag == 2) map = &parsed[i];
        }
        if (map == nullptr) {
          if (q == kQueueQO) return false;
          continue;
        }
        if (map->length < 6) continue;
        const uint8_t* value = data_->data() + map->offset;
        // The map's length is 8 times byte 5 of the value, limited to the bytes that follow the
        // first 6. For example, byte 5 = 3 with a parameter length of 20 asks for 24 and gets 14.
        uint32_t bytes = 8u * value[5];
        if (bytes > map->length - 6) bytes = map->length - 6;  // never past the reply
        if (bytes == 0) continue;
        auto* copy = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, bytes));
        if (copy == nullptr) continue;  // the group keeps no map
        std::memcpy(copy, value + 6, bytes);
        group.memberMap = copy;
        group.memberMapLength = bytes;
      }
    }
    return true;
  }

  bool MemberLists() {
    for (uint32_t q = 0; q < 4; ++q) {
      if (!Visits(q)) continue;
      if (!MemberList(q)) return false;
    }
    return true;
  }

  // Asks the PBX for each group's members and merges them into one list, kept in ascending group
  // number, which then replaces the status's stored list.
  bool MemberList(uint32_t q) {
    LineDevice* line = c_.queueLines[q];
    LINEADDRESSSTATUS* status = c_.queueStatus[q];
    if (status == nullptr) return false;
    std::vector<MemberEntry> list;
    for (uint32_t g = 0; g < line->groupCount; ++g) {
      const GroupEntry& group = line->groups[g];
      uint8_t param[8];
      GroupParam(q, group.number, param);
      MessageParam params[1] = {{1, param, 8}};
      int32_t n = Exchange(kGroupMemberRequest, params, 1, data_->data(), data_->size());
      if (n < 0) return false;
      const uint8_t* reply = data_->data();
      ParsedParam parsed[32];
      int32_t count = ParseMessage(c_.codec, parsed, 32, reply, n);
      if (count == kCodecTooShort || count == kCodecNoVersion) return false;
      if (n >= 2 && reply[1] == kKindNegativeReply) {
        // On QO only, a negative reply whose first value byte is 9 stops the loop and stores an
        // empty list. Any other negative reply fails the download.
        if (q == kQueueQO && count != 0 && parsed[0].length >= 1 && reply[parsed[0].offset] == 9) {
          list.clear();
          break;
        }
        return false;
      }
      const ParsedParam* members = nullptr;
      for (int32_t i = 0; i < count && members == nullptr; ++i) {
        if (parsed[i].tag == 3) members = &parsed[i];
      }
      if (members == nullptr || members->length < 2) continue;
      const uint8_t* value = reply + members->offset;
      const uint32_t end = members->length;
      // The first two bytes give the member count. Each member is then a length byte followed by
      // that many bytes of device parameter.
      uint32_t k = U16(value);
      std::vector<MemberEntry> fresh;
      uint32_t p = 2;
      for (uint32_t m = 0; m < k && p < end; ++m) {
        uint32_t len = value[p];
        if (len > end - p - 1) break;  // a member running past the parameter
        uint32_t key = 0;
        if (c_.directory->DecodeDevice(value + p + 1, len, &key, 1) >= 1) {
          // The key's high 16 bits are the line index, so key 0x00050000 with a base of 100 stores
          // line device 105. A member that does not decode is left out.
          fresh.push_back({kQueues[q].storedKind, group.number, c_.lineDeviceIdBase + (key >> 16)});
        }
        p += 1 + len;
      }
      if (fresh.empty()) continue;
      size_t at = 0;
      while (at < list.size() && list[at].groupNumber <= group.number) ++at;
      list.insert(list.begin() + static_cast<long>(at), fresh.begin(), fresh.end());
    }
    return Store(status, list);
  }

  // Puts a member list in place of the address status's old one.
  static bool Store(LINEADDRESSSTATUS* status, const std::vector<MemberEntry>& list) {
    // NewEntryList holds the copy until PutIn, and its destructor frees the copy if it was never
    // put in.
    NewEntryList stored(list);
    if (!stored.Ready()) return false;
    stored.PutIn(status, kQueueMemberWords);
    return true;
  }

  const GroupDownloadContext& c_;
  PoolBuffer* data_ = nullptr;
  uint32_t length_ = 0;
  std::array<uint8_t, kMaxMessage> request_{};
};

}  // namespace

// A missing directory or missing counter makes the download fail at once with 0.
int DownloadGroupData(const GroupDownloadContext& context) {
  if (context.directory == nullptr || context.featuresUsed == nullptr ||
      context.specialsUsed == nullptr) {
    return 0;
  }
  Download download(context);
  return download.Run();
}

// The member maps go first, because they are reachable only through the group table. The counts
// are reset even when there was no table.
void ReleaseGroupData(LineDevice& line, LINEADDRESSSTATUS* status) {
  if (line.groups != nullptr) {
    for (uint32_t g = 0; g < line.groupCount; ++g) {
      if (line.groups[g].memberMap != nullptr) FreeMemory(line.groups[g].memberMap);
    }
    FreeMemory(line.groups);
  }
  line.groups = nullptr;
  line.groupCount = 0;
  if (status != nullptr) FreeEntryList(status, kQueueMemberWords);
}

// FindBlock turns the stored serial back into a pool block. The entries are copied out so that the
// caller keeps no pointer into a block that a later PutIn may free.
std::vector<MemberEntry> ReadEntryList(const LINEADDRESSSTATUS* status, EntryListWords words) {
  const uint32_t count = ReadWord(status, words.count);
  const uint32_t serial = ReadWord(status, words.serial);
  if (count == 0 || serial == 0 || count >= kListEntriesLimit) return {};
  const void* block = FindBlock(serial);
  const auto bytes = static_cast<uint32_t>(count * sizeof(MemberEntry));
  if (block == nullptr || IsBadBlock(block, bytes) != 0) return {};
  std::vector<MemberEntry> list(count);
  std::memcpy(list.data(), block, bytes);
  return list;
}

// Putting in an empty list writes serial, size and count as 0 and frees the block the old serial
// named.
void FreeEntryList(LINEADDRESSSTATUS* status, EntryListWords words) {
  NewEntryList empty({});
  empty.PutIn(status, words);
}

// Allocates only for a nonempty list, so an empty list keeps a null block and puts in serial 0.
NewEntryList::NewEntryList(const std::vector<MemberEntry>& entries)
    : count_(static_cast<uint32_t>(entries.size())) {
  if (count_ == 0) return;
  block_ = AllocMemory(kPoolZeroInit, Bytes());
  if (block_ != nullptr) std::memcpy(block_, entries.data(), Bytes());
}

NewEntryList::~NewEntryList() {
  if (block_ != nullptr) FreeMemory(block_);
}

// Ownership of the block passes to the status. Clearing block_ afterwards keeps the destructor
// from freeing a block the status now names.
void NewEntryList::PutIn(LINEADDRESSSTATUS* status, EntryListWords words) {
  uint32_t old = 0;
  {
    // A query copies the list under the lock: once the words name the new block, none can
    // reach the old one, which is freed after.
    ModelLock changing;
    old = ReadWord(status, words.serial);
    WriteWord(status, words.serial, block_ != nullptr ? BlockSerial(block_) : 0);
    WriteWord(status, words.size, Bytes());
    WriteWord(status, words.count, count_);
  }
  block_ = nullptr;
  if (old != 0) {
    // The old block is looked up again by its serial and freed only if it is still found.
    if (void* previous = FindBlock(old); previous != nullptr) FreeMemory(previous);
  }
}

}  // namespace qrvn::provider
