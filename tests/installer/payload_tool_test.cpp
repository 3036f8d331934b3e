// qrvn-payload run as a program: append, list, extract, and refusals that write nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qrvn/version.h"
#include "tests/installer/installer_test_files.h"
#include "tests/support/temp_root.h"

namespace qrvn::installer {
namespace {

using test_files::Bytes;
using test_files::ReadFile;
using test_files::WriteFile;

class InstallerPayloadToolTest : public ::testing::Test {
 protected:
  // Runs the tool with args; returns its exit code and keeps its output and errors.
  int Run(const std::string& args) {
    // The tool's output and errors go to files, and the shell writes the tool's exit code to
    // code.txt; `std::system` then reports the shell's own status, so only a failure of the shell
    // gives −1.
    std::string command = std::string("'") + QRVN_PAYLOAD_TOOL + "' " + args + " >'" +
                          root_.File("out.txt") + "' 2>'" + root_.File("err.txt") +
                          "'; echo $? >'" + root_.File("code.txt") + "'";
    if (std::system(command.c_str()) != 0) return -1;
    output_ = Text(root_.File("out.txt"));
    errors_ = Text(root_.File("err.txt"));
    // `atoi` reads the leading digits and stops at the newline `echo` wrote.
    return std::atoi(Text(root_.File("code.txt")).c_str());
  }
  static std::string Text(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  }
  std::string Quoted(const std::string& name) { return "'" + root_.File(name) + "'"; }

