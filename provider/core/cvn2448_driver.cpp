// The provider instance: construction, Open (link binding), Close and destruction.
#include "provider/core/cvn2448_driver.h"

#include <array>
#include <cstring>

#include "platform/clock.h"
#include "platform/registry.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"

namespace qrvn::provider {

// Values 1 to 6 map straight onto the enum and anything else, 0 included, falls back to VN2448.
// For example, a PBXTYPE of 3 gives the third model and 9 gives VN2448.
PbxModel PbxModelOf(uint32_t pbxType) {
  return pbxType >= 1 && pbxType <= 6 ? static_cast<PbxModel>(pbxType) : PbxModel::VN2448;
}

const char* PbxModelName(PbxModel model) {
  // Names are indexed by the model's type value minus 1, so value 1 reads "VN2448" and value 6
  // reads "VN1224". A value outside 1..6 gets "-----" instead of reading past the array.
  static constexpr std::array<const char*, 6> kNames = {"VN2448", "VN2448D", "VN1632",
                                                        "VN9000", "VN9000D", "VN1224"};
  const uint32_t value = PbxTypeValue(model);
  return value >= 1 && value <= kNames.size() ? kNames[value - 1] : "-----";
}

// Each part is made only when the one before it exists, in the order directory, session, analyzer,
// configExchange, calls. One failure leaves it and every later part null, which Complete reports
// and Open refuses.
CVN2448Driver::CVN2448Driver(uint32_t slotIndex) : slot(slotIndex) {
  InstancePartFactories& make = PartFactories();
  parts.directory = make.makeDirectory(*this);
  if (parts.directory != nullptr) parts.session = make.makeSession(*this);
  if (parts.session != nullptr) parts.analyzer = make.makeAnalyzer(*this);
  if (parts.analyzer != nullptr) parts.configExchange = make.makeConfigExchange(*this);
  if (parts.configExchange != nullptr) parts.calls = make.makeCallTable(*this);
}

// The event threads stop first so nothing calls into the parts while they go. Parts are destroyed
// in reverse order of making, and the link module is unloaded last because DisConnect is a
// function inside it.
CVN2448Driver::~CVN2448Driver() {
  if (parts.analyzer != nullptr) {
    parts.analyzer->StopKeepAlive();
    parts.analyzer->StopAnalyzer();
  }
  WaitForRequests();
  // A link still connected would go on calling back into this instance.
  if (link.disConnect != nullptr) link.disConnect(link.handle);
  parts.calls.reset();
  parts.configExchange.reset();
  parts.analyzer.reset();
  parts.session.reset();
  parts.directory.reset();
  if (link.module != nullptr) Unbind();
}

CVN2448Driver* CVN2448Driver::Create(uint32_t slotIndex) {
  return PoolNew<CVN2448Driver>(slotIndex);
}

void CVN2448Driver::Destroy(CVN2448Driver* instance) {
  PoolDelete(instance);
}

bool CVN2448Driver::Complete() const {
  return parts.directory != nullptr && parts.session != nullptr && parts.analyzer != nullptr &&
         parts.configExchange != nullptr && parts.calls != nullptr;
}

// Each failing step reports why and returns false. Once the link driver has loaded, a failure also
// unbinds it, so a failed Open leaves no module loaded.
bool CVN2448Driver::Open(uint32_t providerId, uint32_t slotIndex, ASYNC_COMPLETION completionProc) {
  permanentProviderId = providerId;
  slot = slotIndex;
  // When the values can't be read, opening the key again only chooses between two messages: "key
  // exists but unreadable" and "no key at all".
  if (!ReadInstanceConfig(providerId, config)) {
    const std::string key = ProviderKeyName(providerId);
    WriteEventLog(*this,
                  LogFormat("CVN2448Driver::Open() registry key %s cannot be read", key.c_str()));
    platform::RegistryKey opened;
    const bool exists = platform::RegistryKey::Open(key, platform::RegAccess::Read, opened) ==
                        platform::RegResult::Ok;
    ReportStartFailure(
        exists ? LogFormat("HKLM\\%s: the instance's values cannot be read", key.c_str())
               : LogFormat("no instance key HKLM\\%s: run qrvn provider add or "
                           "configure it",
                           key.c_str()));
    return false;
  }
  pbx.model = PbxModelOf(config.pbxType);
  SetProviderLogSettings(EventLogSettings());
  if (!Complete()) return false;
  // Only COMTYPE 1 (serial) and 2 (network) name a link. A set comPortNoZero is refused as well,
  // since COMPORTNO counts from 1.
  if ((config.comType != 1 && config.comType != 2) || config.comPortNoZero) {
    WriteEventLog(*this, LogFormat("CVN2448Driver::Open() COMTYPE[%u] COMPORTNO[%u] refused",
                                   config.comType, config.comPortNo));
    ReportStartFailure(
        LogFormat("HKLM\\%s: COMTYPE %u with COMPORTNO %u names no link (COMTYPE "
                  "1 is a serial port, 2 the network; COMPORTNO counts from 1)",
                  ProviderKeyName(providerId).c_str(), config.comType, config.comPortNo));
    return false;
  }
  if (!LoadLinkDriver()) return false;
  // The completion is stored before BindAndStart because the analyzer's Start receives it there.
  completion = completionProc;
  return BindAndStart();
}

bool CVN2448Driver::LoadLinkDriver() {
  // comType has already been checked to be 1 or 2, so any value other than 1 here picks the
  // network driver.
  const char* name = config.comType == 1 ? kSerialLinkDriver : kEthernetLinkDriver;
  std::string error;
  link.module = platform::Module::Load(name, &error);
  if (link.module == nullptr) {
    WriteEventLog(*this,
                  LogFormat("CVN2448Driver::Open() %s cannot be loaded: %s", name, error.c_str()));
    ReportStartFailure(LogFormat("link driver %s cannot be loaded: %s", name, error.c_str()));
    return false;
  }
  // Either export may be absent and left null. Process and the memory pool share these reporters,
  // so pool counts reach the link driver. Unbind and Close clear them before the module is
  // unloaded.
  auto setAllocCount = link.module->Function<SetCountFn>("SetAllocCount");
  auto setQueCount = link.module->Function<SetCountFn>("SetQueCount");
  Process().setAllocCount = setAllocCount;
  Process().setQueCount = setQueCount;
  ProcessPool().SetCountReporter(setAllocCount);
  return true;
}

bool CVN2448Driver::BindAndStart() {
  auto version = link.module->Function<VersionFn>("Version");
  // The buffer is zeroed and its last byte forced to NUL, so a driver that fills the whole buffer
  // still leaves terminated text. A driver without Version leaves it empty.
  std::memset(link.version, 0, sizeof link.version);
  if (version != nullptr) {
    version(link.version);
    link.version[kLinkVersionSize - 1] = '\0';
  }
  link.connect = link.module->Function<ConnectFn>("Connect");
  link.disConnect = link.module->Function<DisConnectFn>("DisConnect");
  link.sendData = link.module->Function<SendDataFn>("SendData");
  link.dataComm = link.module->Function<DataCommFn>("DataComm");
  // All four exports are required. If any is missing, the module is unloaded before anything has
  // connected.
  if (link.connect == nullptr || link.disConnect == nullptr || link.sendData == nullptr ||
      link.dataComm == nullptr) {
    WriteEventLog(*this, "CVN2448Driver::Open() link driver export missing");
    ReportStartFailure("the link driver lacks one of Connect, DisConnect, SendData, DataComm");
    Unbind();
    return false;
  }
  int32_t connected =
      link.connect(&link.handle, permanentProviderId, slot, &ReceiveCallback, &StatusCallback);
  // A negative Connect result means no link was made, so only the binding has to be undone.
  if (connected < 0) {
    WriteEventLog(*this, LogFormat("CVN2448Driver::Open() Connect = %d", connected));
    Unbind();
    return false;
  }
  const StartUpResult started = parts.session->StartUp(permanentProviderId, slot);
  // A changed line count counts as success, but events are not registered and the event threads
  // are not started.
  if (started == StartUpResult::LineCountChanged) return true;
  if (started != StartUpResult::Ready) {
    ReportStartFailure("the PBX session could not be started (the event log says where)");
    // After a successful Connect, every failure goes through FailAfterConnect so the link is taken
    // down as well.
    FailAfterConnect();
    return false;
  }
  if (!parts.session->RegisterEvents()) {
    ReportStartFailure("the PBX refused the event registration");
    FailAfterConnect();
    return false;
  }
  if (!parts.analyzer->Start(completion)) {
    ReportStartFailure("the provider's event threads could not be started");
    FailAfterConnect();
    return false;
  }
  return true;
}

void CVN2448Driver::FailAfterConnect() {
  parts.analyzer->StopKeepAlive();
  parts.analyzer->StopAnalyzer();
  // The closing message goes while the link functions are still bound. Unbind comes last because
  // it clears DataComm and DisConnect.
  SendClosingMessage();
  parts.session->ReleaseDevices();
  link.disConnect(link.handle);
  Unbind();
}

void CVN2448Driver::Unbind() {
  link.connect = nullptr;
  link.disConnect = nullptr;
  link.sendData = nullptr;
  link.dataComm = nullptr;
  Process().setAllocCount = nullptr;
  Process().setQueCount = nullptr;
  ProcessPool().SetCountReporter(nullptr);
  link.module.reset();
}

void CVN2448Driver::SendClosingMessage() {
  // Nothing is sent while a link re-initialisation is pending or before DataComm is bound. A
  // negative built length means the message could not be made in the 10-byte buffer.
  if (link.reinitPending.load() == 1 || link.dataComm == nullptr) return;
  uint8_t request[10];
  int32_t length =
      BuildMessage(parts.session.get(), kClosingMessageCode, request, sizeof request, nullptr, 0);
  if (length < 0) return;
  if (IsVn9000Family(pbx.model)) {
    // These models send no reply to the closing message.
    if (link.sendData != nullptr) link.sendData(link.handle, request, length);
    return;
  }
  std::array<uint8_t, kMaxMessage> reply{};
  // Other models reply, so the message goes through DataComm, whose reply is read into a buffer
  // and then dropped.
  link.dataComm(link.handle, request, length, reply.data(), kMaxMessage);
}

// Close always returns true. The session is closed while the link is still connected, devices are
// released after the disconnect, and the module is unloaded last. The numbered log lines mark how
// far a stalled Close got.
bool CVN2448Driver::Close() {
  WriteProviderLog("CVN2448Driver::Close() Start");
  if (parts.analyzer != nullptr) parts.analyzer->StopKeepAlive();
  WriteProviderLog("CVN2448Driver::Close() 001");
  if (parts.session != nullptr) parts.session->CloseSession();
  WriteProviderLog("CVN2448Driver::Close() 002");
  if (parts.analyzer != nullptr) parts.analyzer->StopAnalyzer();
  WriteProviderLog("CVN2448Driver::Close() 003");
  if (link.disConnect != nullptr) {
    WriteProviderLog("CVN2448Driver::Close() 004");
    link.disConnect(link.handle);
    WriteProviderLog("CVN2448Driver::Close() 005");
  }
  link.connect = nullptr;
  link.disConnect = nullptr;
  link.sendData = nullptr;
  link.dataComm = nullptr;
  WriteProviderLog("CVN2448Driver::Close() 006");
  if (parts.session != nullptr) parts.session->ReleaseDevices();
  WriteProviderLog("CVN2448Driver::Close() 007");
  if (SetCountFn setAllocCount = Process().setAllocCount.load(); setAllocCount != nullptr) {
    // The instance's own block goes right after Close.
    setAllocCount(ProcessPool().Count() - 1);
  }
  WriteProviderLog("CVN2448Driver::Close() 010");
  Process().setAllocCount = nullptr;
  Process().setQueCount = nullptr;
  ProcessPool().SetCountReporter(nullptr);
  WriteProviderLog("CVN2448Driver::Close() 011");
  link.module.reset();
  WriteProviderLog("CVN2448Driver::Close() End");
  return true;
}

void CVN2448Driver::WaitForRequests() {
  if (admission.activeRequestCount.load() == 0) return;
  WriteProviderLog("CVN2448Driver waits for the requests in progress");
  while (admission.activeRequestCount.load() != 0) platform::SleepMs(10);
}

}  // namespace qrvn::provider
