/*
 * Sends each log line to a channel chosen by its level, or to the stat channel, and from there to
 * a file or the console. Setup builds a complete set of outputs and swaps it in under a lock; Emit
 * takes a shared reference to the current set, formats the line on the calling thread and hands
 * the write to a queue. Until Setup succeeds, and again after Close, lines go to the console.
 * Trace ids not passed by the caller come from the innermost TraceScope of the running task.
 */
#include "framework/log/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "framework/log/line_format.h"
#include "framework/log/rotating_file.h"
#include "lib/common/write_queue.h"
#include "lib/task/task_local.h"

namespace corvex::framework::log {
namespace {

// Where a line goes: one file each in the file modes.
enum Channel { kAccess, kErrors, kSevereChannel, kStats, kChannels };

// Indexed by Channel, so the names must stay in the order of the enum.
constexpr std::array<const char*, kChannels> kFileNames = {"access.log", "error.log", "severe.log",
                                                           "stat.log"};

// One configured set of destinations; replaced whole by Setup and Close.
struct Outputs {
  bool json = true;
  std::string time_layout{kDefaultTimeLayout};
  int64_t stack_cooldown_millis = 100;
  std::array<std::unique_ptr<RotatingFile>, kChannels> files;  // empty: console
};

// The lock covers just the pointer, which readers copy and then use unlocked. The level is a
// separate atomic, so a filtered line takes no lock.
struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Outputs> outputs = std::make_shared<Outputs>();  // Guarded by mu.
  std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
  // Steady-clock time of the last stack written; 0 means none yet.
  std::atomic<int64_t> last_stack_millis{0};
};

State& GlobalState() {
  static State* state = new State();  // Never destroyed: lines may come during exit.
  return *state;
}

// The ids of a TraceScope belong to its task: tasks share their loop thread.
struct ScopeIds {
  std::string trace;
  std::string span;
};
const task::TaskLocal<ScopeIds>& Scope() {
  static const task::TaskLocal<ScopeIds>* const scope = new task::TaskLocal<ScopeIds>();
  return *scope;
}

std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "error") return Level::kError;
  if (name == "severe") return Level::kSevere;
  return std::nullopt;
}

std::string HostName() {
  char name[256] = {};
  // The zeroed buffer and the length one short of its size keep the name terminated even if it is
  // truncated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string CurrentStack() {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, depth);
  std::string stack;
  // Skip this function and the logging call itself.
  for (int i = 2; symbols != nullptr && i < depth; ++i) {
    stack += '\n';
    stack += symbols[i];
  }
  // backtrace_symbols returns the strings in one block, so a single free releases them all.
  std::free(symbols);
  return stack;
}

// Does not check the level; callers do that first.
void Emit(Channel channel, std::string_view level, std::string_view message,
          std::string_view trace_id, std::string_view span_id) {
  State& state = GlobalState();
  std::shared_ptr<const Outputs> outputs;
  {
    std::shared_lock<std::shared_mutex> lock(state.mu);
    outputs = state.outputs;
  }
  const ScopeIds& scope = Scope().Get();
  // Each id falls back on its own, so a caller may pass a trace and still inherit the span. The
  // views into the scope are used up by the formatting below, before the write is queued.
  if (trace_id.empty()) trace_id = scope.trace;
  if (span_id.empty()) span_id = scope.span;
  const std::string timestamp = FormatTime(outputs->time_layout, std::chrono::system_clock::now());
  const LineFields fields{timestamp, level, message, trace_id, span_id};
  std::string line = outputs->json ? JsonLine(fields) : PlainLine(fields);
  if (outputs->files[channel]) {
    // Read before the call, because arguments are evaluated in no fixed order and the lambda may
    // already have emptied the line.
    const std::size_t bytes = line.size();
    // The captured outputs keep the files open until this write is done, even if Setup or Close
    // swaps the set meanwhile.
    common::QueueWrite(
        [outputs, channel, line = std::move(line)] { outputs->files[channel]->Write(line); },
        bytes);
    return;
  }
  // The write queue keeps console lines whole and in order, without a lock
  // held across a write that may block.
  const int fd = channel == kErrors || channel == kSevereChannel ? STDERR_FILENO : STDOUT_FILENO;
  common::WriteLine(fd, std::move(line));
}

std::pair<Channel, std::string_view> Route(Level level) {
  switch (level) {
    case Level::kDebug:
      return {kAccess, "debug"};
    case Level::kInfo:
      return {kAccess, "info"};
    case Level::kError:
      return {kErrors, "error"};
    case Level::kSevere:
      return {kSevereChannel, "severe"};
  }
  return {kAccess, "info"};
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= GlobalState().min_level.load(std::memory_order_relaxed);
}

}  // namespace

