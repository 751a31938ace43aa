// The calls whose answers have not been sent yet, so that a stop can wait
// for them.
//
// Each call's answer goes through Claim exactly once; a claimed call leaves
// the set.
//
// Thread-safe.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/server/internal/grpc/call_stream.h"

namespace corvex::framework::internal {

class OpenCalls {
 public:
  // One call in the set, shared by the set and the call's answer.
  class Entry {
   public:
    explicit Entry(CallStream stream) : stream_(std::move(stream)) {}

   private:
    friend class OpenCalls;
    const CallStream stream_;
    Entry* previous_ = nullptr;  // Guarded by the set's mu_.
    Entry* next_ = nullptr;      // Guarded by the set's mu_.
    bool claimed_ = false;       // Guarded by the set's mu_.
  };

  void Add(Entry& entry);

  // True for the first claimant only, which must then answer the call.
  bool Claim(Entry& entry);

  // True when no call is open before the deadline.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  void UnlinkLocked(Entry& entry);

  std::mutex mu_;
  std::condition_variable empty_;
  Entry* head_ = nullptr;  // Guarded by mu_.
};

}  // namespace corvex::framework::internal
