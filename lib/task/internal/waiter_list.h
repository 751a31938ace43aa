// Parking: how a waiter (a task or a plain thread) sleeps until another
// thread wakes it, and the FIFO list of waiters that the task primitives
// share.
#pragma once

#include <condition_variable>
#include <mutex>

namespace corvex::task::internal {

class Task;

// One wait of one waiter. Park suspends the current task (or blocks the
// current thread) until Unpark; exactly one Unpark per Park. Unpark may run
// on any thread, before or after Park has begun; after it returns it no
// longer touches the Parker, so the waiter may destroy it at once.
class Parker {
 public:
  Parker();
  void Park();
  void Unpark();

 private:
  Task* const task_;  // null outside a task
  std::mutex mu_;     // the thread form only
  std::condition_variable woken_;
  bool unparked_ = false;  // Guarded by mu_.
};

// Waiters in the order they came. Thread-safe.
class WaiterList {
 public:
  struct Node {
    Parker parker;
    Node* next = nullptr;
    bool queued = false;  // Guarded by the list's mu_.
  };

  void Push(Node* node);
  // Wakes the oldest waiter; false when there was none.
  bool WakeOne();
  void WakeAll();
  // Takes the node out if it has not been woken; true if it was still queued.
  bool Remove(Node* node);

 private:
  std::mutex mu_;
  Node* head_ = nullptr;  // Guarded by mu_.
  Node* tail_ = nullptr;  // Guarded by mu_.
};

}  // namespace corvex::task::internal
