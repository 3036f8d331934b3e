#include "host/cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>

namespace qrvn::cli {
namespace {

// The long form of an option name: "--from" of "-f,--from".
std::string LongName(std::string_view names) {
  const size_t comma = names.rfind(',');
  return std::string(comma == std::string_view::npos ? names : names.substr(comma + 1));
}

// A decimal device ID (at most 9 digits).
std::optional<uint32_t> DeviceNumber(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(std::stoul(text));
}

// One value per occurrence: "--to 5 102" leaves 102 to the positional arguments.
CLI::Option* ValueOption(CLI::App& app, const std::string& names) {
  return app.add_option(names)
      ->type_name("VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The lines of text.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// A usage entry "  ACTION ..." (two blanks, then text), as opposed to a continuation line.
bool EntryStart(std::string_view line) {
  return line.size() > 2 && line.starts_with("  ") && line[2] != ' ';
}

}  // namespace

HostArgs ParseHostArgs(std::span<const std::string> args, const CommandOptions& options) {
  HostArgs parsed;
  // "/?" asks for help as on Windows; the parser would take it for an argument.
  if (std::find(args.begin(), args.end(), "/?") != args.end()) {
    parsed.help = true;
    return parsed;
  }
  CLI::App app;
  app.set_help_flag();  // help is printed by the command, with its own text
  CLI::Option* help = app.add_flag("-h,--help");
  CLI::Option* json = app.add_flag("-j,--json");
  CLI::Option* socket = app.add_option("-s,--socket", parsed.socket)->type_name("PATH");
  CLI::Option* device = nullptr;
  if (options.device) device = app.add_option("--device")->type_name("N")->expected(1);
  std::map<const CLI::Option*, std::string> known;  // the command's options by their long name
  for (std::string_view names : options.values) {
    known[ValueOption(app, std::string(names))] = LongName(names);
  }
  for (std::string_view names : options.flags) {
    known[app.add_flag(std::string(names))] = LongName(names);
  }
  app.add_option("arguments", parsed.positional);

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them so
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    parsed.error = e.what();
    // The words that are no options, for the usage of the action they name.
    parsed.positional.clear();
    for (const std::string& arg : args) {
      if (!arg.starts_with("-")) parsed.positional.push_back(arg);
    }
    // --help anywhere still shows the help, even beside a mistake.
    parsed.help = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                    return a == "--help" || a == "-h";
                  }) != args.end();
    return parsed;
  }
  parsed.help = help->count() > 0;
  parsed.json = json->count() > 0;
  (void)socket;
  if (device != nullptr && device->count() > 0) {
    const std::string& text = device->results().back();
    parsed.device = DeviceNumber(text);
    if (!parsed.device)
      parsed.error = "--device takes a device ID (a number), not \"" + text + "\"";
  }
  // The options in the order they were given, each occurrence with its own value.
  std::map<const CLI::Option*, size_t> taken;
  for (const CLI::Option* option : app.parse_order()) {
    const auto found = known.find(option);
    if (found == known.end()) continue;
    if (option->get_expected_min() == 0) {
      parsed.flags.push_back(found->second);
    } else {
      parsed.options.emplace_back(found->second, option->results()[taken[option]++]);
    }
  }
  return parsed;
}

std::string ActionUsage(std::string_view command, std::string_view usage, std::string_view action) {
  const std::vector<std::string_view> lines = Lines(usage);
  std::string head;  // the "Usage:" lines
  for (std::string_view line : lines) {
    if (line.empty()) break;
    head += std::string(line) + "\n";
  }
  std::string entry;
  if (!action.empty()) {
    for (size_t i = 0; i < lines.size() && entry.empty(); ++i) {
      std::string_view text = lines[i];
      if (!EntryStart(text)) continue;
      text.remove_prefix(2);
      if (text.starts_with("EXT ")) text.remove_prefix(4);  // qrvn ext EXT ACTION
      if (!text.starts_with(action) ||
          (text.size() > action.size() && text[action.size()] != ' ')) {
        continue;
      }
      entry = "Usage: qrvn " + std::string(command) + " " + std::string(lines[i].substr(2)) + "\n";
      for (size_t j = i + 1; j < lines.size() && !lines[j].empty() && !EntryStart(lines[j]); ++j) {
        const size_t start = lines[j].find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        const std::string_view more = lines[j].substr(start);
        entry += "       " + std::string(more) + "\n";
      }
    }
  }
  return (entry.empty() ? head : entry) + "(qrvn " + std::string(command) + " --help tells more)\n";
}

int UsageError(std::string_view command, std::string_view usage, const HostArgs& parsed,
               const std::string& why, CommandIo& io) {
  const std::vector<std::string>& p = parsed.positional;
  std::string_view action;
  if (command == "ext") {
    if (p.size() > 1) action = p[1];
  } else if (!p.empty()) {
    action = p[0];
  }
  io.err << "qrvn " << command << (action.empty() ? "" : " ") << action << ": " << why << "\n"
         << ActionUsage(command, usage, action);
  return 1;
}

LineArgument ResolveLineArgument(const std::string& arg) {
  LineArgument line;
  const bool digits = !arg.empty() && std::all_of(arg.begin(), arg.end(),
                                                  [](unsigned char c) { return std::isdigit(c); });
  if (digits && arg.size() <= 4) {
    // Extension lines are named by their number, four digits wide.
    char name[8];
    std::snprintf(name, sizeof name, "EXT%04u", static_cast<unsigned>(std::stoul(arg)));
    line.name = name;
  } else if (!arg.empty() && std::isalpha(static_cast<unsigned char>(arg[0]))) {
    line.name = arg;  // matched without regard to case
  } else {
    line.error = "\"" + arg +
                 "\" names no line: give an extension number (101), a line name (EXT0101, "
                 "CO0002) or --device N";
  }
  return line;
}

}  // namespace qrvn::cli
