// A PBX for the session tests: it answers the start-up requests of a provider instance through
// the instance's DataComm entry point, with the record formats of the real PBX, pages of a few
// records, and faults on request (a failed exchange, negative replies, cut replies).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qrvn::testing {

using Bytes = std::vector<uint8_t>;

// One extension as the PBX reports it; `device` is the key that orders and pages the extension
// records.
struct FakeExtension {
  uint16_t device;
  std::string number;
  std::string name;
  uint8_t type = 0;
  uint16_t attribute = 0;
};
// One trunk; `number` is its paging key, and `type` and `value` go straight into the record.
struct FakeTrunk {
  uint16_t number;
  uint8_t type = 0;
  uint16_t value = 0;
};
// One group; its record key is `type` shifted left 16 bits and ORed with `number`, and the member
// download (code 106) finds it by `number` and `SubkindOf(type)`.
struct FakeGroup {
  uint8_t type;
  uint16_t number;
  std::string dial;
  std::vector<Bytes> members;  // device parameters
  bool refuseMembers = false;  // negative reply with cause 9
};

class FakePbx {
 public:
  // Version answers in order (the last one repeats); "!" fails that exchange.
  std::vector<std::string> versions = {"1.320"};
  uint8_t modelCode = 1;
  std::string rom = "VN1632 V4.11";
  std::string country = "1";
  // A capacity entry with size 2 is sent as two big-endian bytes; any other size is sent as one
  // byte, keeping only the low 8 bits of the value.
  std::map<uint8_t, std::pair<uint32_t, uint8_t>> capacity;  // tag -> (value, size)
  std::vector<FakeExtension> extensions;
  std::vector<FakeTrunk> trunks;
  std::vector<std::pair<uint8_t, std::string>> disa, bv, features;
  std::map<uint16_t, std::string> parameters;  // system parameters
  std::vector<FakeGroup> groups;
  // The most records one paged reply holds; unpaged requests get every record.
  uint32_t pageRecords = 5;
  // Compared with the position of the request in `requests`, so failed exchanges count as well.
  int failExchange = -1;         // the number (from 0) of the exchange that fails
  bool refuseBvNumbers = false;  // the BV number download gets a negative reply
  bool shortMapReplies = false;  // member map replies of two bytes
  // Every request in arrival order, including those whose exchange failed; `Count` and the version
  // choice both read it.
  std::vector<Bytes> requests;

  // Fills the capacity tags from the device lists and the given counts.
  void SetCounts(uint8_t doors, uint8_t pagingOut, uint8_t pagingIn) {
    // Takes the list sizes at the time of the call, so the lists must be filled first.
    capacity[6] = {static_cast<uint32_t>(extensions.size()), 2};
    capacity[7] = {static_cast<uint32_t>(trunks.size()), 2};
    capacity[9] = {doors, 1};
    capacity[10] = {static_cast<uint32_t>(disa.size()), 1};
    capacity[11] = {pagingOut, 1};
    capacity[24] = {pagingIn, 1};
  }

  // Counts the requests with this code.
  size_t Count(uint8_t code) const {
    size_t n = 0;
    for (const Bytes& r : requests) n += r[0] == code ? 1 : 0;
    return n;
  }

  // Answers one request; a negative value for a failed exchange.
  int32_t Answer(const uint8_t* request, int32_t length, uint8_t* reply, int32_t size) {
    Bytes req(request, request + length);
    int index = static_cast<int>(requests.size());
    requests.push_back(req);
    // The request is stored before this check, so a failed exchange still uses up its number and
    // counts for `Count`.
    if (index == failExchange) return -3;
    Bytes out = Reply(req);
    if (out.empty()) return -3;
    // A reply longer than the caller's buffer is cut to `size` bytes, and the cut length is
    // returned.
    int32_t n = static_cast<int32_t>(out.size()) < size ? static_cast<int32_t>(out.size()) : size;
    std::memcpy(reply, out.data(), static_cast<size_t>(n));
    return n;
  }

