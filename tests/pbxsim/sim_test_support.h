// Helpers shared by the simulator tests: frames and messages written as text, and the guard on
// reads from a simulator process.
#pragma once

#include <string>

#include "pbxsim/message.h"

namespace qrvn::pbxsim::testing_calls {

// The bytes of a text, as they go on the line.
inline Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Guards a read from a simulator process against a hang only; never reached when the code
// works.
inline constexpr int kSafetyMs = 10000;

}  // namespace qrvn::pbxsim::testing_calls
