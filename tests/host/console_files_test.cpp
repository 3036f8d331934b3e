// The operator console's table: every file a page or module of it loads is in the table, so
// that a renamed or forgotten file fails here rather than as a 404 in somebody's browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "host/service/console_files.h"

namespace qrvn::service {
namespace {

// The files a text refers to: src="..." and href="..." of HTML, `from "./x.js"` and
// `import "./x.js"` of a module.
std::vector<std::string> ReferencesOf(std::string_view text) {
  static const std::regex reference(
      R"re((?:src|href)="([^"#?:]+)"|(?:from|import)\s+"\./([^"]+)")re");
  std::vector<std::string> found;
  const std::string copy(text);
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), reference);
       it != std::sregex_iterator(); ++it) {
    found.push_back("/" + ((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
  }
  return found;
}

TEST(ConsoleFilesTest, EveryFileThePageLoadsIsInTheTable) {
  const ConsoleFile* index = FindConsoleFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index, FindConsoleFile("/index.html"));
  // Walks the references from the page on; each file is looked at once.
  std::vector<std::string> pending = {"/index.html"};
  std::vector<std::string> seen;
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    const ConsoleFile* file = FindConsoleFile(path);
    ASSERT_NE(file, nullptr) << path << " is loaded but not in the table";
    for (const std::string& next : ReferencesOf(file->body)) pending.push_back(next);
  }
  for (const char* needed :
       {"/app.js", "/rpc.js", "/view.js", "/groups.js", "/calllog.js", "/console.css"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), needed), seen.end()) << needed;
  }
}

}  // namespace
}  // namespace qrvn::service
