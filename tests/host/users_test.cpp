// Who may use the service: the users file, `qrvn user`, the service's Authority on the manual
// clock, and the roles the dispatcher asks of each method.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/service/method_catalog.h"
#include "host/service/passwords.h"
#include "host/service/user_authority.h"
#include "host/service/users_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/host/command_run.h"
#include "tests/support/temp_root.h"

namespace qrvn::service {
namespace {

using Outcome = LoginResult::Outcome;

// A user whose password hash is made at the least cost, so that checks take no time.
UserEntry CheapUser(const std::string& name, const std::string& password, Role role,
                    std::optional<std::set<std::string>> lines = std::nullopt) {
  // Each call draws a fresh random stamp, so two entries made for the same name and password still
  // differ, and the `.value()` call assumes hashing succeeded.
  return UserEntry{name, role, std::move(lines), RandomHex(8),
                   HashPassword(password, PasswordCost::Fastest()).value()};
}

// Reads the whole file as one string; a file that cannot be opened reads as empty text, not as an
// error.
std::string UsersFileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Masks off the file-type bits so only permission bits are compared, and gives 0 when `stat`
// fails, so a missing file never passes as 0600.
uint32_t UsersFileMode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(UsersFileTest, WritesAndReadsBackEveryKindOfUserAsTextOnlyItsUserMayRead) {
  testing::TempRoot root;
  const std::vector<UserEntry> users = {
      CheapUser("ann", "a", Role::Admin),
      CheapUser("bo.b-2", "b", Role::Operator, std::set<std::string>{"EXT0101", "EXT0102"}),
      CheapUser("cy", "c", Role::Monitor, std::set<std::string>{"CO0001"}),
  };
  std::string error;
  // The first write creates the file in the temporary root, so the mode checked next is the one
  // the writer set.
  ASSERT_TRUE(WriteUsersFile(UsersFilePath(), users, &error)) << error;
  EXPECT_EQ(UsersFileMode(UsersFilePath()), 0600u);
  const std::string text = UsersFileText(UsersFilePath());
  // One line per user: name, role, lines joined by commas, stamp, then the hash, which begins with
  // "$argon2id$".
  EXPECT_NE(text.find("bo.b-2 operator EXT0101,EXT0102 " + users[1].stamp + " $argon2id$"),
            std::string::npos)
      << text;
  // A user with no set of lines, meaning every line, is written with "*" in the lines field.
  EXPECT_NE(text.find("ann admin * "), std::string::npos) << text;

  std::vector<UserEntry> read;
  ASSERT_EQ(ReadUsersFile(UsersFilePath(), &read, &error), UsersRead::Ok) << error;
  // Equality covers every field, stamp and hash included, so the read gives back exactly what was
  // written.
  EXPECT_EQ(read, users);
  // A path with no file reports Missing rather than Bad, and still empties the vector, which held
  // three users before this call.
  EXPECT_EQ(ReadUsersFile(UsersFilePath() + "-none", &read, &error), UsersRead::Missing);
  EXPECT_TRUE(read.empty());
}

TEST(UsersFileTest, RefusesAFileWithABadLineNamingTheLine) {
  testing::TempRoot root;
  const UserEntry good = CheapUser("ann", "a", Role::Admin);
  const std::string goodLine = "ann admin * " + good.stamp + " " + good.hash;
  // A valid tail of "*" lines, a hexadecimal stamp and a real hash, so each case is wrong only in
  // the field its `why` names.
  const std::string tail = " * 0a1b " + good.hash;
  struct Case {
    std::string line;
    std::string why;
  } cases[] = {
      {"bob operator *", "expected NAME ROLE LINES STAMP HASH"},
      {"bob boss" + tail, "no role \"boss\""},
      {"b/b operator" + tail, "no user name"},
      {"ann monitor" + tail, "user ann a second time"},
      {"bob operator EXT0101,,EXT0102 0a1b " + good.hash, "no line name"},
      {"bob operator * zz " + good.hash, "stamp is not hexadecimal"},
      {"bob operator * 0a1b secret", "not an Argon2id hash"},
  };
  for (const Case& c : cases) {
    // The bad line is the fourth, after a comment, a good user and a blank line.
    const std::string text = "# users\n" + goodLine + "\n\n" + c.line + "\n" + "cy monitor" + tail;
    std::string error;
    ASSERT_TRUE(platform::ReplaceFile(UsersFilePath(), text, 0600, &error)) << error;
    // The vector starts with one entry, so the check below shows that a Bad read clears what it
    // was given.
    std::vector<UserEntry> read = {good};
    EXPECT_EQ(ReadUsersFile(UsersFilePath(), &read, &error), UsersRead::Bad) << c.line;
    // The message names the line number, and the check after it looks for the field's own reason.
    EXPECT_NE(error.find("users: line 4: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_TRUE(read.empty()) << "nothing of a bad file is taken: " << c.line;
  }
}

// A write that fails half-way (the file size limit of the process) leaves the old file whole
// and no temporary file behind.
TEST(UsersFileTest, AFailedWriteLeavesTheOldFile) {
  testing::TempRoot root;
  std::string error;
  ASSERT_TRUE(WriteUsersFile(UsersFilePath(), {CheapUser("ann", "a", Role::Admin)}, &error));
  const std::string before = UsersFileText(UsersFilePath());
  std::vector<UserEntry> many;
  // Forty users, each with a full hash line, come to far more than the 100 bytes of room left
  // below.
  for (int i = 0; i < 40; ++i) many.push_back(CheapUser("u" + std::to_string(i), "p", Role::Admin));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; while it is ignored, a write past the limit
  // fails with an error instead, which the writer must report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The limit sits 100 bytes above the old file's size, so the new contents cannot be written
  // whole and the write stops part-way.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = WriteUsersFile(UsersFilePath(), many, &error);
  // The limit and the handler are put back before any expectation is checked.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  // The old file must still hold exactly its old text, byte for byte.
  EXPECT_EQ(UsersFileText(UsersFilePath()), before);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path())) {
    // Counts every entry in the temporary root whose name begins with "users"; only the users file
    // itself may remain.
    files += entry.path().filename().string().starts_with("users") ? 1 : 0;
  }
  EXPECT_EQ(files, 1) << "the temporary file is removed";
}

TEST(UserCommandTest, AddsListsChangesAndDeletesUsersWithoutShowingHashes) {
  testing::TempRoot root;
  using cli::Qrvn;
  // With no file yet, `list` prints a hint instead of an empty table.
  EXPECT_EQ(Qrvn({"user", "list"}).out, "no users (qrvn user add NAME --role ROLE)\n");
  cli::Outcome added =
      Qrvn({"user", "add", "ann", "--role", "operator", "--lines", "ext0101,EXT0102"}, "s3cret\n");
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(Qrvn({"user", "add", "bob", "--role", "admin"}, "pw\n").status, 0);
  // The command leaves the file at the same 0600 mode as `WriteUsersFile`.
  EXPECT_EQ(UsersFileMode(UsersFilePath()), 0600u);

  std::vector<UserEntry> users;
  std::string error;
  ASSERT_EQ(ReadUsersFile(UsersFilePath(), &users, &error), UsersRead::Ok) << error;
  ASSERT_EQ(users.size(), 2u);
  // "ext0101" was stored as "EXT0101", so line names are kept in upper case.
  EXPECT_EQ(users[0].lines, (std::set<std::string>{"EXT0101", "EXT0102"}));
  EXPECT_TRUE(VerifyPassword(users[0].hash, "s3cret"));
  // The newline that ends the input is not part of the stored password.
  EXPECT_FALSE(VerifyPassword(users[0].hash, "s3cret\n"));

  const cli::Outcome list = Qrvn({"user", "list"});
  // Name padded to 17 characters and role to 10, then the lines joined by commas, or "all" when
  // the user has no set of lines.
  EXPECT_EQ(list.out,
            "ann              operator  EXT0101,EXT0102\n"
            "bob              admin     all\n");
  const cli::Outcome listed = Qrvn({"user", "list", "--json"});
  // Both sides are parsed, so spacing and key order do not matter; "lines" is an array for a
  // limited user and the string "all" otherwise.
  EXPECT_EQ(
      nlohmann::json::parse(listed.out),
      nlohmann::json::parse(R"([{"name":"ann","role":"operator","lines":["EXT0101","EXT0102"]},
                                      {"name":"bob","role":"admin","lines":"all"}])"));
  // Every Argon2id hash begins with "$", so no "$" in the output means no hash was printed.
  EXPECT_EQ(listed.out.find('$'), std::string::npos) << "no hash is ever shown";

  // A new password: a new hash and a new stamp, the rest as it was.
  ASSERT_EQ(Qrvn({"user", "passwd", "ann"}, "other\n").status, 0);
  std::vector<UserEntry> changed;
  // After `passwd`, only ann's hash and stamp differ; her role, her lines and bob's whole entry
  // are unchanged.
  ASSERT_EQ(ReadUsersFile(UsersFilePath(), &changed, &error), UsersRead::Ok);
  EXPECT_TRUE(VerifyPassword(changed[0].hash, "other"));
  EXPECT_NE(changed[0].stamp, users[0].stamp);
  EXPECT_EQ(changed[0].lines, users[0].lines);
  EXPECT_EQ(changed[1], users[1]);

  ASSERT_EQ(Qrvn({"user", "del", "ann"}).status, 0);
  EXPECT_EQ(Qrvn({"user", "list"}).out, "bob              admin     all\n");
}

TEST(UserCommandTest, RefusesWhatWouldLeaveABadOrSurprisingFile) {
  testing::TempRoot root;
  using cli::Qrvn;
  ASSERT_EQ(Qrvn({"user", "add", "ann", "--role", "monitor"}, "pw\n").status, 0);
  // Every refused command below must leave this text exactly as it is.
  const std::string before = UsersFileText(UsersFilePath());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string why;
  } cases[] = {
      {{"user", "add", "bob", "--role", "boss"}, "pw\n", "no role \"boss\""},
      {{"user", "add", "bob"}, "pw\n", "give --role"},
      {{"user", "add", "bob", "--role", "admin"}, "\n", "an empty one is refused"},
      {{"user", "add", "bob", "--role", "admin"}, "", "an empty one is refused"},
      {{"user", "add", "ann", "--role", "admin"}, "pw\n", "user ann exists"},
      {{"user", "add", "b b", "--role", "admin"}, "pw\n", "is no user name"},
      {{"user", "add", "bob", "--role", "admin", "--lines", "EXT01 01"}, "pw\n", "no line name"},
      {{"user", "passwd", "bob"}, "pw\n", "no user bob"},
      {{"user", "passwd", "ann", "--role", "admin"}, "pw\n", "passwd takes no --role"},
      {{"user", "del", "bob"}, "", "no user bob"},
      {{"user", "rename", "ann"}, "", "no action \"rename\""},
  };
  for (const Case& c : cases) {
    const cli::Outcome outcome = Qrvn(c.args, c.input);
    // Each refusal exits with status 1, names its reason on standard error and writes nothing to
    // the file.
    EXPECT_EQ(outcome.status, 1) << c.why;
    EXPECT_NE(outcome.err.find(c.why), std::string::npos) << outcome.err;
    EXPECT_EQ(UsersFileText(UsersFilePath()), before) << c.why;
  }
}

// The Authority on a users file of cheap hashes, with the manual clock.
class AuthorityTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (root_, clock_, clockGuard_, log_), so the temporary
  // root exists before the file is written and clock_ exists before clockGuard_ is given it.
  AuthorityTest() : clockGuard_(clock_) {
    WriteUsers({CheapUser("ann", "pw-ann", Role::Operator, std::set<std::string>{"EXT0101"}),
                CheapUser("bob", "pw-bob", Role::Admin)});
  }
  void WriteUsers(const std::vector<UserEntry>& users) {
    std::string error;
    // An ASSERT failing in this helper returns only from the helper, so the calling test goes on
    // running.
    ASSERT_TRUE(WriteUsersFile(UsersFilePath(), users, &error)) << error;
  }
  std::vector<UserEntry> Users() {
    std::vector<UserEntry> users;
    std::string error;
    // EXPECT instead of ASSERT, since a function that returns a value cannot use ASSERT.
    EXPECT_EQ(ReadUsersFile(UsersFilePath(), &users, &error), UsersRead::Ok) << error;
    return users;
  }
  // The default idle time is 30 minutes. The dummy cost is set to the fastest so unknown-user
  // checks are cheap, and each log line is appended to log_ with a newline.
  std::unique_ptr<UserAuthority> Make(uint64_t idleMs = 30 * 60 * 1000) {
    AuthorityOptions options;
    options.idleMs = idleMs;
    options.dummyCost = PasswordCost::Fastest();
    return std::make_unique<UserAuthority>(
        options, [this](const std::string& line) { log_ += line + "\n"; });
  }

