// The parts of an instance until the subsystems that implement them are installed: placeholders,
// except the configuration exchange, which needs no other subsystem.
#include "provider/core/instance_parts.h"

#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/notice_analyzer.h"
#include "provider/ui/config_exchange.h"

namespace qrvn::provider {
namespace {

// A session that cannot start: Open then closes the link and unbinds the driver.
class PlaceholderSession final : public PbxSession {
 public:
  explicit PlaceholderSession(CVN2448Driver& owner) : PbxSession(&owner.pbx.ctiVersion) {}
  StartUpResult StartUp(uint32_t, uint32_t) override { return StartUpResult::Failed; }
  bool RegisterEvents() override { return false; }
  bool CloseSession() override { return false; }
  void ReleaseDevices() override {}
  bool LinesCounted() const override { return false; }
  uint32_t LineCount() const override { return 0; }
  LineDevice* Line(uint32_t) override { return nullptr; }
  uint32_t PbxSystemStatus() const override { return 0; }
};

// An event intake without threads: it cannot start and queues nothing.
class PlaceholderAnalyzer final : public NoticeAnalyzer {
 public:
  bool Start(ASYNC_COMPLETION) override { return false; }
  void StopAnalyzer() override {}
  void StopKeepAlive() override {}
  void ClearRunFlags() override {}
  int32_t OnReceive(const uint8_t*, int32_t) override { return 0; }
};

std::unique_ptr<DeviceDirectory> MakeDirectory(CVN2448Driver&) {
  return std::make_unique<DeviceDirectory>();
}
std::unique_ptr<PbxSession> MakeSession(CVN2448Driver& owner) {
  return std::make_unique<PlaceholderSession>(owner);
}
std::unique_ptr<NoticeAnalyzer> MakeAnalyzer(CVN2448Driver&) {
  return std::make_unique<PlaceholderAnalyzer>();
}
std::unique_ptr<ConfigExchange> MakeConfigExchange(CVN2448Driver& owner) {
  return MakeInstanceConfigExchange(owner);
}
std::unique_ptr<CallTable> MakeCallTable(CVN2448Driver&) {
  return std::make_unique<CallTable>();
}

// Calls the line's own callback when the line is open.
void PostToLine(CVN2448Driver& owner, uint32_t lineIndex, HTAPICALL htCall, DWORD msg,
                DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
  if (owner.parts.session == nullptr) return;
  LineDevice* line = owner.parts.session->Line(lineIndex);
  if (line == nullptr || line->eventProc == nullptr) return;
  line->eventProc(line->htLine, htCall, msg, param1, param2, param3);
}

// Forgets the line's callback.
LONG ForgetLine(HDRVLINE hdLine) {
  auto* line = reinterpret_cast<LineDevice*>(hdLine);
  if (line != nullptr) {
    line->eventProc = nullptr;
    line->htLine = nullptr;
  }
  return 0;
}

constexpr InstancePartFactories kPlaceholders{MakeDirectory,      MakeSession,       MakeAnalyzer,
                                              MakeConfigExchange, MakeCallTable,     PostToLine,
                                              ForgetLine,         AnswerFromRegistry};

constinit InstancePartFactories g_factories = kPlaceholders;

}  // namespace

InstancePartFactories PlaceholderParts() {
  return kPlaceholders;
}

InstancePartFactories& PartFactories() {
  return g_factories;
}

void InstallCoreParts() {
  g_factories.makeDirectory = MakePbxDeviceDirectory;
  g_factories.makeAnalyzer = MakeNoticeAnalyzer;
  g_factories.postLineEvent = PostLineEventByIndex;
}

}  // namespace qrvn::provider
