/*
 * Drives the link driver module directly. The constructor writes the registry key for instance
 * 0x1a, loads the module, resolves Connect, DisConnect and DataComm, and connects with callbacks
 * that drop events and status reports. Exchange then sends one request per DataComm call and
 * checks the reply's header; BuildRequest builds the request bytes.
 */
#include "bench/integration/link_client.h"

#include "platform/registry.h"

namespace qrvn::bench {
namespace {

constexpr uint32_t kInstance = 0x1a;

// Events and status reports are of no interest here.
int32_t IgnoreReceive(uint32_t, const uint8_t*, int32_t) {
  return 1;
}
int32_t IgnoreStatus(uint32_t, int32_t, int32_t) {
  return 1;
}

}  // namespace

Bytes BuildRequest(uint8_t code, const std::vector<RequestParam>& params) {
  // The header is code, kind 1 and two zero bytes; each parameter then adds its tag, a big-endian
  // 16-bit length and the value, so tag 2 with "1.320" adds 2, 0, 5 and the five characters.
  Bytes m = {code, 1, 0, 0};
  for (const RequestParam& p : params) {
    m.push_back(p.tag);
    m.push_back(static_cast<uint8_t>(p.value.size() >> 8));
    m.push_back(static_cast<uint8_t>(p.value.size()));
    m.insert(m.end(), p.value.begin(), p.value.end());
  }
  return m;
}

LinkClient::LinkClient(const std::string& modulePath, uint32_t baud) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Create("SOFTWARE\\Tervolin\\VN2448\\PBX0000001a", key) !=
      platform::RegResult::Ok) {
    error_ = "cannot write the instance's registry key";
    return;
  }
  key.SetDword("COMPORTNO", 3);
  key.SetDword("COMSPEED", baud != 0 ? baud : 19200);
  module_ = platform::Module::Load(modulePath, &error_);
  if (!module_) return;
  auto connect = module_->Function<ConnectFn>("Connect");
  disconnect_ = module_->Function<DisConnectFn>("DisConnect");
  dataComm_ = module_->Function<DataCommFn>("DataComm");
  if (connect == nullptr || disconnect_ == nullptr || dataComm_ == nullptr) {
    error_ = "the link driver lacks Connect, DisConnect or DataComm";
    return;
  }
  if (connect(&handle_, kInstance, 0, IgnoreReceive, IgnoreStatus) != 0) {
    error_ = "Connect failed";
    return;
  }
  // connected_ is set only after Connect returned 0, and the destructor calls DisConnect only when
  // it is set.
  connected_ = true;
}

LinkClient::~LinkClient() {
  if (connected_) disconnect_(handle_);
}

bool LinkClient::Exchange(const Bytes& request, Bytes& reply, size_t replySize) {
  reply.assign(replySize, 0);
  const int32_t n = dataComm_(handle_, request.data(), static_cast<int32_t>(request.size()),
                              reply.data(), static_cast<int32_t>(reply.size()));
  // A zero or negative DataComm result leaves the reply empty.
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // A positive reply has at least four bytes, echoes the request's code and has kind 2.
  if (reply.size() < 4 || reply[0] != request[0] || reply[1] != 2) {
    error_ = "no positive reply to code " + std::to_string(request[0]) + " (DataComm " +
             std::to_string(n) + ")";
    return false;
  }
  return true;
}

}  // namespace qrvn::bench
