#include "lib/common/recover.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/common/line_logger.h"

#ifdef CORVEX_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace corvex::common {
namespace {

// Deep enough for any call chain of the service; deeper frames are left out.
constexpr int kMaxFrames = 64;
// Stack lines waiting to be written; past this, further frames are dropped
// rather than letting a storm of failures grow memory without bound.
constexpr size_t kMaxPendingFrames = 4096;

std::string Demangle(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return symbol;
  std::string text = demangled;
  std::free(demangled);
  return text;
}

std::string HexAddress(uintptr_t pc) {
  char text[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(text, sizeof text, "0x%zx", static_cast<size_t>(pc));
  return text;
}

#ifdef CORVEX_HAVE_LIBBACKTRACE
void IgnoreBacktraceError(void*, const char*, int) {}

backtrace_state* SharedBacktraceState() {
  // Made once and kept for the life of the process, as libbacktrace intends.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreBacktraceError, nullptr);
  return state;
}

int CollectSourceLine(void* data, uintptr_t, const char* file, int line, const char*) {
  if (file != nullptr) {
    static_cast<std::vector<std::string>*>(data)->push_back(std::string(file) + "," +
                                                            std::to_string(line));
  }
  return 0;
}

void CollectSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = Demangle(symbol);
}
#endif

// The lines of one frame: "file,line" for the frame and the calls inlined
// into it, or "symbol,address" when the binary carries no line information.
std::vector<std::string> FrameLines(uintptr_t return_address) {
  // The return address lies after the call; the call itself is one byte back.
  const uintptr_t pc = return_address - 1;
  std::vector<std::string> lines;
  std::string symbol;
#ifdef CORVEX_HAVE_LIBBACKTRACE
  if (backtrace_state* state = SharedBacktraceState()) {
    backtrace_pcinfo(state, pc, CollectSourceLine, IgnoreBacktraceError, &lines);
    if (!lines.empty()) return lines;
    backtrace_syminfo(state, pc, CollectSymbol, IgnoreBacktraceError, &symbol);
  }
#endif
  if (symbol.empty()) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      symbol = Demangle(info.dli_sname);
    }
  }
  lines.push_back((symbol.empty() ? std::string("??") : symbol) + "," + HexAddress(return_address));
  return lines;
}

// One background thread writes the stack lines, one task per frame, so that a
// failure costs its operation only the capture of return addresses. Made once
// and never destroyed: the detached thread may outlive static destruction.
class StackLineWriter {
 public:
  void Submit(uintptr_t return_address) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= kMaxPendingFrames) return;
    pending_.push_back(return_address);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    work_cv_.notify_one();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return pending_.empty() && !writing_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [this] { return !pending_.empty(); });
      const uintptr_t return_address = pending_.front();
      pending_.pop_front();
      writing_ = true;
      lock.unlock();
      for (const std::string& line : FrameLines(return_address)) LogLine(line);
      lock.lock();
      writing_ = false;
      if (pending_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<uintptr_t> pending_;  // Guarded by mu_.
  bool writing_ = false;           // Guarded by mu_.
  bool started_ = false;           // Guarded by mu_.
};

StackLineWriter& Writer() {
  static auto* writer = new StackLineWriter;
  return *writer;
}

}  // namespace

Failure::Failure(const std::string& text) : std::runtime_error(text), frames_(CaptureFrames(1)) {}

void Raise(const std::string& text) { throw Failure(text); }

std::vector<uintptr_t> CaptureFrames(int skip) {
  void* addresses[kMaxFrames];
  const int count = backtrace(addresses, kMaxFrames);
  std::vector<uintptr_t> frames;
  // Frame 0 is this function.
  for (int i = 1 + skip; i < count; ++i)
    frames.push_back(reinterpret_cast<uintptr_t>(addresses[i]));
  return frames;
}

void LogRecovered(std::string_view text, const std::vector<uintptr_t>& frames) {
  LogLine(text);
  for (uintptr_t return_address : frames) Writer().Submit(return_address);
}

void WaitForStackLinesForTest() { Writer().WaitIdle(); }

}  // namespace corvex::common
