#include "lib/task/internal/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define CORVEX_STACK_ASAN 1
#endif

namespace corvex::task::internal {
namespace {

// Under AddressSanitizer frames are several times larger.
#if defined(CORVEX_STACK_ASAN)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif

// Mappings left to everything else in the process (libraries, thread stacks,
// the allocator's arenas) when the stacks' share is worked out.
constexpr std::size_t kMappingsForTheRest = 16384;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t KernelMapLimit() {
  std::ifstream in("/proc/sys/vm/max_map_count");
  std::size_t limit = 0;
  if (!(in >> limit)) limit = 65530;  // the kernel's default
  return limit;
}

}  // namespace

StackPool& StackPool::Get() {
  static StackPool* const pool = [] {
    const std::size_t map_limit = KernelMapLimit();
    Limits limits;
    limits.stack_size = kStackSize;
    limits.max_stacks = std::max<std::size_t>(
        1024, map_limit > kMappingsForTheRest ? (map_limit - kMappingsForTheRest) / 2 : 0);
    limits.hot_stacks = 64;
    limits.max_idle = 512;
    return new StackPool(limits);
  }();
  return *pool;
}

StackPool::StackPool(Limits limits) : limits_(limits) {}

StackPool::~StackPool() {
  for (void* top : idle_) Unmap(top);
}

std::size_t StackPool::mapped() const {
  std::lock_guard lock(mu_);
  return mapped_;
}

void* StackPool::Take() {
  void* top = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      top = idle_.back();
      idle_.pop_back();
    } else if (mapped_ >= limits_.max_stacks) {
      throw NoStack();
    } else {
      ++mapped_;
    }
  }
  if (top == nullptr) {
    try {
      top = Map();
    } catch (...) {
      std::lock_guard lock(mu_);
      --mapped_;
      throw;
    }
  }
#if defined(CORVEX_STACK_ASAN)
  // The leak checker scans threads' stacks, not these: what a suspended
  // task holds (a task the stop left behind, say) would look leaked.
  __lsan_register_root_region(static_cast<char*>(top) - limits_.stack_size, limits_.stack_size);
#endif
  return top;
}

void StackPool::Give(void* top) {
#if defined(CORVEX_STACK_ASAN)
  __lsan_unregister_root_region(static_cast<char*>(top) - limits_.stack_size, limits_.stack_size);
#endif
  std::size_t idle = 0;
  {
    std::lock_guard lock(mu_);
    idle = idle_.size();
    if (idle >= limits_.max_idle) --mapped_;
  }
  if (idle >= limits_.max_idle) {
    Unmap(top);
    return;
  }
  // Idle beyond the hot ones: a burst is ending, and its touched pages go
  // back to the kernel. The next task to use this stack faults in what it
  // touches, a cost paid only after bursts.
  if (idle >= limits_.hot_stacks) {
    ::madvise(static_cast<char*>(top) - limits_.stack_size, limits_.stack_size, MADV_DONTNEED);
  }
  std::lock_guard lock(mu_);
  idle_.push_back(top);
}

void* StackPool::Map() {
  const std::size_t guard = PageSize();
  void* base = ::mmap(nullptr, limits_.stack_size + guard, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw NoStack();
  // Without its guard page an overflowing task would write into whatever
  // lies below: no stack at all is better.
  if (::mprotect(base, guard, PROT_NONE) != 0) {
    ::munmap(base, limits_.stack_size + guard);
    throw NoStack();
  }
  return static_cast<char*>(base) + guard + limits_.stack_size;
}

void StackPool::Unmap(void* top) {
  const std::size_t guard = PageSize();
  ::munmap(static_cast<char*>(top) - limits_.stack_size - guard, limits_.stack_size + guard);
}

}  // namespace corvex::task::internal
