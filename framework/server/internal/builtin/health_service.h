// The standard health service, grpc.health.v1.Health: Check answers the
// serving status of the server ("") or of one of its services, Watch sends
// it now and again at every change. Every service is SERVING while the
// server serves and NOT_SERVING from the start of its stop, when the
// watchers get that last status and their streams end (UNAVAILABLE), so that
// they never hold the stop.
//
// Thread-safe; handlers run on the connections' loops.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/server/internal/grpc/call_stream.h"

namespace corvex::framework::internal {

class HealthService {
 public:
  // `services`: the services served; "" stands for the server itself.
  explicit HealthService(std::set<std::string, std::less<>> services);

  // NOT_SERVING from now on; the watchers are told and their streams end.
  void Stop();

  std::unique_ptr<StreamHandler> OpenCheck(const CallStream& stream);
  std::unique_ptr<StreamHandler> OpenWatch(const CallStream& stream);

 private:
  friend class HealthWatch;
  int StatusOf(const std::string& service) const;  // mu_ held
  // The watcher's id; it gets the current status at once.
  uint64_t AddWatcher(const CallStream& stream, std::string service);
  void RemoveWatcher(uint64_t id);

  const std::set<std::string, std::less<>> services_;
  mutable std::mutex mu_;
  bool serving_ = true;                                              // Guarded by mu_.
  std::map<uint64_t, std::pair<CallStream, std::string>> watchers_;  // Guarded by mu_.
  uint64_t next_id_ = 0;                                             // Guarded by mu_.
};

}  // namespace corvex::framework::internal
