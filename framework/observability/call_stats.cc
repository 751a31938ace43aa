/*
 * Collects latency and error counts per method and turns them into reports. Record adds calls to
 * the current window under the mutex; TakeWindow takes the whole window away and reduces it to
 * summaries, sorting the samples for Percentile. StatLine and StatsJson then format the same
 * summaries as log text and as JSON, and touch no shared state.
 */
#include "framework/observability/call_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace corvex::framework::observability {

void CallStats::Record(std::string_view method, double millis, bool failed) {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's transparent comparison finds a string_view directly, so a std::string is built only
  // for a method's first call in a window.
  auto it = methods_.find(method);
  if (it == methods_.end()) it = methods_.emplace(std::string(method), Window{}).first;
  Window& window = it->second;
  ++window.count;
  if (failed) ++window.errors;
  window.sum_ms += millis;
  window.max_ms = std::max(window.max_ms, millis);
  if (window.samples.size() < kMaxSamples) {
    window.samples.push_back(millis);
  } else {
    // Reservoir sampling keeps every call equally likely to be among the samples.
    const uint64_t slot = random_() % window.count;
    if (slot < kMaxSamples) window.samples[slot] = millis;
  }
}

std::vector<MethodSummary> CallStats::TakeWindow() {
  std::map<std::string, Window, std::less<>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping keeps the lock short: the sorting below runs on a private map while Record fills
    // the new one.
    taken.swap(methods_);
  }
  std::vector<MethodSummary> summaries;
  for (auto& [method, window] : taken) {
    std::sort(window.samples.begin(), window.samples.end());
    MethodSummary summary;
    summary.method = method;
    summary.count = window.count;
    summary.errors = window.errors;
    // No division by zero: a window exists only because Record created it and counted a call at
    // once.
    summary.mean_ms = window.sum_ms / static_cast<double>(window.count);
    summary.p50_ms = Percentile(window.samples, 0.50);
    summary.p90_ms = Percentile(window.samples, 0.90);
    summary.p99_ms = Percentile(window.samples, 0.99);
    summary.max_ms = window.max_ms;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // For four values, q = 0.5 gives rank 2 and index 1, while q = 0.9 gives ceil(3.6) = 4 and index
  // 3. The result is always one of the values, never an interpolation.
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

std::string StatLine(const std::vector<MethodSummary>& summaries, double window_seconds) {
  char head[64];
  std::snprintf(head, sizeof head, "(rpc) call stats over %.0fs:", window_seconds);
  std::string line = head;
  if (summaries.empty()) return line + " no calls";
  for (size_t i = 0; i < summaries.size(); ++i) {
    const MethodSummary& s = summaries[i];
    char text[256];
    // snprintf bounds each entry to 255 characters, so a very long method name cuts off the
    // figures after it.
    std::snprintf(text, sizeof text,
                  " %s calls=%llu errors=%llu mean=%.2fms p50=%.2fms p90=%.2fms p99=%.2fms",
                  s.method.c_str(), static_cast<unsigned long long>(s.count),
                  static_cast<unsigned long long>(s.errors), s.mean_ms, s.p50_ms, s.p90_ms,
                  s.p99_ms);
    if (i > 0) line += ';';
    line += text;
  }
  return line;
}

std::string StatsJson(const std::vector<MethodSummary>& summaries, std::string_view service_name,
                      std::string_view host, int64_t pid, int64_t unix_seconds,
                      double window_seconds) {
  // The ordered variant keeps keys in the order written here; plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json methods = nlohmann::ordered_json::array();
  for (const MethodSummary& s : summaries) {
    methods.push_back({{"method", s.method},
                       {"count", s.count},
                       {"errors", s.errors},
                       {"mean_ms", s.mean_ms},
                       {"p50_ms", s.p50_ms},
                       {"p90_ms", s.p90_ms},
                       {"p99_ms", s.p99_ms},
                       {"max_ms", s.max_ms}});
  }
  const nlohmann::ordered_json report = {{"name", service_name},
                                         {"host", host},
                                         {"pid", pid},
                                         {"timestamp", unix_seconds},
                                         {"window_seconds", window_seconds},
                                         {"methods", std::move(methods)}};
  // Compact output. With the replace handler, invalid UTF-8 in a name becomes a replacement
  // character; the default handler would throw.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvex::framework::observability
