// Recovery of failures raised inside document and cache operations.
//
// The document layer and the cache layer run every operation under a recovery
// routine that the platform calls `catch`; `catch` is a C++ keyword, so the
// one routine both layers share is spelled `Catch`. A failure raised inside
// the operation (an absent client, a value of the wrong kind, an absent map)
// is stopped there: its text goes to the line logger on one line, then one
// line per stack frame, "file,line", each written by a task of a small shared
// background executor that nobody awaits. Those lines may therefore come
// in any order relative to other lines and after the operation has returned.
// The operation returns its failure result; the process never dies from it.
//
// A Failure remembers the stack where it was raised; any other exception is
// reported with the stack of the recovery routine outwards. File and line come
// from the binary's debug information when it has some; otherwise the frame is
// printed as its symbol (or "??") and its address.
//
// Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::common {

// A failure raised inside an operation.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text);

  // Return addresses of the stack where the failure was raised, innermost first.
  const std::vector<uintptr_t>& frames() const { return frames_; }

 private:
  std::vector<uintptr_t> frames_;
};

// Raises a Failure with the given text.
[[noreturn]] void Raise(const std::string& text);

// Return addresses of the calling thread's stack, innermost first, leaving out
// the `skip` innermost frames besides this function's own.
std::vector<uintptr_t> CaptureFrames(int skip);

// Writes the failure text as one line, then hands one task per frame to the
// background executor, which writes that frame's line(s).
void LogRecovered(std::string_view text, const std::vector<uintptr_t>& frames);

// Runs operation and returns its result; when it raises, logs the failure
// with its stack and returns failure_result instead.
template <typename Result, typename Operation>
Result Catch(Result failure_result, Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const Failure& failure) {
    LogRecovered(failure.what(), failure.frames());
  } catch (const std::exception& error) {
    LogRecovered(error.what(), CaptureFrames(0));
  } catch (...) {
    LogRecovered("unknown failure", CaptureFrames(0));
  }
  return failure_result;
}

// Blocks until the executor has written every stack line handed to it so far.
// For tests, which look at those lines.
void WaitForStackLinesForTest();

}  // namespace corvex::common
