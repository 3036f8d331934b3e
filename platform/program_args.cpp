#include "platform/program_args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <ostream>
#include <vector>

namespace qrvn::platform {

std::optional<int> ParseProgramArgs(CLI::App& app, std::span<const std::string> args,
                                    std::ostream& out, std::ostream& err) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them so
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();  // the help of the subcommand given, if one was
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string why = e.what();
    // The words nothing took are named, also when something is missing beside them (a
    // misspelt subcommand), and in the order given (the parser's message turns them round).
    const bool unplaced = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ||
                          dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
    if (unplaced && app.remaining_size(true) > 0) {
      std::vector<std::string> words = app.remaining(true);
      std::reverse(words.begin(), words.end());
      why = CLI::ExtrasError(words).what();
    }
    // The usage of the subcommand the mistake was made in, not the whole program's.
    const CLI::App* at = &app;
    std::string name = app.get_name();
    while (!at->get_subcommands().empty()) {
      at = at->get_subcommands().front();
      name += " " + at->get_name();
    }
    err << app.get_name() << ": " << why << "\n" << CLI::Formatter().make_usage(at, name);
    return kUsageErrorStatus;
  }
  return std::nullopt;
}

std::optional<uint32_t> ProgramArgNumber(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, problem] = std::from_chars(text.data(), end, value);
  if (text.empty() || problem != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace qrvn::platform
