/*
 * Installs the provider module and starts it under a telephony host, and separately picks the
 * event messages out of the bytes the simulator writes. HostedProvider's constructor first calls
 * InstallProvider, which registers the module, writes its COM settings, then starts and shuts down
 * a throwaway host before calling betweenStarts; only after that is the provider's own host
 * created, started and every line opened. Any failure stops the constructor with error_ set and
 * ok_ false. WireEvents keeps a scanner across Feed calls and hands each decoded kind-1 message to
 * its callback.
 */
#include "bench/integration/hosted_pbx.h"

#include <cstdio>
#include <string>

#include "host/lib/provider_list.h"
#include "platform/registry.h"

namespace qrvn::bench {

bool InstallProvider(const std::function<void()>& betweenStarts, std::string* error) {
  uint32_t providerId = 0;
  if (host::AddProvider(QRVN_PROVIDER_MODULE, providerId) != platform::RegResult::Ok) {
    *error = "cannot install the provider: " + platform::RegistryLastError();
    return false;
  }
  char keyName[64];
  // The provider id becomes eight hex digits, so id 0x1a gives "...PBX0000001a", the same key
  // LinkClient writes for its instance.
  std::snprintf(keyName, sizeof keyName, "SOFTWARE\\Tervolin\\VN2448\\PBX%08x", providerId);
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(keyName, key) != platform::RegResult::Ok) {
    *error = "cannot write the instance's registry key";
    return false;
  }
  key.SetDword("COMPORTNO", 3);
  key.SetDword("COMSPEED", 19200);
  key.SetDword("INITMSGWAIT", 0);
  {
    // The inner scope destroys the first host before betweenStarts runs.
    host::TelephonyHost first;
    first.Start();
    first.Shutdown();
  }
  if (betweenStarts) betweenStarts();
  return true;
}

HostedProvider::HostedProvider(host::TelephonyHost::EventHandler onEvent,
                               const std::function<void()>& betweenStarts) {
  if (!InstallProvider(betweenStarts, &error_)) return;
  host_ = std::make_unique<host::TelephonyHost>(std::move(onEvent));
  // The first provider whose result is nonzero stops the constructor with that provider's error.
  for (const host::ProviderStatus& status : host_->Start()) {
    if (status.result != 0) {
      error_ = status.error;
      return;
    }
  }
  lines_ = host_->LineCount();
  for (uint32_t id = 0; id < lines_; ++id) {
    if (host_->OpenLine(id) != 0) {
      error_ = "line " + std::to_string(id) + " cannot be opened";
      return;
    }
  }
  // A host that reports zero lines still counts as a failure.
  ok_ = lines_ > 0;
  if (!ok_) error_ = "the provider serves no line";
}

HostedProvider::~HostedProvider() {
  Shutdown();
}

void HostedProvider::Shutdown() {
  if (host_) host_->Shutdown();
}

void WireEvents::Feed(const uint8_t* data, size_t size, SteadyClock::time_point written) {
  scanner_.Feed(data, size);
  for (;;) {
    pbxsim::Token token = scanner_.Next();
    if (token.type == pbxsim::Token::Type::None) return;
    // Tokens other than frames are skipped; only frames carry messages.
    if (token.type != pbxsim::Token::Type::Frame) continue;
    for (const pbxsim::Bytes& bytes : token.messages) {
      // Events are kind 1 from the PBX; replies to the host's requests are not.
      std::optional<pbxsim::Message> message = pbxsim::Decode(bytes);
      // Every message in one frame gets the same written time, the time of the Feed call.
      if (message && message->kind == 1) onEvent_(*message, written);
    }
  }
}

}  // namespace qrvn::bench
