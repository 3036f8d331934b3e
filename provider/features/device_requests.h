// TSPI_lineDevSpecific: the PBX features that TAPI has no function for. The application passes
// a DevSpecificRequest block whose request code selects the operation (PBX outputs, the PBX
// clock, class of service, timed reminders, names, message waiting, group log-in, settings,
// status notification, accounting records read back, queue groups and group members, feature
// item 14, the line's identity); each runs as one request on its line, with its PBX exchanges
// done and its results written into the block before the LINE_REPLY.
#pragma once

#include <cstdint>
#include <functional>

#include "provider/control/request.h"
#include "tapi/qrvn_device_requests.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;
class QueueFile;

// The DevSpecificRequest block and its request codes, shared with the host.
using tapi::DevSpecificField;
using enum tapi::DevSpecificField;
using tapi::DevSpecificRequestCode;
using tapi::kDsHeaderSize;
using tapi::kDsMinSize;
using enum tapi::DevSpecificRequestCode;

// PBX commands of the device-specific requests (the feature commands are in
// provider/control/feature_commands.h, EventRegistration in provider/session/pbx_session.h).
inline constexpr uint8_t kOutputStartCommand = 4;
inline constexpr uint8_t kOutputStopCommand = 5;
inline constexpr uint8_t kClockSetCommand = 7;
inline constexpr uint8_t kClockReadCommand = 8;
inline constexpr uint8_t kProgramModeStartCommand = 11;
inline constexpr uint8_t kProgramModeEndCommand = 12;
inline constexpr uint8_t kGroupLogInOutCommand = 105;
inline constexpr uint8_t kSettingWriteCommand = 133;
inline constexpr uint8_t kSettingReadCommand = 134;

// Bits of the SYSTEM line's first device-specific status word.
inline constexpr uint32_t kSystemStatusNotifyBit = 1;
inline constexpr uint32_t kOutputStartedBit = 2;

// True for a request code the provider carries out; every other code is refused before
// anything is sent.
bool DevSpecificCodeBuilt(uint32_t code);

// The arguments of TSPI_lineDevSpecific that the provider uses.
struct DevSpecificArgs {
  DRV_REQUESTID requestId = 0;
  HDRVLINE hdLine = nullptr;
  DWORD addressId = 0;
  void* params = nullptr;
  DWORD size = 0;
};

// The checks of the block that need no admission: 0, or the refusal (a missing or empty
// block, one too small, an unknown code, a variable part outside the block).
LONG CheckDevSpecificBlock(const void* params, DWORD size);

// Where the accounting read-back codes find the queue file of an instance (null: none).
using QueueFileSource = std::function<const QueueFile*(CVN2448Driver& owner)>;
// The queue file the instance's PBX session opened at start-up, or null.
const QueueFile* SessionQueueFile(CVN2448Driver& owner);

// The device-specific request as RunRequest runs it (TSPI_lineDevSpecific passes
// SessionQueueFile).
RequestSpec DevSpecificSpec(const DevSpecificArgs& args, QueueFileSource queueOf);

}  // namespace qrvn::provider