  testing::TempRoot root_;
  platform::ManualClock clock_{1000};
  platform::ScopedClock clockGuard_;
  std::string log_;
};

TEST_F(AuthorityTest, LoginGivesATokenForThePrincipalAndRefusesWrongOnes) {
  auto authority = Make();
  const LoginResult ok = authority->Login("ann", "pw-ann", "10.0.0.5");
  ASSERT_EQ(ok.outcome, Outcome::Ok);
  // A token is 64 lower-case hexadecimal characters.
  EXPECT_EQ(ok.token.size(), 64u);
  EXPECT_EQ(ok.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ok.principal.user, "ann");
  EXPECT_EQ(ok.principal.role, Role::Operator);
  EXPECT_EQ(ok.principal.lines, (std::set<std::string>{"EXT0101"}));
  EXPECT_FALSE(ok.expires.empty());
  const std::optional<Principal> who = authority->Authenticate(ok.token);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->user, "ann");
  // A second login gets a different token.
  EXPECT_NE(authority->Login("bob", "pw-bob", "10.0.0.5").token, ok.token);

  const std::pair<const char*, const char*> wrong[] = {
      {"ann", "pw-bob"}, {"ann", ""}, {"Ann", "pw-ann"}};
  for (const auto& [user, password] : wrong) {
    const LoginResult refused = authority->Login(user, password, "10.0.0.6");
    EXPECT_EQ(refused.outcome, Outcome::Refused) << user << " " << password;
    EXPECT_TRUE(refused.token.empty());
  }
  EXPECT_NE(log_.find("login of user \"ann\" from 10.0.0.6 refused: wrong password"),
            std::string::npos)
      << log_;
  // A string that was never issued is not accepted, and an empty token is never valid.
  EXPECT_FALSE(authority->Authenticate("0123"));
  EXPECT_FALSE(authority->IsValid(""));
}

