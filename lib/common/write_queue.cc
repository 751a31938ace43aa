#include "lib/common/write_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/common/line_logger.h"
#include "lib/common/write_all.h"

namespace corvex::common {
namespace {

thread_local bool t_loop_thread = false;

constexpr std::size_t kDefaultLimit = 4 << 20;

// How a loop thread writes to one output without waiting. O_NONBLOCK cannot
// be set on standard error itself: the flag belongs to the open file, which
// the parent and the rest of the process share (dup(2) shares it too), so a
// pipe or terminal is opened again through /proc for a file of its own.
class NonBlockingOutput {
 public:
  NonBlockingOutput() = default;
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;
  ~NonBlockingOutput() { Reset(); }

  // Bytes of `data` written to `fd` without waiting: all, some (a stream
  // socket or terminal with little room), or none (full, or no way to write
  // without waiting).
  std::size_t TryWrite(int fd, std::string_view data) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    // The same check sees a descriptor that was pointed elsewhere (dup2).
    if (st.st_dev != dev_ || st.st_ino != ino_ || st.st_mode != mode_) Open(fd, st);
    ssize_t n = -1;
    switch (kind_) {
      case Kind::kNone:
        return 0;
      case Kind::kFile:
        // A regular file takes the write from the page cache; it never waits
        // for a reader, and the shared offset keeps it in line with other
        // writers of the same descriptor.
        n = ::write(fd, data.data(), data.size());
        break;
      case Kind::kSocket:
        n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::kOwnFile:
        n = ::write(own_fd_, data.data(), data.size());
        break;
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  enum class Kind { kNone, kFile, kSocket, kOwnFile };

  void Open(int fd, const struct stat& st) {
    Reset();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    mode_ = st.st_mode;
    if (S_ISREG(st.st_mode)) {
      kind_ = Kind::kFile;
    } else if (S_ISSOCK(st.st_mode)) {
      kind_ = Kind::kSocket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      // Without one (no /proc, no reader yet), every line goes through the
      // writer thread.
      if (own_fd_ >= 0) kind_ = Kind::kOwnFile;
    }
  }

  void Reset() {
    if (own_fd_ >= 0) ::close(own_fd_);
    own_fd_ = -1;
    kind_ = Kind::kNone;
    dev_ = 0;
    ino_ = 0;
    mode_ = 0;
  }

  Kind kind_ = Kind::kNone;
  int own_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t mode_ = 0;
};

class Writer {
 public:
  static Writer& Get() {
    // Never destroyed: lines come until the process ends.
    static Writer* const writer = new Writer();
    return *writer;
  }

  void WriteLine(int fd, std::string line) {
    std::unique_lock lock(mu_);
    if (Idle()) {
      if (!t_loop_thread) return WriteHere(lock, [&] { WriteAll(fd, line); });
      // Non-blocking, so holding the lock across it keeps lines whole and in
      // order without ever making a loop thread wait for the output.
      const std::size_t written = outputs_[fd].TryWrite(fd, line);
      if (written == line.size()) return;
      if (written > 0) {
        // The rest of a line that is partly out must follow it, bound or not.
        line.erase(0, written);
        return Push(lock, Entry{fd, std::move(line), nullptr});
      }
    }
    Queue(lock, Entry{fd, std::move(line), nullptr});
  }

  void QueueWrite(std::function<void()> write, std::size_t bytes) {
    std::unique_lock lock(mu_);
    if (Idle() && !t_loop_thread) return WriteHere(lock, write);
    Queue(lock, Entry{-1, std::string(), std::move(write), bytes});
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    return drained_.wait_for(lock, limit, [&] { return done_ >= target; });
  }

  std::size_t SetLimit(std::size_t bytes) {
    std::lock_guard lock(mu_);
    return std::exchange(limit_, bytes);
  }

 private:
  struct Entry {
    int fd = -1;
    std::string line;             // for fd
    std::function<void()> write;  // otherwise
    std::size_t bytes = 0;
  };

  bool Idle() const { return pending_.empty() && !writing_; }  // Requires mu_.

  // Makes a write that may block on this thread, outside the lock, as the
  // only one under way.
  template <class Write>
  void WriteHere(std::unique_lock<std::mutex>& lock, const Write& write) {
    writing_ = true;
    ++queued_;
    lock.unlock();
    write();
    lock.lock();
    Finished();
  }

  void Queue(std::unique_lock<std::mutex>& lock, Entry entry) {
    const std::size_t bytes = entry.write ? entry.bytes : entry.line.size();
    if (pending_bytes_ + bytes > limit_ && !pending_.empty()) {
      ++dropped_;
      return;
    }
    Push(lock, std::move(entry));
  }

  void Push(std::unique_lock<std::mutex>&, Entry entry) {
    if (!entry.write) entry.bytes = entry.line.size();
    pending_bytes_ += entry.bytes;
    pending_.push_back(std::move(entry));
    ++queued_;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    work_.notify_one();
  }

  void Finished() {  // Requires mu_.
    writing_ = false;
    ++done_;
    drained_.notify_all();
    work_.notify_one();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !pending_.empty() && !writing_; });
      Entry entry = std::move(pending_.front());
      pending_.pop_front();
      pending_bytes_ -= entry.bytes;
      writing_ = true;
      lock.unlock();
      if (entry.write) {
        entry.write();
      } else {
        WriteAll(entry.fd, entry.line);
      }
      entry = Entry{};
      lock.lock();
      Finished();
      if (pending_.empty() && dropped_ > 0) {
        const uint64_t dropped = dropped_;
        dropped_ = 0;
        lock.unlock();
        LogLine("log: " + std::to_string(dropped) + " lines dropped, output blocked");
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::deque<Entry> pending_;                 // Guarded by mu_.
  std::size_t pending_bytes_ = 0;             // Guarded by mu_.
  std::size_t limit_ = kDefaultLimit;         // Guarded by mu_.
  bool writing_ = false;                      // Guarded by mu_.
  uint64_t queued_ = 0;                       // Guarded by mu_.
  uint64_t done_ = 0;                         // Guarded by mu_.
  uint64_t dropped_ = 0;                      // Guarded by mu_.
  bool started_ = false;                      // Guarded by mu_.
  std::map<int, NonBlockingOutput> outputs_;  // Guarded by mu_.
};

}  // namespace

void MarkLoopThread() { t_loop_thread = true; }

void WriteLine(int fd, std::string line) { Writer::Get().WriteLine(fd, std::move(line)); }

void QueueWrite(std::function<void()> write, std::size_t bytes) {
  Writer::Get().QueueWrite(std::move(write), bytes);
}

bool FlushWrites(std::chrono::milliseconds limit) { return Writer::Get().Flush(limit); }

std::size_t SetWriteQueueLimit(std::size_t bytes) { return Writer::Get().SetLimit(bytes); }

}  // namespace corvex::common
