// The device directory: device parameters <-> LineAddressKeys.
#include "provider/core/device_directory.h"

#include <cstring>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

uint32_t U16(const uint8_t* p) {
  // The value is big-endian: bytes 0x01 0x2C give 300.
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

// Length of a NUL-padded text of at most max bytes.
uint32_t TextLength(const char* text, uint32_t max) {
  // The count stops at max, so a full 4-byte field with no NUL gives 4 without reading further.
  uint32_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// Decimal value of a directory number (its leading digits).
uint32_t Atoi(const char* text, uint32_t max) {
  uint32_t value = 0;
  // Reading stops at the first non-digit or after max characters. For example, "12A" gives 12, and
  // text starting with a non-digit gives 0.
  for (uint32_t i = 0; i < max && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

void CopyDigits(char out[4], const char* digits, uint32_t len) {
  // All four bytes are zeroed first, then at most 4 are copied. A 4-digit number therefore has no
  // NUL, which TextLength's max covers, and null digits leave the field empty.
  std::memset(out, 0, 4);
  if (digits != nullptr) std::memcpy(out, digits, len < 4 ? len : 4);
}

bool Used(const char digits[4]) {
  // An entry counts as set when its first digit byte is non-zero. The block is zero-initialised,
  // so entries never put read as unused.
  return digits[0] != '\0';
}

// Carves the next array out of the directory's block, keeping 8-byte alignment.
template <typename T>
T* Carve(uint8_t*& cursor, uint32_t count) {
  T* p = reinterpret_cast<T*>(cursor);
  // Each array's size is rounded up to a multiple of 8 so the next one starts aligned. For
  // example, 3 uint32_t entries take 12 bytes, carved as 16. A count of 0 carves nothing and
  // shares the next array's start.
  size_t bytes = (sizeof(T) * count + 7) & ~size_t{7};
  cursor += bytes;
  return p;
}

template <typename T>
size_t Bytes(uint32_t count) {
  // This must round exactly as Carve does, so that Allocate's total covers every carved array.
  return (sizeof(T) * count + 7) & ~size_t{7};
}

// Index of the entry with key value, by lower bound over used entries; -1 when absent.
template <typename T, typename KeyOf>
int64_t Search(const T* table, uint32_t used, uint32_t value, KeyOf keyOf) {
  // This is a lower-bound search, so the table must be in ascending key order. For keys {3,7,9}
  // and value 7 it settles on index 1. For value 8 it stops at index 2, whose key 9 doesn't match,
  // and gives -1.
  if (table == nullptr || used == 0) return -1;
  uint32_t low = 0;
  uint32_t high = used;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (keyOf(table[mid]) < value) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < used && keyOf(table[low]) == value ? static_cast<int64_t>(low) : -1;
}

template <typename T, typename KeyOf>
void InsertionSort(T* table, uint32_t used, KeyOf keyOf) {
  for (uint32_t i = 1; i < used; ++i) {
    T entry = table[i];
    uint32_t j = i;
    // The strict greater-than leaves entries with equal keys in their put order.
    while (j > 0 && keyOf(table[j - 1]) > keyOf(entry)) {
      table[j] = table[j - 1];
      --j;
    }
    table[j] = entry;
  }
}

}  // namespace

// The directory keeps a pointer rather than a copy, so EncodeDevice reads the CTI version as it
// stands when it runs, after the session's start-up has settled it.
PbxDeviceDirectory::PbxDeviceDirectory(const uint32_t* ctiVersion) : ctiVersion_(ctiVersion) {}

PbxDeviceDirectory::~PbxDeviceDirectory() {
  Clear();
}

// Any earlier block is freed first. All arrays then share one zero-initialised block. A total
// above 0x7FFFFFFF is refused because AllocMemory takes 32 bits, and all-zero sizes still take 8
// bytes so block_ is non-null.
bool PbxDeviceDirectory::Allocate(const DirectorySizes& sizes) {
  Clear();
  size_t total = Bytes<ExtensionEntry>(sizes.extensions) + Bytes<TrunkEntry>(sizes.trunks) +
                 Bytes<uint32_t>(sizes.doorPhones) + Bytes<uint32_t>(sizes.disa) +
                 Bytes<uint32_t>(sizes.pagingOut) + Bytes<uint32_t>(sizes.pagingIn) +
                 Bytes<uint32_t>(sizes.bv) + Bytes<NumberEntry>(sizes.features) +
                 Bytes<NumberEntry>(sizes.specials) + Bytes<IndexedNumberEntry>(sizes.bvNumbers) +
                 Bytes<IndexedNumberEntry>(sizes.disaNumbers);
  if (total > 0x7FFFFFFF) return false;
  block_ = AllocMemory(kPoolZeroInit, static_cast<uint32_t>(total == 0 ? 8 : total));
  if (block_ == nullptr) return false;
  auto* cursor = static_cast<uint8_t*>(block_);
  extensions_ = Carve<ExtensionEntry>(cursor, sizes.extensions);
  trunks_ = Carve<TrunkEntry>(cursor, sizes.trunks);
  doorPhones_ = Carve<uint32_t>(cursor, sizes.doorPhones);
  disa_ = Carve<uint32_t>(cursor, sizes.disa);
  pagingOut_ = Carve<uint32_t>(cursor, sizes.pagingOut);
  pagingIn_ = Carve<uint32_t>(cursor, sizes.pagingIn);
  bv_ = Carve<uint32_t>(cursor, sizes.bv);
  features_ = Carve<NumberEntry>(cursor, sizes.features);
  specials_ = Carve<NumberEntry>(cursor, sizes.specials);
  bvNumbers_ = Carve<IndexedNumberEntry>(cursor, sizes.bvNumbers);
  disaNumbers_ = Carve<IndexedNumberEntry>(cursor, sizes.disaNumbers);
  // Sizes are kept only after a successful allocation. Every Put and accessor checks its index
  // against them.
  sizes_ = sizes;
  return true;
}

// This frees the block and resets every count, the TR and RM keys and the four queue keys, leaving
// nothing pointing into freed memory.
void PbxDeviceDirectory::Clear() {
  if (block_ != nullptr) FreeMemory(block_);
  block_ = nullptr;
  sizes_ = {};
  extensions_ = nullptr;
  trunks_ = nullptr;
  doorPhones_ = disa_ = pagingOut_ = pagingIn_ = bv_ = nullptr;
  features_ = specials_ = nullptr;
  bvNumbers_ = disaNumbers_ = nullptr;
  extensionsUsed_ = trunksUsed_ = 0;
  tr_ = rm_ = 0;
  std::memset(queues_, 0, sizeof queues_);
}

int PbxDeviceDirectory::PutKey(uint32_t* table, uint32_t size, uint32_t index, uint32_t key) {
  // Returns 0 when the table wasn't allocated or the index is past its size, and 1 once the key is
  // stored.
  if (table == nullptr || index >= size) return 0;
  table[index] = key;
  return 1;
}

int PbxDeviceDirectory::PutExtension(uint32_t index, uint16_t deviceId, const char* number,
                                     uint32_t key) {
  if (extensions_ == nullptr || index >= sizes_.extensions) return 0;
  ExtensionEntry& e = extensions_[index];
  e.deviceId = deviceId;
  CopyDigits(e.number, number, number != nullptr ? TextLength(number, 4) : 0);
  e.key = key;
  // The used count becomes the highest index put plus 1. Lower indices never put stay zeroed, with
  // device ID 0, and still count as used.
  if (index + 1 > extensionsUsed_) extensionsUsed_ = index + 1;
  return 1;
}

int PbxDeviceDirectory::PutTrunk(uint32_t index, uint16_t trunkNumber, uint32_t key) {
  if (trunks_ == nullptr || index >= sizes_.trunks) return 0;
  trunks_[index] = {trunkNumber, key};
  if (index + 1 > trunksUsed_) trunksUsed_ = index + 1;
  return 1;
}

int PbxDeviceDirectory::PutDoorPhone(uint32_t index, uint32_t key) {
  return PutKey(doorPhones_, sizes_.doorPhones, index, key);
}
int PbxDeviceDirectory::PutDisa(uint32_t index, uint32_t key) {
  return PutKey(disa_, sizes_.disa, index, key);
}
int PbxDeviceDirectory::PutPagingOut(uint32_t index, uint32_t key) {
  return PutKey(pagingOut_, sizes_.pagingOut, index, key);
}
int PbxDeviceDirectory::PutPagingIn(uint32_t index, uint32_t key) {
  return PutKey(pagingIn_, sizes_.pagingIn, index, key);
}
// TR and RM each hold one key, with no table, so the store always succeeds.
int PbxDeviceDirectory::PutTr(uint32_t key) {
  tr_ = key;
  return 1;
}
int PbxDeviceDirectory::PutQueue(uint32_t index, uint32_t key) {
  // The queue keys have a fixed room of 4, held in the order QO, QH, QIO, QIH that DecodeDevice
  // maps its subkinds onto.
  return PutKey(queues_, 4, index, key);
}
int PbxDeviceDirectory::PutRm(uint32_t key) {
  rm_ = key;
  return 1;
}
int PbxDeviceDirectory::PutBv(uint32_t index, uint32_t key) {
  return PutKey(bv_, sizes_.bv, index, key);
}

int PbxDeviceDirectory::PutFeature(uint32_t index, uint8_t type, uint16_t number,
                                   const char* digits, uint32_t len) {
  if (features_ == nullptr || index >= sizes_.features) return 0;
  features_[index].type = type;
  features_[index].number = number;
  // len is capped at 4 by CopyDigits, so longer digits are cut to their first four.
  CopyDigits(features_[index].digits, digits, len);
  return 1;
}

int PbxDeviceDirectory::PutSpecial(uint32_t index, uint8_t type, uint16_t number,
                                   const char* digits, uint32_t len) {
  if (specials_ == nullptr || index >= sizes_.specials) return 0;
  specials_[index].type = type;
  specials_[index].number = number;
  CopyDigits(specials_[index].digits, digits, len);
  return 1;
}

int PbxDeviceDirectory::PutBvNumber(uint32_t index, uint16_t number, const char* digits,
                                    uint32_t len) {
  if (bvNumbers_ == nullptr || index >= sizes_.bvNumbers) return 0;
  bvNumbers_[index].number = number;
  CopyDigits(bvNumbers_[index].digits, digits, len);
  return 1;
}

int PbxDeviceDirectory::PutDisaNumber(uint32_t index, uint16_t number, const char* digits,
                                      uint32_t len) {
  if (disaNumbers_ == nullptr || index >= sizes_.disaNumbers) return 0;
  disaNumbers_[index].number = number;
  CopyDigits(disaNumbers_[index].digits, digits, len);
  return 1;
}

void PbxDeviceDirectory::SortExtensions() {
  // This must run after the extensions are put and before DecodeDevice or FindExtensionById,
  // because both binary-search this table by device ID.
  InsertionSort(extensions_, extensionsUsed_,
                [](const ExtensionEntry& e) { return static_cast<uint32_t>(e.deviceId); });
}

void PbxDeviceDirectory::SortTrunks() {
  // Sorting by trunk number is what DecodeDevice's trunk search depends on.
  InsertionSort(trunks_, trunksUsed_,
                [](const TrunkEntry& e) { return static_cast<uint32_t>(e.trunkNumber); });
}

int32_t PbxDeviceDirectory::OneKey(uint32_t key, uint32_t* keys, uint32_t capacity) const {
  // One key is written. A null array or a capacity of 0 gives kDecodeNoRoom instead.
  if (keys == nullptr || capacity == 0) return kDecodeNoRoom;
  keys[0] = key;
  return 1;
}

int32_t PbxDeviceDirectory::DecodeDevice(const uint8_t* param, uint32_t length, uint32_t* keys,
                                         uint32_t capacity) const {
  // The parameter's kind is its first byte. A null keys array is treated as capacity 0, so any
  // kind that finds a key answers kDecodeNoRoom.
  if (param == nullptr || length == 0) return kDecodeUnknownKind;
  if (keys == nullptr) capacity = 0;
  switch (param[0]) {
    case kParamExtension: {
      if (length < 3) return kDecodeNotFound;
      uint32_t id = U16(param + 1);
      // A non-zero device ID in bytes 1-2 is found by binary search. An ID of 0 falls through to
      // matching the number text instead.
      if (id != 0) {
        int64_t i = Search(extensions_, extensionsUsed_, id,
                           [](const ExtensionEntry& e) { return uint32_t{e.deviceId}; });
        if (i < 0) return kDecodeNotFound;
        return OneKey(extensions_[i].key, keys, capacity);
      }
      // No device ID: the number text from byte 5 to its NUL or the parameter's end.
      if (length <= 5) return kDecodeNotFound;
      const char* text = reinterpret_cast<const char*>(param + 5);
      uint32_t textLength = TextLength(text, length - 5);
      // Only 1 to 4 digits can match a stored number. Each entry is then compared for the exact
      // same length, so "20" does not match "201".
      if (textLength == 0 || textLength > 4) return kDecodeNotFound;
      for (uint32_t i = 0; i < extensionsUsed_; ++i) {
        const ExtensionEntry& e = extensions_[i];
        if (TextLength(e.number, 4) == textLength && std::memcmp(e.number, text, textLength) == 0) {
          return OneKey(e.key, keys, capacity);
        }
      }
      return kDecodeNotFound;
    }
    case kParamTrunk: {
      // The trunk number sits in bytes 3-4, so a trunk parameter needs at least 5 bytes.
      if (length < 5) return kDecodeNotFound;
      int64_t i = Search(trunks_, trunksUsed_, U16(param + 3),
                         [](const TrunkEntry& e) { return uint32_t{e.trunkNumber}; });
      if (i < 0) return kDecodeNotFound;
      return OneKey(trunks_[i].key, keys, capacity);
    }
    case kParamDoorPhone:
    case kParamDisa: {
      // Byte 1 is a 1-based index, so 2 reads the table's second key. Capacity is checked before
      // the index, so no-room wins over not-found.
      if (capacity == 0) return kDecodeNoRoom;
      const uint32_t* table = param[0] == kParamDoorPhone ? doorPhones_ : disa_;
      uint32_t size = param[0] == kParamDoorPhone ? sizes_.doorPhones : sizes_.disa;
      if (length < 2 || param[1] < 1 || param[1] > size) return kDecodeNotFound;
      return OneKey(table[param[1] - 1], keys, capacity);
    }
    case kParamPaging: {
      // Paging answers 0, not kDecodeNotFound, for every malformed or empty case.
      if (length < 2) return 0;
      if (param[1] == 1) {
        if (length < 3) return 0;
        // For subkind 1, bit 1 of byte 2 selects all outgoing keys and bit 2 all incoming ones.
        // For example, byte 2 = 3 with 2 outgoing and 1 incoming writes out[0], out[1], in[0] and
        // returns 3.
        uint32_t out = (param[2] & 1) != 0 ? sizes_.pagingOut : 0;
        uint32_t in = (param[2] & 2) != 0 ? sizes_.pagingIn : 0;
        if (param[2] < 1 || param[2] > 3) return 0;
        if (out + in == 0) return 0;
        if (keys == nullptr || capacity < out + in) return kDecodeNoRoom;
        for (uint32_t i = 0; i < out; ++i) keys[i] = pagingOut_[i];
        for (uint32_t i = 0; i < in; ++i) keys[out + i] = pagingIn_[i];
        return static_cast<int32_t>(out + in);
      }
      if (param[1] == 2 || param[1] == 3) {
        if (capacity == 0) return kDecodeNoRoom;
        const uint32_t* table = param[1] == 2 ? pagingOut_ : pagingIn_;
        uint32_t size = param[1] == 2 ? sizes_.pagingOut : sizes_.pagingIn;
        // Subkinds 2 and 3 pick one outgoing or incoming key by the 1-based index in byte 3.
        if (length < 4 || param[3] == 0 || param[3] > size) return 0;
        return OneKey(table[param[3] - 1], keys, capacity);
      }
      return 0;
    }
    case kParamQueue: {
      if (capacity == 0) return kDecodeNoRoom;
      if (length < 4) return kDecodeNotFound;
      // Subkinds 1..4 name QH, QO, QIH, QIO; the table holds QO, QH, QIO, QIH.
      static constexpr uint32_t kQueueIndex[] = {1, 0, 3, 2};
      uint8_t subkind = param[3];
      // Subkind 0 gives the TR key. Otherwise the subkind is mapped onto the stored order, so
      // subkind 1 (QH) reads queues_[1].
      if (subkind == 0) return OneKey(tr_, keys, capacity);
      if (subkind > 4) return kDecodeNotFound;
      return OneKey(queues_[kQueueIndex[subkind - 1]], keys, capacity);
    }
    case kParamRm:
      // RM needs no length check: the single key is written whenever there is room.
      return OneKey(rm_, keys, capacity);
    case kParamBv: {
      if (capacity == 0) return kDecodeNoRoom;
      // Byte 1 is a 1-based index into the BV keys, checked against their allocated size.
      if (length < 2 || param[1] < 1 || param[1] > sizes_.bv) return kDecodeNotFound;
      return OneKey(bv_[param[1] - 1], keys, capacity);
    }
    default:
      return kDecodeUnknownKind;
  }
}

int32_t PbxDeviceDirectory::EncodeDevice(uint32_t key, uint8_t* buffer, uint32_t capacity) const {
  if (ctiVersion_ == nullptr) return kEncodeNoVersion;
  // The key's upper 16 bits are a line index, described by lines_. A null buffer is treated as
  // capacity 0, and CTI versions at or above 0x13000 add the device ID and trunk value.
  uint32_t index = key >> 16;
  DirectoryLine line;
  if (lines_ == nullptr || index >= lines_->LineCount() || !lines_->DescribeLine(index, line)) {
    return kEncodeBad;
  }
  if (buffer == nullptr) capacity = 0;
  const bool newer = *ctiVersion_ >= 0x13000;
  switch (line.kind) {
    case kParamExtension: {
      if (capacity < 10) return kEncodeNoRoom;
      uint32_t numberLength = TextLength(line.dialNumber, 4);
      // Ten zeroed bytes hold the number text from byte 5. For example, "201" returns 8. Bytes 3-4
      // stay zero below the newer version.
      std::memset(buffer, 0, 10);
      buffer[0] = kParamExtension;
      if (newer) {
        buffer[3] = static_cast<uint8_t>(line.deviceId >> 8);
        buffer[4] = static_cast<uint8_t>(line.deviceId);
      }
      std::memcpy(buffer + 5, line.dialNumber, numberLength);
      return static_cast<int32_t>(5 + numberLength);
    }
    case kParamTrunk: {
      if (capacity < 5) return kEncodeNoRoom;
      // The trunk number is the decimal value of the dial number. For example, "12" gives bytes
      // 3-4 = 0, 12.
      uint32_t number = Atoi(line.dialNumber, 4);
      buffer[0] = kParamTrunk;
      buffer[1] = newer ? static_cast<uint8_t>(line.trunkValue >> 8) : 0;
      buffer[2] = newer ? static_cast<uint8_t>(line.trunkValue) : 0;
      buffer[3] = static_cast<uint8_t>(number >> 8);
      buffer[4] = static_cast<uint8_t>(number);
      return 5;
    }
    case kParamDoorPhone:
    case kParamDisa:
      if (capacity < 2) return kEncodeNoRoom;
      buffer[0] = static_cast<uint8_t>(line.kind);
      buffer[1] = static_cast<uint8_t>(Atoi(line.dialNumber, 4));
      return 2;
    case kParamPaging: {
      if (capacity < 4) return kEncodeNoRoom;
      // The outgoing keys are searched first, then the incoming ones. The 1-based index found is
      // written in byte 3, and a key in neither table is bad.
      for (uint32_t i = 0; i < sizes_.pagingOut; ++i) {
        if (pagingOut_[i] != key) continue;
        buffer[0] = kParamPaging;
        buffer[1] = 2;
        buffer[2] = 1;
        buffer[3] = static_cast<uint8_t>(i + 1);
        return 4;
      }
      for (uint32_t i = 0; i < sizes_.pagingIn; ++i) {
        if (pagingIn_[i] != key) continue;
        buffer[0] = kParamPaging;
        buffer[1] = 3;
        buffer[2] = 2;
        buffer[3] = static_cast<uint8_t>(i + 1);
        return 4;
      }
      return kEncodeBad;
    }
    case kParamQueue: {
      if (capacity < 8) return kEncodeNoRoom;
      // Only the line named TR encodes as a queue, always as the same 8 bytes.
      if (std::strncmp(line.name, "TR", sizeof line.name) != 0) return kEncodeBad;
      static constexpr uint8_t kTr[8] = {kParamQueue, 0, 0, 0, 0, 1, 0, 0};
      std::memcpy(buffer, kTr, sizeof kTr);
      return 8;
    }
    case kParamRm:
      if (capacity < 2) return kEncodeNoRoom;
      // Only the line named RM encodes, as 2 fixed bytes.
      if (std::strncmp(line.name, "RM", sizeof line.name) != 0) return kEncodeBad;
      buffer[0] = kParamRm;
      buffer[1] = 1;
      return 2;
    default:
      return kEncodeBad;
  }
}

uint32_t PbxDeviceDirectory::FindExtensionById(uint16_t deviceId) const {
  // An absent device ID gives 0, so callers can't tell that apart from a stored key of 0.
  int64_t i = Search(extensions_, extensionsUsed_, deviceId,
                     [](const ExtensionEntry& e) { return uint32_t{e.deviceId}; });
  return i < 0 ? 0 : extensions_[i].key;
}

void PbxDeviceDirectory::FindFeatureNumber(const uint8_t* param, uint32_t length,
                                           char digits[4]) const {
  // Only 6- or 8-byte parameters are looked up. A feature parameter takes its type from byte 3,
  // while queue subkinds 1 and 3 map to types 7 and 11. The first used entry matching type and
  // bytes 4-5 is copied, and digits stay untouched when none matches.
  if (param == nullptr || digits == nullptr || (length != 6 && length != 8)) return;
  uint8_t type = 0;
  if (param[0] == kParamFeature) {
    type = param[3];
  } else if (param[0] == kParamQueue && (param[3] == 1 || param[3] == 3)) {
    type = param[3] == 1 ? 7 : 11;
  } else {
    return;
  }
  uint32_t number = U16(param + 4);
  for (uint32_t i = 0; i < sizes_.features; ++i) {
    const NumberEntry& e = features_[i];
    if (Used(e.digits) && e.type == type && e.number == number) {
      std::memcpy(digits, e.digits, 4);
      return;
    }
  }
}

int PbxDeviceDirectory::FindSpecialDevice(const uint8_t* param, uint32_t length,
                                          char digits[4]) const {
  if (param == nullptr || length != 8) return 1;
  // For an 8-byte queue parameter, the first used special entry matching byte 3's type and bytes
  // 4-5's number is copied and 1 returned. It returns 0 when none matches, the kind isn't a queue
  // or digits is null.
  if (param[0] != kParamQueue || digits == nullptr) return 0;
  uint32_t number = U16(param + 4);
  for (uint32_t i = 0; i < sizes_.specials; ++i) {
    const NumberEntry& e = specials_[i];
    if (Used(e.digits) && e.type == param[3] && e.number == number) {
      std::memcpy(digits, e.digits, 4);
      return 1;
    }
  }
  return 0;
}

void PbxDeviceDirectory::FindIndexDevice(const uint8_t* param, uint32_t length,
                                         char digits[4]) const {
  // Only a 2-byte BV parameter is looked up. Byte 1 is matched against each used entry's number,
  // and digits stay untouched on no match.
  if (param == nullptr || digits == nullptr || length != 2 || param[0] != kParamBv) return;
  for (uint32_t i = 0; i < sizes_.bvNumbers; ++i) {
    const IndexedNumberEntry& e = bvNumbers_[i];
    if (Used(e.digits) && e.number == param[1]) {
      std::memcpy(digits, e.digits, 4);
      return;
    }
  }
}

int PbxDeviceDirectory::IsFeatureNumber(const char* digits, uint32_t count) const {
  if (digits == nullptr || count > 4) return 0;
  for (uint32_t i = 0; i < sizes_.features; ++i) {
    const NumberEntry& e = features_[i];
    // Only count bytes are compared, so this is a prefix test: "1" with count 1 matches a stored
    // "15", and count 0 matches any used entry.
    if (Used(e.digits) && std::memcmp(e.digits, digits, count) == 0) return 1;
  }
  return 0;
}

const IndexedNumberEntry* PbxDeviceDirectory::DisaNumber(uint32_t index) const {
  // Disa, Feature and Special are bounded by the allocated sizes. Extension and Trunk are bounded
  // by the used counts, and any index out of range gives null.
  return index < sizes_.disaNumbers ? &disaNumbers_[index] : nullptr;
}
const NumberEntry* PbxDeviceDirectory::Feature(uint32_t index) const {
  return index < sizes_.features ? &features_[index] : nullptr;
}
const NumberEntry* PbxDeviceDirectory::Special(uint32_t index) const {
  return index < sizes_.specials ? &specials_[index] : nullptr;
}
const ExtensionEntry* PbxDeviceDirectory::Extension(uint32_t index) const {
  return index < extensionsUsed_ ? &extensions_[index] : nullptr;
}
const TrunkEntry* PbxDeviceDirectory::Trunk(uint32_t index) const {
  return index < trunksUsed_ ? &trunks_[index] : nullptr;
}

PbxDeviceDirectory* DirectoryOf(CVN2448Driver& instance) {
  // The result is null when the instance has no directory part or its part is some other
  // DeviceDirectory.
  return dynamic_cast<PbxDeviceDirectory*>(instance.parts.directory.get());
}

std::unique_ptr<DeviceDirectory> MakePbxDeviceDirectory(CVN2448Driver& owner) {
  // The directory holds the address of the owner's CTI version, so it must not outlive the
  // instance whose parts own it.
  return std::make_unique<PbxDeviceDirectory>(&owner.pbx.ctiVersion);
}

}  // namespace qrvn::provider
