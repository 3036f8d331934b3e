// Why something failed, told once to the person running the program. Each module (provider,
// link driver) links its own copy of this library, so no C++ object is shared between them:
// the program that wants the reasons exports a C function by a fixed name instead.
#pragma once

#include <string_view>

namespace qrvn::platform {

// The C function a program may export from its executable to receive failure reasons:
// extern "C" void QrvnFailureReasonSink(const char* text), text being one line without its
// line end. It may be called from any thread.
inline constexpr const char kFailureReasonSinkName[] = "QrvnFailureReasonSink";
using FailureReasonSink = void (*)(const char* text);

// Says why something failed: hands the text to the running program's reason sink when it has
// one, otherwise writes it as one line on standard error.
void ReportFailureReason(std::string_view text);

}  // namespace qrvn::platform
