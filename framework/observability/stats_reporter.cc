/*
 * Runs a thread that once per interval takes the current window from the CallStats, logs it as a
 * stat line and, if a URL is configured, posts it as JSON. Start checks the URL before the
 * constructor launches the thread; the destructor sets stopping_ and joins, without reporting the
 * window still open.
 */
#include "framework/observability/stats_reporter.h"

#include <unistd.h>

#include "framework/log/log.h"

namespace corvex::framework::observability {
namespace {

std::string HostName() {
  char name[256] = {};
  // Leaving out the last byte of the zeroed buffer keeps the name terminated even when it is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::pair<std::unique_ptr<StatsReporter>, std::string> StatsReporter::Start(StatsOptions options) {
  std::optional<HttpTarget> target;
  if (!options.MetricsUrl.empty()) {
    target = ParseHttpUrl(options.MetricsUrl);
    if (!target) return {nullptr, "bad MetricsUrl: " + options.MetricsUrl};
  }
  std::unique_ptr<StatsReporter> reporter(new StatsReporter(std::move(options), std::move(target)));
  return {std::move(reporter), ""};
}

StatsReporter::StatsReporter(StatsOptions options, std::optional<HttpTarget> target)
    : options_(std::move(options)), target_(std::move(target)) {
  worker_ = std::thread([this] { Run(); });
}

StatsReporter::~StatsReporter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void StatsReporter::Run() {
  auto next = std::chrono::steady_clock::now() + options_.Interval;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    // Unlocked so the destructor can set stopping_ during a slow post; its join then waits for
    // that post to end.
    lock.unlock();
    Report();
    lock.lock();
    // Added to the previous deadline, not to the current time, so the time spent reporting does
    // not shift later windows.
    next += options_.Interval;
  }
}

void StatsReporter::Report() {
  const auto summaries = stats_->TakeWindow();
  const double window_seconds = std::chrono::duration<double>(options_.Interval).count();
  log::Stat(StatLine(summaries, window_seconds));
  if (!target_) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string body =
      StatsJson(summaries, options_.Name, HostName(), getpid(), now, window_seconds);
  // The window has already been taken, so a failed post is logged and not repeated.
  if (auto error = PostJson(*target_, body, std::chrono::seconds(5))) {
    log::Error("call stats report: " + *error);
  }
}

}  // namespace corvex::framework::observability
