/*
 * Reads, writes and checks the users file, whose text has one user per line as five
 * blank-separated words. ParseUsers cuts the text into lines, Words cuts each line, and each field
 * is checked in turn by ValidUserName, RoleNamed, ParseLineList, IsHex and LooksLikePasswordHash;
 * FormatUsers writes the same layout under a header comment. ReadUsersFile reads the whole file
 * into memory and hands it to ParseUsers, and WriteUsersFile replaces the file with FormatUsers'
 * text. LockUsersFile takes an exclusive lock on a separate file beside it, which a changing
 * program holds from its read to its write.
 */
#include "host/service/users_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "host/service/passwords.h"

namespace qrvn::service {
namespace {

constexpr uint32_t kUsersMode = 0600;  // the service's user alone: the hashes are secrets
// The longest name ValidUserName accepts: 32 characters pass, 33 fail.
constexpr size_t kMaxNameLength = 32;
// 1 << 20 is 1,048,576 bytes; a larger file is refused as Bad before anything is read.
constexpr size_t kMaxFileBytes = 1 << 20;
// FormatUsers writes this first; it starts with '#', so ParseUsers skips it when the file is read
// back.
constexpr const char* kHeader =
    "# qrvn users (qrvn user add|passwd|del|list): NAME ROLE LINES STAMP HASH; LINES * is every "
    "line\n";

// The words of a line, split at single or repeated blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    // Leading and repeated blanks are skipped, so "  ann\t operator" gives the two words "ann" and
    // "operator".
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // For the last word find_first_of returns npos, and min clamps it to the line's end.
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    // The words are views into line, so they stay valid only as long as the text behind line.
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Line names allow letters, digits, '_' and '-' but not the '.' that user names allow.
bool IsLineNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// An empty stamp is not hexadecimal, so every stamp has at least one digit.
bool IsHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

std::string UsersFilePath() {
  return platform::RootFolder() + "/users";
}

bool ValidUserName(std::string_view name) {
  // Examples: "ann.b" and "a-1" pass; "" and "ann b" fail.
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
                  c == '-';
         });
}

// Splits at commas; the set sorts the names and drops duplicates, so "ext0102,EXT0101,ext0101"
// gives {EXT0101, EXT0102}. An empty text, ",,", or a trailing comma fails on the empty name.
std::optional<std::set<std::string>> ParseLineList(std::string_view text, std::string* error) {
  std::set<std::string> lines;
  while (true) {
    const size_t comma = text.find(',');
    std::string name(text.substr(0, comma));
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsLineNameChar)) {
      *error = "\"" + name + "\" is no line name (EXT0101)";
      return std::nullopt;
    }
    // Upper-casing after the check makes "ext0101" and "EXT0101" the same line.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    lines.insert(std::move(name));
    if (comma == std::string_view::npos) return lines;
    text.remove_prefix(comma + 1);
  }
}

std::string FormatUsers(const std::vector<UserEntry>& users) {
  std::string text = kHeader;
  for (const UserEntry& user : users) {
    std::string lines;
    // For "*" (nullopt) value_or gives an empty set, the loop adds nothing, and "*" is written
    // below; otherwise the names are joined by commas in the set's sorted order.
    for (const std::string& line : user.lines.value_or(std::set<std::string>{})) {
      lines += (lines.empty() ? "" : ",") + line;
    }
    text += user.name + " " + RoleName(user.role) + " " + (user.lines ? lines : "*") + " " +
            user.stamp + " " + user.hash + "\n";
  }
  return text;
}

std::optional<std::vector<UserEntry>> ParseUsers(std::string_view text, std::string* error) {
  std::vector<UserEntry> users;
  // Counts every line, blank and comment lines too, so the N in "line N" is the line's place in
  // the file.
  int number = 0;
  auto bad = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read; text then becomes empty and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Files with CRLF endings parse the same as LF ones.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> words = Words(line);
    // Only a first word starting with '#' makes a comment; a '#' after the five words counts as a
    // sixth word and fails below.
    if (words.empty() || words[0].starts_with('#')) continue;
    if (words.size() != 5) return bad("expected NAME ROLE LINES STAMP HASH");
    UserEntry user;
    user.name = words[0];
    if (!ValidUserName(user.name)) return bad("\"" + user.name + "\" is no user name");
    // Names compare exactly, so "Ann" and "ann" are two users.
    const bool taken = std::any_of(users.begin(), users.end(),
                                   [&](const UserEntry& u) { return u.name == user.name; });
    if (taken) return bad("user " + user.name + " a second time");
    const std::optional<Role> role = RoleNamed(words[1]);
    if (!role) return bad("no role \"" + std::string(words[1]) + "\" (monitor, operator, admin)");
    user.role = *role;
    // "*" leaves lines as nullopt, which means every line.
    if (words[2] != "*") {
      std::string why;
      user.lines = ParseLineList(words[2], &why);
      if (!user.lines) return bad(why);
    }
    user.stamp = words[3];
    if (!IsHex(user.stamp)) return bad("the stamp is not hexadecimal");
    user.hash = words[4];
    if (!LooksLikePasswordHash(user.hash)) return bad("the password hash is not an Argon2id hash");
    users.push_back(std::move(user));
  }
  return users;
}

UsersRead ReadUsersFile(const std::string& path, std::vector<UserEntry>* users,
                        std::string* error) {
  // Cleared first so that Missing and Bad both leave *users empty.
  users->clear();
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  if (!file) {
    // When Open fails with ENOENT, no file is not an error: Missing, with *error untouched.
    if (errno == ENOENT) return UsersRead::Missing;
    *error = path + ": " + std::strerror(errno);
    return UsersRead::Bad;
  }
  const int64_t size = file->Size();
  // A negative size means Size itself failed.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFileBytes) {
    *error = path + ": cannot be read or is too large";
    return UsersRead::Bad;
  }
  std::string text(static_cast<size_t>(size), '\0');
  // A short read counts as a failure like an error does.
  if (file->ReadAt(0, text.data(), text.size()) != size) {
    *error = path + ": cannot be read";
    return UsersRead::Bad;
  }
  std::string why;
  std::optional<std::vector<UserEntry>> parsed = ParseUsers(text, &why);
  if (!parsed) {
    *error = path + ": " + why;
    return UsersRead::Bad;
  }
  *users = std::move(*parsed);
  return UsersRead::Ok;
}

bool WriteUsersFile(const std::string& path, const std::vector<UserEntry>& users,
                    std::string* error) {
  return platform::ReplaceFile(path, FormatUsers(users), kUsersMode, error);
}

std::unique_ptr<platform::ExclusiveFile> LockUsersFile(const std::string& path,
                                                       std::string* error) {
  // The lock is a separate file, so replacing the users file does not touch it; OpenAlways creates
  // it on first use with the same 0600 mode.
  const std::string lockPath = path + ".lock";
  auto lock =
      platform::ExclusiveFile::Open(lockPath, platform::FileDisposition::OpenAlways, kUsersMode);
  if (!lock) *error = "another program is changing the users; its lock is " + lockPath;
  return lock;
}

}  // namespace qrvn::service
