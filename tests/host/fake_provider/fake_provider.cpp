// A telephony service provider for the host's tests: three lines per instance (a SYSTEM line,
// an extension and a trunk, answered the way the real provider answers them), events and
// completions on the test's command through the FakeProvider_ exports. Several instances of the
// module (one per provider entry) share the device table below.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tapi/qrvn_accounting.h"
#include "tapi/qrvn_device_requests.h"
#include "tapi/tspi.h"

namespace {

constexpr DWORD kLines = 3;        // per instance
constexpr DWORD kMaxDevices = 16;  // over all instances

// What a line of an instance looks like; tests may change names, addresses and flags.
struct LineModel {
  std::u16string name;
  std::u16string address;
  DWORD deviceNumber;
  DWORD devStatusFlags;
  DWORD lineStates;
  DWORD lineFeatures;
  DWORD addressStates;
  DWORD callStates;
};

// The features a test gave a line (FakeProvider_SetLineState), answered in its address status
// the way the real provider lays them out.
struct LineFeatures {
  DWORD addressFeatures = 0;  // added to the line's own
  DWORD forwardMode = 0;      // one forward entry when nonzero, or do-not-disturb's zero entry
  std::u16string forwardTo;
  std::string pbxName;  // the extension's name or trunk's text (ANSI)
  DWORD classOfService = 0;
};
LineFeatures lineFeatures[kLines];
// The SMDR line the SYSTEM line's status holds (FakeProvider_SetSmdr); none when empty.
std::string smdrLine;

LineModel lineModels[kLines] = {
    {u"SYSTEM", u"", 1, LINEDEVSTATUSFLAGS_INSERVICE, 0x14606C0, LINEFEATURE_DEVSPECIFIC, 0, 0},
    {u"EXT0101", u"101", 12288, LINEDEVSTATUSFLAGS_INSERVICE, 0x4616F0, 0x4C, 0x142, 0x5D7B},
    {u"CO0001", u"1", 4096, LINEDEVSTATUSFLAGS_CONNECTED, 0x4606C0, 0, 4, 0x4943},
};

struct Device {
  bool present = false;
  DWORD permanentProviderId = 0;
  DWORD index = 0;  // line index within its instance
  HTAPILINE htLine = nullptr;
};

std::mutex mutex;
Device devices[kMaxDevices];
LINEEVENT lineEvent = nullptr;
ASYNC_COMPLETION completion = nullptr;
std::atomic<int> shutdowns{0};
std::atomic<int> closedCalls{0};
std::atomic<HDRVCALL> lastClosedCall{nullptr};
std::atomic<int> inits{0};
std::atomic<int> failingInits{0};
std::atomic<DRV_REQUESTID> lastRequest{0};
// What the last accepted request carried, as text ("makeCall 7 102", "forward 0x10=105").
std::string lastText;
// The host's handles given to the last call-making request, in the order it takes them.
HTAPICALL lastMadeCalls[2] = {};

// What TSPI_lineGetCallInfo and TSPI_lineGetCallStatus answer for a call the test described.
struct CallModel {
  HDRVCALL hdCall = nullptr;
  DWORD state = 0;
  DWORD origin = 0;
  std::u16string caller;
  std::u16string called;
  DWORD relatedCallId = 0;
  std::u16string connected;
};
constexpr int kMaxCalls = 16;
CallModel calls[kMaxCalls];

const CallModel* FindCall(HDRVCALL hdCall) {
  for (const CallModel& call : calls) {
    if (call.hdCall != nullptr && call.hdCall == hdCall) return &call;
  }
  return nullptr;
}

const Device* FindDevice(DWORD deviceId) {
  return deviceId < kMaxDevices && devices[deviceId].present ? &devices[deviceId] : nullptr;
}

HDRVLINE DriverLine(DWORD deviceId) {
  return reinterpret_cast<HDRVLINE>(uintptr_t{0x100} + deviceId);
}

// The device of an open line's handle, or kMaxDevices.
DWORD DeviceOfLine(HDRVLINE hdLine) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(hdLine);
  if (value < 0x100 || value - 0x100 >= kMaxDevices) return kMaxDevices;
  const DWORD deviceId = static_cast<DWORD>(value - 0x100);
  return devices[deviceId].present && devices[deviceId].htLine != nullptr ? deviceId : kMaxDevices;
}

// Lays out the variable parts of a TAPI structure after its fixed part, in order, each at a
// multiple of 4. When the caller's structure is too small nothing variable is written and
// dwUsedSize is the fixed size, as a provider answers a partial request.
class Layout {
 public:
  Layout(void* structure, DWORD fixedSize)
      : base_(static_cast<uint8_t*>(structure)), fixed_(fixedSize), next_(fixedSize) {}
  // Reserves a part; its size and offset are written by Finish.
  void Add(DWORD* size, DWORD* offset, const void* data, DWORD bytes) {
    parts_[count_++] = {size, offset, data, bytes, next_};
    next_ += (bytes + 3) & ~DWORD{3};
  }
  // Where the next part will start.
  DWORD Next() const { return next_; }
  void Finish() {
    DWORD total = 0;
    std::memcpy(&total, base_, sizeof total);
    const DWORD needed = count_ > 0 ? parts_[count_ - 1].at + parts_[count_ - 1].bytes : fixed_;
    std::memcpy(base_ + 4, &needed, sizeof needed);
    const bool fits = needed <= total;
    for (int i = 0; i < count_; ++i) {
      const Part& part = parts_[i];
      *part.size = fits ? part.bytes : 0;
      *part.offset = fits ? part.at : 0;
      if (fits) std::memcpy(base_ + part.at, part.data, part.bytes);
    }
    const DWORD used = fits ? needed : fixed_;
    std::memcpy(base_ + 8, &used, sizeof used);
  }

