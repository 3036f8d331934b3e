// Processes by their IDs: this one, and whether another one still runs.
#pragma once

#include <cstdint>

namespace qrvn::platform {

// The ID of the running process.
uint32_t CurrentProcessId();
// True while a process with this ID exists, whoever owns it; false for 0.
bool ProcessExists(uint32_t processId);

}  // namespace qrvn::platform
