// Events about whole devices and the system rather than calls: devices put in and out of
// service, CTI service suspended and resumed, the end of the PBX's programming mode, system
// status changes, and agents logging in to and out of groups. Each handler updates the device
// model whether or not a line is open, and reports to open lines only.
#pragma once

#include <cstdint>

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// 67: the devices of the first parameter are in service again. False when it names no device.
bool InService(CVN2448Driver& owner, const EventView& event);
// 68: the devices of the first parameter are out of service. False when it names no device.
bool OutOfService(CVN2448Driver& owner, const EventView& event);
// 14: the PBX suspended CTI service: every line but SYSTEM goes out of service, marked.
bool Suspended(CVN2448Driver& owner, const EventView& event);
// 15: CTI service is back: reinitialisation is reported and the marked lines come back.
bool Resumed(CVN2448Driver& owner, const EventView& event);
// 13: the PBX left programming mode: SYSTEM goes out of service and reinitialisation is due.
bool TimeoutOfProgramMode(CVN2448Driver& owner, const EventView& event);
// 129: the PBX's system status changed (normal, or messages lost).
bool SysStatEvent(CVN2448Driver& owner, const EventView& event);
// 136: the PBX's data of a device changed: read again, taken into the model and reported.
// False when the data could not be read again.
bool ChangeDeviceInfo(CVN2448Driver& owner, const EventView& event);
// 69: the agent of the first parameter logged on to the group of the second. False when
// memory runs out.
bool AgentLoggedOn(CVN2448Driver& owner, const EventView& event);
// 70: the agent of the first parameter logged off the group of the second. False when memory
// runs out.
bool AgentLoggedOff(CVN2448Driver& owner, const EventView& event);

// The PBX's group kinds 1..4 are kept (and sent by the group requests) as 2, 1, 4, 3, the order
// of the queue lines; other values as they come.
uint32_t StoredGroupKind(uint8_t kind);

// Puts the handlers into the event table.
void InstallStateEventHandlers();

}  // namespace qrvn::provider
