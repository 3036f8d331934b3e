// The real link driver (qrvnsdrv) driven directly, as the provider drives it: connected to the
// simulator's COM3 as instance 0x1a, one request at a time through DataComm. The start-up
// dialogue benchmark runs the whole dialogue through it; the request benchmark takes the bare
// frame-and-acknowledge time of the link from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/module.h"

namespace qrvn::bench {

using Bytes = std::vector<uint8_t>;

// One parameter of a request.
struct RequestParam {
  uint8_t tag;
  Bytes value;
};
// A request as the provider builds it: code, kind 1, sequence 0, flag 0, tag-length-values.
Bytes BuildRequest(uint8_t code, const std::vector<RequestParam>& params = {});

class LinkClient {
 public:
  // Writes the instance's registry key (COM3 at baud, 19200 when 0), loads the link driver
  // module at path and connects; Error() is set when that fails. Connecting resets the line
  // first (about five seconds).
  LinkClient(const std::string& modulePath, uint32_t baud);
  ~LinkClient();
  LinkClient(const LinkClient&) = delete;
  LinkClient& operator=(const LinkClient&) = delete;

  // True when connected.
  bool Ok() const { return connected_; }
  // One exchange through DataComm; false (and Error()) unless a positive reply came back.
  bool Exchange(const Bytes& request, Bytes& reply, size_t replySize = 2048);
  const std::string& Error() const { return error_; }
  // Sets the error (for a caller's own checks of a reply).
  void Fail(std::string error) { error_ = std::move(error); }

 private:
  using ReceiveCallback = int32_t (*)(uint32_t, const uint8_t*, int32_t);
  using StatusCallback = int32_t (*)(uint32_t, int32_t, int32_t);
  using ConnectFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, ReceiveCallback, StatusCallback);
  using DisConnectFn = int32_t (*)(uint32_t);
  using DataCommFn = int32_t (*)(uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t);

  std::unique_ptr<platform::Module> module_;
  DisConnectFn disconnect_ = nullptr;
  DataCommFn dataComm_ = nullptr;
  uint32_t handle_ = 0;
  bool connected_ = false;
  std::string error_;
};

}  // namespace qrvn::bench
