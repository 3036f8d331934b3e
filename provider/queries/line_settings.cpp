// The line settings and the small line entry points around them: the device ID of a line,
// address or call (TSPI_lineGetID), the line's icon, the status messages an application wants,
// the media modes it would have detected, and the settings the provider refuses or ignores.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "provider/control/request.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_lookup.h"
#include "provider/core/model_lock.h"
#include "provider/core/provider_log.h"
#include "provider/queries/line_icons.h"
#include "provider/queries/query_support.h"
#include "provider/session/device_model.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

// The VARSTRING answer of TSPI_lineGetID: the head and one device ID.
constexpr uint32_t kDeviceIdAnswer = sizeof(VARSTRING) + 4;

// The TAPI line device ID of a line.
DWORD DeviceIdOf(const LineDevice& line) {
  return line.instance->lineDeviceIdBase + line.lineIndex;
}

// Writes the device ID answer into the caller's VARSTRING: the whole answer, or only the
// needed size when the structure is too small for it.
LONG WriteDeviceId(VARSTRING* out, DWORD deviceId) {
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  out->dwNeededSize = kDeviceIdAnswer;
  if (out->dwTotalSize < kDeviceIdAnswer) {
    out->dwUsedSize = 12;
    return 0;
  }
  out->dwUsedSize = kDeviceIdAnswer;
  out->dwStringFormat = STRINGFORMAT_BINARY;
  out->dwStringSize = 4;
  out->dwStringOffset = sizeof(VARSTRING);
  std::memcpy(reinterpret_cast<uint8_t*>(out) + sizeof(VARSTRING), &deviceId, 4);
  return 0;
}

LONG GetId(HDRVLINE hdLine, HDRVCALL hdCall, DWORD select, VARSTRING* out, LPCWSTR deviceClass) {
  if (!IsLineDeviceClass(deviceClass)) return LINEERR_INVALDEVICECLASS;
  if (select == LINECALLSELECT_LINE || select == LINECALLSELECT_ADDRESS) {
    // A line or address answer needs no admission: the line's count keeps it from closing.
    LineDevice* line = CheckedLine(hdLine);
    if (line == nullptr || line->instance == nullptr) return LINEERR_INVALLINEHANDLE;
    RequestCountHold hold(*line);
    return WriteDeviceId(out, DeviceIdOf(*line));
  }
  if (select != LINECALLSELECT_CALL) return LINEERR_INVALCALLHANDLE;
  AdmittedRequest request;
  if (LONG admitted = EnterRequest(RequestTarget::Call(hdCall), {}, request); admitted != 0) {
    return admitted;
  }
  const LONG result = WriteDeviceId(out, DeviceIdOf(*request.line));
  LeaveRequest(request);
  return result;
}

LONG GetIcon(DWORD deviceId, LPCWSTR deviceClass, LPHICON icon) {
  if (!IsLineDeviceClass(deviceClass)) return LINEERR_INVALDEVICECLASS;
  if (icon == nullptr) return LINEERR_INVALPOINTER;
  FoundLine found = LineOfDevice(deviceId);
  if (found.line == nullptr) return LINEERR_OPERATIONFAILED;
  RequestCountHold hold(*found.line);
  const IconResource* resource = FindIcon(IconIdOfLine(*found.line));
  if (resource == nullptr) return LINEERR_RESOURCEUNAVAIL;
  // The handle names the module's own constant record; the telephony service never frees it.
  *icon = reinterpret_cast<HICON>(const_cast<IconResource*>(resource));
  return 0;
}

LONG SetStatusMessages(HDRVLINE hdLine, DWORD lineStates, DWORD addressStates) {
  LineDevice* line = CheckedLine(hdLine);
  if (line == nullptr || !LineBlocksPresent(*line)) return LINEERR_INVALLINEHANDLE;
  RequestCountHold hold(*line);
  // The application's choice replaces the capabilities; it filters no event. The capability
  // queries copy these words too, and this request takes no instance either.
  ModelLock changing;
  line->devCaps->dwLineStates = lineStates;
  const uint32_t addresses = line->devCaps->dwNumAddresses < 4 ? line->devCaps->dwNumAddresses : 4;
  for (uint32_t i = 0; i < addresses; ++i) {
    AddressRecord* address = line->addressTable[i];
    if (address != nullptr && address->addressCaps != nullptr) {
      address->addressCaps->dwAddressStates = addressStates;
    }
  }
  return 0;
}

LONG SetDefaultMediaDetection(HDRVLINE hdLine, DWORD mediaModes) {
  LineDevice* line = CheckedLine(hdLine);
  if (line == nullptr || line->devCaps == nullptr) return LINEERR_INVALLINEHANDLE;
  RequestCountHold hold(*line);
  return (mediaModes & ~line->devCaps->dwMediaModes) == 0 ? 0 : LINEERR_INVALMEDIAMODE;
}

std::string HandleText(const void* handle) {
  return LogFormat("x%" PRIxPTR, reinterpret_cast<uintptr_t>(handle));
}

}  // namespace
}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineGetID(HDRVLINE hdLine, DWORD /*dwAddressID*/, HDRVCALL hdCall, DWORD dwSelect,
                    LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass, HANDLE /*hTargetProcess*/) {
  return OnWorkerThread(
      [&] { return GetId(hdLine, hdCall, dwSelect, lpDeviceID, lpszDeviceClass); });
}

LONG TSPI_lineGetIcon(DWORD dwDeviceID, LPCWSTR lpszDeviceClass, LPHICON lphIcon) {
  return GetIcon(dwDeviceID, lpszDeviceClass, lphIcon);
}

LONG TSPI_lineSetStatusMessages(HDRVLINE hdLine, DWORD dwLineStates, DWORD dwAddressStates) {
  WriteProviderLog("TSPI_lineSetStatusMessages( hdLine=" + HandleText(hdLine) + " )");
  const LONG result = SetStatusMessages(hdLine, dwLineStates, dwAddressStates);
  if (result == LINEERR_INVALLINEHANDLE) {
    WriteProviderLog("TSPI_lineSetStatusMessages = LINEERR_INVALLINEHANDLE");
  } else {
    WriteProviderLog(LogFormat("TSPI_lineSetStatusMessages = x%x", static_cast<uint32_t>(result)));
  }
  return result;
}

LONG TSPI_lineSetDefaultMediaDetection(HDRVLINE hdLine, DWORD dwMediaModes) {
  return SetDefaultMediaDetection(hdLine, dwMediaModes);
}

LONG TSPI_lineSetCurrentLocation(DWORD /*dwLocation*/) {
  return 0;
}

LONG TSPI_lineSetDevConfig(DWORD /*dwDeviceID*/, LPCVOID /*lpDeviceConfig*/, DWORD /*dwSize*/,
                           LPCWSTR /*lpszDeviceClass*/) {
  return LINEERR_OPERATIONFAILED;
}

LONG TSPI_lineSetTerminal(DRV_REQUESTID /*dwRequestID*/, HDRVLINE /*hdLine*/, DWORD /*dwAddressID*/,
                          HDRVCALL /*hdCall*/, DWORD /*dwSelect*/, DWORD /*dwTerminalModes*/,
                          DWORD /*dwTerminalID*/, DWORD /*bEnable*/) {
  return LINEERR_OPERATIONFAILED;
}

}  // extern "C"
