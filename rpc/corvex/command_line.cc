/*
 * Walks the arguments once, left to right, and returns at the first error or help request. Index i
 * always points at the next unread argument, so whatever remains after the loop is positional and
 * refused.
 */
#include "rpc/corvex/command_line.h"

namespace corvex::rpc {
namespace {

CommandLine Failure(std::string error) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::kError;
  result.error = std::move(error);
  return result;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty string and a lone "-" count as positional too.
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---f" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failure("bad flag syntax: " + arg);
    ++i;
    std::string value;
    bool has_value = false;
    // Splits at the first "=": "-f=a=b" gives the value "a=b", and "-f=" an empty one.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "f") {
      if (name == "h" || name == "help") {
        result.outcome = CommandLine::Outcome::kHelp;
        return result;
      }
      return Failure("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i == args.size()) return Failure("flag needs an argument: -" + name);
      // Taken even if it starts with a dash: "-f -h" names the file "-h".
      value = args[i++];
    }
    // A repeated -f overrides the earlier one.
    result.config_file = value;
  }
  if (i < args.size()) return Failure("unexpected argument: " + args[i]);
  return result;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -f string\n"
         "    \tthe config file (default \"" +
         kDefaultConfigFile + "\")\n";
}

}  // namespace corvex::rpc