 private:
  struct Part {
    DWORD* size;
    DWORD* offset;
    const void* data;
    DWORD bytes;
    DWORD at;
  };
  uint8_t* base_;
  DWORD fixed_;
  DWORD next_;
  Part parts_[8];
  int count_ = 0;
};

// Bytes of a UTF-16 text with its terminator.
DWORD TextBytes(const std::u16string& text) {
  return static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
}

// Keeps the caller's dwTotalSize and clears the rest of the fixed part.
template <typename T>
void ClearFixed(T* structure) {
  const DWORD total = structure->dwTotalSize;
  std::memset(structure, 0, sizeof(T));
  structure->dwTotalSize = total;
}

const char16_t kProviderInfo[] = u"Fake provider";
const char16_t kDeviceClasses[] = u"tapi/line";

// The multi-party requests: accepted for calls the test described, read back as text
// ("swapHold 1 2"; handles in decimal) and completed by the test. A request that makes calls
// hands out these provider handles.
constexpr uintptr_t kConsultCall = 8;     // TSPI_lineSetupTransfer, TSPI_lineSetupConference
constexpr uintptr_t kConferenceCall = 9;  // TSPI_lineSetupConference, conference completion

std::string HandleText(HDRVCALL hdCall) {
  return std::to_string(reinterpret_cast<uintptr_t>(hdCall));
}

std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (const char16_t* c = text; c != nullptr && *c != 0; ++c) narrow += static_cast<char>(*c);
  return narrow;
}

// Accepts a request on described calls: records its text and ID (mutex held).
LONG Accept(DRV_REQUESTID id, std::string text, std::initializer_list<HDRVCALL> hdCalls) {
  for (HDRVCALL hdCall : hdCalls) {
    if (FindCall(hdCall) == nullptr) return LINEERR_INVALCALLHANDLE;
  }
  lastText = std::move(text);
  lastRequest = id;
  return static_cast<LONG>(id);
}

// Hands out the provider's handles of the calls a request makes (mutex held).
void MakeCalls(std::initializer_list<std::pair<HTAPICALL, uintptr_t>> made,
               std::initializer_list<LPHDRVCALL> where) {
  int i = 0;
  auto to = where.begin();
  lastMadeCalls[0] = lastMadeCalls[1] = nullptr;
  for (const auto& [htCall, handle] : made) {
    lastMadeCalls[i++] = htCall;
    if (*to != nullptr) **to = reinterpret_cast<HDRVCALL>(handle);
    ++to;
  }
}

// The one accounting record the full-form read finds (FakeProvider_SetAccountingRecord).
uint32_t accountingSequence = 0;
std::vector<uint8_t> accountingRecord;

DWORD WordOf(const uint8_t* bytes, size_t at) {
  DWORD value = 0;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

void SetWordOf(uint8_t* bytes, size_t at, DWORD value) {
  std::memcpy(bytes + at, &value, sizeof value);
}

// The full-form accounting read as the provider answers it: the record into the output area at
// dwVarOffset2, its first word kept as the room, each present text's offset counted from the
// start of the block, dwNeededSize and dwUsedSize the area's end. A sequence other than the
// record's fails as a record that is not in the queue file.
LONG WriteAccountingRecord(uint8_t* bytes, DWORD size) {
  if (size < qrvn::tapi::kDsHeaderSize) return LINEERR_OPERATIONFAILED;
  if (accountingRecord.empty() || WordOf(bytes, qrvn::tapi::kDsParam1) != accountingSequence) {
    return LINEERR_OPERATIONFAILED;
  }
  const DWORD area = WordOf(bytes, qrvn::tapi::kDsVarOffset2);
  if (area < qrvn::tapi::kDsHeaderSize || area > size - 12) return LINEERR_OPERATIONFAILED;
  const auto total = static_cast<DWORD>(accountingRecord.size());
  const DWORD room = WordOf(bytes, area);
  if (room < total || total > size - area) {
    SetWordOf(bytes, area + 4, total);
    SetWordOf(bytes, area + 8, 12);
    return 0;
  }
  std::memcpy(bytes + area, accountingRecord.data(), total);
  for (const qrvn::tapi::RecordText& text : qrvn::tapi::kRecordTexts) {
    const DWORD offset = WordOf(bytes, area + text.pair + 4);
    SetWordOf(bytes, area + text.pair + 4,
              WordOf(bytes, area + text.pair) != 0 ? offset + area : 0);
  }
  SetWordOf(bytes, area, room);
  SetWordOf(bytes, qrvn::tapi::kDsNeededSize, area + total);
  SetWordOf(bytes, qrvn::tapi::kDsUsedSize, area + total);
  return 0;
}

}  // namespace

extern "C" {

TSPIAPI LONG TSPI_lineNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion,
                                           DWORD dwHighVersion, LPDWORD lpdwTSPIVersion) {
  if (dwDeviceID != INITIALIZE_NEGOTIATION && FindDevice(dwDeviceID) == nullptr) {
    return LINEERR_OPERATIONFAILED;
  }
  if (dwLowVersion > TAPI_VERSION2_1 || dwHighVersion < TAPI_VERSION2_1) {
    return LINEERR_INCOMPATIBLEAPIVERSION;
  }
  *lpdwTSPIVersion = TAPI_VERSION2_1;
  return 0;
}

TSPIAPI LONG TSPI_providerEnumDevices(DWORD, LPDWORD lpdwNumLines, LPDWORD lpdwNumPhones, HPROVIDER,
                                      LINEEVENT, PHONEEVENT) {
  *lpdwNumLines = kLines;
  *lpdwNumPhones = 0;
  return 0;
}

