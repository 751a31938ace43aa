// Task stacks: each a mapping with a guard page below it, reused across
// tasks, counted against a limit.
//
// Every stack costs the kernel two mappings (the guard page and the stack),
// and a process may hold only vm.max_map_count of them; past that mmap fails.
// The pool therefore refuses a stack (Take throws NoStack) once `max_stacks`
// are out or mapped, or when the kernel refuses one, so that the caller can
// refuse its work instead of the process ending.
//
// Only the pages a task touches take memory. Stacks given back are kept for
// reuse (mapping one costs three system calls); beyond the first `hot_stacks`
// idle ones, a stack given back returns its pages to the kernel, so that the
// memory a burst of tasks touched is given back after it.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace corvex::task::internal {

// No stack could be had for a new task.
class NoStack : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "no stack for a new task"; }
};

class StackPool {
 public:
  struct Limits {
    std::size_t stack_size;  // usable bytes, a multiple of the page size
    std::size_t max_stacks;  // out and idle together
    std::size_t hot_stacks;  // idle stacks that keep their pages
    std::size_t max_idle;    // idle stacks kept mapped at all
  };

  // The process's pool, sized from the kernel's map limit.
  static StackPool& Get();

  explicit StackPool(Limits limits);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // The top of a stack of stack_size() bytes; throws NoStack.
  void* Take();
  void Give(void* top);

  std::size_t stack_size() const { return limits_.stack_size; }
  std::size_t max_stacks() const { return limits_.max_stacks; }
  // Stacks mapped now, out and idle.
  std::size_t mapped() const;

 private:
  void* Map();
  void Unmap(void* top);

  const Limits limits_;
  mutable std::mutex mu_;
  std::vector<void*> idle_;  // stack tops, most recently given last; Guarded by mu_.
  std::size_t mapped_ = 0;   // Guarded by mu_.
};

}  // namespace corvex::task::internal
