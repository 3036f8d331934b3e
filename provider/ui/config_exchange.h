// The provider's answers in the configuration exchange: the registry answers of a provider
// that is not running, and the ConfigExchange of a running instance (its extension lines,
// their line control flags and MSGWAITCALLBACK).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "provider/core/instance_parts.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;

// The plain values of a configuration block, as the dialog edits them.
struct ConfigValues {
  uint32_t pbxType = 1;
  uint32_t comType = 1;
  uint32_t comPortNo = 1;  // 0: none
  uint32_t comSpeed = 9600;
  std::string ipAddress;
  std::string ipPortNo;
  uint32_t initMsgWait = 0;
  uint32_t useExtVersion = 0x10002;
  uint32_t debug = 0;
};

// The values with the dialog's reading rules applied (the same rules hold for storing them).
ConfigValues ClampConfigValues(const ConfigValues& values);
// The values of the instance's key with every default and rule; the defaults when the key
// does not open. msgWaitCallback receives the stored call-back number (zero when missing).
ConfigValues ReadConfigValues(uint32_t permanentProviderId,
                              std::array<uint8_t, 4>& msgWaitCallback);
// Writes the values, clamped, and the call-back number to the instance's key (created when
// missing); false when the key cannot be created.
bool StoreConfigValues(uint32_t permanentProviderId, const ConfigValues& values,
                       const std::array<uint8_t, 4>& msgWaitCallback);

// The plain values of a block (which must hold the fixed part).
ConfigValues BlockValues(const uint8_t* block);
// Writes the plain values into a block's fixed part.
void PutBlockValues(uint8_t* block, const ConfigValues& values);

// Answers the exchange for a provider that is not running: 0, or LINEERR_OPERATIONFAILED for
// a block that is missing, shorter than its fixed part or its entries, or an unknown command
// (nothing is written then).
LONG AnswerFromRegistry(DWORD permanentProviderId, LPVOID params, DWORD size);

// The ConfigExchange of a running instance.
std::unique_ptr<ConfigExchange> MakeInstanceConfigExchange(CVN2448Driver& owner);

}  // namespace qrvn::provider
