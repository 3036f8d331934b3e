// qrvn-payload: appends, lists and extracts the payload blocks carried at the end of a file.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "installer/payload.h"
#include "platform/program_args.h"
#include "qrvn/version.h"

namespace {

using qrvn::installer::PayloadBlock;
using qrvn::installer::PayloadOutcome;

// Every subcommand's exit status: 0 on success, otherwise 1 with the message on stderr after the
// program's name.
int Report(const PayloadOutcome& outcome) {
  if (outcome.Ok()) return 0;
  std::fprintf(stderr, "qrvn-payload: %s\n", outcome.message.c_str());
  return 1;
}

int Append(const std::string& file, const std::string& payloadFile) {
  // The payload is read whole first, so a failure reading it leaves FILE unchanged.
  std::vector<uint8_t> payload;
  PayloadOutcome read = qrvn::installer::ReadWholeFile(payloadFile, payload);
  if (!read.Ok()) return Report(read);
  return Report(qrvn::installer::AppendBlock(file, payload));
}

int List(const std::string& file) {
  std::vector<PayloadBlock> blocks;
  uint64_t front = 0;
  PayloadOutcome listed = qrvn::installer::ListBlocks(file, blocks, front);
  if (!listed.Ok()) return Report(listed);
  // Numbered from 1 so that the numbers printed are the N that extract takes.
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::printf("block %zu: offset %llu, %llu bytes\n", i + 1,
                static_cast<unsigned long long>(blocks[i].offset),
                static_cast<unsigned long long>(blocks[i].size));
  }
  std::printf("front: %llu bytes\n", static_cast<unsigned long long>(front));
  return 0;
}

int Extract(const std::string& file, uint32_t number, const std::string& out) {
  // The whole block is read and checked before OUT is touched, so a corrupt file writes nothing.
  std::vector<uint8_t> payload;
  PayloadOutcome read = qrvn::installer::ReadBlock(file, number, payload);
  if (!read.Ok()) return Report(read);
  return Report(qrvn::installer::WriteWholeFile(out, payload));
}

// A block number: 1 is the last block appended.
const CLI::Validator kBlockNumber(
    [](std::string& text) -> std::string {
      // Returning an empty string tells CLI11 the value is valid; 0 is refused because blocks
      // count from 1.
      const std::optional<uint32_t> n = qrvn::platform::ProgramArgNumber(text);
      if (n && *n > 0) return "";
      return "block number \"" + text + "\" is not a number from 1";
    },
    "");

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Appends, lists and extracts the payload blocks carried at the end of a file.",
               "qrvn-payload");
  app.set_version_flag("-V,--version", std::string("qrvn-payload ") + qrvn::kVersion);
  // Exactly one subcommand: none, or two, is a mistake reported by ParseProgramArgs.
  app.require_subcommand(1);
  std::string file, payloadFile, out;
  uint32_t number = 0;
  CLI::App* append = app.add_subcommand("append", "append PAYLOAD's bytes as the new block 1");
  append->add_option("FILE", file, "the file that carries the blocks")->required();
  append->add_option("PAYLOAD", payloadFile, "the file whose bytes are appended")->required();
  CLI::App* list = app.add_subcommand("list", "list the blocks, block 1 ending at the end");
  list->add_option("FILE", file, "the file that carries the blocks")->required();
  CLI::App* extract = app.add_subcommand("extract", "write block N's payload to OUT");
  extract->add_option("FILE", file, "the file that carries the blocks")->required();
  extract->add_option("N", number, "the block, 1 being the last one appended")
      ->required()
      ->check(kBlockNumber);
  extract->add_option("OUT", out, "the file written")->required();
  // Clearing the type names keeps CLI11's usage text to FILE, PAYLOAD, N and OUT without type
  // hints.
  for (CLI::App* command : {append, list, extract}) {
    for (CLI::Option* positional : command->get_options()) positional->type_name("");
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help, version and mistakes end here with their status; only a good command line goes on.
  if (auto status = qrvn::platform::ParseProgramArgs(app, args, std::cout, std::cerr)) {
    return *status;
  }
  if (append->parsed()) return Append(file, payloadFile);
  if (list->parsed()) return List(file);
  // With one subcommand required and neither append nor list parsed, extract is the one given.
  return Extract(file, number, out);
}