  qrvn::testing::TempRoot root_;
  std::string output_;
  std::string errors_;
};

TEST_F(InstallerPayloadToolTest, AppendListAndExtractChainedBlocks) {
  WriteFile(root_.File("setup"), Bytes("PROGRAM IMAGE"));
  WriteFile(root_.File("first"), Bytes("first payload"));
  WriteFile(root_.File("second"), Bytes("2nd"));
  // Two appends to one program image; each adds a block after what the file already holds.
  ASSERT_EQ(Run("append " + Quoted("setup") + " " + Quoted("first")), 0) << errors_;
  ASSERT_EQ(Run("append " + Quoted("setup") + " " + Quoted("second")), 0) << errors_;

  ASSERT_EQ(Run("list " + Quoted("setup")), 0) << errors_;
  // Blocks are numbered from the end of the file: block 1 is "2nd", the last one appended.
  // "PROGRAM IMAGE" takes 13 bytes, then "first payload" sits at 13, and "2nd" sits at 30 = 13 +
  // 13 + 4, which leaves room for a 4-byte length after the first payload.
  EXPECT_EQ(output_,
            "block 1: offset 30, 3 bytes\n"
            "block 2: offset 13, 13 bytes\n"
            "front: 13 bytes\n");

  ASSERT_EQ(Run("extract " + Quoted("setup") + " 1 " + Quoted("one")), 0) << errors_;
  // Extracting block 1 gives the last payload appended, and block 2 the first.
  EXPECT_EQ(ReadFile(root_.File("one")), Bytes("2nd"));
  ASSERT_EQ(Run("extract " + Quoted("setup") + " 2 " + Quoted("two")), 0) << errors_;
  EXPECT_EQ(ReadFile(root_.File("two")), Bytes("first payload"));
}

TEST_F(InstallerPayloadToolTest, EmptyPayloadGivesAnEmptyFile) {
  // The trailing little-endian length is 4, the length field alone, so the block has no payload
  // bytes.
  WriteFile(root_.File("setup"), {'M', 'Z', 4, 0, 0, 0});
  WriteFile(root_.File("out"), Bytes("old contents"));
  ASSERT_EQ(Run("extract " + Quoted("setup") + " 1 " + Quoted("out")), 0) << errors_;
  EXPECT_TRUE(std::filesystem::exists(root_.File("out")));
  // The old output is replaced by an empty file rather than left in place.
  EXPECT_EQ(std::filesystem::file_size(root_.File("out")), 0u);
}

TEST_F(InstallerPayloadToolTest, CorruptLengthsAreRefusedAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"before the start of the file", {'a', 'b', 0x10, 0x27, 0, 0}, "before the start"},
      {"below 4", {'a', 'b', 2, 0, 0, 0}, "below 4"},
      {"no room for the length", {1, 0}, "4-byte length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(root_.File("setup"), c.file);
    // Corrupt data exits with status 1 and creates no output file.
    EXPECT_EQ(Run("extract " + Quoted("setup") + " 1 " + Quoted("new")), 1);
    EXPECT_NE(errors_.find(c.reason), std::string::npos) << errors_;
    EXPECT_FALSE(std::filesystem::exists(root_.File("new")));
    WriteFile(root_.File("kept"), Bytes("kept"));
    // An existing output file keeps its contents when extraction is refused.
    EXPECT_EQ(Run("extract " + Quoted("setup") + " 1 " + Quoted("kept")), 1);
    EXPECT_EQ(ReadFile(root_.File("kept")), Bytes("kept"));
  }
}

TEST_F(InstallerPayloadToolTest, BadCommandLinesAreNamedAndWriteNothing) {
  WriteFile(root_.File("setup"), {'a', 5, 0, 0, 0});
  const std::string setup = Quoted("setup");
  const std::string out = Quoted("out");
  struct Case {
    std::string args;
    std::string why;  // after "qrvn-payload: "
    std::string usage;
  };
  const Case cases[] = {
      {"", "A subcommand is required", "Usage: qrvn-payload [OPTIONS] SUBCOMMAND"},
      {"unpack " + setup,
       "The following arguments were not expected: unpack " + root_.File("setup"),
       "Usage: qrvn-payload [OPTIONS] SUBCOMMAND"},
      {"list", "FILE is required", "Usage: qrvn-payload list [OPTIONS] FILE"},
      {"list " + setup + " --all", "The following argument was not expected: --all",
       "Usage: qrvn-payload list [OPTIONS] FILE"},
      {"extract " + setup + " 0 " + out, "N: block number \"0\" is not a number from 1",
       "Usage: qrvn-payload extract [OPTIONS] FILE N OUT"},
      {"extract " + setup + " x " + out, "N: block number \"x\" is not a number from 1",
       "Usage: qrvn-payload extract [OPTIONS] FILE N OUT"},
      {"extract " + setup + " 1", "OUT is required",
       "Usage: qrvn-payload extract [OPTIONS] FILE N OUT"},
      {"append " + setup + " " + out + " " + out, "The following argument was not expected: ",
       "Usage: qrvn-payload append [OPTIONS] FILE PAYLOAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Command-line errors exit with status 2. The message begins with "qrvn-payload: " and the
    // reason, and the matching usage line follows on its own line.
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(errors_.rfind("qrvn-payload: " + c.why, 0), 0u) << errors_;
    EXPECT_NE(errors_.find("\n" + c.usage + "\n"), std::string::npos) << errors_;
    EXPECT_FALSE(std::filesystem::exists(root_.File("out")));
    EXPECT_EQ(ReadFile(root_.File("setup")), (std::vector<uint8_t>{'a', 5, 0, 0, 0}));
  }
  // A payload file that cannot be read exits with status 1, names the file and leaves the program
  // file unchanged.
  EXPECT_EQ(Run("append " + setup + " " + Quoted("missing")), 1);
  EXPECT_NE(errors_.find("missing"), std::string::npos);
  EXPECT_EQ(ReadFile(root_.File("setup")), (std::vector<uint8_t>{'a', 5, 0, 0, 0}));
}

TEST_F(InstallerPayloadToolTest, HelpAndVersionGoToStandardOutput) {
  ASSERT_EQ(Run("--help"), 0);
  EXPECT_NE(output_.find("Usage: qrvn-payload [OPTIONS] SUBCOMMAND"), std::string::npos);
  EXPECT_NE(output_.find("\n  extract "), std::string::npos) << output_;
  ASSERT_EQ(Run("extract --help"), 0);
  EXPECT_NE(output_.find("Usage: qrvn-payload extract [OPTIONS] FILE N OUT"), std::string::npos)
      << output_;
  ASSERT_EQ(Run("--version"), 0);
  // `--version` prints the tool name and kVersion on standard output, with nothing on standard
  // error.
  EXPECT_EQ(output_, std::string("qrvn-payload ") + kVersion + "\n");
  EXPECT_EQ(errors_, "");
}

}  // namespace
}  // namespace qrvn::installer
