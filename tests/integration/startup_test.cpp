// The real link driver (qrvnsdrv.so) connected over a pseudo-terminal to the PBX simulator
// runs the whole start-up dialogue through DataComm; every reply is read the way the
// provider reads it (positions, tags and byte offsets), with a codec of this test's own.
#include <gtest/gtest.h>

#include <bit>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pbxsim/simulator.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ReceiveCallback = int32_t (*)(uint32_t, const uint8_t*, int32_t);
using StatusCallback = int32_t (*)(uint32_t, int32_t, int32_t);
using ConnectFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, ReceiveCallback, StatusCallback);
using DisConnectFn = int32_t (*)(uint32_t);
using DataCommFn = int32_t (*)(uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t);

// Events and status reports the driver hands over (the callbacks carry no context).
struct Inbox {
  // Guards both lists: the driver's callbacks fill them and the test thread reads and clears them.
  std::mutex mutex;
  std::condition_variable cv;
  // One copy of each message OnReceive is given, in arrival order; a test waits on cv until it is
  // non-empty and clears it after checking.
  std::vector<Bytes> events;
  // Codes from OnStatus; nothing waits on them, and the whole-dialogue test expects none by its
  // end.
  std::vector<int32_t> statuses;
};
// A global because the callbacks get no context pointer, so it lives for the whole test process
// and is shared by every test in it.
Inbox g_inbox;

// Copies exactly length bytes under the lock, then wakes every waiter on cv.
int32_t OnReceive(uint32_t, const uint8_t* message, int32_t length) {
  std::lock_guard lock(g_inbox.mutex);
  g_inbox.events.emplace_back(message, message + length);
  g_inbox.cv.notify_all();
  return 1;
}

// Unlike OnReceive it does not notify, since no test waits for a status.
int32_t OnStatus(uint32_t, int32_t code, int32_t) {
  std::lock_guard lock(g_inbox.mutex);
  g_inbox.statuses.push_back(code);
  return 1;
}

