// The configuration dialog's controls and what they do, without a toolkit: the window shows
// a ConfigForm, and OK writes it back into the block the exchange read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrvn::provider {

// The dialog's texts.
inline constexpr const char* kDialogCaption = "Tervolin QR-VN TSP";
inline constexpr const char* kListHeading = "Ext  TAPI  PBX ";
inline constexpr const char* kBuildText = "Build 0177 2003.03.13";
inline constexpr const char* kBaudRateNote =
    "Default Baud Rate\n QR-VN1224,VN1632,VN2448\n   9600BPS\n QR-VN9000(for USA),VN9000C\n"
    "   RS-232C Port 1: 9600BPS\n   RS-232C Port 2: 9600BPS\n Other QR-VN9000(e.g. "
    "QR-VN9000CE)\n   RS-232C Port 1:19200BPS\n   RS-232C Port 2: 9600BPS";
// Items of the port list: "COM1" ... "COM16", then "None".
inline constexpr int kPortItems = 17;
inline constexpr int kPortNoneItem = 16;
// Items of the baud-rate list and the PBX-type list.
inline constexpr const char* kSpeedItems[] = {"1200BPS", "2400BPS", "4800BPS", "9600BPS",
                                              "19200BPS"};
inline constexpr const char* kPbxTypeItems[] = {"VN2448", "VN2448D"};
// The longest texts the address and port edits take.
inline constexpr int kIpAddressChars = 29;
inline constexpr int kIpPortChars = 9;
inline constexpr int kMsgWaitChars = 4;

// The state of every control of the dialog.
struct ConfigForm {
  int pbxTypeItem = 0;        // hidden "PBX Type" list
  bool serial = true;         // "Serial" or "Ethernet"
  bool extVersion10 = false;  // hidden "Ext Ver1.0" or "Ext Ver1.2 above"
  bool rebootMsg = false;     // hidden "RebootMsg"
  int portItem = 0;           // "Port:" list, kPortNoneItem for "None"
  int speedItem = 3;          // "Baud rate:" list
  std::string ipAddress;
  std::string ipPort;
  std::string msgWait;      // hidden MSGWAITCALLBACK edit
  bool logging = false;     // "Logging Mode"
  bool validate = false;    // "Validate": enables the list, ON, OFF and "Logging Mode"
  std::string linkVersion;  // beside "CommDriverVersion"
  uint32_t entries = 0;     // line entries the block really holds
};

// Fills the controls from a block of size bytes, with the process-wide Validate state.
ConfigForm LoadConfigForm(const uint8_t* block, uint32_t size, bool validate);
// The list line of entry i: extension, TAPI column, PBX column and the line's total state.
std::string ConfigListLine(const uint8_t* block, uint32_t i);
// "ON" (on true) or "OFF" for entry i: changes its TAPI column; false when nothing changed.
bool SetConfigLineTapi(uint8_t* block, uint32_t i, bool on);
// Why the Ethernet settings cannot be stored, or empty when they can (serial: always empty).
std::string ConfigFormProblem(const ConfigForm& form);
// OK: writes the controls' values into the block.
void StoreConfigForm(const ConfigForm& form, uint8_t* block);

}  // namespace qrvn::provider
