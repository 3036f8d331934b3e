// Helpers shared by the provider tests: reading the log files the provider writes, pointers as
// it logs them, words in byte blocks, and waiting for what other threads do.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "provider/core/admission.h"

namespace qrvn::testing {

// The state a request worker leaves: instance admitted into hold and its semaphore taken.
// False when either failed.
inline bool AdmitWorker(provider::CVN2448Driver* instance, provider::InstanceHold& hold) {
  const provider::AdmissionChecks checks{[instance](provider::CVN2448Driver*& found) {
                                           found = instance;
                                           return LONG{0};
                                         },
                                         nullptr};
  return provider::Admit(checks, provider::AdmissionWait{}, hold) == 0 && hold.TakeSemaphore(0);
}

// The contents of a file, or empty when it is missing.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Today's path of a day-rotated log ("Qrvntsp", "Qrvntapi") in the system folder.
inline std::string TodaysLogPath(const char* base) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%02d.log", base, platform::LocalNow().day);
  return platform::SystemFolder() + "/" + name;
}

// Today's event log text.
inline std::string EventLogText() {
  return ReadFileText(TodaysLogPath("Qrvntsp"));
}
// Today's provider log text.
inline std::string ProviderLogText() {
  return ReadFileText(TodaysLogPath("Qrvntapi"));
}

// A pointer as the provider's log writes it: lower-case hex digits without a prefix.
inline std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

// A 32-bit word of a byte block at a byte offset, in the machine's byte order.
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Waits for something other threads do; a watchdog, not a measure of time.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 5000000 && !done(); ++i) std::this_thread::yield();
  return done();
}

}  // namespace qrvn::testing
