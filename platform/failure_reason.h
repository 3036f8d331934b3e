// Why something failed, told once to the person running the program. Each module (provider,
// link driver) links its own copy of this library, so no C++ object is shared between them:
// the program that wants the reasons exports a C function by a fixed name instead.
#pragma once

#include <cstdint>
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

// The C function a program may export to learn why a module failed an asynchronous request:
// extern "C" void QrvnRequestFailureSink(uint32_t requestId, int32_t result, int32_t cause,
// const char* text). result is the request's error; cause the code the far end (the PBX)
// refused it with, or -1 when it did not refuse; text the cause's meaning, or the module's own
// reason. It is called before the request's error reaches the program (the function's result
// or its completion), from any thread.
inline constexpr const char kRequestFailureSinkName[] = "QrvnRequestFailureSink";
using RequestFailureSink = void (*)(uint32_t requestId, int32_t result, int32_t cause,
                                    const char* text);

// Tells the running program's request failure sink why request requestId failed; nothing when
// the program has none.
void ReportRequestFailure(uint32_t requestId, int32_t result, int32_t cause, std::string_view text);

}  // namespace qrvn::platform
