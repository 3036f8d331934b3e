// A users file of any bytes: read without a crash, a bad file names its line, and the users
// read are read back the same from the text written for them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/service/users_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<std::vector<UserEntry>> users = ParseUsers(text, &error);
  if (!users) {
    if (!error.starts_with("line ")) std::abort();
  } else {
    for (const UserEntry& user : *users) {
      if (!ValidUserName(user.name)) std::abort();
    }
    const std::optional<std::vector<UserEntry>> again = ParseUsers(FormatUsers(*users), &error);
    if (!again || *again != *users) std::abort();
  }
  // The same bytes as a --lines list.
  std::string why;
  if (!ParseLineList(text, &why) && why.empty()) std::abort();
  return 0;
}
