// The operator console's files (host/console), compiled into the program by
// cmake/EmbedFiles.cmake and served by the network listener. A lookup in a fixed table: a
// request names a file by its exact path or gets nothing, so no path can leave the table.
#pragma once

#include <string_view>

namespace qrvn::service {

struct ConsoleFile {
  std::string_view path;         // "/index.html", "/app.js"
  std::string_view contentType;  // with its charset for text
  std::string_view body;
};

// The console's file at an HTTP path ("/" is "/index.html"); nullptr when there is none.
const ConsoleFile* FindConsoleFile(std::string_view path);

}  // namespace qrvn::service