// An unknown user's password is checked as a known one's is, against a stand-in hash.
TEST_F(AuthorityTest, AnUnknownUserTakesThePasswordCheckToo) {
  auto authority = Make();
  // PasswordChecks counts hash verifications; a login for an unknown name costs one, just as a
  // wrong password for a known name does.
  const uint64_t before = authority->PasswordChecks();
  EXPECT_EQ(authority->Login("nobody", "pw-ann", "10.0.0.7").outcome, Outcome::Refused);
  EXPECT_EQ(authority->PasswordChecks(), before + 1);
  EXPECT_EQ(authority->Login("ann", "wrong", "10.0.0.7").outcome, Outcome::Refused);
  EXPECT_EQ(authority->PasswordChecks(), before + 2);
  // The log still tells the two refusals apart.
  EXPECT_NE(log_.find("login of user \"nobody\" from 10.0.0.7 refused: no such user"),
            std::string::npos)
      << log_;
}

TEST_F(AuthorityTest, FailedLoginsFromOneAddressAreLimitedForAMinute) {
  auto authority = Make();
  // Four failures at clock 1000 to 4000, then at 65000 all four are more than a minute old.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(authority->Login("ann", "wrong", "10.0.0.8").outcome, Outcome::Refused);
    clock_.Advance(1000);
  }
  // Failures of a minute ago no longer count.
  clock_.Advance(60 * 1000);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(authority->Login("nobody", "wrong", "10.0.0.8").outcome, Outcome::Refused);
  }
  // Four new failures plus this success: the success does not clear the count, since the next
  // failure is the fifth in the minute and sets off the limit.
  EXPECT_EQ(authority->Login("ann", "pw-ann", "10.0.0.8").outcome, Outcome::Ok);
  EXPECT_EQ(authority->Login("ann", "wrong", "10.0.0.8").outcome, Outcome::Refused);
  EXPECT_NE(log_.find("refused for 60 s after 5 failed logins"), std::string::npos) << log_;

  const uint64_t checks = authority->PasswordChecks();
  clock_.Advance(20 * 1000);
  const LoginResult limited = authority->Login("ann", "pw-ann", "10.0.0.8");
  EXPECT_EQ(limited.outcome, Outcome::Limited);
  // Twenty seconds into the 60-second limit, the wait left is 60 − 20 = 40 s.
  EXPECT_EQ(limited.retryInS, 40u);
  // While limited, the password is not checked at all.
  EXPECT_EQ(authority->PasswordChecks(), checks) << "a limited address costs no hash";
  EXPECT_EQ(authority->Login("ann", "pw-ann", "10.0.0.9").outcome, Outcome::Ok)
      << "other addresses are not limited";
  clock_.Advance(40 * 1000);
  // After the full 60 seconds the address may log in again.
  EXPECT_EQ(authority->Login("ann", "pw-ann", "10.0.0.8").outcome, Outcome::Ok);
  // "refused" counts the 4 + 4 + 1 = 9 failed password logins; "limited" counts the one attempt
  // turned away by the limit.
  EXPECT_EQ(authority->FailedLoginCounts().refused, 9u) << "what the metrics show";
  EXPECT_EQ(authority->FailedLoginCounts().limited, 1u);
}

