// The start-up dialogue of the default PBX (a VN1632 with CTI 1.320) through the real link
// driver's DataComm, as the provider runs it: session open, version, extension and trunk
// records, access codes, DISA and feature numbers, groups with their member maps and lists,
// and event registration. It runs unpaced (the baseline), then with every byte paced at 9600
// and 19200 baud; each run is reported against the unpaced one and against the wire time of
// the bytes it exchanged. Time runs at real speed (QRVN_TIME_SCALE=1): the link driver's line
// reset before each run takes about five seconds.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/integration/link_client.h"
#include "bench/integration/paced_line.h"

namespace {

using qrvn::bench::BuildRequest;
using qrvn::bench::Bytes;
using qrvn::bench::SteadyClock;

uint32_t U16(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

struct Entry {
  uint8_t tag;
  size_t offset;
  size_t length;
};

// The parameters of a reply, up to a tag 0 or the end.
std::vector<Entry> Parse(const Bytes& m) {
  std::vector<Entry> out;
  size_t p = 4;
  while (p + 3 <= m.size() && m[p] != 0) {
    size_t length = U16(&m[p + 1]);
    if (p + 3 + length > m.size()) break;
    out.push_back({m[p], p + 3, length});
    p += 3 + length;
  }
  return out;
}

const Entry* ByTag(const std::vector<Entry>& entries, uint8_t tag) {
  for (const Entry& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

size_t ExtensionRecordSize(const uint8_t* r) {
  size_t l1 = r[3];
  size_t l2 = r[4 + l1];
  return 4 + l1 + 1 + l2 + 9;
}
uint32_t TwoByteKey(const uint8_t* r) {
  return U16(r);
}
size_t TrunkRecordSize(const uint8_t* r) {
  return 4 + r[3] + 6;
}
size_t IndexedRecordSize(const uint8_t* r) {
  return 2 + r[1] + 3 + r[2 + r[1]];
}
uint32_t IndexedKey(const uint8_t* r) {
  return r[0];
}
size_t GroupRecordSize(const uint8_t* r) {
  return 9 + r[3];
}
uint32_t GroupKey(const uint8_t* r) {
  return (static_cast<uint32_t>(r[0]) << 16) | U16(r + 1);
}

// The start-up dialogue through the link driver; each exchange is checked just enough to
// keep the dialogue on its path, and the first failure ends it.
class Dialogue {
 public:
  // Connects the link driver at baud; Error() is set when that fails.
  explicit Dialogue(uint32_t baud) : link_(QRVN_LINKDRIVER_MODULE, baud) {}

  // Runs the whole start-up dialogue; false with Error() set at the first failure.
  bool Run();
  const std::string& Error() const { return link_.Error(); }

 private:
  bool Exchange(const Bytes& request, Bytes& reply, size_t replySize = 2048) {
    return link_.Exchange(request, reply, replySize);
  }
  // Pages through one device class; appends every record byte to *all.
  bool Download(uint8_t deviceClass, size_t countBytes, size_t bufferSize,
                size_t (*recordSize)(const uint8_t*), uint32_t (*keyOf)(const uint8_t*),
                Bytes* all = nullptr);

  qrvn::bench::LinkClient link_;
};

bool Dialogue::Download(uint8_t deviceClass, size_t countBytes, size_t bufferSize,
                        size_t (*recordSize)(const uint8_t*), uint32_t (*keyOf)(const uint8_t*),
                        Bytes* all) {
  const size_t start = countBytes == 2 ? 13 : 12;
  uint32_t key = 0;
  for (int page = 0; page < 1000; ++page) {
    Bytes k = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
               static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    Bytes r;
    if (!Exchange(BuildRequest(143, {{1, {deviceClass}}, {2, {0xFF, 0xFF}}, {3, k}}), r,
                  bufferSize)) {
      return false;
    }
    std::vector<Entry> e = Parse(r);
    if (e.size() < 2) {
      link_.Fail("class " + std::to_string(deviceClass) + ": no record count");
      return false;
    }
    uint32_t n = e[1].length == 0 ? 0 : countBytes == 2 ? U16(&r[e[1].offset]) : r[e[1].offset];
    if (n == 0) return true;
    size_t p = start;
    const uint8_t* last = nullptr;
    for (uint32_t i = 0; i < n && p < r.size(); ++i) {
      last = &r[p];
      p += recordSize(&r[p]);
    }
    if (last == nullptr || p != r.size()) {
      link_.Fail("class " + std::to_string(deviceClass) + ": records do not end with the reply");
      return false;
    }
    if (all != nullptr) all->insert(all->end(), r.begin() + static_cast<long>(start), r.end());
    key = keyOf(last);
  }
  link_.Fail("class " + std::to_string(deviceClass) + ": no end of the pages");
  return false;
}

bool Dialogue::Run() {
  if (!link_.Ok()) return false;
  Bytes r;
  if (!Exchange(BuildRequest(1), r)) return false;  // session open

  if (!Exchange(BuildRequest(185, {{1, {1}}, {2, {'1', '.', '3', '2', '0'}}}), r)) return false;
  std::vector<Entry> v = Parse(r);
  const Entry* extensions = ByTag(v, 6);
  const Entry* trunks = ByTag(v, 7);
  if (extensions == nullptr || trunks == nullptr) {
    link_.Fail("the version reply lacks the line counts");
    return false;
  }
  const size_t extensionBuffer = 66 * U16(&r[extensions->offset]);
  const size_t trunkBuffer = 58 * U16(&r[trunks->offset]) + 13;
  if (!Download(1, 2, extensionBuffer, ExtensionRecordSize, TwoByteKey)) return false;
  if (!Download(2, 2, trunkBuffer, TrunkRecordSize, TwoByteKey)) return false;

  for (uint8_t number : {18, 19, 26, 24, 23}) {  // feature access codes
    if (!Exchange(BuildRequest(188, {{1, {1}}, {2, {1}}, {3, {0, number}}}), r)) return false;
  }
  if (!Download(4, 1, 4096, IndexedRecordSize, IndexedKey)) return false;   // DISA numbers
  if (!Download(28, 1, 4096, IndexedRecordSize, IndexedKey)) return false;  // feature numbers

  // Group records, then each group's member map and member list.
  Bytes groups;
  if (!Download(7, 2, 2048, GroupRecordSize, GroupKey, &groups)) return false;
  for (size_t p = 0; p < groups.size(); p += GroupRecordSize(&groups[p])) {
    uint8_t type = groups[p];
    uint8_t sub = type == 23 ? 2 : type == 38 ? 4 : type >= 35 ? 3 : 1;
    Bytes group = {33, 0, 0, sub, groups[p + 1], groups[p + 2], 0, 0};
    if (!Exchange(BuildRequest(143, {{1, {32}}, {2, group}}), r)) return false;
    if (!Exchange(BuildRequest(106, {{1, group}}), r)) return false;
  }

  // Event registration of a CTI 1.3 and later PBX.
  const Bytes selectors[] = {{1, 0xFF, 0xFF, 0, 0, 0},          {2, 0, 0, 0xFF, 0xFF},
                             {0x21, 0, 0, 1, 0xFF, 0xFF, 0, 0}, {0x21, 0, 0, 2, 0xFF, 0xFF, 0, 0},
                             {0x21, 0, 0, 3, 0xFF, 0xFF, 0, 0}, {0x21, 0, 0, 4, 0xFF, 0xFF, 0, 0}};
  for (const Bytes& s : selectors) {
    if (!Exchange(BuildRequest(33, {{1, s}, {2, {0x7F, 0x1F, 0xFF, 0xF7}}, {3, {0x06, 0x1E}}}),
                  r)) {
      return false;
    }
  }
  return true;
}

struct Result {
  uint32_t baud = 0;
  double ms = 0;
  uint64_t bytes = 0;
};

// One run at a line speed (0: unpaced); false after a failure, reported on standard error.
bool RunAt(uint32_t baud, Result& result) {
  qrvn::pbxsim::LinkOptions options;
  options.baud = baud;
  qrvn::bench::PacedPbx pbx(qrvn::pbxsim::DefaultModel(), options);
  if (!pbx.Ok()) {
    std::fprintf(stderr, "simulator: %s\n", pbx.Error().c_str());
    return false;
  }
  Dialogue dialogue(baud);  // connecting resets the line first; not part of the measurement
  if (!dialogue.Error().empty()) {
    std::fprintf(stderr, "link driver: %s\n", dialogue.Error().c_str());
    return false;
  }
  pbx.RestartWire();
  SteadyClock::time_point start = SteadyClock::now();
  bool ok = dialogue.Run();
  result = {baud, qrvn::bench::MsSince(start), pbx.Wire().bytes};
  if (!ok) {
    std::fprintf(stderr, "dialogue at %u baud: %s\n", baud, dialogue.Error().c_str());
    pbx.DumpLog();
  }
  return ok;
}

}  // namespace

int main() {
  qrvn::bench::UseRealTime();
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) {
    std::fprintf(stderr, "no scratch folder for QRVN_ROOT\n");
    return 1;
  }
  std::vector<Result> results;
  for (uint32_t baud : {0u, 9600u, 19200u}) {
    Result result;
    if (!RunAt(baud, result)) return 1;
    results.push_back(result);
  }
  const Result& unpaced = results.front();
  std::printf("start-up dialogue, default PBX (VN1632, CTI 1.320), link driver over a pty\n");
  std::printf("%-8s %12s %8s %10s %12s %14s\n", "baud", "dialogue ms", "bytes", "wire ms",
              "vs unpaced", "vs wire time");
  std::printf("%-8s %12.1f %8llu %10s %12.2f %14s\n", "unpaced", unpaced.ms,
              static_cast<unsigned long long>(unpaced.bytes), "-", 1.0, "-");
  for (size_t i = 1; i < results.size(); ++i) {
    const Result& r = results[i];
    double wire = qrvn::bench::WireMs(r.bytes, r.baud);
    std::printf("%-8u %12.1f %8llu %10.1f %12.2f %14.3f\n", r.baud, r.ms,
                static_cast<unsigned long long>(r.bytes), wire,
                unpaced.ms > 0 ? r.ms / unpaced.ms : 0.0, wire > 0 ? r.ms / wire : 0.0);
  }
  return 0;
}
