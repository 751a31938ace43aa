// An append-only log file that rotates by day or by size.
//
// On rotation the current file is renamed to "<file>-<stamp>" (the day it
// covered for daily rotation, the moment of rotation for size rotation) and a
// fresh file is opened in its place. A background thread then gzips the
// backup ("<file>-<stamp>.gz") when asked to, and prunes backups beyond
// max_backups (oldest first) or older than keep_days.
//
// Thread safety: Write may be called from any thread; each line is written
// whole with one write(2), so lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace corvex::framework::log {

struct RotationOptions {
  enum class Kind { kDaily, kSize };
  Kind kind = Kind::kDaily;
  int64_t max_size_bytes = 0;  // size rotation; 0: never rotate by size
  int64_t max_backups = 0;     // 0: keep every backup
  int64_t keep_days = 0;       // 0: keep backups forever
  bool compress = false;
  // The clock that decides the day; replaceable so tests can cross midnight.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class RotatingFile {
 public:
  // Creates the file (and its folder) or returns the reason it cannot.
  static std::pair<std::unique_ptr<RotatingFile>, std::string> Open(std::string path,
                                                                    RotationOptions options);
  ~RotatingFile();  // Waits for a running compression.

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line (with its '\n'), rotating first when it is due.
  void Write(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  RotatingFile(std::string path, RotationOptions options, int fd, int64_t size, std::string day);
  bool RotationDue(size_t incoming, const std::string& today) const;
  void Rotate(const std::string& today);
  // Compresses `backup` when asked and prunes old backups; runs off the writer's path.
  void Housekeep(std::string backup) const;

  const std::string path_;
  const RotationOptions options_;

  std::mutex mu_;
  int fd_;                   // Guarded by mu_.
  int64_t size_;             // Guarded by mu_.
  std::string day_;          // Guarded by mu_. Local day (YYYY-MM-DD) the file's lines belong to.
  std::thread housekeeper_;  // Guarded by mu_.
};

}  // namespace corvex::framework::log