TEST_F(AuthorityTest, TokensExpireWhenIdleAndEndWithLogout) {
  auto authority = Make(10 * 60 * 1000);
  const std::string token = authority->Login("bob", "pw-bob", "10.0.0.5").token;
  // At 9 minutes the token is still valid; at 11 it has expired, because the IsValid call at 9 did
  // not start the idle time again.
  clock_.Advance(9 * 60 * 1000);
  EXPECT_TRUE(authority->IsValid(token));
  clock_.Advance(2 * 60 * 1000);
  EXPECT_FALSE(authority->IsValid(token)) << "IsValid does not start the idle time again";

  const std::string used = authority->Login("bob", "pw-bob", "10.0.0.5").token;
  for (int i = 0; i < 3; ++i) {
    // Uses at 9, 18 and 27 minutes each start the 10 minutes again.
    clock_.Advance(9 * 60 * 1000);
    EXPECT_TRUE(authority->Authenticate(used)) << "each use starts the idle time again";
  }
  clock_.Advance(10 * 60 * 1000);
  // Exactly 10 idle minutes after the last use the token is already gone, so the idle limit is
  // reached, not exceeded.
  EXPECT_FALSE(authority->Authenticate(used));

  const std::string other = authority->Login("bob", "pw-bob", "10.0.0.5").token;
  EXPECT_TRUE(authority->Logout(other));
  EXPECT_FALSE(authority->IsValid(other));
  // Logout succeeds once; a second logout of the same token reports false.
  EXPECT_FALSE(authority->Logout(other));
}

