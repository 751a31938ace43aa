// The configuration loader on arbitrary text, read as YAML, JSON and TOML in
// turn and loaded into the service's Config: a parse or load either succeeds
// or gives a reason, and never crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/config/loader.h"
#include "framework/config/tree.h"
#include "fuzz/on_task.h"
#include "rpc/internal/config/config.h"

namespace cfg = corvex::framework::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  corvex::fuzz::RunOnTask([&text] {
    for (const cfg::Format format : {cfg::Format::kYaml, cfg::Format::kJson, cfg::Format::kToml}) {
      cfg::Node tree;
      if (const auto failure = cfg::ParseTree(format, text, tree)) {
        if (failure->empty()) __builtin_trap();  // a failure always says why
        continue;
      }
      corvex::rpc::config::Config config;
      if (const auto failure = cfg::LoadTree(tree, corvex::rpc::config::ConfigSchema(), config)) {
        if (failure->empty()) __builtin_trap();
      }
    }
  });
  return 0;
}
