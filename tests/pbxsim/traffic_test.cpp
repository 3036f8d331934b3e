// The traffic generator with a fixed seed: a bounded run whose events all name devices of
// the model, in which every call that starts also ends, and which a seed repeats exactly.
#include "pbxsim/traffic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pbxsim/framing.h"

namespace qrvn::pbxsim {
namespace {

// Every device parameter the model's PBX may send, written out from the model by hand.
std::set<Bytes> ModelDevices(const Model& model, uint32_t cti) {
  std::set<Bytes> devices;
  for (const Extension& e : model.extensions) {
    uint16_t id = cti >= 0x13000 ? e.device : 0;
    Bytes p = {1, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
    p.insert(p.end(), e.number.begin(), e.number.end());
    p.push_back(0);
    devices.insert(p);
  }
  for (const Trunk& t : model.trunks) {
    uint16_t v = cti >= 0x13000 ? t.value : 0;
    devices.insert({2, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF),
                    static_cast<uint8_t>(t.number >> 8), static_cast<uint8_t>(t.number & 0xFF)});
  }
  for (uint8_t n = 1; n <= model.doorPhones; ++n) devices.insert({10, n});
  for (uint8_t n = 1; n <= model.pagingOut; ++n) devices.insert({12, 2, 1, n});
  for (uint8_t n = 1; n <= model.pagingIn; ++n) devices.insert({12, 3, 2, n});
  return devices;
}

bool IsDialled(const Bytes& v) {
  if (v.size() < 2 || v[0] != 3) return false;
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] < '0' || v[i] > '9') && v[i] != '*' && v[i] != '#') return false;
  }
  return true;
}

// Reads a run of events as the host would and collects what is wrong with it: a parameter
// that names no device of the model, a service that does not end, an offered call that is
// neither connected nor cleared, a connection that is not cleared.
class RunChecker {
 public:
  RunChecker(const Model& model, uint32_t cti) : devices_(ModelDevices(model, cti)) {}

  void Read(const Bytes& bytes) {
    ++count_;
    auto m = Decode(bytes);
    if (!m || m->kind != 1 || m->sequence != 0 || !m->trailer.empty()) {
      return Wrong("malformed " + Hex(bytes));
    }
    const Param* p1 = m->Find(1);
    const Param* p2 = m->Find(2);
    const Param* p3 = m->Find(3);
    auto device = [&](const Param* p) {
      if (!p || !devices_.count(p->value)) Wrong("not a device in " + Describe(bytes));
      return p ? p->value : Bytes{};
    };
    auto deviceOrDialled = [&](const Param* p) {
      if (!p || (!devices_.count(p->value) && !IsDialled(p->value))) {
        Wrong("neither device nor number in " + Describe(bytes));
      }
    };
    switch (m->code) {
      case 49:
        if (!inService_.insert(device(p1)).second)
          Wrong("service begins twice: " + Describe(bytes));
        break;
      case 57:
        inService_.erase(device(p1));
        break;
      case 50:
        device(p1);
        deviceOrDialled(p2);
        if (p3 && !IsDialled(p3->value)) Wrong("tag 3 not a number in " + Describe(bytes));
        break;
      case 51:
        device(p1);
        device(p2);
        break;
      case 52:
        offered_.insert(Pair(device(p1), device(p2)));
        break;
      case 53:
        if (!offered_.count(Pair(device(p1), device(p2))))
          Wrong("rings unoffered: " + Describe(bytes));
        break;
      case 54: {
        auto pair = Pair(device(p1), device(p2));
        offered_.erase(pair);
        connected_.insert(pair);
        break;
      }
      case 65: {
        auto pair = Pair(device(p1), device(p2));
        if (!p3 || !IsDialled(p3->value)) Wrong("reached without a number: " + Describe(bytes));
        offered_.erase(pair);
        connected_.insert(pair);
        break;
      }
      case 55: {
        auto pair = Pair(device(p1), device(p2));
        if (!offered_.erase(pair) && !connected_.erase(pair)) {
          Wrong("clears no call: " + Describe(bytes));
        }
        break;
      }
      case 56:
        device(p1);
        deviceOrDialled(p2);
        if (!p3 || p3->value.size() != 1) Wrong("failure without a cause: " + Describe(bytes));
        break;
      default:
        Wrong("unexpected event " + Describe(bytes));
    }
  }

  // What is still open at the end, and what was wrong on the way.
  std::vector<std::string> Problems() const {
    std::vector<std::string> out = problems_;
    for (const Bytes& d : inService_) out.push_back("service never ends: " + Hex(d));
    for (const auto& p : offered_) out.push_back("offer never ends: " + Hex(p.first));
    for (const auto& p : connected_) out.push_back("connection never cleared: " + Hex(p.first));
    return out;
  }
  size_t Count() const { return count_; }

 private:
  // A call between two devices, whichever side an event names first.
  static std::pair<Bytes, Bytes> Pair(const Bytes& a, const Bytes& b) {
    return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
  }
  void Wrong(const std::string& what) {
    if (problems_.size() < 20) problems_.push_back(what);
  }

  std::set<Bytes> devices_;
  std::set<Bytes> inService_;
  std::set<std::pair<Bytes, Bytes>> offered_;
  std::set<std::pair<Bytes, Bytes>> connected_;
  std::vector<std::string> problems_;
  size_t count_ = 0;
};

struct TrafficRun {
  std::vector<Bytes> events;
  TrafficStats stats;
  bool allIdle = true;
};

