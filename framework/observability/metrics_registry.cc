/*
 * Collects call statistics and renders them, together with registered callbacks and process
 * figures, as one text page. RecordCall keeps per-method counts under the mutex, while the
 * in-flight, shed and breaker counts are atomics that need no lock. Register files callbacks into
 * families by metric name. Render prints the call figures while holding the mutex, but copies the
 * families and releases it before running their callbacks. The small helpers above the class
 * members do the formatting.
 */
#include "framework/observability/metrics_registry.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include "framework/observability/process_metrics.h"

namespace corvex::framework::observability {
namespace {

// Finite bounds only; each method keeps one more counter for calls slower than the last bound.
constexpr size_t kBucketCount = std::size(MetricsRegistry::kLatencyBuckets);

// Escapes the characters that would end a quoted label value or its line early: redis "a" becomes
// redis \"a\".
std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest text that reads back as the same double, so that bucket
// bounds print as written ("0.005", not "0.0050000000000000001") and a
// query's le="0.005" matches them.
std::string FormatValue(double value) {
  // std::to_chars would spell these "nan" and "inf", which is not how the exposition format writes
  // them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;  // 64 bytes hold any double
  // std::to_chars writes no terminating zero, so the length comes from `end`.
  return std::string(buffer, end);
}

// Gives {a="x",b="y"} in the order of the labels, or nothing when there are none. Names are
// written as they are; only values are escaped.
std::string Labels(const MetricLabels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += EscapeLabel(labels[i].second);
    out += '"';
  }
  out += '}';
  return out;
}

// Must come once per metric name, before its samples, so callers with several samples call it
// outside their loop. `help` is not escaped and has to stay on one line.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Line(std::string& out, std::string_view name, const MetricLabels& labels, double value) {
  out += name;
  out += Labels(labels);
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            double value) {
  Header(out, name, type, help);
  Line(out, name, {}, value);
}

}  // namespace

MetricsRegistry::MetricsRegistry(std::string server_name) : server_name_(std::move(server_name)) {}

// Lets a registry built without a name, such as the default one, get it later; until then
// rendering leaves out rpc_server_info.
void MetricsRegistry::SetServerName(std::string server_name) {
  std::lock_guard<std::mutex> lock(mu_);
  server_name_ = std::move(server_name);
}

void MetricsRegistry::RecordCall(std::string_view method, std::string_view code, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's transparent comparison looks up a string_view directly, so a string is built only
  // for a method seen for the first time.
  auto it = methods_.find(method);
  if (it == methods_.end()) {
    it = methods_.emplace(std::string(method), MethodCalls{}).first;
    // The counters must exist before they are indexed below: 11 bounds plus the overflow one make
    // 12.
    it->second.buckets.assign(kBucketCount + 1, 0);
  }
  MethodCalls& calls = it->second;
  auto by_code = calls.by_code.find(code);
  if (by_code == calls.by_code.end()) by_code = calls.by_code.emplace(std::string(code), 0).first;
  ++by_code->second;
  // Finds the first bound not below the duration: 0.03 passes 0.005, 0.01 and 0.025 and stops at
  // 0.05, index 3. A value equal to a bound stays in that bucket, and one above 10 ends at the
  // overflow index.
  size_t bucket = 0;
  while (bucket < kBucketCount && seconds > kLatencyBuckets[bucket]) ++bucket;
  ++calls.buckets[bucket];
  calls.sum_seconds += seconds;
  ++calls.count;
}

void MetricsRegistry::RegisterGauge(std::string name, std::string help,
                                    std::function<double()> value, MetricLabels labels) {
  Register("gauge", std::move(name), std::move(help), std::move(value), std::move(labels));
}

void MetricsRegistry::RegisterCounter(std::string name, std::string help,
                                      std::function<double()> value, MetricLabels labels) {
  Register("counter", std::move(name), std::move(help), std::move(value), std::move(labels));
}