// Big-endian 16-bit read: {0x01, 0x02} gives 258.
uint32_t U16(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

struct P {
  uint8_t tag;
  Bytes value;
};

// A request as the provider builds it: code, kind 1, sequence 0, flag 0, tag-length-values.
Bytes Build(uint8_t code, const std::vector<P>& params = {}) {
  // Four header bytes, then per parameter a tag, a big-endian 16-bit length and the value;
  // Build(185, {{1, {1}}}) gives {185, 1, 0, 0, 1, 0, 1, 1}.
  Bytes m = {code, 1, 0, 0};
  for (const P& p : params) {
    m.push_back(p.tag);
    m.push_back(static_cast<uint8_t>(p.value.size() >> 8));
    m.push_back(static_cast<uint8_t>(p.value.size()));
    m.insert(m.end(), p.value.begin(), p.value.end());
  }
  return m;
}

// A parameter located inside a message: offset is where its value starts, so values are read in
// place rather than copied.
struct Entry {
  uint8_t tag;
  size_t offset;
  size_t length;
};

// The provider's decoding: stops at a tag 0 or the end; negative count for a negative reply.
int Parse(const Bytes& m, std::vector<Entry>& out, size_t maxEntries = 32) {
  // Walks parameters from byte 4, just after the header.
  out.clear();
  size_t p = 4;
  int n = 0;
  while (out.size() < maxEntries) {
    if (p >= m.size()) break;
    uint8_t tag = m[p++];
    // A tag on the last byte ends the walk without an entry.
    if (tag == 0 || p >= m.size()) break;
    if (p + 2 > m.size()) break;
    size_t len = U16(&m[p]);
    p += 2;
    // A length whose value would start at the end still yields an entry of length 0, but it is not
    // counted in n.
    if (p >= m.size()) {
      out.push_back({tag, p, 0});
      break;
    }
    out.push_back({tag, p, len});
    ++n;
    p += len;
    if (p >= m.size()) break;
  }
  // Kind 3 marks a negative reply, so two parameters come back as -2 and every
  // ASSERT_GE(Parse(...), k) with k above zero fails on it.
  return m.size() > 1 && m[1] == 3 ? -n : n;
}

// First entry with the tag, or null, which TextAt turns into an empty string.
const Entry* ByTag(const std::vector<Entry>& e, uint8_t tag) {
  for (const Entry& x : e) {
    if (x.tag == tag) return &x;
  }
  return nullptr;
}

std::string TextAt(const Bytes& m, const Entry* e) {
  if (e == nullptr) return "";
  return std::string(m.begin() + static_cast<long>(e->offset),
                     m.begin() + static_cast<long>(e->offset + e->length));
}

class StartUp : public ::testing::Test {
 protected:
  // The order matters: the simulator's pseudo-terminal must exist and be registered as COM3, and
  // the registry must hold port 3 at 19200, before the module is loaded and Connect runs.
  void Connect(qrvn::pbxsim::Model model, qrvn::pbxsim::LinkOptions options = {}) {
    std::string error, path;
    sim_ = qrvn::pbxsim::Simulator::OnPseudoTerminal(
        std::move(model), options,
        [this](const std::string& line) {
          // log_ is also read by TearDown, hence the lock around each appended line.
          std::lock_guard lock(logMutex_);
          log_ += line + "\n";
        },
        &path, &error);
    ASSERT_NE(sim_, nullptr) << error;
    ASSERT_TRUE(qrvn::pbxsim::RegisterComPort("COM3", path, &error)) << error;
    qrvn::platform::RegistryKey key;
    ASSERT_EQ(qrvn::platform::RegistryKey::Create("SOFTWARE\\Tervolin\\VN2448\\PBX0000001a", key),
              qrvn::platform::RegResult::Ok);
    key.SetDword("COMPORTNO", 3);
    key.SetDword("COMSPEED", 19200);
    ASSERT_TRUE(sim_->Start());
    module_ = qrvn::platform::Module::Load(QRVN_LINKDRIVER_MODULE, &error);
    ASSERT_NE(module_, nullptr) << error;
    connect_ = module_->Function<ConnectFn>("Connect");
    disconnect_ = module_->Function<DisConnectFn>("DisConnect");
    dataComm_ = module_->Function<DataCommFn>("DataComm");
    ASSERT_TRUE(connect_ && disconnect_ && dataComm_);
    // Zero means connected and handle_ is filled; connected_ is set only after this, so TearDown
    // calls DisConnect only for a handle Connect gave.
    ASSERT_EQ(connect_(&handle_, 0x1a, 0, OnReceive, OnStatus), 0);
    connected_ = true;
  }
  void TearDown() override {
    // DisConnect comes before module_.reset(), because the function pointers come from the loaded
    // module.
    if (connected_) disconnect_(handle_);
    module_.reset();
    if (sim_) sim_->Stop();
    std::lock_guard lock(logMutex_);
    if (HasFailure()) std::fprintf(stderr, "simulator log:\n%s", log_.c_str());
    // Any "gave up" line in the simulator's log fails the test even when every exchange passed.
    EXPECT_EQ(log_.find("gave up"), std::string::npos);
  }
  // One exchange through DataComm; the reply, or an empty vector with a failure.
  Bytes Exchange(const Bytes& request, size_t replySize = 2048) {
    // replySize is the room given to DataComm; the return value is the reply's length and replaces
    // the buffer's size.
    Bytes reply(replySize);
    int32_t n = dataComm_(handle_, request.data(), static_cast<int32_t>(request.size()),
                          reply.data(), static_cast<int32_t>(reply.size()));
    // Fewer than four bytes cannot hold the header, so it counts as a failure; a negative result
    // leaves an empty reply.
    EXPECT_GE(n, 4) << "DataComm of code " << int(request[0]);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (reply.size() >= 3) {
      EXPECT_EQ(reply[0], request[0]);
    }
    return reply;
  }
  // Pages through one device class; returns every record byte from the record offset on.
  Bytes Download(uint8_t deviceClass, size_t countBytes, size_t bufferSize, uint32_t* records,
                 size_t (*recordSize)(const uint8_t*), uint32_t (*keyOf)(const uint8_t*)) {
    Bytes all;
    uint32_t key = 0;
    *records = 0;
    // Records start after the header (4), the class parameter (tag, length, 1 byte: 4 to 8) and
    // the count's tag and length (8 to 11): a 2-byte count ends at 13, a 1-byte count at 12.
    size_t start = countBytes == 2 ? 13 : 12;
    // Each page asks for the class, 0xFFFF and the 4-byte big-endian key; the first key is 0, and
    // paging stops at a count of 0 or after 1000 pages.
    for (int page = 0; page < 1000; ++page) {
      Bytes k = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                 static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
      Bytes r = Exchange(Build(143, {{1, {deviceClass}}, {2, {0xFF, 0xFF}}, {3, k}}), bufferSize);
      std::vector<Entry> e;
      EXPECT_GE(Parse(r, e), 2);
      if (e.size() < 2) return all;
      // The count is the second parameter; an empty one means no records.
      uint32_t n = e[1].length == 0 ? 0 : countBytes == 2 ? U16(&r[e[1].offset]) : r[e[1].offset];
      if (n == 0) break;
      size_t p = start;
      const uint8_t* last = nullptr;
      // Steps through n records with the class's size function; each page must end exactly at the
      // reply's end.
      for (uint32_t i = 0; i < n && p < r.size(); ++i) {
        last = &r[p];
        p += recordSize(&r[p]);
      }
      EXPECT_EQ(p, r.size()) << "class " << int(deviceClass) << " records end with the reply";
      all.insert(all.end(), r.begin() + static_cast<long>(start), r.end());
      *records += n;
      // The last record's key is the continuation key for the next page.
      key = keyOf(last);
    }
    return all;
  }

  void RunDefaultDialogue();

  qrvn::testing::TempRoot root_;
  std::unique_ptr<qrvn::pbxsim::Simulator> sim_;
  std::unique_ptr<qrvn::platform::Module> module_;
  ConnectFn connect_ = nullptr;
  DisConnectFn disconnect_ = nullptr;
  DataCommFn dataComm_ = nullptr;
  uint32_t handle_ = 0;
  bool connected_ = false;
  std::mutex logMutex_;
  std::string log_;
};

// A length byte at 3 gives text at 4, then a second length byte and text, then 9 fixed bytes:
// lengths 3 and 0 give 4 + 3 + 1 + 0 + 9 = 17.
size_t ExtensionRecordSize(const uint8_t* r) {
  size_t l1 = r[3];
  size_t l2 = r[4 + l1];
  return 4 + l1 + 1 + l2 + 9;
}
uint32_t ExtensionKey(const uint8_t* r) {
  return U16(r);
}
size_t TrunkRecordSize(const uint8_t* r) {
  return 4 + r[3] + 6;
}
// Text of length r[1] from byte 2, then three bytes, the first of which gives the length of a
// trailing run: r[1] = 2 and r[4] = 3 give 2 + 2 + 3 + 3 = 10.
size_t IndexedRecordSize(const uint8_t* r) {
  return 2 + r[1] + 3 + r[2 + r[1]];
}
uint32_t IndexedKey(const uint8_t* r) {
  return r[0];
}
size_t GroupRecordSize(const uint8_t* r) {
  return 9 + r[3];
}
// A 24-bit key from the first three bytes: {7, 0x02, 0x62} gives 0x070262.
uint32_t GroupKey(const uint8_t* r) {
  return (static_cast<uint32_t>(r[0]) << 16) | U16(r + 1);
}

// The start-up dialogue of a CTI 1.320 PBX with the default model, as the provider runs it:
// session open, version, extension and trunk records, access codes, DISA and feature
// numbers, groups with their member maps and lists, and event registration.
void StartUp::RunDefaultDialogue() {
  // Session open: only the success of the exchange counts.
  Bytes open = Exchange(Build(1));
  ASSERT_GE(open.size(), 4u);
  EXPECT_EQ(open[1], 2);
  // After session open the simulator must be sending binary frames.
  EXPECT_EQ(sim_->GetLink().SendFraming(), qrvn::pbxsim::Framing::Binary);

  // Version negotiation: "1.320" is answered with "1.320" at once.
  Bytes version = Exchange(Build(185, {{1, {1}}, {2, {'1', '.', '3', '2', '0'}}}));
  std::vector<Entry> v;
  // Positions count as in the provider: v[0] is a one-byte model code, v[2] the agreed version,
  // v[4] a text.
  ASSERT_GE(Parse(version, v), 5);
  EXPECT_EQ(version[v[0].offset], 1) << "model code of a VN1632";
  EXPECT_EQ(TextAt(version, &v[2]), "1.320");
  EXPECT_EQ(TextAt(version, &v[4]), "1");
  EXPECT_EQ(TextAt(version, ByTag(v, 4)), "VN1632 V4.11");
  ASSERT_TRUE(ByTag(v, 6) && ByTag(v, 7) && ByTag(v, 9) && ByTag(v, 10) && ByTag(v, 11) &&
              ByTag(v, 24) && ByTag(v, 19) && ByTag(v, 21));
  uint32_t extensions = U16(&version[ByTag(v, 6)->offset]);
  uint32_t trunks = U16(&version[ByTag(v, 7)->offset]);
  uint32_t disa = version[ByTag(v, 10)->offset];
  EXPECT_EQ(extensions, 16u);
  EXPECT_EQ(trunks, 8u);

  // Extension and trunk records, paged with the continuation key.
  uint32_t n = 0;
  // 66 bytes of room per extension: 16 extensions give 1056; the first record's text, from its
  // byte 4, must be "101".
  Bytes ext = Download(1, 2, 66 * extensions, &n, ExtensionRecordSize, ExtensionKey);
  EXPECT_EQ(n, extensions);
  EXPECT_EQ(std::string(ext.begin() + 4, ext.begin() + 7), "101");
  // 58 × 8 + 13 = 477 bytes for the eight trunks.
  Download(2, 2, 58 * trunks + 13, &n, TrunkRecordSize, [](const uint8_t* r) { return U16(r); });
  EXPECT_EQ(n, trunks);

  // Feature access codes: four bytes, four bytes into parameter 3.
  const std::pair<uint16_t, std::string> codes[] = {
      {18, "0"}, {19, "8"}, {26, "34"}, {24, "33"}, {23, "55"}};
  for (const auto& [number, code] : codes) {
    // The feature number goes as two bytes, high byte 0.
    Bytes r = Exchange(Build(188, {{1, {1}}, {2, {1}}, {3, {0, static_cast<uint8_t>(number)}}}));
    std::vector<Entry> e;
    ASSERT_GE(Parse(r, e), 1);
    const Entry* p3 = ByTag(e, 3);
    ASSERT_TRUE(p3 && p3->length > 2) << number;
    std::string got(r.begin() + static_cast<long>(p3->offset + 4),
                    r.begin() + static_cast<long>(p3->offset + 8));
    // Comparing through c_str drops the trailing zero bytes, so "0\0\0\0" matches "0".
    EXPECT_EQ(got.c_str(), code) << number;
  }

  // DISA numbers and the further feature numbers: one-byte counts, records from byte 12.
  Download(4, 1, 4096, &n, IndexedRecordSize, IndexedKey);
  // The DISA record count must equal the one-byte count the version reply gave under tag 10.
  EXPECT_EQ(n, disa);
  Download(28, 1, 4096, &n, IndexedRecordSize, IndexedKey);
  EXPECT_EQ(n, 2u);

  // Group records, then each group's member map and member list.
  Bytes groups = Download(7, 2, 2048, &n, GroupRecordSize, GroupKey);
  EXPECT_EQ(n, 5u);
  std::set<std::string> numbers = {"101", "102", "103", "104", "105"};
  size_t members = 0;
  // The concatenated pages are walked with the same size function that paged them.
  for (size_t p = 0; p < groups.size(); p += GroupRecordSize(&groups[p])) {
    uint8_t type = groups[p];
    // Type 23 gives 2, 38 gives 4, any other type from 35 up gives 3, the rest 1: type 36 gives 3.
    uint8_t sub = type == 23 ? 2 : type == 38 ? 4 : type >= 35 ? 3 : 1;
    // The same selector, built from the group record's bytes 1 and 2, asks for both the member map
    // (code 143, class 32) and the member list (code 106).
    Bytes group = {33, 0, 0, sub, groups[p + 1], groups[p + 2], 0, 0};
    Bytes map = Exchange(Build(143, {{1, {32}}, {2, group}}));
    std::vector<Entry> e;
    ASSERT_GE(Parse(map, e), 2);
    const Entry* m2 = ByTag(e, 2);
    ASSERT_TRUE(m2 && m2->length >= 6);
    // The map: m units of 8 bytes after a reserved byte (CTI 1.320), a bit per member.
    uint8_t m = map[m2->offset + 5];
    // With m = 1 the map is 15 bytes, and the bits of bytes 7 to 14 are the members.
    ASSERT_EQ(m2->length, 7u + 8u * m);
    uint32_t bits = 0;
    for (size_t i = 7; i < m2->length; ++i) bits += std::popcount(map[m2->offset + i]);
    Bytes list = Exchange(Build(106, {{1, group}}));
    ASSERT_GT(Parse(list, e), 0);
    const Entry* m3 = ByTag(e, 3);
    ASSERT_NE(m3, nullptr);
    // A two-byte count, then per member a length byte and that many bytes; the number runs from q
    // + 6 up to, not including, q + len.
    uint32_t k = U16(&list[m3->offset]);
    EXPECT_EQ(k, bits);
    size_t q = m3->offset + 2;
    for (uint32_t i = 0; i < k; ++i) {
      size_t len = list[q];
      EXPECT_EQ(list[q + 1], 1) << "an extension parameter";
      std::string number(list.begin() + static_cast<long>(q + 6),
                         list.begin() + static_cast<long>(q + len));
      EXPECT_TRUE(numbers.count(number)) << number;
      q += 1 + len;
      ++members;
    }
  }
  // Seven members across the five groups, each a number from the set.
  EXPECT_EQ(members, 7u);

  // Event registration for a CTI 1.3 and later PBX.
  const Bytes selectors[] = {{1, 0xFF, 0xFF, 0, 0, 0},          {2, 0, 0, 0xFF, 0xFF},
                             {0x21, 0, 0, 1, 0xFF, 0xFF, 0, 0}, {0x21, 0, 0, 2, 0xFF, 0xFF, 0, 0},
                             {0x21, 0, 0, 3, 0xFF, 0xFF, 0, 0}, {0x21, 0, 0, 4, 0xFF, 0xFF, 0, 0}};
  for (const Bytes& s : selectors) {
    // Six registrations, one per selector, each answered with kind 2; the simulator must have seen
    // exactly six code-33 requests.
    Bytes r = Exchange(Build(33, {{1, s}, {2, {0x7F, 0x1F, 0xFF, 0xF7}}, {3, {0x06, 0x1E}}}));
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[1], 2);
  }
  EXPECT_EQ(sim_->GetLink().RequestCount(33), 6u);
}

