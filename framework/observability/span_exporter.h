// Sends finished spans to a collector in batches, from a thread of its own.
//
// Spans wait in a bounded queue; when it is full new spans are dropped and
// counted, so tracing never slows calls down or grows without bound. A batch
// leaves when it is full or every `interval`. "zipkin" posts Zipkin v2 JSON;
// "jaeger" and "grpc" post OTLP over HTTP as JSON (OTLP/HTTP is what current
// Jaeger and OpenTelemetry collectors accept besides gRPC). An endpoint
// without a path gets the format's usual one: /api/v2/spans for Zipkin,
// /v1/traces for OTLP.
//
// Thread safety: Enqueue, Flush and dropped() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/observability/http_post.h"
#include "framework/observability/span.h"

namespace corvex::framework::observability {

struct SpanExporterOptions {
  std::string endpoint;
  std::string batcher = "jaeger";  // jaeger, zipkin or grpc
  std::string service_name;
  size_t max_queue = 4096;
  size_t max_batch = 512;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds post_timeout{3000};
};

class SpanExporter {
 public:
  // The exporter, or why the endpoint or batcher cannot be used.
  static std::pair<std::unique_ptr<SpanExporter>, std::string> Start(SpanExporterOptions options);
  ~SpanExporter();  // Sends what is queued (one bounded attempt), then stops.

  SpanExporter(const SpanExporter&) = delete;
  SpanExporter& operator=(const SpanExporter&) = delete;

  void Enqueue(Span span);

  // Sends every span queued so far; returns when they were posted (or failed)
  // or `timeout` passed.
  void Flush(std::chrono::milliseconds timeout);

  uint64_t dropped() const;
  const HttpTarget& target() const { return target_; }

 private:
  SpanExporter(SpanExporterOptions options, HttpTarget target);
  void Run();
  void Send(const std::vector<Span>& batch);

  const SpanExporterOptions options_;
  const HttpTarget target_;
  const bool zipkin_;

  mutable std::mutex mu_;
  std::condition_variable wake_;        // work for the exporter thread
  std::condition_variable progressed_;  // a batch was handled
  std::deque<Span> queue_;              // Guarded by mu_.
  uint64_t dropped_ = 0;                // Guarded by mu_.
  uint64_t enqueued_ = 0;               // Guarded by mu_. Spans ever queued.
  uint64_t handled_ = 0;                // Guarded by mu_. Spans ever sent or given up.
  bool flush_requested_ = false;        // Guarded by mu_.
  bool stopping_ = false;               // Guarded by mu_.
  std::thread worker_;
};

}  // namespace corvex::framework::observability
