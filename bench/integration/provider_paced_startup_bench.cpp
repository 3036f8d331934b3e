// The provider's start-up (TSPI_providerInit) of a VN9000 with 500 extensions and 100 trunks,
// with the real link driver, against the PBX simulator with every byte paced at 19200 baud,
// reported against the wire time of the bytes exchanged, and against the same start-up
// unpaced. A first unpaced start learns the PBX's line count, as the first start of an
// installed provider does. Time runs at real speed (QRVN_TIME_SCALE=1): each start includes
// the link driver's line reset of about five seconds.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/integration/paced_line.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tapi/tspi.h"

namespace {

using qrvn::bench::SteadyClock;
using qrvn::platform::Module;
using qrvn::platform::RegistryKey;

constexpr DWORD kProviderId = 0x1a;
constexpr DWORD kTspiVersion = 0x20001;
constexpr uint32_t kBaud = 19200;
const char* const kKey = "SOFTWARE\\Tervolin\\VN2448\\PBX0000001a";

void Completion(DRV_REQUESTID, LONG) {}

qrvn::pbxsim::Model LargeVn9000() {
  qrvn::pbxsim::Model model = qrvn::pbxsim::DefaultModel("VN9000");
  model.extensions.clear();
  for (uint16_t i = 0; i < 500; ++i) {
    qrvn::pbxsim::Extension e;
    e.device = static_cast<uint16_t>(i + 1);
    e.number = std::to_string(2000 + i);
    e.name = "Ext " + e.number;
    model.extensions.push_back(e);
  }
  model.trunks.clear();
  for (uint16_t i = 1; i <= 100; ++i) {
    qrvn::pbxsim::Trunk t;
    t.number = i;
    t.text = "CO" + std::to_string(i);
    model.trunks.push_back(t);
  }
  return model;
}

// The provider module loaded as the telephony service loads it.
class Provider {
 public:
  // Loads the module; Error() is set when that fails.
  Provider() {
    module_ = Module::Load(QRVN_PROVIDER_MODULE, &error_);
    if (!module_) return;
    enumDevices_ = module_->Function<PFN_TSPI_providerEnumDevices>("TSPI_providerEnumDevices");
    init_ = module_->Function<PFN_TSPI_providerInit>("TSPI_providerInit");
    shutdown_ = module_->Function<PFN_TSPI_providerShutdown>("TSPI_providerShutdown");
    if (enumDevices_ == nullptr || init_ == nullptr || shutdown_ == nullptr) {
      error_ = "the provider lacks a TSPI_provider entry point";
      module_.reset();
    }
  }
  ~Provider() {
    if (running_) shutdown_(kTspiVersion, kProviderId);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  bool Ok() const { return module_ != nullptr; }
  const std::string& Error() const { return error_; }

  // Enumerates the line devices and starts the provider with their count; the result of
  // TSPI_providerInit.
  LONG Start() {
    DWORD lines = 0;
    DWORD phones = 0;
    if (enumDevices_(kProviderId, &lines, &phones, nullptr, nullptr, nullptr) != 0) return -1;
    DWORD options = 0;
    LONG result = init_(kTspiVersion, kProviderId, 0, 0, lines, 0, Completion, &options);
    running_ = result == 0;
    return result;
  }

 private:
  std::unique_ptr<Module> module_;
  PFN_TSPI_providerEnumDevices enumDevices_ = nullptr;
  PFN_TSPI_providerInit init_ = nullptr;
  PFN_TSPI_providerShutdown shutdown_ = nullptr;
  bool running_ = false;
  std::string error_;
};

struct Run {
  double initMs = 0;            // TSPI_providerInit, the link driver's line reset included
  qrvn::bench::WireCount wire;  // bytes of the start-up and the time from the first to the last
};

// Starts the provider once against a new simulator at this speed (0: unpaced); the result of
// TSPI_providerInit. A failure is reported on standard error with the simulator's log unless
// it is expected.
LONG StartAt(uint32_t baud, Run& run, bool mayFail = false) {
  qrvn::pbxsim::LinkOptions options;
  options.baud = baud;
  qrvn::bench::PacedPbx pbx(LargeVn9000(), options);
  if (!pbx.Ok()) {
    std::fprintf(stderr, "simulator: %s\n", pbx.Error().c_str());
    return -1;
  }
  Provider provider;
  if (!provider.Ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.Error().c_str());
    return -1;
  }
  SteadyClock::time_point start = SteadyClock::now();
  LONG result = provider.Start();
  run.initMs = qrvn::bench::MsSince(start);
  run.wire = pbx.Wire();
  if (result != 0 && !mayFail) {
    std::fprintf(stderr, "TSPI_providerInit at %u baud: %ld\n", baud, static_cast<long>(result));
    pbx.DumpLog();
  }
  return result;
}

}  // namespace

int main() {
  qrvn::bench::UseRealTime();
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) {
    std::fprintf(stderr, "no scratch folder for QRVN_ROOT\n");
    return 1;
  }
  RegistryKey key;
  if (RegistryKey::Create(kKey, key) != qrvn::platform::RegResult::Ok) {
    std::fprintf(stderr, "cannot write the instance's registry key\n");
    return 1;
  }
  key.SetDword("COMPORTNO", 3);
  key.SetDword("COMSPEED", kBaud);
  key.SetDword("INITMSGWAIT", 0);

  // The first start of an installed provider learns the PBX's line count and fails; the
  // measured starts know it. Each start has a simulator of its own, as a restarted PBX.
  Run learning;
  Run unpaced;
  Run paced;
  std::printf("first start: learns the line count, and fails on purpose\n");
  std::fflush(stdout);  // before the provider's own report of it on standard error
  StartAt(0, learning, true);
  if (StartAt(0, unpaced) != 0 || StartAt(kBaud, paced) != 0) return 1;
  const double wireMs = qrvn::bench::WireMs(paced.wire.bytes, kBaud);
  const double dialogueMs = paced.wire.SpanMs();
  std::printf("VN9000, 500 extensions and 100 trunks, at %u baud: %llu bytes, wire time %.0f ms\n",
              kBaud, static_cast<unsigned long long>(paced.wire.bytes), wireMs);
  std::printf("  Init %.0f ms (unpaced %.0f ms), dialogue (first byte to last) %.0f ms\n",
              paced.initMs, unpaced.initMs, dialogueMs);
  std::printf("ratio dialogue / wire time: %.3f\n", wireMs > 0 ? dialogueMs / wireMs : 0.0);
  std::printf("ratio Init / wire time: %.3f\n", wireMs > 0 ? paced.initMs / wireMs : 0.0);
  std::printf("ratio Init paced / unpaced: %.2f\n",
              unpaced.initMs > 0 ? paced.initMs / unpaced.initMs : 0.0);
  return 0;
}
