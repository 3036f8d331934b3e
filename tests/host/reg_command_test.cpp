/*
 * Runs the `qrvn reg` subcommands (add, query, delete, import, export) through the command runner
 * and checks their printed output, exit status and the registry they leave behind. Reg puts "reg"
 * before the arguments and passes optional standard input, which answers the Yes/No prompts.
 * Registry() reads the registry's backing file as text, so a test can compare the whole store
 * before and after a command. Typed values are also read back through platform::RegistryKey to
 * confirm that what the command reports is what was stored. Each test constructs its own TempRoot
 * fixture member.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "tests/host/command_run.h"
#include "tests/support/temp_root.h"

namespace qrvn::cli {
namespace {

using platform::RegAccess;
using platform::RegistryKey;
using platform::RegResult;

// An empty input gives a prompt nothing to read, and the prompt test below counts that as a No.
Outcome Reg(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "reg");
  return Qrvn(std::move(args), input);
}

// Binary mode keeps every byte, including \r, so file comparisons are exact.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncation replaces whatever an earlier write left at the path.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every successful add, delete and export checked here prints exactly this line.
const std::string kDone = "The operation completed successfully.\n";
// The short HKLM root name; query headings print it back as HKEY_LOCAL_MACHINE.
const std::string kKey = "HKLM\\SOFTWARE\\Qrvn";

class RegCommandTest : public ::testing::Test {
 protected:
  // Comparing this text before and after a command shows whether anything in the registry changed.
  std::string Registry() const { return ReadFile(platform::RegistryFilePath()); }
  testing::TempRoot root_;
};

TEST_F(RegCommandTest, AddsAndQueriesEveryType) {
  // The data is decimal, so query prints 26 back as 0x1a.
  EXPECT_EQ(Reg({"add", kKey, "/v", "PBXTYPE", "/t", "REG_DWORD", "/d", "26"}).out, kDone);
  // With no /t, the value is stored as REG_SZ.
  EXPECT_EQ(Reg({"add", kKey, "/v", "IPADDRESS", "/d", "192.168.1.20"}).out, kDone);
  // The type name is matched without regard to case, and hex digits are accepted in either case;
  // query prints them back upper case.
  EXPECT_EQ(Reg({"add", kKey, "/v", "MSGWAITCALLBACK", "/t", "reg_binary", "/d", "3132abCD"}).out,
            kDone);
  // /ve sets the unnamed value, which query lists as (Default); the Cyrillic text, quotes and
  // backslash check that the text round-trips.
  EXPECT_EQ(Reg({"add", kKey, "/ve", "/d", "Привет \"мир\" C:\\x"}).out, kDone);
  // 0xFFFFFFFF is the largest DWORD; 4294967296, one more, is refused in the next test.
  EXPECT_EQ(Reg({"add", kKey, "/v", "Max", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"}).out, kDone);
  // REG_BINARY without /d stores zero bytes, which query prints as nothing after the type.
  EXPECT_EQ(Reg({"add", kKey, "/v", "Empty", "/t", "REG_BINARY"}).out, kDone);
  // The long root name works too, and an add without /v creates a key with no values.
  EXPECT_EQ(Reg({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\\Ports"}).out, kDone);

  // The key is found regardless of case, and the heading echoes the path as typed after the root;
  // values keep the order in which they were added, and subkeys follow.
  Outcome query = Reg({"query", "hklm\\software\\qrvn"});
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out,
            "\nHKEY_LOCAL_MACHINE\\software\\qrvn\n"
            "    PBXTYPE    REG_DWORD    0x1a\n"
            "    IPADDRESS    REG_SZ    192.168.1.20\n"
            "    MSGWAITCALLBACK    REG_BINARY    3132ABCD\n"
            "    (Default)    REG_SZ    Привет \"мир\" C:\\x\n"
            "    Max    REG_DWORD    0xffffffff\n"
            "    Empty    REG_BINARY    \n"
            "\nHKEY_LOCAL_MACHINE\\software\\qrvn\\Ports\n");
  EXPECT_EQ(Reg({"query", kKey, "/v", "msgwaitcallback"}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\n"
            "    msgwaitcallback    REG_BINARY    3132ABCD\n\n");
  // /s walks down from the root and prints every key, including the empty SOFTWARE key on the way.
  EXPECT_EQ(Reg({"query", "HKLM", "/s"}).out,
            "\nHKEY_LOCAL_MACHINE\n\nHKEY_LOCAL_MACHINE\\SOFTWARE\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\n"
            "    PBXTYPE    REG_DWORD    0x1a\n"
            "    IPADDRESS    REG_SZ    192.168.1.20\n"
            "    MSGWAITCALLBACK    REG_BINARY    3132ABCD\n"
            "    (Default)    REG_SZ    Привет \"мир\" C:\\x\n"
            "    Max    REG_DWORD    0xffffffff\n"
            "    Empty    REG_BINARY    \n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\\Ports\n");

  // What the command wrote is what the registry holds.
  RegistryKey key;
  // Open takes the path without its root name.
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Qrvn", RegAccess::Read, key), RegResult::Ok);
  uint32_t dword = 0;
  std::vector<uint8_t> bytes;
  std::string text;
  EXPECT_EQ(key.QueryDword("PBXTYPE", dword), RegResult::Ok);
  EXPECT_EQ(dword, 26u);
  EXPECT_EQ(key.QueryBinary("MSGWAITCALLBACK", bytes), RegResult::Ok);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x31, 0x32, 0xab, 0xcd}));
  // An empty name reads the unnamed (Default) value.
  EXPECT_EQ(key.QueryString("", text), RegResult::Ok);
  EXPECT_EQ(text, "Привет \"мир\" C:\\x");
}

TEST_F(RegCommandTest, BadInputFailsWithOneLineAndChangesNothing) {
  ASSERT_EQ(Reg({"add", kKey, "/v", "Keep", "/t", "REG_DWORD", "/d", "1"}).status, 0);
  const std::string badImport = root_.File("bad.reg");
  WriteFile(badImport,
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn]\n"
            "\"Keep\"=dword:00000002\n\"New\"=hex:01,0g\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"add", kKey, "/v", "X", "/t", "REG_QWORD", "/d", "1"}, "unsupported value type"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "12x"}, "invalid REG_DWORD data"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"}, "invalid REG_DWORD data"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "-1"}, "invalid REG_DWORD data"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "0x"}, "invalid REG_DWORD data"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD"}, "needs data"},
      {{"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "123"}, "invalid REG_BINARY data"},
      {{"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "zz"}, "invalid REG_BINARY data"},
      {{"add", kKey, "/v"}, "needs an argument"},
      {{"add", kKey, "/d", "1"}, "/v NAME or /ve"},
      {{"add", "HKCU\\Software\\X", "/v", "X", "/d", "1"}, "HKEY_LOCAL_MACHINE"},
      {{"add", "HKEY_USERS\\X"}, "HKEY_LOCAL_MACHINE"},
      {{"add", "SOFTWARE\\Qrvn", "/v", "X", "/d", "1"}, "invalid key name"},
      {{"add", "HKLM\\SOFTWARE\\\\Qrvn"}, "invalid key name"},
      {{"add", "\\\\server\\HKLM\\SOFTWARE"}, "remote"},
      {{"add", "HKLM", "/v", "X", "/d", "1"}, "holds no values"},
      {{"query", "HKLM\\SOFTWARE\\Missing"}, "unable to find"},
      {{"query", kKey, "/v", "Missing"}, "unable to find"},
      {{"query"}, "missing KEY"},
      {{"query", kKey, "extra"}, "unexpected argument \"extra\""},
      {{"delete", "HKLM\\SOFTWARE\\Missing", "/f"}, "unable to find"},
      {{"delete", kKey, "/v", "Missing", "/f"}, "unable to find"},
      {{"delete", "HKLM", "/f"}, "cannot be deleted"},
      {{"import", root_.File("missing.reg")}, "cannot open"},
      {{"import", badImport}, badImport + ":5: bad hex byte \"0g\""},
      {{"export", "HKLM\\SOFTWARE\\Missing", root_.File("out.reg")}, "unable to find"},
      {{"frobnicate"}, "unknown operation"},
      {{}, "missing operation"},
  };
  // One snapshot serves every case, so a failed command that changed anything would also break the
  // cases after it.
  const std::string before = Registry();
  for (const Case& c : cases) {
    std::string line;
    // This only labels failures with the command line; the trailing space is harmless.
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    Outcome outcome = Reg(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("ERROR: ")) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // A single newline means the error is one line.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(Registry(), before);
  }
  // A failed export leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(root_.File("out.reg")));
}

TEST_F(RegCommandTest, AsksBeforeOverwritingOrDeleting) {
  struct Answer {
    std::string input;
    bool yes;
  };
  // "Yes\r\n" is accepted, so answers ignore case and a trailing CR; empty or unknown input counts
  // as No.
  const std::vector<Answer> answers = {
      {"y\n", true}, {"Yes\r\n", true}, {"n\n", false}, {"", false}, {"whatever\n", false}};
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.input);
    // /f keeps this setup from prompting; after a Yes round has deleted Sub, this line creates it
    // again.
    ASSERT_EQ(Reg({"add", kKey + "\\Sub", "/v", "V", "/d", "old", "/f"}).status, 0);
    std::string before = Registry();

    Outcome add = Reg({"add", kKey + "\\Sub", "/v", "V", "/d", "new"}, answer.input);
    EXPECT_TRUE(add.out.starts_with("Value V exists, overwrite (Yes/No)? ")) << add.out;
    EXPECT_EQ(add.status, answer.yes ? 0 : 1);
    // The registry changes exactly when the answer is yes.
    EXPECT_EQ(Registry() == before, !answer.yes);

    before = Registry();
    // The lower-case "v" still finds value V, because value names match without regard to case.
    Outcome value = Reg({"delete", kKey + "\\Sub", "/v", "v"}, answer.input);
    EXPECT_TRUE(value.out.starts_with("Delete the registry value v (Yes/No)? ")) << value.out;
    EXPECT_EQ(value.status, answer.yes ? 0 : 1);
    EXPECT_EQ(Registry() == before, !answer.yes);

    before = Registry();
    Outcome key = Reg({"delete", kKey + "\\Sub"}, answer.input);
    EXPECT_TRUE(key.out.starts_with(
        "Permanently delete the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\\Sub (Yes/No)? "))
        << key.out;
    EXPECT_EQ(key.status, answer.yes ? 0 : 1);
    EXPECT_EQ(Registry() == before, !answer.yes);
  }
  // /f asks nothing.
  ASSERT_EQ(Reg({"add", kKey, "/v", "V", "/d", "1"}).status, 0);
  EXPECT_EQ(Reg({"add", kKey, "/v", "V", "/d", "2", "/f"}).out, kDone);
  EXPECT_EQ(Reg({"delete", kKey, "/v", "V", "/f"}).out, kDone);
  EXPECT_EQ(Reg({"delete", kKey, "/f"}).out, kDone);
  // After the key is deleted with /f, querying it fails.
  EXPECT_EQ(Reg({"query", kKey}).status, 1);
}

TEST_F(RegCommandTest, ImportOfAnExportReproducesTheFile) {
  const std::string ports = kKey + "\\Ports";
  const std::string pbx = kKey + "\\PBX0000001a";
  std::string blob;
  // 300 hex characters, cycling through 0 to f, give 150 bytes of binary data.
  for (int i = 0; i < 300; ++i) blob += "0123456789abcdef"[i % 16];
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", ports, "/v", "COM1", "/d", "/dev/ttyUSB0"},
           {"add", pbx, "/v", "PBXTYPE", "/t", "REG_DWORD", "/d", "1"},
           {"add", pbx, "/v", "IPADDRESS", "/d", "\"quoted\" \\ back"},
           {"add", pbx, "/v", "LINECTRLFLAG", "/t", "REG_BINARY", "/d", blob},
           {"add", pbx, "/ve", "/d", ""},
           {"add", pbx + "\\Линия"},
           {"add", "HKLM\\SOFTWARE\\Other", "/v", "X", "/d", "not exported"},
       }) {
    ASSERT_EQ(Reg(args).status, 0) << args[1];
  }
  const std::string exported = root_.File("qrvn.reg");
  ASSERT_EQ(Reg({"export", kKey, exported}).out, kDone);
  const std::string text = ReadFile(exported);
  EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\n\n"));
  // Exporting kKey leaves out the sibling key SOFTWARE\Other.
  EXPECT_EQ(text.find("Other"), std::string::npos);

  // With the registry file removed, importing the export must rebuild a registry file whose text
  // matches the exported file exactly.
  std::filesystem::remove(platform::RegistryFilePath());
  Outcome import = Reg({"import", exported});
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(Registry(), text);

  // The whole registry exports as the registry file itself.
  const std::string all = root_.File("all.reg");
  // An export of the whole root gives text identical to the registry file.
  ASSERT_EQ(Reg({"export", "HKEY_LOCAL_MACHINE", all}).status, 0);
  EXPECT_EQ(ReadFile(all), Registry());

  // Exporting over an existing file asks first.
  Outcome again = Reg({"export", "HKLM\\SOFTWARE\\Qrvn\\Ports", all});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ReadFile(all), Registry());
  // /y overwrites without asking, and the file then holds only the Ports subtree.
  EXPECT_EQ(Reg({"export", "HKLM\\SOFTWARE\\Qrvn\\Ports", all, "/y"}).status, 0);
  EXPECT_EQ(ReadFile(all),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\\Ports]\n\"COM1\"=\"/dev/ttyUSB0\"\n\n");
}

TEST_F(RegCommandTest, ImportMergesDeletesKeysAndValues) {
  ASSERT_EQ(Reg({"add", kKey + "\\Old\\Child", "/v", "A", "/d", "a"}).status, 0);
  ASSERT_EQ(Reg({"add", kKey, "/v", "Stay", "/d", "s"}).status, 0);
  ASSERT_EQ(Reg({"add", kKey, "/v", "Drop", "/d", "d"}).status, 0);
  const std::string merge = root_.File("merge.reg");
  // CRLF lines are accepted; [-key] removes Old along with Child, "DROP"=- removes Drop without
  // regard to case, and Stay, which is not mentioned, is kept.
  WriteFile(merge,
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\\Old]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn]\r\n"
            "\"DROP\"=-\r\n\"Added\"=dword:0000000a\r\n");
  ASSERT_EQ(Reg({"import", merge}).status, 0);
  // The result shows that the import merges: existing values stay in order and Added comes after
  // them.
  EXPECT_EQ(Reg({"query", kKey}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\n"
            "    Stay    REG_SZ    s\n"
            "    Added    REG_DWORD    0xa\n");
}

TEST_F(RegCommandTest, DispatchesSubcommandsAndExplainsUsage) {
  // The top-level help lists reg among its commands.
  Outcome help = Qrvn({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  reg "), std::string::npos) << help.out;
  // "/?" prints help for reg and exits 0, unlike an unknown operation.
  Outcome regHelp = Reg({"/?"});
  EXPECT_EQ(regHelp.status, 0);
  EXPECT_NE(regHelp.out.find("qrvn reg export KEY FILE"), std::string::npos);
  Outcome unknown = Qrvn({"bogus"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown command \"bogus\""), std::string::npos);
  // Running with no arguments at all is an error.
  EXPECT_EQ(Qrvn({}).status, 1);
}

}  // namespace
}  // namespace qrvn::cli
