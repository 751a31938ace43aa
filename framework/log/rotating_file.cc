/*
 * Appends log lines to a file and moves that file aside when its day ends or its size limit would
 * be passed. Open prepares the descriptor, size and day; Write then checks under the mutex whether
 * rotation is due, rotates if so, and appends. Rotate renames the live file, opens a new one and
 * hands the backup to a background thread, which compresses and prunes. That thread works without
 * the mutex and reads just the constant path and options, and it is joined before the next one
 * starts and before the object goes away.
 */
#include "framework/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "framework/log/line_format.h"
#include "lib/common/write_all.h"

namespace corvex::framework::log {
namespace {

namespace fs = std::filesystem;

// The same text serves to compare days and to name daily backups, so a change of layout would
// alter both.
std::string DayOf(std::chrono::system_clock::time_point when) {
  return FormatTime("2006-01-02", when);
}

// Gzips `source` into `source`.gz and removes `source`; keeps it on failure.
void Compress(const std::string& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const std::string target = source + ".gz";
  gzFile out = gzopen(target.c_str(), "wb");
  bool ok = out != nullptr;
  char buffer[64 * 1024];
  // Copies in 64 KiB pieces: a file of 150,000 bytes goes through as 65,536, 65,536 and 18,928,
  // and then a read of 0 ends the loop. A read interrupted by a signal is simply repeated.
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ok = gzwrite(out, buffer, static_cast<unsigned>(n)) == n;
  }
  ::close(in);
  // gzclose writes out what zlib still holds, so a full disk may show up only here. Its result has
  // to be known before the source is removed.
  if (out != nullptr && gzclose(out) != Z_OK) ok = false;
  std::error_code ignored;
  if (ok) {
    // The backup keeps the time of its last line, which orders backups by age.
    fs::last_write_time(target, fs::last_write_time(source, ignored), ignored);
  }
  // Either the finished .gz or the untouched source stays; a partial .gz is removed.
  fs::remove(ok ? fs::path(source) : fs::path(target), ignored);
}

}  // namespace

std::pair<std::unique_ptr<RotatingFile>, std::string> RotatingFile::Open(std::string path,
                                                                         RotationOptions options) {
  std::error_code error;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, error);
  if (error) return {nullptr, "create " + parent.string() + ": " + error.message()};
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {nullptr, "open " + path + ": " + std::strerror(errno)};
  struct stat info {};
  int64_t size = 0;
  std::string day = DayOf(options.now());
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    size = info.st_size;
    // A file left by an earlier run belongs to the day it was last written.
    day = DayOf(std::chrono::system_clock::from_time_t(info.st_mtime));
  }
  std::unique_ptr<RotatingFile> file(
      new RotatingFile(std::move(path), std::move(options), fd, size, std::move(day)));
  return {std::move(file), ""};
}

RotatingFile::RotatingFile(std::string path, RotationOptions options, int fd, int64_t size,
                           std::string day)
    : path_(std::move(path)),
      options_(std::move(options)),
      fd_(fd),
      size_(size),
      day_(std::move(day)) {}

RotatingFile::~RotatingFile() {
  std::lock_guard<std::mutex> lock(mu_);
  // The housekeeper reads this object's members, so it must finish before they are destroyed;
  // destroying a joinable std::thread would also end the process.
  if (housekeeper_.joinable()) housekeeper_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::Write(std::string_view line) {
  const std::string today = DayOf(options_.now());
  std::lock_guard<std::mutex> lock(mu_);
  if (RotationDue(line.size(), today)) Rotate(today);
  if (fd_ < 0) return;
  // A full disk must not stop the service; the line is lost.
  corvex::common::WriteAll(fd_, line);
  size_ += static_cast<int64_t>(line.size());
}

// With a limit of 20, a 10-byte line still fits a file of 10 bytes (20 is not over 20), but the
// next one would make 30 and rotates first. An empty file never rotates, so a line longer than the
// limit is still written, into a file of its own.
bool RotatingFile::RotationDue(size_t incoming, const std::string& today) const {
  if (size_ == 0) return false;
  if (options_.kind == RotationOptions::Kind::kDaily) return today != day_;
  return options_.max_size_bytes > 0 &&
         size_ + static_cast<int64_t>(incoming) > options_.max_size_bytes;
}

// The caller holds mu_. Daily backups are stamped with day_, the day their lines belong to, and
// not with today.
void RotatingFile::Rotate(const std::string& today) {
  std::string stamp = options_.kind == RotationOptions::Kind::kDaily
                          ? day_
                          : FormatTime("2006-01-02T15-04-05.000", options_.now());
  std::string backup = path_ + "-" + stamp;
  std::error_code error;
  for (int n = 1; fs::exists(backup, error) || fs::exists(backup + ".gz", error); ++n) {
    backup = path_ + "-" + stamp + "-" + std::to_string(n);
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0) return;  // Keep writing where we are.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
  }
  day_ = today;
  // Assigning to a joinable std::thread would end the process. The join also keeps housekeepers
  // from overlapping, at the price that writers wait here, under mu_, for a slow compression.
  if (housekeeper_.joinable()) housekeeper_.join();
  housekeeper_ = std::thread([this, backup] { Housekeep(backup); });
}

// Must not lock mu_: Rotate and the destructor join this thread while holding it, so that would
// deadlock.
void RotatingFile::Housekeep(std::string backup) const {
  if (options_.compress) Compress(backup);
  if (options_.max_backups <= 0 && options_.keep_days <= 0) return;

  const fs::path file(path_);
  // The trailing "-" keeps the live file itself out of the list of backups.
  const std::string prefix = file.filename().string() + "-";
  std::vector<fs::directory_entry> backups;
  std::error_code error;
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) backups.push_back(entry);
  }
  // Oldest first: stamps are fixed-width times, and a repeated stamp gets "-<n>".
  struct Backup {
    std::string order;
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Backup> by_age;
  for (const auto& entry : backups) {
    std::string order = entry.path().filename().string();
    // Without the suffix, compressed and plain backups sort by stamp alone.
    if (order.ends_with(".gz")) order.resize(order.size() - 3);
    const auto written = entry.last_write_time(error);
    if (!error) by_age.push_back({std::move(order), entry.path(), written});
  }
  std::sort(by_age.begin(), by_age.end(),
            [](const Backup& a, const Backup& b) { return a.order < b.order; });
  const auto now = fs::file_time_type::clock::now();
  const auto max_age = std::chrono::hours(24) * options_.keep_days;
  const size_t keep =
      options_.max_backups > 0 ? static_cast<size_t>(options_.max_backups) : by_age.size();
  for (size_t i = 0; i < by_age.size(); ++i) {
    // With 5 backups and keep = 2, indexes 0 to 2 go (5, 4 and 3 are over 2) and the two newest
    // stay. Without a limit keep equals the count, so this is never true.
    const bool too_many = by_age.size() - i > keep;
    const bool too_old = options_.keep_days > 0 && now - by_age[i].written > max_age;
    if (too_many || too_old) fs::remove(by_age[i].path, error);
  }
}

}  // namespace corvex::framework::log