// FAKE_PROVIDER_FAIL_INIT set to a permanent provider ID fails that instance's init; set to
// anything else it fails every instance.
TSPIAPI LONG TSPI_providerInit(DWORD dwTSPIVersion, DWORD dwPermanentProviderID,
                               DWORD dwLineDeviceIDBase, DWORD, DWORD_PTR dwNumLines, DWORD_PTR,
                               ASYNC_COMPLETION lpfnCompletionProc, LPDWORD lpdwTSPIOptions) {
  ++inits;
  if (failingInits > 0) {
    --failingInits;
    return LINEERR_OPERATIONFAILED;
  }
  if (const char* fail = std::getenv("FAKE_PROVIDER_FAIL_INIT")) {
    const unsigned long id = std::strtoul(fail, nullptr, 10);
    if (id == 0 || id == dwPermanentProviderID) return LINEERR_NOMEM;
  }
  if (dwTSPIVersion < TAPI_VERSION2_1 || dwNumLines != kLines ||
      dwLineDeviceIDBase + kLines > kMaxDevices) {
    return LINEERR_OPERATIONFAILED;
  }
  std::lock_guard guard(mutex);
  for (DWORD i = 0; i < kLines; ++i) {
    devices[dwLineDeviceIDBase + i] = {true, dwPermanentProviderID, i, nullptr};
  }
  completion = lpfnCompletionProc;
  *lpdwTSPIOptions = 0;
  return 0;
}

TSPIAPI LONG TSPI_providerShutdown(DWORD, DWORD dwPermanentProviderID) {
  std::lock_guard guard(mutex);
  for (Device& device : devices) {
    if (device.present && device.permanentProviderId == dwPermanentProviderID) device = Device{};
  }
  ++shutdowns;
  return 0;
}

TSPIAPI LONG TSPI_lineOpen(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine, DWORD,
                           LINEEVENT lpfnEventProc) {
  std::lock_guard guard(mutex);
  if (FindDevice(dwDeviceID) == nullptr) return LINEERR_BADDEVICEID;
  devices[dwDeviceID].htLine = htLine;
  lineEvent = lpfnEventProc;
  *lphdLine = DriverLine(dwDeviceID);
  return 0;
}

