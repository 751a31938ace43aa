/*
 * Carries finished spans from the calling threads to a collector. Enqueue puts them in a queue
 * guarded by mu_, and a single worker thread in Run takes them out in batches and posts them
 * through Send. Flush and the destructor set flags under the same mutex and wake the worker; the
 * counters enqueued_ and handled_ tell Flush when its spans have gone.
 */
#include "framework/observability/span_exporter.h"

#include "framework/log/log.h"
#include "framework/observability/span_encoding.h"

namespace corvex::framework::observability {

// Batcher and endpoint are checked before construction, because the constructor already starts the
// thread.
std::pair<std::unique_ptr<SpanExporter>, std::string> SpanExporter::Start(
    SpanExporterOptions options) {
  const bool zipkin = options.batcher == "zipkin";
  if (!zipkin && options.batcher != "jaeger" && options.batcher != "grpc") {
    return {nullptr, "unknown trace batcher: " + options.batcher};
  }
  auto target = ParseHttpUrl(options.endpoint, zipkin ? "/api/v2/spans" : "/v1/traces");
  if (!target) return {nullptr, "bad trace endpoint: " + options.endpoint};
  std::unique_ptr<SpanExporter> exporter(new SpanExporter(std::move(options), std::move(*target)));
  return {std::move(exporter), ""};
}

SpanExporter::SpanExporter(SpanExporterOptions options, HttpTarget target)
    : options_(std::move(options)),
      target_(std::move(target)),
      zipkin_(options_.batcher == "zipkin") {
  // Started in the body, when all members that Run uses are initialized.
  worker_ = std::thread([this] { Run(); });
}

SpanExporter::~SpanExporter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SpanExporter::Enqueue(Span span) {
  bool batch_full;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A dropped span does not raise enqueued_, so Flush never waits for it.
    if (queue_.size() >= options_.max_queue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    ++enqueued_;
    batch_full = queue_.size() >= options_.max_batch;
  }
  if (batch_full) wake_.notify_one();
}

void SpanExporter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // With 10 spans enqueued and 7 handled, the wait ends once handled_ reaches 10; spans added
  // later do not prolong it.
  const uint64_t target = enqueued_;
  flush_requested_ = true;
  wake_.notify_one();
  progressed_.wait_for(lock, timeout, [&] { return handled_ >= target; });
}

uint64_t SpanExporter::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void SpanExporter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait_for(lock, options_.interval, [this] {
      return stopping_ || flush_requested_ || queue_.size() >= options_.max_batch;
    });
    // Read before draining, since the lock is released during each post. If stopping_ is set
    // meanwhile, another round follows and picks up what is left.
    const bool last_round = stopping_;
    flush_requested_ = false;
    // Everything queued now leaves, in batches of at most max_batch.
    while (!queue_.empty()) {
      // With max_batch 512, 1100 queued spans leave as 512, 512 and 76.
      const size_t take = std::min(queue_.size(), options_.max_batch);
      std::vector<Span> batch(std::make_move_iterator(queue_.begin()),
                              std::make_move_iterator(queue_.begin() + static_cast<long>(take)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(take));
      // Posting without the lock lets Enqueue continue while the collector is slow.
      lock.unlock();
      Send(batch);
      lock.lock();
      // Failed batches count too, so Flush also returns when the collector is down.
      handled_ += take;
      progressed_.notify_all();
    }
    if (last_round) return;
  }
}

void SpanExporter::Send(const std::vector<Span>& batch) {
  const std::string body =
      zipkin_ ? ZipkinJson(batch, options_.service_name) : OtlpJson(batch, options_.service_name);
  if (auto error = PostJson(target_, body, options_.post_timeout)) {
    log::Error("trace export: " + std::to_string(batch.size()) + " spans lost: " + *error);
  }
}

}  // namespace corvex::framework::observability