// Adds a sample to the family of that name, creating it at first use. The first registration fixes
// type and help; later ones only add samples. Nothing checks for equal labels, so registering the
// same name and labels twice prints two lines.
void MetricsRegistry::Register(std::string type, std::string name, std::string help,
                               std::function<double()> value, MetricLabels labels) {
  std::lock_guard<std::mutex> lock(mu_);
  Family& family = families_[std::move(name)];
  if (family.type.empty()) {
    family.type = std::move(type);
    family.help = std::move(help);
  }
  family.samples.push_back({std::move(labels), std::move(value)});
}

std::string MetricsRegistry::Render() const {
  std::string out;
  std::string server_name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_name = server_name_;
  }
  // The value is a constant 1; the information is in the label.
  if (!server_name.empty()) {
    Header(out, "rpc_server_info", "gauge", "The RPC server serving these metrics.");
    Line(out, "rpc_server_info", {{"name", server_name}}, 1);
  }
  // These atomics are read outside the lock, so under load they may be slightly out of step with
  // the per-method counts below.
  Single(out, "rpc_server_requests_in_flight", "gauge", "Calls being served now.",
         static_cast<double>(in_flight_.load()));
  Single(out, "rpc_server_shed_calls_total", "counter", "Calls refused by adaptive load shedding.",
         static_cast<double>(shed_.load()));
  Single(out, "rpc_server_breaker_rejected_calls_total", "counter",
         "Calls refused by the circuit breaker.", static_cast<double>(breaker_rejected_.load()));

  std::map<std::string, Family> families;
  {
    // Held for both loops, so the code counts and the histogram describe the same set of calls;
    // RecordCall waits meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    Header(out, "rpc_server_requests_code_total", "counter",
           "Calls served, by method and gRPC status code.");
    for (const auto& [method, calls] : methods_) {
      for (const auto& [code, count] : calls.by_code) {
        Line(out, "rpc_server_requests_code_total", {{"method", method}, {"code", code}},
             static_cast<double>(count));
      }
    }
    Header(out, "rpc_server_request_duration_seconds", "histogram",
           "Time to serve a call, in seconds.");
    for (const auto& [method, calls] : methods_) {
      // Buckets are stored separately but published as running totals: stored 1, 0, 2 is printed
      // as 1, 1, 3. The +Inf line therefore equals the count line, since each recorded call adds
      // one to a single bucket and to `count`.
      uint64_t cumulative = 0;
      for (size_t i = 0; i <= kBucketCount; ++i) {
        cumulative += calls.buckets[i];
        const std::string le = i < kBucketCount ? FormatValue(kLatencyBuckets[i]) : "+Inf";
        Line(out, "rpc_server_request_duration_seconds_bucket", {{"method", method}, {"le", le}},
             static_cast<double>(cumulative));
      }
      Line(out, "rpc_server_request_duration_seconds_sum", {{"method", method}}, calls.sum_seconds);
      Line(out, "rpc_server_request_duration_seconds_count", {{"method", method}},
           static_cast<double>(calls.count));
    }
    // Callbacks run outside the lock: one may be slow or register another.
    families = families_;
  }
  for (const auto& [name, family] : families) {
    Header(out, name, family.type, family.help);
    for (const Sample& sample : family.samples) {
      // An empty std::function would throw when called, so it is printed as 0.
      Line(out, name, sample.labels, sample.value ? sample.value() : 0);
    }
  }

  const ProcessFigures process = ReadProcessFigures();
  Single(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.",
         process.cpu_seconds);
  Single(out, "process_resident_memory_bytes", "gauge", "Resident memory size.",
         static_cast<double>(process.resident_bytes));
  Single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size.",
         static_cast<double>(process.virtual_bytes));
  Single(out, "process_threads", "gauge", "Threads of the process.",
         static_cast<double>(process.threads));
  Single(out, "process_open_fds", "gauge", "Open file descriptors.",
         static_cast<double>(process.open_fds));
  Single(out, "process_start_time_seconds", "gauge", "Start time since the Unix epoch.",
         process.start_time_seconds);
  return out;
}

MetricsRegistry& DefaultMetrics() {
  // Never deleted, so calls still finishing while static objects are destroyed at exit can go on
  // using it.
  static MetricsRegistry* registry = new MetricsRegistry();
  return *registry;
}

}  // namespace corvex::framework::observability
