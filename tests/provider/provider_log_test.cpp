// The provider log and the event log: header, line format, size limit and wrap-around.
#include "provider/core/provider_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "provider_test_support.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // The provider log settings are process-wide, so each test turns logging off again to keep later
  // tests from writing.
  void TearDown() override { SetProviderLogSettings({0, 0}); }
  // Writes a log file with a given header offset, padded up to that offset.
  static void Prepare(const std::string& path, uint32_t nextOffset) {
    auto file = platform::ExclusiveFile::Open(path, platform::FileDisposition::CreateAlways);
    ASSERT_NE(file, nullptr);
    std::string text = LogFormat("%08u\r\n", nextOffset);
    text.resize(nextOffset, '.');
    ASSERT_TRUE(file->WriteAt(0, text.data(), text.size()));
  }
  // The header is read back as the decimal number in the first eight characters.
  static uint32_t Header(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text.substr(0, 8)));
  }
  testing::TempRoot root_;
};

TEST_F(LogTest, NewFileGetsHeaderAndStampedLines) {
  LogSettings settings{1, 1000000};
  WriteEventLog(settings, "NoticeAnalyzeThread End");
  WriteEventLog(settings, "second");
  std::string text = testing::EventLogText();
  ASSERT_GE(text.size(), 10u);
  // The header records where the next line goes, so after appends it equals the file size.
  EXPECT_EQ(Header(text), text.size());
  EXPECT_EQ(text.substr(8, 2), "\r\n");
  std::regex layout(R"(\d{8}\r\n\[\d\d/\d\d \d\d:\d\d:\d\d:\d{3}\] NoticeAnalyzeThread End\r\n)"
                    R"(\[\d\d/\d\d \d\d:\d\d:\d\d:\d{3}\] second\r\n)");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogTest, FileNamesCarryTheDayOfTheMonth) {
  // The day of the month is always padded to two digits.
  EXPECT_EQ(LogFilePath("Qrvntapi", 7), platform::SystemFolder() + "/Qrvntapi07.log");
  EXPECT_EQ(LogFilePath("Qrvntsp", 31), platform::SystemFolder() + "/Qrvntsp31.log");
}

// A zero in either field, the switch or the size limit, turns logging off.
TEST_F(LogTest, DebugZeroWritesNothing) {
  WriteEventLog(LogSettings{0, 1000000}, "x");
  WriteEventLogRaw(LogSettings{0, 1000000}, "x");
  SetProviderLogSettings({0, 4000000});
  WriteProviderLog("x");
  SetProviderLogSettings({1, 0});
  WriteProviderLog("x");
  EXPECT_TRUE(testing::EventLogText().empty());
  EXPECT_TRUE(testing::ProviderLogText().empty());
}

TEST_F(LogTest, ProviderLogFollowsTheProcessWideSettings) {
  SetProviderLogSettings({1, 1000000});
  WriteProviderLog("TSPI_providerShutdown() Start");
  EXPECT_NE(testing::ProviderLogText().find("] TSPI_providerShutdown() Start\r\n"),
            std::string::npos);
}

TEST_F(LogTest, LineThatWouldPassTheLimitStartsAgainAtOffsetTen) {
  const std::string path = testing::TodaysLogPath("Qrvntapi");
  SetProviderLogSettings({1, 1000000});
  const std::string body = "wrap line";
  // The stamp is 21 characters and CR LF adds 2, so a 9-character body makes lines of 32. From
  // 999968 the line ends exactly at the 1000000 limit and stays there; from 999969 it would pass
  // the limit, so it moves to offset 10 and the header becomes 42.
  const size_t lineLength = 23 + body.size();  // "[mm/dd hh:mm:ss:mmm] " + text + CR LF
  struct Case {
    uint32_t start;
    uint32_t expectedAt;
  } cases[] = {
      {static_cast<uint32_t>(1000000 - lineLength), static_cast<uint32_t>(1000000 - lineLength)},
      {static_cast<uint32_t>(1000000 - lineLength + 1), 10},
      {999990, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Prepare(path, c.start);
    WriteProviderLog(body);
    std::string text = testing::ReadFileText(path);
    EXPECT_EQ(Header(text), c.expectedAt + lineLength);
    // The body starts 21 characters after the line's start, just past the stamp.
    EXPECT_EQ(text.substr(c.expectedAt + 21, body.size() + 2), body + "\r\n");
  }
}

// The raw writer appends at the header offset even past the size limit: 999995 plus the mark's
// length is the new header.
TEST_F(LogTest, RawTextIsWrittenAsGivenWithoutSizeCheck) {
  const std::string path = testing::TodaysLogPath("Qrvntsp");
  Prepare(path, 999995);
  const std::string mark = "\r\n###-- QueDataDelete --###\r\n";
  WriteEventLogRaw(LogSettings{1, 1000000}, mark);
  std::string text = testing::ReadFileText(path);
  EXPECT_EQ(Header(text), 999995 + mark.size());
  EXPECT_EQ(text.substr(999995), mark);
}

// A writer that cannot open the file exclusively drops its line instead of waiting, so the file
// keeps its earlier text.
TEST_F(LogTest, ALineIsDroppedWhileAnotherWriterHoldsTheFile) {
  LogSettings settings{1, 1000000};
  WriteEventLog(settings, "first");
  const std::string before = testing::EventLogText();
  {
    auto held = platform::ExclusiveFile::Open(testing::TodaysLogPath("Qrvntsp"),
                                              platform::FileDisposition::OpenExisting);
    ASSERT_NE(held, nullptr);
    WriteEventLog(settings, "dropped");
  }
  EXPECT_EQ(testing::EventLogText(), before);
}

// The threads of one process take turns: only another process's hold drops a line.
TEST_F(LogTest, LinesOfThreadsOfOneProcessAreAllKept) {
  // The larger limit keeps 800 lines from wrapping over one another, so every line is still
  // present afterwards.
  SetProviderLogSettings({1, 4000000});
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteProviderLog(LogFormat("thread %d line %d", t, i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = testing::ProviderLogText();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_NE(text.find(LogFormat("] thread %d line %d\r\n", t, i)), std::string::npos)
          << t << " " << i;
    }
  }
}

// A header below ten points into the header itself, so the writer starts at offset 10 instead and
// then rewrites the header as the file size.
TEST_F(LogTest, ADamagedHeaderNeverLetsALineOverwriteIt) {
  const std::string path = testing::TodaysLogPath("Qrvntsp");
  {
    auto file = platform::ExclusiveFile::Open(path, platform::FileDisposition::CreateAlways);
    ASSERT_TRUE(file->WriteAt(0, "00000003\r\n", 10));
  }
  WriteEventLog(LogSettings{1, 1000000}, "after");
  std::string text = testing::ReadFileText(path);
  EXPECT_EQ(text.substr(0, 10), LogFormat("%08zu\r\n", text.size()));
  EXPECT_EQ(text.substr(10, 1), "[");
}

}  // namespace
}  // namespace qrvn::provider
