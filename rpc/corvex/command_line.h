// The command line of corvex: one option, -f, naming the configuration file.
//
// Parsed the way Go's flag package parses (the platform's other services
// share its conventions): -f path, -f=path, with one dash or two; -h, -help
// (any dash count) ask for the usage; "--" ends the options. Anything else is
// an error: an unknown option, a missing value, or a positional argument.
// Pure code: no output, no exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvex::rpc {

inline constexpr char kDefaultConfigFile[] = "etc/corvex.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  std::string config_file = kDefaultConfigFile;
  std::string error;  // kError: the line to print before the usage
};

// args: the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and the description of -f, ending with a newline.
std::string Usage(std::string_view program);

}  // namespace corvex::rpc