 private:
  struct Param {
    uint8_t tag;
    Bytes value;
  };
  // Builds a message as `code`, `kind`, two zero bytes, then tag, two-byte big-endian length and
  // value for each parameter, then the raw tail; kind 2 is a positive reply and kind 3 a negative
  // one. For example, tag 1 with value {5} adds 01 00 01 05.
  static Bytes Message(uint8_t code, uint8_t kind, const std::vector<Param>& params,
                       const Bytes& tail = {}) {
    Bytes m = {code, kind, 0, 0};
    for (const Param& p : params) {
      m.push_back(p.tag);
      m.push_back(static_cast<uint8_t>(p.value.size() >> 8));
      m.push_back(static_cast<uint8_t>(p.value.size()));
      m.insert(m.end(), p.value.begin(), p.value.end());
    }
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  }
  // Only the low 16 bits are kept, high byte first; for example, 0x1234 gives {0x12, 0x34}.
  static Bytes U16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
  static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
  // The parameters of a request by tag.
  static std::map<uint8_t, Bytes> Params(const Bytes& m) {
    std::map<uint8_t, Bytes> out;
    size_t p = 4;
    // Parsing starts after the four header bytes. Fewer than three bytes left ends it, and a
    // repeated tag keeps its last value.
    while (p + 3 <= m.size()) {
      uint8_t tag = m[p];
      size_t len = (static_cast<size_t>(m[p + 1]) << 8) | m[p + 2];
      p += 3;
      out[tag] = Bytes(m.begin() + static_cast<long>(p), m.begin() + static_cast<long>(p + len));
      p += len;
    }
    return out;
  }

  // The record is laid out as device (2 bytes), 1, then the number and the name each with a
  // one-byte length, then type, 1, four zeros, attribute (2 bytes) and a final 0.
  static Bytes ExtensionRecord(const FakeExtension& e) {
    Bytes r = U16(e.device);
    r.push_back(1);
    r.push_back(static_cast<uint8_t>(e.number.size()));
    r.insert(r.end(), e.number.begin(), e.number.end());
    r.push_back(static_cast<uint8_t>(e.name.size()));
    r.insert(r.end(), e.name.begin(), e.name.end());
    r.insert(r.end(), {e.type, 1, 0, 0, 0, 0});
    Bytes attribute = U16(e.attribute);
    r.insert(r.end(), attribute.begin(), attribute.end());
    r.push_back(0);
    return r;
  }
  static Bytes TrunkRecord(const FakeTrunk& t) {
    Bytes r = U16(t.number);
    // A zero, then the two-character text CO with its length byte, then the trunk type.
    r.insert(r.end(), {0, 2, 'C', 'O', t.type});
    Bytes v = U16(t.value);
    r.insert(r.end(), v.begin(), v.end());
    r.insert(r.end(), {0, 0, 0});
    return r;
  }
  static Bytes GroupRecord(const FakeGroup& g) {
    Bytes r = {g.type};
    Bytes n = U16(g.number);
    r.insert(r.end(), n.begin(), n.end());
    r.push_back(static_cast<uint8_t>(g.dial.size()));
    r.insert(r.end(), g.dial.begin(), g.dial.end());
    r.insert(r.end(), {0, 0, 0, 0, 0});
    return r;
  }

