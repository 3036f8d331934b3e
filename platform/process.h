// Processes by their IDs: this one, and whether another one still runs; this process's limit
// of open descriptors.
#pragma once

#include <cstdint>

namespace qrvn::platform {

// The ID of the running process.
uint32_t CurrentProcessId();
// True while a process with this ID exists, whoever owns it; false for 0.
bool ProcessExists(uint32_t processId);

// Raises this process's limit of open descriptors as far as the system lets it (a server that
// holds a connection per client needs more than the default); the limit now in force.
uint64_t RaiseOpenFileLimit();

}  // namespace qrvn::platform
