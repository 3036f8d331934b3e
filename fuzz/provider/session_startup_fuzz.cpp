// Session start-up against a PBX that answers with arbitrary bytes: each reply is the next
// length-prefixed piece of the input. Whatever the replies, start-up reads and writes nothing
// outside its buffers, raw areas and blocks, and a failed start-up leaves no block behind.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/process.h"
#include "provider/session/pbx_session.h"

namespace {

using namespace qrvn::provider;

// The input of the current run: the PBX's replies.
qrvn::fuzz::FuzzInput g_replies(nullptr, 0);

// The next reply: two bytes of length, high byte first, then that many bytes (cut to what is
// left and to the reply buffer; what the buffer cannot take is the next reply's start).
int32_t FuzzDataComm(uint32_t, const uint8_t*, int32_t, uint8_t* reply, int32_t size) {
  if (g_replies.Left() < 2) return -3;
  const uint32_t high = g_replies.Byte();
  const size_t length = high << 8 | g_replies.Byte();
  const std::vector<uint8_t> bytes = g_replies.Bytes(std::min(length, static_cast<size_t>(size)));
  if (!bytes.empty()) std::memcpy(reply, bytes.data(), bytes.size());
  return static_cast<int32_t>(bytes.size());
}

CVN2448Driver* Instance() {
  static CVN2448Driver* instance = [] {
    setenv("QRVN_ROOT", "/tmp/qrvn-session-fuzz", 0);
    qrvn::platform::CreateFolders(qrvn::platform::SystemFolder());
    qrvn::platform::SetMessageBoxHandler([](const qrvn::platform::MessageBoxRequest&) {
      return qrvn::platform::MessageBoxResult::Ok;
    });
    ProcessAttach();
    PartFactories() = PlaceholderParts();
    PartFactories().makeDirectory = MakePbxDeviceDirectory;
    PartFactories().makeSession = MakeCtiPbxSession;
    CVN2448Driver* made = CVN2448Driver::Create(0);
    made->config.accInfoFilePath = qrvn::platform::SystemFolder();
    made->config.accInfoMaxSize = 1;  // a small queue file keeps each run short
    made->config.initMsgWait = 0;
    made->permanentProviderId = 0x7FFF0000;
    made->link.dataComm = FuzzDataComm;
    return made;
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CVN2448Driver* instance = Instance();
  const uint32_t before = ProcessPool().Count();
  g_replies = qrvn::fuzz::FuzzInput(data, size);
  instance->pbx.ctiVersion = 0x10100;
  instance->lineFlags.Resize(0);
  StartUpResult result = instance->parts.session->StartUp(0x7FFF, 0);
  if (result == StartUpResult::Ready || result == StartUpResult::LineCountChanged) {
    // Registration may be refused by replies of any bytes; the lines stay whole either way.
    static_cast<void>(instance->parts.session->RegisterEvents());
    // Every built line is whole: its blocks and address are in place.
    for (uint32_t i = 0; i < instance->parts.session->LineCount(); ++i) {
      LineDevice* line = instance->parts.session->Line(i);
      if (line == nullptr || line->devCaps == nullptr || line->addressTable == nullptr ||
          line->addressTable[0] == nullptr) {
        std::abort();
      }
    }
  }
  instance->parts.session->ReleaseDevices();
  if (ProcessPool().Count() != before) std::abort();
  return 0;
}
