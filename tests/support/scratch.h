// Scratch space for process tests: a temporary directory removed with its
// contents at the end of the test, a free TCP port, and the smallest
// configuration file the service starts with (no store is contacted while
// the store handles are not opened).
#pragma once

#include <string>

#include "lib/common/testing/unused_port.h"

namespace corvex::testing {

// A port on 127.0.0.1 that nobody listened on a moment ago.
using common::testing::FreePort;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes name (relative, parent folders created) and returns its full path.
  std::string WriteFile(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A YAML configuration listening on listen_on in the given Mode, followed by
// the extra lines (top-level keys).
std::string ServiceConfig(const std::string& listen_on, const std::string& mode = "dev",
                          const std::string& extra = "");

}  // namespace corvex::testing