TSPIAPI LONG TSPI_lineClose(HDRVLINE hdLine) {
  std::lock_guard guard(mutex);
  const DWORD deviceId = DeviceOfLine(hdLine);
  if (deviceId == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  devices[deviceId].htLine = nullptr;
  return 0;
}

TSPIAPI LONG TSPI_lineCloseCall(HDRVCALL hdCall) {
  lastClosedCall = hdCall;
  ++closedCalls;
  return 0;
}

TSPIAPI LONG TSPI_lineGetDevCaps(DWORD dwDeviceID, DWORD, DWORD, LPLINEDEVCAPS caps) {
  std::lock_guard guard(mutex);
  const Device* device = FindDevice(dwDeviceID);
  if (device == nullptr) return LINEERR_OPERATIONFAILED;
  if (caps->dwTotalSize < 12) return LINEERR_STRUCTURETOOSMALL;
  const LineModel& model = lineModels[device->index];
  ClearFixed(caps);
  caps->dwPermanentLineID = (device->permanentProviderId << 16) | model.deviceNumber;
  caps->dwStringFormat = STRINGFORMAT_UNICODE;
  caps->dwAddressModes = device->index == 0 ? 0 : LINEADDRESSMODE_DIALABLEADDR;
  caps->dwNumAddresses = 1;
  caps->dwBearerModes = LINEBEARERMODE_VOICE;
  caps->dwMaxRate = 19200;
  caps->dwMediaModes = LINEMEDIAMODE_INTERACTIVEVOICE;
  caps->dwMaxNumActiveCalls = device->index == 0 ? 0 : 1;
  caps->dwAnswerMode = LINEANSWERMODE_NONE;
  caps->dwRingModes = 1;
  caps->dwLineStates = model.lineStates;
  caps->dwLineFeatures = model.lineFeatures;
  caps->dwSettableDevStatus = 7;
  // The SYSTEM line's six words: model and country, then the counts of the PBX's devices.
  const DWORD system[6] = {1 | (49u << 16), 2, 1, 4, 8, 40};
  Layout layout(caps, sizeof(LINEDEVCAPS));
  layout.Add(&caps->dwProviderInfoSize, &caps->dwProviderInfoOffset, kProviderInfo,
             sizeof kProviderInfo);
  layout.Add(&caps->dwLineNameSize, &caps->dwLineNameOffset, model.name.c_str(),
             TextBytes(model.name));
  layout.Add(&caps->dwDeviceClassesSize, &caps->dwDeviceClassesOffset, kDeviceClasses,
             sizeof kDeviceClasses);
  if (device->index == 0) {
    layout.Add(&caps->dwDevSpecificSize, &caps->dwDevSpecificOffset, system, sizeof system);
  }
  layout.Finish();
  return 0;
}

TSPIAPI LONG TSPI_lineGetLineDevStatus(HDRVLINE hdLine, LPLINEDEVSTATUS status) {
  std::lock_guard guard(mutex);
  const DWORD deviceId = DeviceOfLine(hdLine);
  if (deviceId == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  if (status->dwTotalSize < 12) return LINEERR_STRUCTURETOOSMALL;
  const Device& device = devices[deviceId];
  const LineModel& model = lineModels[device.index];
  ClearFixed(status);
  status->dwNumOpens = 1;
  status->dwOpenMediaModes = LINEMEDIAMODE_INTERACTIVEVOICE;
  status->dwLineFeatures = model.lineFeatures & 0xD;
  status->dwDevStatusFlags = model.devStatusFlags;
  // Notify flag and system status; with an SMDR line, that line 168 bytes into the area.
  uint8_t system[168 + 80] = {1};
  // The PBX's 80 bytes carry no terminator.
  std::copy_n(smdrLine.begin(), std::min<size_t>(smdrLine.size(), 80), system + 168);
  Layout layout(status, sizeof(LINEDEVSTATUS));
  if (device.index == 0) {
    layout.Add(&status->dwDevSpecificSize, &status->dwDevSpecificOffset, system,
               smdrLine.empty() ? 8 : sizeof system);
  }
  layout.Finish();
  return 0;
}

TSPIAPI LONG TSPI_lineGetAddressCaps(DWORD dwDeviceID, DWORD dwAddressID, DWORD, DWORD,
                                     LPLINEADDRESSCAPS caps) {
  std::lock_guard guard(mutex);
  const Device* device = FindDevice(dwDeviceID);
  if (device == nullptr || dwAddressID != 0) return LINEERR_INVALADDRESSID;
  if (caps->dwTotalSize < 12) return LINEERR_STRUCTURETOOSMALL;
  const LineModel& model = lineModels[device->index];
  ClearFixed(caps);
  caps->dwLineDeviceID = device->index;
  caps->dwAddressSharing = LINEADDRESSSHARING_PRIVATE;
  caps->dwAddressStates = model.addressStates;
  caps->dwCallStates = model.callStates;
  caps->dwDisconnectModes = LINEDISCONNECTMODE_NORMAL;
  caps->dwCallFeatures = device->index == 1 ? 0x8F0789FE : 0;
  // Trunks: trunk number and type; extensions: device number and extension type.
  const DWORD devSpecific[2] = {device->index == 1 ? model.deviceNumber : 1,
                                device->index == 1 ? 1u : 0u};
  Layout layout(caps, sizeof(LINEADDRESSCAPS));
  if (device->index != 0) {
    layout.Add(&caps->dwAddressSize, &caps->dwAddressOffset, model.address.c_str(),
               TextBytes(model.address));
    layout.Add(&caps->dwDevSpecificSize, &caps->dwDevSpecificOffset, devSpecific,
               sizeof devSpecific);
  }
  // Extensions: two call treatments, their names in ANSI after the entries (offsets count
  // from the start of the structure).
  uint8_t treatments[24 + 8 + 8] = {};
  if (device->index == 1) {
    const DWORD at = layout.Next();
    const DWORD entries[6] = {LINECALLTREATMENT_SILENCE, 8, at + 24, 0x211, 6, at + 32};
    std::memcpy(treatments, entries, sizeof entries);
    std::memcpy(treatments + 24, "SILENCE", 8);
    std::memcpy(treatments + 32, "OGM01", 6);
    caps->dwNumCallTreatments = 2;
    layout.Add(&caps->dwCallTreatmentListSize, &caps->dwCallTreatmentListOffset, treatments,
               sizeof treatments);
  }
  layout.Add(&caps->dwDeviceClassesSize, &caps->dwDeviceClassesOffset, kDeviceClasses,
             sizeof kDeviceClasses);
  layout.Finish();
  return 0;
}

TSPIAPI LONG TSPI_lineGetAddressStatus(HDRVLINE hdLine, DWORD dwAddressID,
                                       LPLINEADDRESSSTATUS status) {
  std::lock_guard guard(mutex);
  const DWORD deviceId = DeviceOfLine(hdLine);
  if (deviceId == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  if (dwAddressID != 0) return LINEERR_INVALADDRESSID;
  if (status->dwTotalSize < 12) return LINEERR_STRUCTURETOOSMALL;
  ClearFixed(status);
  status->dwNumInUse = 1;
  const DWORD index = devices[deviceId].index;
  const LineFeatures& features = lineFeatures[index];
  status->dwAddressFeatures = (index == 1 ? 0xE7 : 0) | features.addressFeatures;
  Layout layout(status, sizeof(LINEADDRESSSTATUS));
  // The forward list: one LINEFORWARD entry with its destination behind it, offsets from the
  // start of the structure.
  uint8_t forward[24 + 130] = {};
  if ((features.addressFeatures & (LINEADDRFEATURE_FORWARDFWD | LINEADDRFEATURE_FORWARDDND)) != 0) {
    const DWORD at = layout.Next();
    const DWORD toBytes = features.forwardMode == 0 ? 0 : TextBytes(features.forwardTo);
    const DWORD entry[6] = {features.forwardMode, 0, 0, 0, toBytes, toBytes == 0 ? 0 : at + 24};
    std::memcpy(forward, entry, sizeof entry);
    std::memcpy(forward + 24, features.forwardTo.c_str(), std::min<DWORD>(toBytes, 130));
    status->dwForwardNumEntries = 1;
    layout.Add(&status->dwForwardSize, &status->dwForwardOffset, forward, sizeof forward);
  }
  // Extensions: a 72-byte head (class of service in word 0, the name's size and offset in words
  // 7 and 8) and the name; trunks: the text's size and offset, and the text.
  uint8_t area[72 + 64] = {};
  const DWORD nameBytes =
      features.pbxName.empty() ? 0 : static_cast<DWORD>(features.pbxName.size() + 1);
  if (index == 1) {
    const DWORD at = layout.Next();
    const DWORD head[9] = {features.classOfService,     0, 0, 0, 0, 0, 0, nameBytes,
                           nameBytes == 0 ? 0 : at + 72};
    std::memcpy(area, head, sizeof head);
    std::memcpy(area + 72, features.pbxName.c_str(), std::min<DWORD>(nameBytes, 64));
    layout.Add(&status->dwDevSpecificSize, &status->dwDevSpecificOffset, area, 72 + nameBytes);
  } else if (index == 2) {
    const DWORD at = layout.Next();
    const DWORD head[2] = {nameBytes, nameBytes == 0 ? 0 : at + 8};
    std::memcpy(area, head, sizeof head);
    std::memcpy(area + 8, features.pbxName.c_str(), std::min<DWORD>(nameBytes, 64));
    layout.Add(&status->dwDevSpecificSize, &status->dwDevSpecificOffset, area, 8 + nameBytes);
  }
  layout.Finish();
  return 0;
}

TSPIAPI LONG TSPI_lineGetCallInfo(HDRVCALL hdCall, LPLINECALLINFO info) {
  std::lock_guard guard(mutex);
  const CallModel* call = FindCall(hdCall);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  if (info->dwTotalSize < 12) return LINEERR_STRUCTURETOOSMALL;
  ClearFixed(info);
  info->dwOrigin = call->origin;
  info->dwReason = LINECALLREASON_DIRECT;
  info->dwCallerIDFlags = call->caller.empty() ? LINECALLPARTYID_UNKNOWN : LINECALLPARTYID_ADDRESS;
  info->dwCalledIDFlags = call->called.empty() ? LINECALLPARTYID_UNKNOWN : LINECALLPARTYID_ADDRESS;
  info->dwConnectedIDFlags =
      call->connected.empty() ? LINECALLPARTYID_UNKNOWN : LINECALLPARTYID_ADDRESS;
  info->dwRelatedCallID = call->relatedCallId;
  Layout layout(info, sizeof(LINECALLINFO));
  if (!call->caller.empty()) {
    layout.Add(&info->dwCallerIDSize, &info->dwCallerIDOffset, call->caller.c_str(),
               TextBytes(call->caller));
  }
  if (!call->called.empty()) {
    layout.Add(&info->dwCalledIDSize, &info->dwCalledIDOffset, call->called.c_str(),
               TextBytes(call->called));
  }
  if (!call->connected.empty()) {
    layout.Add(&info->dwConnectedIDSize, &info->dwConnectedIDOffset, call->connected.c_str(),
               TextBytes(call->connected));
  }
  layout.Finish();
  return 0;
}

TSPIAPI LONG TSPI_lineGetCallStatus(HDRVCALL hdCall, LPLINECALLSTATUS status) {
  std::lock_guard guard(mutex);
  const CallModel* call = FindCall(hdCall);
  if (call == nullptr) return LINEERR_INVALCALLHANDLE;
  if (status->dwTotalSize < 12) return LINEERR_STRUCTURETOOSMALL;
  ClearFixed(status);
  status->dwCallState = call->state;
  status->dwNeededSize = status->dwUsedSize = sizeof(LINECALLSTATUS);
  return 0;
}

// An asynchronous request: accepted for a call the test described, completed by the test.
TSPIAPI LONG TSPI_lineDrop(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR, DWORD) {
  std::lock_guard guard(mutex);
  if (FindCall(hdCall) == nullptr) return LINEERR_INVALCALLHANDLE;
  lastRequest = dwRequestID;
  return static_cast<LONG>(dwRequestID);
}

// A call-making request: accepted unless the number is empty; the new call's handle is the
// one the test describes next with FakeProvider_SetCall (7).
TSPIAPI LONG TSPI_lineMakeCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall,
                               LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress, DWORD,
                               const LINECALLPARAMS*) {
  std::lock_guard guard(mutex);
  if (DeviceOfLine(hdLine) == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  if (lpszDestAddress == nullptr || *lpszDestAddress == 0) return LINEERR_INVALADDRESS;
  *lphdCall = reinterpret_cast<HDRVCALL>(uintptr_t{7});
  lastMadeCalls[0] = htCall;
  lastMadeCalls[1] = nullptr;
  lastRequest = dwRequestID;
  lastText = "makeCall " + std::to_string(DeviceOfLine(hdLine)) + " ";
  for (const char16_t* c = lpszDestAddress; *c != 0; ++c) lastText += static_cast<char>(*c);
  return static_cast<LONG>(dwRequestID);
}

// Forwarding: the list is read back as "forward MODE=NUMBER ..." (hex modes; "cancel" for
// none), so that a test sees what the host built.
TSPIAPI LONG TSPI_lineForward(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD bAllAddresses,
                              DWORD dwAddressID, const LINEFORWARDLIST* lpForwardList, DWORD,
                              HTAPICALL, LPHDRVCALL, const LINECALLPARAMS*) {
  std::lock_guard guard(mutex);
  if (DeviceOfLine(hdLine) == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  std::string text = "forward";
  text += bAllAddresses != 0 ? " all" : " address " + std::to_string(dwAddressID);
  if (lpForwardList == nullptr) text += " cancel";
  const auto* base = reinterpret_cast<const uint8_t*>(lpForwardList);
  for (DWORD i = 0; lpForwardList != nullptr && i < lpForwardList->dwNumEntries; ++i) {
    LINEFORWARD entry;
    std::memcpy(&entry, base + offsetof(LINEFORWARDLIST, ForwardList) + i * sizeof entry,
                sizeof entry);
    if (entry.dwDestAddressOffset + entry.dwDestAddressSize > lpForwardList->dwTotalSize) {
      return LINEERR_INVALPARAM;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, " 0x%X=", static_cast<unsigned>(entry.dwForwardMode));
    text += mode;
    for (DWORD at = 0; at + 2 <= entry.dwDestAddressSize; at += 2) {
      char16_t c = 0;
      std::memcpy(&c, base + entry.dwDestAddressOffset + at, sizeof c);
      if (c == 0) break;
      text += static_cast<char>(c);
    }
  }
  lastText = text;
  lastRequest = dwRequestID;
  return static_cast<LONG>(dwRequestID);
}

TSPIAPI LONG TSPI_lineSwapHold(DRV_REQUESTID dwRequestID, HDRVCALL hdActiveCall,
                               HDRVCALL hdHeldCall) {
  std::lock_guard guard(mutex);
  return Accept(dwRequestID, "swapHold " + HandleText(hdActiveCall) + " " + HandleText(hdHeldCall),
                {hdActiveCall, hdHeldCall});
}

// The number to consult travels as the orig address of the call parameters (UTF-16).
TSPIAPI LONG TSPI_lineSetupTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                    HTAPICALL htConsultCall, LPHDRVCALL lphdConsultCall,
                                    const LINECALLPARAMS* lpCallParams) {
  std::lock_guard guard(mutex);
  std::string text = "setupTransfer " + HandleText(hdCall);
  if (lpCallParams != nullptr) {
    const DWORD size = lpCallParams->dwOrigAddressSize;
    const DWORD offset = lpCallParams->dwOrigAddressOffset;
    if (lpCallParams->dwTotalSize < sizeof(LINECALLPARAMS) || lpCallParams->dwAddressMode == 0 ||
        size < 2 || size % 2 != 0 || offset + size > lpCallParams->dwTotalSize) {
      return LINEERR_INVALCALLPARAMS;
    }
    std::u16string number(size / 2, u'\0');
    std::memcpy(number.data(), reinterpret_cast<const uint8_t*>(lpCallParams) + offset, size);
    if (number.back() != 0) return LINEERR_INVALCALLPARAMS;
    text += " " + Narrow(number.c_str());
  }
  const LONG r = Accept(dwRequestID, text, {hdCall});
  if (r == static_cast<LONG>(dwRequestID))
    MakeCalls({{htConsultCall, kConsultCall}}, {lphdConsultCall});
  return r;
}

TSPIAPI LONG TSPI_lineCompleteTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                       HDRVCALL hdConsultCall, HTAPICALL htConfCall,
                                       LPHDRVCALL lphdConfCall, DWORD dwTransferMode) {
  std::lock_guard guard(mutex);
  const bool conference = dwTransferMode == LINETRANSFERMODE_CONFERENCE;
  if (!conference && dwTransferMode != LINETRANSFERMODE_TRANSFER) {
    return LINEERR_INVALTRANSFERMODE;
  }
  if (conference && (htConfCall == nullptr || lphdConfCall == nullptr)) return LINEERR_INVALPOINTER;
  const LONG r = Accept(dwRequestID,
                        "completeTransfer " + HandleText(hdCall) + " " + HandleText(hdConsultCall) +
                            (conference ? " conference" : " transfer"),
                        {hdCall, hdConsultCall});
  if (r == static_cast<LONG>(dwRequestID) && conference) {
    MakeCalls({{htConfCall, kConferenceCall}}, {lphdConfCall});
  }
  return r;
}

TSPIAPI LONG TSPI_lineBlindTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                    LPCWSTR lpszDestAddress, DWORD) {
  std::lock_guard guard(mutex);
  if (lpszDestAddress == nullptr || *lpszDestAddress == 0) return LINEERR_INVALADDRESS;
  return Accept(dwRequestID, "blindTransfer " + HandleText(hdCall) + " " + Narrow(lpszDestAddress),
                {hdCall});
}

TSPIAPI LONG TSPI_lineSetupConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVLINE hdLine,
                                      HTAPICALL htConfCall, LPHDRVCALL lphdConfCall,
                                      HTAPICALL htConsultCall, LPHDRVCALL lphdConsultCall,
                                      DWORD dwNumParties, const LINECALLPARAMS*) {
  std::lock_guard guard(mutex);
  if (dwNumParties != 3) return LINEERR_OPERATIONFAILED;
  if (DeviceOfLine(hdLine) == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  const LONG r = Accept(
      dwRequestID,
      "setupConference " + HandleText(hdCall) + " line " + std::to_string(DeviceOfLine(hdLine)),
      {hdCall});
  if (r == static_cast<LONG>(dwRequestID)) {
    MakeCalls({{htConfCall, kConferenceCall}, {htConsultCall, kConsultCall}},
              {lphdConfCall, lphdConsultCall});
  }
  return r;
}

TSPIAPI LONG TSPI_lineAddToConference(DRV_REQUESTID dwRequestID, HDRVCALL hdConfCall,
                                      HDRVCALL hdConsultCall) {
  std::lock_guard guard(mutex);
  return Accept(dwRequestID,
                "addToConference " + HandleText(hdConfCall) + " " + HandleText(hdConsultCall),
                {hdConfCall, hdConsultCall});
}

TSPIAPI LONG TSPI_lineRemoveFromConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  std::lock_guard guard(mutex);
  return Accept(dwRequestID, "removeFromConference " + HandleText(hdCall), {hdCall});
}