TEST_F(StartUp, WholeDialogueWithTheDefaultPbx) {
  Connect(qrvn::pbxsim::DefaultModel());
  RunDefaultDialogue();
  if (HasFatalFailure()) return;

  // Keep-alive poll, device snapshot, an event, and closing.
  Bytes poll = Exchange(Build(129));
  std::vector<Entry> e;
  // The poll reply must carry exactly two counted parameters, the first a one-byte 2.
  ASSERT_EQ(Parse(poll, e), 2);
  EXPECT_EQ(poll[e[0].offset], 2);
  // Written byte by byte instead of through Build; the reply must be positive with byte 7 zero.
  Bytes snapshot = {0x26, 1, 0xFF, 0, 1, 0, 9, 1, 0, 0, 0, 1, '1', '0', '1', 0};
  Bytes mode = Exchange(snapshot, 512);
  ASSERT_GE(mode.size(), 8u);
  EXPECT_EQ(mode[1], 2);
  EXPECT_EQ(mode[7], 0);

  Bytes event = {49, 1, 0, 0, 1, 0, 9, 1, 0, 0, 0, 1, '1', '0', '1', 0};
  sim_->GetLink().SendEvent(event);
  {
    std::unique_lock lock(g_inbox.mutex);
    // Waits up to 30000 ms on the platform clock for OnReceive to add the event.
    qrvn::platform::CurrentClock().WaitUntil(lock, g_inbox.cv,
                                             qrvn::platform::CurrentClock().NowMs() + 30000,
                                             [] { return !g_inbox.events.empty(); });
    ASSERT_EQ(g_inbox.events.size(), 1u);
    EXPECT_EQ(g_inbox.events[0], event);
    g_inbox.events.clear();
  }
  // A long event split into fragments reaches the provider joined again.
  Bytes smdr = {6, 1, 0, 0, 1, 0, 80};
  // 7 header bytes plus 80 letters, split into 32-byte fragments, so the simulator must send at
  // least four frames.
  for (int i = 0; i < 80; ++i) smdr.push_back(static_cast<uint8_t>('A' + i % 26));
  sim_->GetLink().SetFragmentSize(32);
  sim_->GetLink().SendEvent(smdr);
  {
    std::unique_lock lock(g_inbox.mutex);
    qrvn::platform::CurrentClock().WaitUntil(lock, g_inbox.cv,
                                             qrvn::platform::CurrentClock().NowMs() + 30000,
                                             [] { return !g_inbox.events.empty(); });
    ASSERT_EQ(g_inbox.events.size(), 1u);
    Bytes joined = g_inbox.events[0];
    ASSERT_EQ(joined.size(), smdr.size());
    joined[3] = 0;  // the first fragment's flag stays in the joined copy
    EXPECT_EQ(joined, smdr);
    g_inbox.events.clear();
  }
  EXPECT_GE(sim_->GetLink().GetCounters().framesOut, 4u);
  sim_->GetLink().SetFragmentSize(0);

  Bytes closing = Exchange(Build(2));
  ASSERT_GE(closing.size(), 2u);
  EXPECT_EQ(closing[1], 2);
  std::lock_guard lock(g_inbox.mutex);
  // No status report may have come during the dialogue.
  EXPECT_TRUE(g_inbox.statuses.empty());
}

