// A value of which each task has its own copy (and each thread one more, for
// code running outside tasks): what a thread_local would be if tasks did not
// share their loop thread. The copy is made on first use and lives as long as
// its task (or thread).
//
// Only a handful of slots exist per task (kMaxTaskLocals); declare each
// TaskLocal once, as a static object.
#pragma once

#include <cstddef>

namespace corvex::task {

namespace internal {
inline constexpr std::size_t kMaxTaskLocals = 4;
std::size_t NewLocalSlot();
// The current task's slot, or null outside a task; `deleter` frees what the
// slot holds when the task ends.
void** CurrentLocalSlot(std::size_t slot, void (*deleter)(void*));
}  // namespace internal

template <class T>
class TaskLocal {
 public:
  TaskLocal() : slot_(internal::NewLocalSlot()) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  T& Get() const {
    void** value = internal::CurrentLocalSlot(slot_, &TaskLocal::Delete);
    if (value == nullptr) {
      thread_local T outside_tasks;
      return outside_tasks;
    }
    if (*value == nullptr) {
      *value = new T();
    }
    return *static_cast<T*>(*value);
  }

 private:
  static void Delete(void* value) { delete static_cast<T*>(value); }
  const std::size_t slot_;
};

}  // namespace corvex::task
