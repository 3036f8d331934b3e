// `qrvn user add|passwd|del|list`: the users who may use the telephony service from the
// network, kept in the users file (host/service/users_file.h) that the service reads.
#include <termios.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/command_line.h"
#include "host/service/passwords.h"
#include "host/service/users_file.h"

namespace qrvn::cli {
namespace {

using service::UserEntry;

constexpr std::string_view kUserUsage =
    "Usage: qrvn user add NAME --role ROLE [--lines LINE,LINE...]\n"
    "       qrvn user passwd NAME\n"
    "       qrvn user del NAME\n"
    "       qrvn user list [--json]\n"
    "\n"
    "  add NAME --role ROLE [--lines LINE,...]\n"
    "                  adds a user; ROLE is monitor (reads and follows events), operator\n"
    "                  (also controls calls and line features) or admin (also the PBX's\n"
    "                  settings and the providers' configuration); --lines keeps the user to\n"
    "                  those lines (EXT0101,EXT0102), every line without it\n"
    "  passwd NAME     gives the user a new password; its sessions end\n"
    "  del NAME        deletes the user; its sessions end\n"
    "  list [--json]   lists the users with their roles and lines\n"
    "\n"
    "add and passwd ask for the password twice on a terminal, else read it as one line from\n"
    "standard input. The users live in $QRVN_ROOT/users (mode 0600), passwords only as\n"
    "Argon2id hashes; the running service notices changes at the next login.\n";

// Turns the terminal's echo off for its lifetime.
class EchoOff {
 public:
  // saved_ is declared before restore_, so it exists when tcgetattr fills it in this list; when
  // standard input is no terminal, tcgetattr fails, restore_ stays false and nothing is changed or
  // restored.
  EchoOff() : saved_(), restore_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!restore_) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH also discards input typed before echo went off, so it cannot end up in the
    // password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (restore_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_;
  bool restore_;
};

// One line of in without its line end; nullopt at the end of the input.
std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // A CRLF line end from piped input would otherwise leave a trailing carriage return in the
  // password.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// The new password: asked twice without echo on a terminal, else one line of the input.
std::optional<std::string> NewPassword(const std::string& name, CommandIo& io, std::string* error) {
  std::optional<std::string> password;
  // The two prompts without echo are used only when the input is the real standard input and that
  // is a terminal; a CommandIo with another stream always reads one line.
  if (&io.in == &std::cin && isatty(STDIN_FILENO) != 0) {
    std::optional<std::string> again;
    {
      // The inner block ends EchoOff before the comparison, so echo is back on even when the
      // passwords differ.
      EchoOff quiet;
      io.err << "Password for " << name << ": " << std::flush;
      password = ReadLine(io.in);
      io.err << "\nThe same again: " << std::flush;
      again = ReadLine(io.in);
      io.err << "\n";
    }
    if (password && again && *password != *again) {
      *error = "the passwords differ; nothing changed";
      return std::nullopt;
    }
  } else {
    password = ReadLine(io.in);
  }
  // End of input and an empty line are both refused, on a terminal and from piped input alike.
  if (!password || password->empty()) {
    *error = "give a password (an empty one is refused)";
    return std::nullopt;
  }
  return password;
}

// The users file held for a change, with its users.
struct Change {
  // The lock is held as long as the Change lives, so the read here and the write in RunUserCommand
  // happen under one lock.
  std::unique_ptr<platform::ExclusiveFile> lock;
  std::string path;
  std::vector<UserEntry> users;
};

std::optional<Change> BeginChange(std::string* error) {
  Change change;
  change.path = service::UsersFilePath();
  // The root folder is created before the users file is locked.
  if (!platform::CreateFolders(platform::RootFolder())) {
    *error = "cannot create " + platform::RootFolder();
    return std::nullopt;
  }
  change.lock = service::LockUsersFile(change.path, error);
  if (!change.lock) return std::nullopt;
  // Only a Bad read stops the change; any other result goes on with the users read so far.
  if (service::ReadUsersFile(change.path, &change.users, error) == service::UsersRead::Bad) {
    *error += " (mend it by hand; nothing changed)";
    return std::nullopt;
  }
  return change;
}

// The pointer points into the vector, so it is only valid until the vector is changed.
UserEntry* Find(std::vector<UserEntry>& users, const std::string& name) {
  for (UserEntry& user : users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

std::string LinesText(const UserEntry& user) {
  if (!user.lines) return "all";
  std::string text;
  // For lines EXT0101 and EXT0102 this gives "EXT0101,EXT0102"; a user without a line list shows
  // "all".
  for (const std::string& line : *user.lines) text += (text.empty() ? "" : ",") + line;
  return text;
}

int List(const HostArgs& parsed, CommandIo& io) {
  std::vector<UserEntry> users;
  std::string error;
  // The listing reads the file without taking its lock.
  if (service::ReadUsersFile(service::UsersFilePath(), &users, &error) == service::UsersRead::Bad) {
    io.err << "qrvn user list: " << error << "\n";
    return 1;
  }
  if (parsed.json) {
    // ordered_json keeps the keys in the order name, role, lines; lines is an array, or the string
    // "all" for every line.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const UserEntry& user : users) {
      list.push_back({{"name", user.name},
                      {"role", service::RoleName(user.role)},
                      {"lines", user.lines ? nlohmann::ordered_json(*user.lines)
                                           : nlohmann::ordered_json("all")}});
    }
    io.out << list.dump() << "\n";
    return 0;
  }
  if (users.empty()) {
    io.out << "no users (qrvn user add NAME --role ROLE)\n";
    return 0;
  }
  for (const UserEntry& user : users) {
    std::string name = user.name;
    // Names shorter than 16 characters are padded to 16, longer ones stay whole: "ann" becomes
    // "ann" and 13 spaces.
    name.resize(std::max<size_t>(name.size(), 16), ' ');
    std::string role = service::RoleName(user.role);
    // resize pads or cuts the role to exactly 10 characters, so "operator" gets two trailing
    // spaces.
    role.resize(10, ' ');
    io.out << name << " " << role << LinesText(user) << "\n";
  }
  return 0;
}

}  // namespace

int RunUserCommand(std::span<const std::string> args, CommandIo& io) {
  // Each option is given in short and long form; the loop below compares option names with the
  // long forms.
  HostArgs parsed = ParseHostArgs(args, {.values = {"-r,--role", "-l,--lines"}});
  if (parsed.help) {
    io.out << kUserUsage;
    return 0;
  }
  if (!parsed.error.empty()) return UsageError("user", kUserUsage, parsed, parsed.error, io);
  const std::vector<std::string>& p = parsed.positional;
  if (p.empty()) return UsageError("user", kUserUsage, parsed, "give add, passwd, del or list", io);
  const std::string& action = p[0];
  if (action == "list") {
    if (p.size() != 1) return UsageError("user", kUserUsage, parsed, "list takes no name", io);
    return List(parsed, io);
  }
  if (action != "add" && action != "passwd" && action != "del") {
    return UsageError("user", kUserUsage, parsed, "no action \"" + action + "\"", io);
  }
  if (p.size() != 2) return UsageError("user", kUserUsage, parsed, "give one user name", io);
  const std::string& name = p[1];
  if (!service::ValidUserName(name)) {
    return UsageError("user", kUserUsage, parsed,
                      "\"" + name + "\" is no user name (1 to 32 letters, digits, . _ -)", io);
  }
  std::optional<service::Role> role;
  std::optional<std::set<std::string>> lines;
  // All options are checked before the users file is locked, so a bad one changes nothing; a
  // repeated --role or --lines keeps the last value.
  for (const auto& [option, value] : parsed.options) {
    if (action != "add") {
      return UsageError("user", kUserUsage, parsed, action + " takes no " + option, io);
    }
    std::string why;
    // The role is assigned inside the condition, so a valid one is kept and an unknown one leaves
    // role empty with a reason.
    if (option == "--role" && !(role = service::RoleNamed(value))) {
      why = "no role \"" + value + "\" (monitor, operator or admin)";
    } else if (option == "--lines" && !(lines = service::ParseLineList(value, &why))) {
      why = "--lines: " + why;
    }
    if (!why.empty()) return UsageError("user", kUserUsage, parsed, why, io);
  }
  if (action == "add" && !role) return UsageError("user", kUserUsage, parsed, "give --role", io);

  auto fail = [&](const std::string& why) {
    io.err << "qrvn user " << action << ": " << why << "\n";
    return 1;
  };
  std::string error;
  // From here on the users file is locked until the function returns, including while the password
  // is typed.
  std::optional<Change> change = BeginChange(&error);
  if (!change) return fail(error);
  UserEntry* user = Find(change->users, name);
  if (action == "add" && user != nullptr) {
    return fail("user " + name + " exists (qrvn user passwd " + name + " gives a new password)");
  }
  if (action != "add" && user == nullptr) return fail("no user " + name);
  if (action == "del") {
    // Every entry with that name is removed.
    std::erase_if(change->users, [&](const UserEntry& u) { return u.name == name; });
  } else {
    // An existing user keeps its role and lines; only the hash and the stamp are replaced.
    std::optional<std::string> password = NewPassword(name, io, &error);
    if (!password) return fail(error);
    std::optional<std::string> hash =
        service::HashPassword(*password, service::PasswordCost::Interactive());
    if (!hash) return fail("the password cannot be hashed: not enough memory");
    if (user == nullptr) {
      // The new entry starts with empty hash and stamp and gets both just below through user.
      change->users.push_back(UserEntry{name, *role, lines, {}, {}});
      user = &change->users.back();
    }
    user->hash = *hash;
    user->stamp = service::RandomHex(8);  // a new password ends the sessions of the old one
  }
  // Nothing reaches the file before this write, so every earlier failure leaves the users as they
  // were.
  if (!service::WriteUsersFile(change->path, change->users, &error)) return fail(error);
  return 0;
}

}  // namespace qrvn::cli