// `qrvn user` changes the file while the service runs: the Authority notices at its next use.
TEST_F(AuthorityTest, ChangesToTheUsersFileTakeEffectAtOnce) {
  auto authority = Make();
  const std::string ann = authority->Login("ann", "pw-ann", "10.0.0.5").token;
  const std::string bob = authority->Login("bob", "pw-bob", "10.0.0.5").token;
  EXPECT_EQ(authority->Login("cy", "pw-cy", "10.0.0.5").outcome, Outcome::Refused);

  // Another process adds a user and makes ann a monitor of every line.
  std::vector<UserEntry> users = Users();
  // Users come back in the order written, so index 0 is ann; clearing her lines gives her every
  // line.
  users[0].role = Role::Monitor;
  users[0].lines.reset();
  users.push_back(CheapUser("cy", "pw-cy", Role::Monitor));
  WriteUsers(users);
  // The new user can log in without a new Authority being made.
  EXPECT_EQ(authority->Login("cy", "pw-cy", "10.0.0.5").outcome, Outcome::Ok);
  const std::optional<Principal> changed = authority->Authenticate(ann);
  ASSERT_TRUE(changed);
  // An existing token reports the role and lines now in the file, not those at login.
  EXPECT_EQ(changed->role, Role::Monitor);
  EXPECT_FALSE(changed->lines);

  // A new password ends ann's session; deleting bob ends his.
  ASSERT_EQ(cli::Qrvn({"user", "passwd", "ann"}, "new-ann\n").status, 0);
  ASSERT_EQ(cli::Qrvn({"user", "del", "bob"}).status, 0);
  // A token does not outlive a password change or the deletion of its user.
  EXPECT_FALSE(authority->IsValid(ann));
  EXPECT_FALSE(authority->Authenticate(bob));
  EXPECT_EQ(authority->Login("ann", "new-ann", "10.0.0.5").outcome, Outcome::Ok);

  // A file that cannot be read lets nobody in, and says why.
  const std::string cy = authority->Login("cy", "pw-cy", "10.0.0.5").token;
  // A line with one field makes the whole file Bad, so cy is refused even though his own line is
  // unchanged, and his token stops working.
  std::ofstream(UsersFilePath(), std::ios::app) << "broken\n";
  EXPECT_EQ(authority->Login("cy", "pw-cy", "10.0.0.5").outcome, Outcome::Refused);
  EXPECT_FALSE(authority->IsValid(cy));
  EXPECT_NE(log_.find("users: line 4: expected NAME ROLE LINES STAMP HASH; nobody can log in"),
            std::string::npos)
      << log_;
}