// The results a device-specific read request writes into dwParam1..3, and the list the list
// requests write into the first variable part (FakeProvider_SetDevSpecificResults, _List).
DWORD devSpecificResults[3] = {};
std::vector<uint8_t> devSpecificList;

// The device-specific requests that answer in dwParam1..3: clock, class of service, reminder,
// setting, list requests, group queue and members, line identity.
bool AnswersInParams(DWORD code) {
  using namespace qrvn::tapi;
  for (DWORD read :
       {kDsReadClock, kDsReadClassOfService, kDsReadReminder, kDsReadSetting, kDsListQueueGroups,
        kDsFindGroupQueue, kDsCountGroupMembers, kDsListGroupMembers, kDsLineIdentity}) {
    if (code == read) return true;
  }
  return false;
}

// A device-specific request: the block is read back as "devSpecific DEVICE ADDRESS HEX" (the
// whole block in hex), so that a test sees what the host built. The read requests (clock,
// class of service, reminder) get the results the test gave, written before the reply as the
// provider writes them.
TSPIAPI LONG TSPI_lineDevSpecific(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID,
                                  HDRVCALL, LPVOID lpParams, DWORD dwSize) {
  std::lock_guard guard(mutex);
  const DWORD deviceId = DeviceOfLine(hdLine);
  if (deviceId == kMaxDevices) return LINEERR_INVALLINEHANDLE;
  if (lpParams == nullptr || dwSize < 28) return LINEERR_OPERATIONFAILED;
  auto* bytes = static_cast<uint8_t*>(lpParams);
  std::string text = "devSpecific " + std::to_string(deviceId) + " " + std::to_string(dwAddressID);
  text += " ";
  for (DWORD i = 0; i < dwSize; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  DWORD code = 0;
  std::memcpy(&code, bytes + 12, sizeof code);
  if (AnswersInParams(code)) std::memcpy(bytes + 16, devSpecificResults, 12);
  if (code == qrvn::tapi::kDsListQueueGroups || code == qrvn::tapi::kDsListGroupMembers) {
    DWORD var[2];  // size and offset of the first variable part
    std::memcpy(var, bytes + 28, sizeof var);
    if (var[1] <= dwSize && devSpecificList.size() <= var[0] && var[0] <= dwSize - var[1]) {
      std::memcpy(bytes + var[1], devSpecificList.data(), devSpecificList.size());
    }
  }
  if (code == qrvn::tapi::kDsReadAccountingFull) {
    const LONG refused = WriteAccountingRecord(bytes, dwSize);
    if (refused != 0) return refused;
  }
  lastText = std::move(text);
  lastRequest = dwRequestID;
  return static_cast<LONG>(dwRequestID);
}

// The call settings: call data and treatments are accepted for described calls and read back
// as text ("callData 1 6869", "treatment 1 0x231"); a gathering keeps the host's buffer until
// the test ends it (FakeProvider_EndGather) as the provider does when the PBX reports digits.
namespace {
struct FakeGathering {
  HDRVCALL hdCall = nullptr;
  DWORD endToEndId = 0;
  LPWSTR digits = nullptr;
  DWORD room = 0;
};
FakeGathering gathering;
}  // namespace

TSPIAPI LONG TSPI_lineSetCallData(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPVOID lpCallData,
                                  DWORD dwSize) {
  std::lock_guard guard(mutex);
  std::string text = "callData " + HandleText(hdCall) + " ";
  for (DWORD i = 0; i < dwSize; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<const uint8_t*>(lpCallData)[i]);
    text += hex;
  }
  return Accept(dwRequestID, std::move(text), {hdCall});
}

