// What the server's connections hold for their callers, read by metrics.
//
// Thread-safe: read from any thread while the connections change it.
#pragma once

#include <cstdint>

namespace corvex::framework {

class ConnectionUsage {
 public:
  virtual ~ConnectionUsage() = default;

  // Bytes held (requests, answers not yet taken, each connection's own
  // cost), by what was allocated for them.
  virtual int64_t held() const = 0;
  // Held bytes beyond which a connection holding more than its share takes
  // no new streams.
  virtual int64_t limit() const = 0;
  // Connections open.
  virtual int64_t connections() const = 0;
};

}  // namespace corvex::framework