// A client in a role, for the dispatcher.
class RolePeer final : public RpcPeer {
 public:
  explicit RolePeer(Principal who) : who_(std::move(who)) {}
  // Keeps each answer it is sent; Who gives the fixed principal the dispatcher checks roles
  // against.
  void SendAnswer(std::string line) override { answers_.push_back(std::move(line)); }
  const Principal& Who() const override { return who_; }

 private:
  Principal who_;
  std::vector<std::string> answers_;
};

TEST(MethodRoleTest, ReadsAreTheMonitorsActionsTheOperatorsAndThePbxsSettingsTheAdmins) {
  for (const MethodSpec& spec : MethodCatalog()) {
    // Every method that ignores unknown parameters needs only the monitor role; every other method
    // needs a higher one.
    if (spec.unknown == UnknownParams::Ignored) {
      EXPECT_EQ(RequiredRole(spec), Role::Monitor) << spec.name << " only reads";
    } else {
      EXPECT_NE(RequiredRole(spec), Role::Monitor) << spec.name << " acts";
    }
  }
  const std::pair<const char*, Role> cases[] = {
      {"subscribe", Role::Monitor},        {"rpc.discover", Role::Monitor},
      {"readSetting", Role::Monitor},      {"makeCall", Role::Operator},
      {"forward", Role::Operator},         {"setMessageWaiting", Role::Operator},
      {"setLineStatus", Role::Operator},   {"gatherDigits", Role::Operator},
      {"groupLogIn", Role::Operator},      {"setReminder", Role::Operator},
      {"setPbxClock", Role::Admin},        {"writeSetting", Role::Admin},
      {"setExtensionName", Role::Admin},   {"setClassOfService", Role::Admin},
      {"sendFeatureCommand", Role::Admin}, {"setStatusNotify", Role::Admin},
      {"providerDialogData", Role::Admin},
  };
  for (const auto& [name, role] : cases) {
    // The spec's presence is asserted before it is dereferenced on the next line.
    ASSERT_NE(FindMethodSpec(name), nullptr) << name;
    EXPECT_EQ(RequiredRole(*FindMethodSpec(name)), role) << name;
  }
  const Json described = DescribeMethods();  // a temporary's member would die before the loop
  for (const auto& method : described["methods"]) {
    // The role each described method reports is the role name of its spec's required role.
    EXPECT_EQ(method["role"],
              RoleName(RequiredRole(*FindMethodSpec(method["name"].get<std::string>()))));
  }
}