TSPIAPI LONG TSPI_lineSetCallTreatment(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                       DWORD dwTreatment) {
  std::lock_guard guard(mutex);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(dwTreatment));
  return Accept(dwRequestID, "treatment " + HandleText(hdCall) + " " + hex, {hdCall});
}

// One gathering at a time: 1 while one runs, as the provider answers a call that gathers.
TSPIAPI LONG TSPI_lineGatherDigits(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD, LPWSTR lpsDigits,
                                   DWORD dwNumDigits, LPCWSTR lpszTerminationDigits,
                                   DWORD dwFirstDigitTimeout, DWORD) {
  std::lock_guard guard(mutex);
  if (FindCall(hdCall) == nullptr) return LINEERR_INVALCALLHANDLE;
  if (lpsDigits == nullptr) {
    lastText = "gather cancel " + HandleText(hdCall);
    return 0;
  }
  if (gathering.digits != nullptr) return 1;
  gathering = {hdCall, dwEndToEndID, lpsDigits, dwNumDigits};
  lastText = "gather " + HandleText(hdCall) + " room " + std::to_string(dwNumDigits) + " end " +
             Narrow(lpszTerminationDigits) + " first " + std::to_string(dwFirstDigitTimeout);
  return 0;
}

// Test control: ends the running gathering on deviceId's call htCall: writes digits (ASCII)
// into the host's buffer, as much as it has room for, and posts LINE_GATHERDIGITS with
// termination. False when none runs.
TSPIAPI void FakeProvider_PostRaw(DWORD deviceId, HTAPICALL htCall, DWORD msg, DWORD_PTR p1,
                                  DWORD_PTR p2, DWORD_PTR p3);