TEST_F(StartUp, TextOnlyCti12PbxWithLongSingleReplies) {
  qrvn::pbxsim::Model model = qrvn::pbxsim::DefaultModel("VN9000");
  model.ctiVersion = "1.2";
  model.groups.clear();
  // No groups, CTI 1.2 and a refused binary proposal: the open must fall back to text framing.
  model.acceptBinary = false;
  Connect(model);

  Bytes open = Exchange(Build(1));
  ASSERT_GE(open.size(), 4u);
  EXPECT_EQ(open[1], 2) << "the refused binary proposal is followed by a text one";
  EXPECT_EQ(sim_->GetLink().SendFraming(), qrvn::pbxsim::Framing::Text);

  // "1.320" gets "1.2"; the provider then proposes "1.2".
  Bytes first = Exchange(Build(185, {{1, {1}}, {2, {'1', '.', '3', '2', '0'}}}));
  std::vector<Entry> v;
  ASSERT_GE(Parse(first, v), 5);
  EXPECT_EQ(TextAt(first, &v[2]), "1.2");
  // This model's code is 16, against 1 for the default VN1632.
  EXPECT_EQ(first[v[0].offset], 16);
  Bytes second = Exchange(Build(185, {{1, {1}}, {2, {'1', '.', '2'}}}));
  ASSERT_GE(Parse(second, v), 5);
  uint32_t extensions = U16(&second[ByTag(v, 6)->offset]);
  EXPECT_EQ(extensions, 200u);

  // One reply for all 200 extensions: longer than one message, joined by the driver.
  Bytes ext = Exchange(Build(143, {{1, {1}}, {2, {0xFF, 0xFF}}}), 66 * extensions);
  ASSERT_GT(ext.size(), 2048u);
  // The count sits at byte 11 and records start at 13, as in Download; keys must run 1, 2, 3 and
  // so on, and the records must fill the reply.
  EXPECT_EQ(U16(&ext[11]), extensions);
  size_t p = 13;
  uint32_t seen = 0;
  while (p < ext.size()) {
    EXPECT_EQ(U16(&ext[p]), seen + 1) << "record " << seen;
    p += ExtensionRecordSize(&ext[p]);
    ++seen;
  }
  EXPECT_EQ(p, ext.size());
  EXPECT_EQ(seen, extensions);

  // CTI 1.2 closing: CloseRequest, then the closing message.
  EXPECT_EQ(Exchange(Build(131))[1], 2);
  EXPECT_EQ(Exchange(Build(2))[1], 2);
}

}  // namespace
