// Gives memory that calls freed back to the system.
//
// glibc keeps freed memory in per-thread arenas, and frees from the middle
// of an arena never shrink it: after a burst of large answers (a listing of
// ten thousand rows builds hundreds of MiB of rows and messages) an idle
// server would keep that memory for good. A background thread looks at the
// allocator's free memory every `period` and trims the arenas when more than
// `threshold` bytes lie free. Trimming while calls run is safe; it only costs
// the time of the trim.
//
// Thread safety: construction starts the thread, destruction stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace corvex::framework {

class MemoryRelease {
 public:
  explicit MemoryRelease(std::chrono::milliseconds period = std::chrono::seconds(2),
                         std::size_t threshold = std::size_t{32} << 20);
  ~MemoryRelease();

  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // Trims now when more than `threshold` bytes lie free; true when it did.
  static bool TrimIfWorthIt(std::size_t threshold);

 private:
  void Run();

  const std::chrono::milliseconds period_;
  const std::size_t threshold_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // Guarded by mu_.
  std::thread thread_;
};

}  // namespace corvex::framework
