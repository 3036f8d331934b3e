// Shared pieces of the query entry points.
#include "provider/queries/query_support.h"

#include <cctype>
#include <cstring>

#include "platform/text.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"
#include "provider/core/provider_log.h"
#include "provider/session/pbx_session.h"

namespace qrvn::provider {
namespace {

// The results the log names; it shows any other in hexadecimal.
constexpr DWORD kNamedResults[] = {
    static_cast<DWORD>(LINEERR_BADDEVICEID),
    static_cast<DWORD>(LINEERR_INCOMPATIBLEAPIVERSION),
    static_cast<DWORD>(LINEERR_INCOMPATIBLEEXTVERSION),
    static_cast<DWORD>(LINEERR_INVALADDRESS),
    static_cast<DWORD>(LINEERR_INVALADDRESSID),
    static_cast<DWORD>(LINEERR_INVALCALLHANDLE),
    static_cast<DWORD>(LINEERR_INVALLINEHANDLE),
    static_cast<DWORD>(LINEERR_INVALPOINTER),
    static_cast<DWORD>(LINEERR_NOMEM),
    static_cast<DWORD>(LINEERR_OPERATIONFAILED),
    static_cast<DWORD>(LINEERR_STRUCTURETOOSMALL),
};

// The ANSI room a device class is converted into, terminator included.
constexpr size_t kDeviceClassRoom = 256;

}  // namespace

// Names a result for the log: zero prints as "0", a code listed in kNamedResults gets its traced
// TAPI name, and any other code falls back to hexadecimal text.
std::string ResultName(LONG result) {
  if (result == 0) return "0";
  const auto code = static_cast<DWORD>(result);
  const std::string_view name = TracedTapiName(tapi::TapiFamily::LineError, kNamedResults, code);
  return name.empty() ? LogFormat("x%x", code) : std::string(name);
}

// Hands the result back unchanged, so a caller can log and return in one expression.
LONG LogResult(const char* function, LONG result) {
  WriteProviderLog(std::string(function) + " = " + ResultName(result));
  return result;
}

// A nonzero version offered by the session wins; only without a session or offer does the PBX CTI
// version choose.
uint32_t ProviderExtVersion(CVN2448Driver& instance) {
  if (CtiPbxSession* session = SessionOf(instance); session != nullptr) {
    if (uint32_t offered = session->ProviderExtVersion(); offered != 0) return offered;
  }
  const uint32_t cti = instance.pbx.ctiVersion;
  // For example, 0x13150 lies in the range and is a multiple of 0x10, giving 0x10002, while
  // 0x13155 fails the modulo test and gives 0x10003.
  return (cti == 0x12000 || cti == 0x13000 || (cti >= 0x13130 && cti <= 0x13190 && cti % 0x10 == 0))
             ? 0x10002
             : 0x10003;
}

// Empty input skips conversion and yields just the terminator, one unit; the limit counts that
// terminator.
bool ToUtf16Limited(std::string_view ansi, uint32_t limitUnits, std::u16string& out) {
  out.clear();
  if (!ansi.empty() && !platform::AnsiToUtf16(ansi, out)) return false;
  out.push_back(u'\0');
  return out.size() <= limitUnits;
}

bool HeadWritable(const void* structure) {
  if (structure == nullptr) return false;
  DWORD total = 0;
  // The first DWORD of the caller's structure is its total size; at least 12 bytes must be present
  // before the three size fields are written.
  std::memcpy(&total, structure, sizeof total);
  return total >= 12;
}

bool IsLineDeviceClass(LPCWSTR deviceClass) {
  if (deviceClass == nullptr) return false;
  // The caller's text is never read past its terminator or past the room it would convert to.
  size_t length = 0;
  while (length < kDeviceClassRoom && deviceClass[length] != u'\0') ++length;
  // A class that fills all 256 units without a terminator is refused, not truncated.
  if (length == kDeviceClassRoom) return false;
  std::string ansi;
  if (!platform::Utf16ToAnsi(std::u16string_view(deviceClass, length), ansi) ||
      ansi.size() >= kDeviceClassRoom) {
    return false;
  }
  // Upper-casing makes the match case-insensitive, so "tapi/line" is accepted too.
  for (char& c : ansi) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ansi == "TAPI/LINE";
}

}  // namespace qrvn::provider