TSPIAPI int FakeProvider_EndGather(DWORD deviceId, HTAPICALL htCall, const char* digits,
                                   DWORD termination) {
  FakeGathering ended;
  {
    std::lock_guard guard(mutex);
    if (gathering.digits == nullptr) return 0;
    ended = gathering;
    gathering = {};
  }
  for (DWORD i = 0; digits[i] != 0 && i < ended.room; ++i) ended.digits[i] = digits[i];
  FakeProvider_PostRaw(deviceId, htCall, LINE_GATHERDIGITS, termination, ended.endToEndId, 0);
  return 1;
}

// Test control: what the device-specific read requests answer in dwParam1..3.
TSPIAPI void FakeProvider_SetDevSpecificResults(DWORD p1, DWORD p2, DWORD p3) {
  std::lock_guard guard(mutex);
  devSpecificResults[0] = p1;
  devSpecificResults[1] = p2;
  devSpecificResults[2] = p3;
}

// Test control: what the list requests write into the first variable part.
TSPIAPI void FakeProvider_SetDevSpecificList(const uint8_t* list, DWORD size) {
  std::lock_guard guard(mutex);
  devSpecificList.assign(list, list + size);
}

// Test control: the record (bytes as the queue file holds them) that the full-form accounting
// read finds for sequence; every other sequence is refused.
TSPIAPI void FakeProvider_SetAccountingRecord(DWORD sequence, const uint8_t* record, DWORD size) {
  std::lock_guard guard(mutex);
  accountingSequence = sequence;
  accountingRecord.assign(record, record + size);
}