// Steps the generator by its own due times until it is done (or until stopAtMs, then
// finishes it).
TrafficRun Generate(const Model& model, TrafficOptions options, uint64_t stopAtMs = 0) {
  TrafficRun run;
  CallModel calls(model, CtiWord(model.ctiVersion));
  calls.SetSink([&](const Bytes& e) { run.events.push_back(e); });
  TrafficGenerator generator(calls, options);
  uint64_t now = 0;
  for (int steps = 0; !generator.Done() && steps < 1000000; ++steps) {
    uint64_t next = generator.Advance(now);
    if (next == TrafficGenerator::kNever) break;
    if (stopAtMs != 0 && next > stopAtMs) {
      generator.Finish();
      break;
    }
    now = next;
  }
  EXPECT_TRUE(generator.Done());
  run.stats = generator.Stats();
  for (int i = 0; i < calls.DeviceCount(); ++i) {
    DeviceView v = calls.View(i);
    if (v.state != LineState::Idle) {
      ADD_FAILURE() << v.name << " left " << StateName(v.state);
      run.allIdle = false;
    }
  }
  return run;
}

TEST(Traffic, FixedSeedRunIsBoundedAndValid) {
  Model model = DefaultModel();
  TrafficOptions options;
  options.callsPerMinute = 60;
  options.seed = 42;
  options.maxCalls = 400;
  TrafficRun run = Generate(model, options);
  const TrafficStats& s = run.stats;
  EXPECT_EQ(s.attempts, 400u);
  EXPECT_EQ(s.internal + s.incoming + s.outgoing + s.noDevice, s.attempts);
  // A load this high on 16 extensions has every kind of call and every kind of ending.
  EXPECT_GT(s.internal, 0u);
  EXPECT_GT(s.incoming, 0u);
  EXPECT_GT(s.outgoing, 0u);
  EXPECT_GT(s.answered, 0u);
  EXPECT_GT(s.abandoned, 0u);
  EXPECT_GT(s.failed, 0u);
  EXPECT_EQ(s.interrupted, 0u);

  RunChecker checker(model, CtiWord(model.ctiVersion));
  for (const Bytes& e : run.events) checker.Read(e);
  EXPECT_EQ(checker.Problems(), std::vector<std::string>{});
  EXPECT_GT(checker.Count(), 1000u);

  // The same seed gives the same run; another seed another one.
  EXPECT_EQ(Generate(model, options).events, run.events);
  options.seed = 43;
  EXPECT_NE(Generate(model, options).events, run.events);
}

// The rate bound counts on every call's events taking at least kMinCallEventBytes on the
// wire: were they fewer with some model, the bound would refuse a rate its link carries.
TEST(Traffic, EveryModelsCallsTakeTheEventBytesTheRateBoundCountsOn) {
  std::vector<std::pair<std::string, Model>> models;
  for (const char* name : {"VN1632", "VN2448", "VN2448D", "VN1224", "VN9000"}) {
    models.emplace_back(name, DefaultModel(name));
  }
  for (const auto& file : std::filesystem::directory_iterator(QRVN_PBXSIM_MODELS)) {
    Model model;
    std::string error;
    ASSERT_TRUE(LoadModel(file.path().string(), model, &error)) << error;
    models.emplace_back(file.path().filename().string(), std::move(model));
  }
  for (const auto& [name, model] : models) {
    TrafficOptions options;
    options.callsPerMinute = 2;  // calls seldom meet, so nearly every one finds its devices
    options.maxCalls = 200;
    const TrafficRun run = Generate(model, options);
    uint64_t bytes = 0;
    for (const Bytes& e : run.events) {
      // The shorter of the two framings.
      bytes += std::min(EncodeFrame(Framing::Binary, '0', {e}).size(),
                        EncodeFrame(Framing::Text, '0', {e}).size());
    }
    const uint32_t placed = run.stats.attempts - run.stats.noDevice;
    ASSERT_GT(placed, 100u) << name;
    EXPECT_GE(bytes / placed, kMinCallEventBytes) << name;
  }
}

TEST(Traffic, StoppedRunEndsEveryCallItStarted) {
  Model model = DefaultModel("VN2448");  // CTI 1.2: extensions without device IDs
  TrafficOptions options;
  options.callsPerMinute = 30;
  options.seed = 7;  // no end of its own: stopped after ten minutes
  TrafficRun run = Generate(model, options, 10 * 60 * 1000);
  EXPECT_GT(run.stats.attempts, 100u);
  EXPECT_TRUE(run.allIdle);
  RunChecker checker(model, CtiWord(model.ctiVersion));
  for (const Bytes& e : run.events) checker.Read(e);
  EXPECT_EQ(checker.Problems(), std::vector<std::string>{});
}

TEST(Traffic, ActionsOfSomebodyElseAreLeftAlone) {
  // A person hangs up a generated call: the generator stops minding that call and goes on.
  Model model = DefaultModel();
  CallModel calls(model, CtiWord(model.ctiVersion));
  TrafficOptions options;
  options.callsPerMinute = 600;
  options.seed = 3;
  options.maxCalls = 50;
  TrafficGenerator generator(calls, options);
  uint64_t now = 0;
  for (int steps = 0; !generator.Done() && steps < 100000; ++steps) {
    now = generator.Advance(now);
    if (now == TrafficGenerator::kNever) break;
    for (int i = 0; i < calls.DeviceCount(); ++i) {
      if (calls.View(i).kind == DeviceKind::Extension &&
          calls.View(i).state == LineState::Connected) {
        calls.Run("hangup " + calls.View(i).name);
        break;
      }
    }
  }
  EXPECT_TRUE(generator.Done());
  EXPECT_GT(generator.Stats().interrupted, 0u);
}

}  // namespace
}  // namespace qrvn::pbxsim
