/*
 * Puts tasks and plain threads to sleep and wakes them. A condition wait queues a node from its
 * own stack, releases the caller's mutex and parks; a notifier unlinks the node under the list's
 * mutex, then unparks it with that mutex released.
 */
#include "lib/task/internal/waiter_list.h"

#include "lib/task/condition_variable.h"
#include "lib/task/internal/scheduler.h"

namespace corvex::task::internal {

Parker::Parker() : task_(Loop::CurrentTask()) {}

void Parker::Park() {
  if (task_ != nullptr) {
    // An Unpark that came first left kNotified, so AfterSwitch queues the task again at once and
    // the wake is not lost.
    task_->loop->Suspend(Task::Switch::kPark);
    return;
  }
  std::unique_lock lock(mu_);
  woken_.wait(lock, [this] { return unparked_; });
}

void Parker::Unpark() {
  if (Task* task = task_) {
    // After the exchange the task may run and end this Parker: only `task`.
    if (task->state.exchange(Task::kNotified, std::memory_order_acq_rel) == Task::kParked) {
      task->loop->Post(task);
    }
    return;
  }
  // Notified under the lock: the waiter cannot return, and destroy this,
  // before the notify is over.
  std::lock_guard lock(mu_);
  unparked_ = true;
  woken_.notify_one();
}

void WaiterList::Push(Node* node) {
  std::lock_guard lock(mu_);
  node->next = nullptr;
  node->queued = true;
  if (tail_ == nullptr) {
    head_ = tail_ = node;
  } else {
    tail_->next = node;
    tail_ = node;
  }
}

bool WaiterList::WakeOne() {
  Node* node = nullptr;
  {
    std::lock_guard lock(mu_);
    node = head_;
    if (node == nullptr) return false;
    head_ = node->next;
    if (head_ == nullptr) tail_ = nullptr;
    node->queued = false;
  }
  node->parker.Unpark();
  return true;
}

void WaiterList::WakeAll() {
  Node* node = nullptr;
  {
    std::lock_guard lock(mu_);
    node = head_;
    head_ = tail_ = nullptr;
    // Cleared under the lock, so a Remove that comes before the node's wake returns false instead
    // of searching a list without it.
    for (Node* n = node; n != nullptr; n = n->next) n->queued = false;
  }
  while (node != nullptr) {
    Node* next = node->next;  // read before the wake: the waiter may end it
    node->parker.Unpark();
    node = next;
  }
}

bool WaiterList::Remove(Node* node) {
  std::lock_guard lock(mu_);
  if (!node->queued) return false;
  Node** link = &head_;
  Node* previous = nullptr;
  while (*link != node) {
    previous = *link;
    link = &(*link)->next;
  }
  *link = node->next;
  // With A, B queued, removing B makes A the tail; removing a sole node leaves null, as Push
  // expects.
  if (tail_ == node) tail_ = previous;
  node->queued = false;
  return true;
}

}  // namespace corvex::task::internal

namespace corvex::task {

void ConditionVariable::Wait(std::unique_lock<std::mutex>& lock) {
  internal::WaiterList::Node node;
  // Queued before the unlock, so a notifier that next takes the caller's mutex finds this node.
  waiters_.Push(&node);
  lock.unlock();
  node.parker.Park();
  lock.lock();
}

void ConditionVariable::NotifyOne() { waiters_.WakeOne(); }

void ConditionVariable::NotifyAll() { waiters_.WakeAll(); }

}  // namespace corvex::task