// Returns nothing on success and a message on failure. Everything that can be refused comes before
// the swap, so a failed call leaves the current outputs and level in force.
std::optional<std::string> Setup(const LogOptions& options) {
  const std::optional<Level> level = ParseLevel(options.Level);
  if (!level) return "unknown log level: " + options.Level;
  if (options.Encoding != "json" && options.Encoding != "plain") {
    return "unknown log encoding: " + options.Encoding;
  }
  if (options.Rotation != "daily" && options.Rotation != "size") {
    return "unknown log rotation: " + options.Rotation;
  }

  auto outputs = std::make_shared<Outputs>();
  outputs->json = options.Encoding == "json";
  if (!options.TimeFormat.empty()) outputs->time_layout = options.TimeFormat;
  outputs->stack_cooldown_millis = options.StackCooldownMillis;

  std::string folder;
  if (options.Mode == "file") {
    folder = options.Path;
  } else if (options.Mode == "volume") {
    // Path "logs", service "api" and host "h1" give logs/api/h1/access.log, so hosts that share a
    // volume write to separate folders.
    folder = options.Path + "/" + options.ServiceName + "/" + HostName();
  } else if (options.Mode != "console") {
    return "unknown log mode: " + options.Mode;
  }
  if (!folder.empty()) {
    RotationOptions rotation;
    rotation.kind =
        options.Rotation == "size" ? RotationOptions::Kind::kSize : RotationOptions::Kind::kDaily;
    // MaxSize is in mebibytes: 100 becomes 104857600 bytes.
    rotation.max_size_bytes = options.MaxSize * 1024 * 1024;
    rotation.max_backups = options.MaxBackups;
    rotation.keep_days = options.KeepDays;
    rotation.compress = options.Compress;
    for (int channel = 0; channel < kChannels; ++channel) {
      auto [file, error] = RotatingFile::Open(folder + "/" + kFileNames[channel], rotation);
      if (!file) return error;
      outputs->files[channel] = std::move(file);
    }
  }

  State& state = GlobalState();
  // Declared outside the locked block so that, if this is the last reference, the old files close
  // after the lock is released and do not hold up other loggers.
  std::shared_ptr<const Outputs> previous;
  {
    std::unique_lock<std::shared_mutex> lock(state.mu);
    previous = std::move(state.outputs);
    state.outputs = std::move(outputs);
  }
  state.min_level.store(static_cast<int>(*level));
  return std::nullopt;
}

// Later lines still work: they go to the console in the same encoding and time layout, at the same
// minimum level.
void Close() {
  // Lines still on their way to the files go out before the files close.
  common::FlushWrites(std::chrono::seconds(1));
  State& state = GlobalState();
  std::shared_ptr<const Outputs> previous;
  {
    std::unique_lock<std::shared_mutex> lock(state.mu);
    auto console = std::make_shared<Outputs>();
    // These copies must come before the move below, which leaves state.outputs null.
    console->json = state.outputs->json;
    console->time_layout = state.outputs->time_layout;
    console->stack_cooldown_millis = state.outputs->stack_cooldown_millis;
    previous = std::move(state.outputs);
    state.outputs = std::move(console);
  }
  // The files close when the last line being written through them finishes.
}

void Write(Level level, std::string_view message, std::string_view trace_id,
           std::string_view span_id) {
  if (!Enabled(level)) return;
  const auto [channel, name] = Route(level);
  Emit(channel, name, message, trace_id, span_id);
}

void Debug(std::string_view message) { Write(Level::kDebug, message); }
void Info(std::string_view message) { Write(Level::kInfo, message); }
void Error(std::string_view message) { Write(Level::kError, message); }
void Severe(std::string_view message) { Write(Level::kSevere, message); }

// Adds a stack at most once per cooldown, so a burst of errors does not repeat it; the message
// itself is still logged.
void ErrorStack(std::string_view message, std::string_view trace_id, std::string_view span_id) {
  if (!Enabled(Level::kError)) return;
  State& state = GlobalState();
  int64_t cooldown;
  {
    std::shared_lock<std::shared_mutex> lock(state.mu);
    cooldown = state.outputs->stack_cooldown_millis;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = state.last_stack_millis.load();
  // With a cooldown of 100 and a last stack at 5000, an error at 5060 goes without and one at 5100
  // gets a stack. When threads get here together, the exchange lets one win and the others log the
  // message alone.
  const bool with_stack = (last == 0 || now - last >= cooldown) &&
                          state.last_stack_millis.compare_exchange_strong(last, now);
  if (!with_stack) {
    Emit(kErrors, "error", message, trace_id, span_id);
    return;
  }
  std::string text(message);
  text += CurrentStack();
  Emit(kErrors, "error", text, trace_id, span_id);
}

// Filtered as info, though the line carries the level "stat". The empty ids let Emit fill in those
// of the current scope.
void Stat(std::string_view message) {
  if (!Enabled(Level::kInfo)) return;
  Emit(kStats, "stat", message, {}, {});
}

// Sets both ids, so an empty one hides the outer scope's value instead of inheriting it.
TraceScope::TraceScope(std::string_view trace_id, std::string_view span_id) {
  ScopeIds& scope = Scope().Get();
  saved_trace_ = std::move(scope.trace);
  saved_span_ = std::move(scope.span);
  scope.trace = trace_id;
  scope.span = span_id;
}

// Nested scopes must end in reverse order and on the task that opened them, since each puts back
// what it found there.
TraceScope::~TraceScope() {
  ScopeIds& scope = Scope().Get();
  scope.trace = std::move(saved_trace_);
  scope.span = std::move(saved_span_);
}

}  // namespace corvex::framework::log