// Test control: what the last call-making or forwarding request carried.
TSPIAPI const char* FakeProvider_LastText() {
  std::lock_guard guard(mutex);
  static std::string copy;
  copy = lastText;
  return copy.c_str();
}
// Test control: the host's handle of the index-th call the last call-making request made.
TSPIAPI HTAPICALL FakeProvider_MadeCall(int index) {
  std::lock_guard guard(mutex);
  return index >= 0 && index < 2 ? lastMadeCalls[index] : nullptr;
}

// Test control: a described call's related call ID and connected number.
TSPIAPI void FakeProvider_SetRelation(HDRVCALL hdCall, DWORD relatedCallId,
                                      const char16_t* connected) {
  std::lock_guard guard(mutex);
  for (CallModel& call : calls) {
    if (call.hdCall != nullptr && call.hdCall == hdCall) {
      call.relatedCallId = relatedCallId;
      call.connected = connected;
    }
  }
}

// Test control: describes a call for the call queries (state 0 forgets it).
TSPIAPI void FakeProvider_SetCall(HDRVCALL hdCall, DWORD state, DWORD origin,
                                  const char16_t* caller, const char16_t* called) {
  std::lock_guard guard(mutex);
  CallModel* free = nullptr;
  for (CallModel& call : calls) {
    if (call.hdCall == hdCall) free = &call;
    if (free == nullptr && call.hdCall == nullptr) free = &call;
  }
  if (free == nullptr) return;
  if (state == 0 && gathering.hdCall == hdCall) gathering = {};  // a forgotten call gathers no more
  *free = state == 0 ? CallModel{} : CallModel{hdCall, state, origin, caller, called, 0, u""};
}

// Test control: the next count TSPI_providerInit calls fail.
TSPIAPI void FakeProvider_FailInits(int count) {
  failingInits = count;
}
TSPIAPI int FakeProvider_Inits() {
  return inits;
}
TSPIAPI DRV_REQUESTID FakeProvider_LastRequest() {
  return lastRequest;
}

// Test control: posts an event on an open line (by device ID); returns the htCall the host
// wrote for a LINE_NEWCALL (dwParam2 points at it), null otherwise or when the line is closed.
TSPIAPI HTAPICALL FakeProvider_Post(DWORD deviceId, HTAPICALL htCall, DWORD msg, DWORD_PTR p1,
                                    DWORD_PTR p3) {
  HTAPILINE htLine = nullptr;
  LINEEVENT event = nullptr;
  {
    std::lock_guard guard(mutex);
    if (deviceId >= kMaxDevices) return nullptr;
    htLine = devices[deviceId].htLine;
    event = lineEvent;
  }
  if (htLine == nullptr || event == nullptr) return nullptr;
  HTAPICALL written = nullptr;
  DWORD_PTR p2 = msg == LINE_NEWCALL ? reinterpret_cast<DWORD_PTR>(&written) : 0;
  event(htLine, htCall, msg, p1, p2, p3);
  return written;
}

// Test control: posts an event with all three parameters as given.
TSPIAPI void FakeProvider_PostRaw(DWORD deviceId, HTAPICALL htCall, DWORD msg, DWORD_PTR p1,
                                  DWORD_PTR p2, DWORD_PTR p3) {
  HTAPILINE htLine = nullptr;
  LINEEVENT event = nullptr;
  {
    std::lock_guard guard(mutex);
    if (deviceId >= kMaxDevices) return;
    htLine = devices[deviceId].htLine;
    event = lineEvent;
  }
  if (htLine != nullptr && event != nullptr) event(htLine, htCall, msg, p1, p2, p3);
}

// Test control: whether a device is open now.
TSPIAPI int FakeProvider_IsOpen(DWORD deviceId) {
  std::lock_guard guard(mutex);
  return deviceId < kMaxDevices && devices[deviceId].htLine != nullptr ? 1 : 0;
}

// Test control: changes line index `index` of every instance (name and address in UTF-16).
TSPIAPI void FakeProvider_SetLine(DWORD index, const char16_t* name, const char16_t* address,
                                  DWORD devStatusFlags) {
  std::lock_guard guard(mutex);
  if (index >= kLines) return;
  lineModels[index].name = name;
  lineModels[index].address = address;
  lineModels[index].devStatusFlags = devStatusFlags;
}

// Test control: the features line index `index` of every instance answers (addressFeatures
// LINEADDRFEATURE_FORWARDFWD with a forward mode and destination, or LINEADDRFEATURE_FORWARDDND),
// its name or trunk text, and class of service.
TSPIAPI void FakeProvider_SetLineState(DWORD index, DWORD addressFeatures, DWORD forwardMode,
                                       const char16_t* forwardTo, const char* pbxName,
                                       DWORD classOfService) {
  std::lock_guard guard(mutex);
  if (index >= kLines) return;
  lineFeatures[index] = {addressFeatures, forwardMode, forwardTo, pbxName, classOfService};
}

// Test control: the SMDR line the SYSTEM line's status holds ("" for none).
TSPIAPI void FakeProvider_SetSmdr(const char* text) {
  std::lock_guard guard(mutex);
  smdrLine = text;
}

// Test control: completes an asynchronous request.
TSPIAPI void FakeProvider_Complete(DRV_REQUESTID id, LONG result) {
  completion(id, result);
}

// Test control: counters of what the host called.
TSPIAPI int FakeProvider_Shutdowns() {
  return shutdowns;
}
TSPIAPI int FakeProvider_ClosedCalls() {
  return closedCalls;
}
TSPIAPI HDRVCALL FakeProvider_LastClosedCall() {
  return lastClosedCall;
}

}  // extern "C"
