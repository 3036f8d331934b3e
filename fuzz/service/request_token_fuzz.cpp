// The token of a request from any Authorization header, Cookie header and target: taken
// without a crash, and always a piece of one of the three.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "host/service/http_requests.h"

namespace {

bool Within(std::string_view whole, const std::string& piece) {
  return whole.find(piece) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::service;
  qrvn::fuzz::FuzzInput input(data, size);
  const std::vector<uint8_t> authorizationBytes = input.Piece();
  const std::vector<uint8_t> cookieBytes = input.Piece();
  const std::vector<uint8_t> targetBytes = input.Bytes(input.Left());
  const std::string authorization(authorizationBytes.begin(), authorizationBytes.end());
  const std::string cookie(cookieBytes.begin(), cookieBytes.end());
  const std::string target(targetBytes.begin(), targetBytes.end());

  const std::string token = RequestToken(authorization, cookie, target);
  if (!token.empty() && !Within(authorization, token) && !Within(cookie, token) &&
      !Within(target, token)) {
    std::abort();
  }
  const std::string_view path = PathOf(target);
  if (target.substr(0, path.size()) != path || path.find('?') != std::string_view::npos) {
    std::abort();
  }
  return 0;
}
