/*
 * Asks a line's telephony service provider for its capability and status structures, and turns
 * some of them into names, addresses and one summary row. Each Query function finds the provider's
 * function table through the host and checks that the provider has the function (and, for line and
 * address status, that the line is open). It then lets the host's QueryStructure fill and grow the
 * buffer. LineName, QueryLineAddress and LineAddress read strings out of those answers, and
 * WithOpenLine opens a line only for the length of a body. SummarizeLine combines these and keeps
 * the first error.
 */
#include "host/lib/line_queries.h"

#include <algorithm>
#include <cctype>

#include "host/lib/tapi_answer.h"
#include "tapi/tapi_names.h"

namespace qrvn::host {
namespace {

// Big enough for every answer of the usual providers in one call.
constexpr size_t kInitialSize = 2048;

// One entry of the table LineKindFromName searches: the letters before a name's digits, and the
// kind shown for them.
struct KindPrefix {
  std::string_view prefix;
  std::string_view kind;
};

// Line names are a prefix and four digits; the prefix tells the kind.
constexpr KindPrefix kKinds[] = {
    {"SYSTEM", "system"},      {"QO", "queue"},  {"QH", "queue"},      {"QIO", "queue"},
    {"QIH", "queue"},          {"TR", "TR"},     {"RM", "RM"},         {"BV", "BV"},
    {"DOOR", "door"},          {"DISA", "DISA"}, {"OGM", "DISA"},      {"INPAGE", "paging-in"},
    {"OUTPAGE", "paging-out"}, {"CO", "trunk"},  {"EXT", "extension"}, {"VPS", "voice-port"},
};

}  // namespace

LONG QueryDevCaps(TelephonyHost& host, uint32_t deviceId, std::vector<uint8_t>& buffer) {
  const TspiTable* tspi = host.ProviderOf(deviceId);
  // Errors are checked in a fixed order: an unknown device first, then a provider without the
  // function.
  if (tspi == nullptr) return LINEERR_BADDEVICEID;
  if (tspi->TSPI_lineGetDevCaps == nullptr) return LINEERR_OPERATIONUNAVAIL;
  const DWORD version = host.LineVersion(deviceId);
  // The starting size is never below the fixed structure, so the provider always gets room for the
  // fixed part; the host's version for this line is passed along.
  return host.QueryStructure(
      [&](void* caps) {
        return tspi->TSPI_lineGetDevCaps(deviceId, version, 0, static_cast<LPLINEDEVCAPS>(caps));
      },
      buffer, std::max(kInitialSize, sizeof(LINEDEVCAPS)));
}

LONG QueryAddressCaps(TelephonyHost& host, uint32_t deviceId, DWORD addressId,
                      std::vector<uint8_t>& buffer) {
  const TspiTable* tspi = host.ProviderOf(deviceId);
  if (tspi == nullptr) return LINEERR_BADDEVICEID;
  if (tspi->TSPI_lineGetAddressCaps == nullptr) return LINEERR_OPERATIONUNAVAIL;
  const DWORD version = host.LineVersion(deviceId);
  return host.QueryStructure(
      [&](void* caps) {
        return tspi->TSPI_lineGetAddressCaps(deviceId, addressId, version, 0,
                                             static_cast<LPLINEADDRESSCAPS>(caps));
      },
      buffer, std::max(kInitialSize, sizeof(LINEADDRESSCAPS)));
}

LONG QueryLineDevStatus(TelephonyHost& host, uint32_t deviceId, std::vector<uint8_t>& buffer) {
  const TspiTable* tspi = host.ProviderOf(deviceId);
  if (tspi == nullptr) return LINEERR_BADDEVICEID;
  // Status queries need the provider's handle of an open line, so a closed line fails with
  // LINEERR_INVALLINEHANDLE before the function pointer is checked.
  HDRVLINE hdLine = host.DriverLine(deviceId);
  if (hdLine == nullptr) return LINEERR_INVALLINEHANDLE;
  if (tspi->TSPI_lineGetLineDevStatus == nullptr) return LINEERR_OPERATIONUNAVAIL;
  return host.QueryStructure(
      [&](void* status) {
        return tspi->TSPI_lineGetLineDevStatus(hdLine, static_cast<LPLINEDEVSTATUS>(status));
      },
      buffer, std::max(kInitialSize, sizeof(LINEDEVSTATUS)));
}

LONG QueryAddressStatus(TelephonyHost& host, uint32_t deviceId, DWORD addressId,
                        std::vector<uint8_t>& buffer) {
  const TspiTable* tspi = host.ProviderOf(deviceId);
  if (tspi == nullptr) return LINEERR_BADDEVICEID;
  HDRVLINE hdLine = host.DriverLine(deviceId);
  if (hdLine == nullptr) return LINEERR_INVALLINEHANDLE;
  if (tspi->TSPI_lineGetAddressStatus == nullptr) return LINEERR_OPERATIONUNAVAIL;
  return host.QueryStructure(
      [&](void* status) {
        return tspi->TSPI_lineGetAddressStatus(hdLine, addressId,
                                               static_cast<LPLINEADDRESSSTATUS>(status));
      },
      buffer, std::max(kInitialSize, sizeof(LINEADDRESSSTATUS)));
}

LONG QueryCallInfo(TelephonyHost& host, uint32_t deviceId, HDRVCALL hdCall,
                   std::vector<uint8_t>& buffer) {
  // The call handle is passed through unchecked; deviceId only selects the provider.
  const TspiTable* tspi = host.ProviderOf(deviceId);
  if (tspi == nullptr) return LINEERR_BADDEVICEID;
  if (tspi->TSPI_lineGetCallInfo == nullptr) return LINEERR_OPERATIONUNAVAIL;
  return host.QueryStructure(
      [&](void* info) {
        return tspi->TSPI_lineGetCallInfo(hdCall, static_cast<LPLINECALLINFO>(info));
      },
      buffer, std::max(kInitialSize, sizeof(LINECALLINFO)));
}

LONG QueryCallStatus(TelephonyHost& host, uint32_t deviceId, HDRVCALL hdCall,
                     std::vector<uint8_t>& buffer) {
  const TspiTable* tspi = host.ProviderOf(deviceId);
  if (tspi == nullptr) return LINEERR_BADDEVICEID;
  if (tspi->TSPI_lineGetCallStatus == nullptr) return LINEERR_OPERATIONUNAVAIL;
  // Starts smaller than the other queries: 256 bytes, or the fixed size of LINECALLSTATUS when
  // that is larger.
  return host.QueryStructure(
      [&](void* status) {
        return tspi->TSPI_lineGetCallStatus(hdCall, static_cast<LPLINECALLSTATUS>(status));
      },
      buffer, std::max<size_t>(256, sizeof(LINECALLSTATUS)));
}

std::string LineName(TelephonyHost& host, uint32_t deviceId) {
  std::vector<uint8_t> buffer;
  if (QueryDevCaps(host, deviceId, buffer) != 0) return {};
  TapiAnswer answer(buffer);
  const auto caps = answer.Fixed<LINEDEVCAPS>();
  // Any failure, of the query or of reading the text, gives the empty string.
  return answer.Text(caps.dwLineNameSize, caps.dwLineNameOffset, caps.dwStringFormat).value_or("");
}

LONG QueryLineAddress(TelephonyHost& host, uint32_t deviceId, DWORD stringFormat,
                      std::string& address) {
  std::vector<uint8_t> buffer;
  // Always address 0; a query error is returned as is and leaves address unchanged.
  if (LONG r = QueryAddressCaps(host, deviceId, 0, buffer); r != 0) return r;
  TapiAnswer answer(buffer);
  const auto caps = answer.Fixed<LINEADDRESSCAPS>();
  // A successful query with unreadable text still returns 0, with the address "?".
  address = answer.Text(caps.dwAddressSize, caps.dwAddressOffset, stringFormat).value_or("?");
  return 0;
}

std::optional<std::string> LineAddress(TelephonyHost& host, uint32_t deviceId) {
  std::vector<uint8_t> buffer;
  if (QueryDevCaps(host, deviceId, buffer) != 0) return std::nullopt;
  const auto caps = TapiAnswer(buffer).Fixed<LINEDEVCAPS>();
  std::string address;
  // A line with no addresses gets nullopt without its address caps being queried.
  if (caps.dwNumAddresses == 0 ||
      QueryLineAddress(host, deviceId, caps.dwStringFormat, address) != 0) {
    return std::nullopt;
  }
  return address;
}

LONG WithOpenLine(TelephonyHost& host, uint32_t deviceId, const std::function<void()>& body) {
  // A line counts as open when the host holds a driver handle for it.
  const bool wasOpen = host.DriverLine(deviceId) != nullptr;
  if (!wasOpen) {
    if (LONG r = host.OpenLine(deviceId); r != 0) return r;
  }
  body();
  // Only a line opened here is closed, so a line the caller had open stays open.
  if (!wasOpen) host.CloseLine(deviceId);
  return 0;
}

std::string LineKindFromName(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  const std::string_view prefix = name.substr(0, end);
  for (const KindPrefix& entry : kKinds) {
    // The comparison is exact, so table order does not matter, and a name made only of digits
    // matches no entry.
    if (entry.prefix == prefix) return std::string(entry.kind);
  }
  return "-";
}

LineSummary SummarizeLine(TelephonyHost& host, uint32_t deviceId) {
  LineSummary summary;
  summary.deviceId = deviceId;
  // Only the first failure is kept, so error names the earliest step that failed.
  auto fail = [&](const char* what, LONG r) {
    if (summary.error.empty()) {
      summary.error = std::string(what) + ": " +
                      tapi::TapiValueName(tapi::TapiFamily::LineError, static_cast<DWORD>(r));
    }
  };

  std::vector<uint8_t> buffer;
  // A failed capability query leaves name, address and kind empty and permanentLineId 0, but the
  // status is still tried.
  if (LONG r = QueryDevCaps(host, deviceId, buffer); r != 0) {
    fail("TSPI_lineGetDevCaps", r);
  } else {
    TapiAnswer answer(buffer);
    const auto caps = answer.Fixed<LINEDEVCAPS>();
    summary.permanentLineId = caps.dwPermanentLineID;
    summary.name =
        answer.Text(caps.dwLineNameSize, caps.dwLineNameOffset, caps.dwStringFormat).value_or("?");
    summary.kind = LineKindFromName(summary.name);
    // An address failure is recorded, but the summary still goes on to the status.
    if (caps.dwNumAddresses > 0) {
      if (LONG ra = QueryLineAddress(host, deviceId, caps.dwStringFormat, summary.address);
          ra != 0) {
        fail("TSPI_lineGetAddressCaps", ra);
      }
    }
  }

  LONG statusResult = 0;
  // The same buffer is reused for LINEDEVSTATUS; inService stays unset unless the status query
  // succeeds.
  const LONG openResult = WithOpenLine(host, deviceId, [&] {
    statusResult = QueryLineDevStatus(host, deviceId, buffer);
    if (statusResult == 0) {
      const auto status = TapiAnswer(buffer).Fixed<LINEDEVSTATUS>();
      summary.inService = (status.dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
    }
  });
  // When opening fails the body never runs, so statusResult is still 0 and only the open failure
  // is reported.
  if (openResult != 0) {
    fail("TSPI_lineOpen", openResult);
  } else if (statusResult != 0) {
    fail("TSPI_lineGetLineDevStatus", statusResult);
  }
  return summary;
}

}  // namespace qrvn::host
