// Adaptive load shedding: refuses calls early, before they cost anything,
// when the CPU is saturated and more calls are running than the server
// recently showed it can finish.
#include <memory>
#include <utility>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/internal/cpu_sampler.h"
#include "framework/interceptors/internal/shedder.h"

namespace corvex::framework::interceptors {
namespace {

// Used when shedding is off: it creates no CPU sampler and counts nothing, so its stats stay zero.
class PassThrough final : public SheddingInterceptor {
 public:
  std::string_view name() const override { return "shedding"; }
  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    next(call, std::move(done));
  }
  SheddingStats stats() const override { return {}; }
};

class Shedding final : public SheddingInterceptor {
 public:
  // Without options.cpu a sampler is created and cpu_ reads it through a raw pointer, so sampler_
  // must be declared before cpu_ and outlive it. shedder_ is built from cpu_ and so comes last.
  explicit Shedding(SheddingOptions options)
      : sampler_(options.cpu ? nullptr : std::make_unique<internal::CpuSampler>()),
        cpu_(options.cpu ? std::move(options.cpu)
                         : [sampler = sampler_.get()] { return sampler->usage(); }),
        shedder_(internal::AdaptiveShedder::Options{
            .cpu_threshold = options.cpu_threshold, .cpu = cpu_, .now = std::move(options.now)}) {}

  std::string_view name() const override { return "shedding"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    const auto start = shedder_.Admit();
    // A refused call has no start time, so Done must not be called for it.
    if (!start)
      return done({grpc::Status(grpc::StatusCode::UNKNOWN, "service overloaded"), nullptr});
    // The shedder's Done runs before the answer goes out, so a caller holding its answer no longer
    // counts as in flight. The lambda captures a plain this: the interceptor must outlive its
    // running calls.
    next(call, [this, start = *start, done = std::move(done)](Outcome outcome) {
      shedder_.Done(start);
      done(std::move(outcome));
    });
  }

  SheddingStats stats() const override {
    const auto counts = shedder_.stats();
    return SheddingStats{counts.shed, counts.passed, counts.in_flight, cpu_()};
  }

 private:
  const std::unique_ptr<internal::CpuSampler> sampler_;
  const std::function<int64_t()> cpu_;
  mutable internal::AdaptiveShedder shedder_;
};

}  // namespace

std::shared_ptr<SheddingInterceptor> NewSheddingInterceptor(SheddingOptions options) {
  // A threshold of zero or less means off, not shedding at any load.
  if (!options.enabled || options.cpu_threshold <= 0) return std::make_shared<PassThrough>();
  return std::make_shared<Shedding>(std::move(options));
}

}  // namespace corvex::framework::interceptors