// A request above the client's role is answered with the role it needs, before its
// parameters are looked at and without the method running.
TEST(MethodRoleTest, TheDispatcherRefusesMethodsAboveTheClientsRole) {
  RpcDispatcher dispatcher;
  std::vector<std::string> ran;
  for (const MethodSpec& spec : MethodCatalog()) {
    // Each handler records the name of the method that ran and returns an empty object.
    dispatcher.Add(spec.name, [&ran, name = std::string(spec.name)](RpcCall&) {
      ran.push_back(name);
      return RpcOutcome::Result(Json::object());
    });
  }
  const Principal monitor{"mo", Role::Monitor, std::nullopt};
  const Principal operator_{"op", Role::Operator, std::set<std::string>{"EXT0101"}};
  const Principal admin{"ad", Role::Admin, std::nullopt};
  struct Case {
    const Principal& who;
    const char* method;
    const char* needs;  // null: allowed
  } cases[] = {
      {monitor, "lines", nullptr},
      {monitor, "subscribe", nullptr},
      {monitor, "makeCall", "operator"},
      {monitor, "setLineStatus", "operator"},
      {monitor, "writeSetting", "admin"},
      {operator_, "makeCall", nullptr},
      {operator_, "completeTransfer", nullptr},
      {operator_, "setPbxClock", "admin"},
      {operator_, "providerDialogData", "admin"},
      {admin, "providerDialogData", nullptr},
  };
  for (const Case& c : cases) {
    ran.clear();
    auto peer = std::make_shared<RolePeer>(c.who);
    const std::string request =
        std::string(R"({"jsonrpc":"2.0","id":3,"method":")") + c.method + R"(","params":{"x":1}})";
    const Json answer = Json::parse(dispatcher.Handle(request, peer));
    if (c.needs == nullptr) {
      EXPECT_FALSE(answer.contains("error") && answer["error"]["code"] == kForbidden) << answer;
      continue;
    }
    // A refused method's handler never ran.
    EXPECT_TRUE(ran.empty()) << c.method;
    EXPECT_EQ(answer["error"]["code"], kForbidden) << answer;
    // For example: "makeCall needs the operator role".
    EXPECT_EQ(answer["error"]["message"],
              std::string(c.method) + " needs the " + c.needs + " role");
  }
  // In a batch, each request on its own.
  auto peer = std::make_shared<RolePeer>(monitor);
  ran.clear();
  const Json batch = Json::parse(
      dispatcher.Handle(R"([{"jsonrpc":"2.0","id":1,"method":"drop","params":{"call":1}},)"
                        R"({"jsonrpc":"2.0","id":2,"method":"calls"}])",
                        peer));
  // The monitor's "drop" is refused while "calls" in the same batch runs, and the answers keep the
  // order of the requests.
  EXPECT_EQ(batch[0]["error"]["code"], kForbidden);
  EXPECT_EQ(batch[1]["result"], Json::object());
  EXPECT_EQ(ran, std::vector<std::string>{"calls"});
}

}  // namespace
}  // namespace qrvn::service
