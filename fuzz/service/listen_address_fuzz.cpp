// --listen addresses of any bytes: parsed without a crash, a refusal always says why, and an
// address taken is taken again, unchanged, from the form it is written back in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/service/network_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::service;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<ListenAddress> address = ParseListenAddress(text, &error);
  if (!address) {
    if (error.empty()) std::abort();
  } else {
    const std::string written = address->host.find(':') != std::string::npos
                                    ? "[" + address->host + "]:" + std::to_string(address->port)
                                    : address->host + ":" + std::to_string(address->port);
    const std::optional<ListenAddress> again = ParseListenAddress(written, &error);
    if (!again || again->host != address->host || again->port != address->port) std::abort();
  }
  // The same text as the options' address, with and without TLS.
  NetworkOptions options;
  options.listen = {text};
  const std::string plain = CheckNetworkOptions(options);
  if (!address && plain.empty()) std::abort();
  options.tlsCert = options.tlsKey = "x.pem";
  if (CheckNetworkOptions(options).empty() != address.has_value()) std::abort();
  return 0;
}
