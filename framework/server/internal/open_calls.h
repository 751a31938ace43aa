// The calls whose answers have not been sent yet, so that a stop can answer
// every one of them at the last moment before the process must end.
//
// Each call's answer goes through Claim exactly once: the chain's outcome
// and the stop race for it, and whoever claims first sends the answer; the
// other does nothing. A claimed call leaves the set.
//
// Thread-safe.
#pragma once

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <mutex>

namespace corvex::framework::internal {

class OpenCalls {
 public:
  // One call in the set, shared by the set and the call's answer: the
  // reactor may be gone (answered by the stop) when the chain's outcome comes.
  // Its reactor is touched only by whoever claims it, before the answer.
  class Entry {
   public:
    explicit Entry(grpc::ServerUnaryReactor* reactor) : reactor_(reactor) {}

   private:
    friend class OpenCalls;
    grpc::ServerUnaryReactor* const reactor_;
    Entry* previous_ = nullptr;  // Guarded by the set's mu_.
    Entry* next_ = nullptr;      // Guarded by the set's mu_.
    bool claimed_ = false;       // Guarded by the set's mu_.
  };

  void Add(Entry& entry);

  // True for the first claimant only, which must then answer the call.
  bool Claim(Entry& entry);

  // Claims every call still open and answers it with `status`; calls opened
  // afterwards are left to their chain.
  void AnswerAll(const grpc::Status& status);

 private:
  void UnlinkLocked(Entry& entry);

  std::mutex mu_;
  Entry* head_ = nullptr;  // Guarded by mu_.
};

}  // namespace corvex::framework::internal