  // A paged (or single) device data reply: records with a key above the request's key.
  Bytes Records(uint8_t code, uint8_t deviceClass, const std::map<uint8_t, Bytes>& params,
                const std::vector<std::pair<uint32_t, Bytes>>& records, bool twoByteCount) {
    // Tag 3 carries the four-byte big-endian key of the last record already received. For example,
    // with keys 101 to 108 and five records a page, key 0 gives 101 to 105; then key 105 gives 106
    // to 108 with a count of 3.
    bool paged = params.count(3) != 0;
    uint32_t key = 0;
    if (paged) {
      const Bytes& k = params.at(3);
      key = (uint32_t{k[0]} << 24) | (uint32_t{k[1]} << 16) | (uint32_t{k[2]} << 8) | k[3];
    }
    Bytes tail;
    uint32_t n = 0;
    auto sorted = records;  // the PBX pages in the order of its keys
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [recordKey, bytes] : paged ? sorted : records) {
      // `continue` rather than `break`: once a page is full, the remaining records are simply
      // skipped.
      if (paged && (recordKey <= key || n == pageRecords)) continue;
      tail.insert(tail.end(), bytes.begin(), bytes.end());
      ++n;
    }
    Bytes count = twoByteCount ? U16(n) : Bytes{static_cast<uint8_t>(n)};
    return Message(code, 2, {{1, {deviceClass}}, {2, count}}, tail);
  }

  Bytes Reply(const Bytes& req) {
    uint8_t code = req[0];
    auto params = Params(req);
    switch (code) {
      case 185: {
        // The current request is already in `requests`, so the first version request reads index
        // 0; past the end of the list, the last answer repeats.
        size_t i = Count(185) - 1;
        const std::string& v = versions[i < versions.size() ? i : versions.size() - 1];
        // An empty reply makes `Answer` return -3.
        if (v == "!") return {};
        std::vector<Param> p = {
            {1, {modelCode}}, {2, {1}}, {3, Text(v)}, {4, Text(rom)}, {5, Text(country)}};
        // Capacity tags follow tags 1 to 5 in ascending order.
        for (const auto& [tag, value] : capacity) {
          p.push_back({tag, value.second == 2 ? U16(value.first)
                                              : Bytes{static_cast<uint8_t>(value.first)}});
        }
        return Message(code, 2, p);
      }
      case 188: {
        // The parameter number comes from the two bytes of request tag 3. An unknown number gets
        // an empty text.
        uint16_t number = static_cast<uint16_t>((params[3][0] << 8) | params[3][1]);
        Bytes v = U16(number);
        std::string c = parameters.count(number) ? parameters[number] : "";
        v.push_back(0);
        v.push_back(static_cast<uint8_t>(c.size()));
        // The length byte gives the full text length, but exactly four text bytes follow: cut, or
        // padded with zeros. For example, "12" gives `number`, 0, 2, '1', '2', 0, 0.
        for (size_t i = 0; i < 4; ++i) v.push_back(i < c.size() ? static_cast<uint8_t>(c[i]) : 0);
        return Message(code, 2, {{1, {1}}, {2, {1}}, {3, v}});
      }
      case 143: {
        // A request without a class gets 0, which falls to `default` and fails the exchange.
        uint8_t deviceClass = params[1].empty() ? 0 : params[1][0];
        std::vector<std::pair<uint32_t, Bytes>> records;
        switch (deviceClass) {
          case 1:
            for (const auto& e : extensions) records.push_back({e.device, ExtensionRecord(e)});
            return Records(code, 1, params, records, true);
          case 2:
            for (const auto& t : trunks) records.push_back({t.number, TrunkRecord(t)});
            return Records(code, 2, params, records, true);
          case 4:
          case 8:
          case 28: {
            // The negative reply carries cause bytes {9, 9} under tag 1.
            if (deviceClass == 8 && refuseBvNumbers) return Message(code, 3, {{1, {9, 9}}});
            // Class 4 reads `disa`, class 8 reads `bv`, and class 28 reads `features`; each record
            // is keyed by its index and the count is one byte.
            const auto& list = deviceClass == 4 ? disa : deviceClass == 8 ? bv : features;
            for (const auto& [index, number] : list) {
              Bytes r = {index, static_cast<uint8_t>(number.size())};
              r.insert(r.end(), number.begin(), number.end());
              r.insert(r.end(), {0, 0, 0});
              records.push_back({index, r});
            }
            return Records(code, deviceClass, params, records, false);
          }
          case 7:
            for (const auto& g : groups) {
              records.push_back({(uint32_t{g.type} << 16) | g.number, GroupRecord(g)});
            }
            return Records(code, 7, params, records, true);
          case 32: {
            // Only two bytes, without the zero header bytes or any parameter.
            if (shortMapReplies) return {code, 2};
            const Bytes& g = params[2];
            // Echoes bytes 3 to 5 of request tag 2, then a fixed map.
            Bytes v = {g[3], g[4], g[5], 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
            return Message(code, 2, {{1, {32}}, {2, v}});
          }
          default:
            return {};
        }
      }
      case 106: {
        const Bytes& g = params[1];
        // Byte 3 of tag 1 is the subkind and bytes 4 and 5 are the number. The first matching
        // group answers; with no match, the reply has no member list (tag 3).
        uint16_t number = static_cast<uint16_t>((g[4] << 8) | g[5]);
        for (const auto& group : groups) {
          if (group.number != number || SubkindOf(group.type) != g[3]) continue;
          if (group.refuseMembers) return Message(code, 3, {{1, {9, 9}}});
          // The member count is two bytes, and each member follows with a one-byte length.
          Bytes v = U16(static_cast<uint32_t>(group.members.size()));
          for (const Bytes& m : group.members) {
            v.push_back(static_cast<uint8_t>(m.size()));
            v.insert(v.end(), m.begin(), m.end());
          }
          return Message(code, 2, {{1, g}, {3, v}});
        }
        return Message(code, 2, {{1, g}});
      }
      default:
        // Any other request gets a positive reply with no parameters.
        return {code, 2, 0, 0};
    }
  }

 public:
  // The queue subkind of a group record type.
  static uint8_t SubkindOf(uint8_t type) {
    // 38 is tested before the range 35 to 39, so it gives 4, while 35, 36, 37 and 39 give 3; 23
    // gives 2 and every other type gives 1.
    if (type == 23) return 2;
    if (type == 38) return 4;
    if (type >= 35 && type <= 39) return 3;
    return 1;
  }
};

}  // namespace qrvn::testing
