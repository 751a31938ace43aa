/*
 * Answers health checks and keeps a set of open watches, all from one serving flag and a fixed set
 * of service names. A check collects its message and answers at half-close; a watch registers its
 * stream on the first message and removes it on cancel or destruction. Stop clears the flag and
 * ends the registered watches. The flag, the watcher map and the id counter share one mutex.
 */
#include "framework/server/internal/builtin/health_service.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "framework/server/internal/builtin/health_messages.h"
#include "framework/server/internal/grpc/unary_call.h"

namespace corvex::framework::internal {
namespace {

constexpr int kServing = 1;
constexpr int kNotServing = 2;
constexpr int kServiceUnknown = 3;

// Handles one Check call: the first message is kept, later ones are dropped, and nothing is
// answered before the client's half-close.
class HealthCheck final : public StreamHandler {
 public:
  HealthCheck(const CallStream& stream,
              std::function<std::optional<int>(const std::string&)> status_of)
      : stream_(stream), status_of_(std::move(status_of)) {}
  void OnMessage(std::string message) override {
    if (!got_message_) request_ = std::move(message);
    got_message_ = true;
  }
  void OnHalfClose() override {
    const std::optional<std::string> service = DecodeHealthRequest(request_);
    if (!service) {
      return stream_.Answer(std::string(),
                            grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
    }
    const std::optional<int> status = status_of_(*service);
    // An unknown service fails the call here, whereas a watch gets the status kServiceUnknown and
    // stays open.
    if (!status) {
      return stream_.Answer(std::string(),
                            grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown"));
    }
    stream_.Answer(FramedMessage(EncodeHealthResponse(*status)), grpc::Status::OK);
  }

 private:
  const CallStream stream_;
  const std::function<std::optional<int>(const std::string&)> status_of_;
  bool got_message_ = false;
  std::string request_;
};

}  // namespace

// Handles one Watch call. watching_ is set while the stream is registered, done_ once a bad
// request has ended it; either makes further messages ignored. A half-close after a good request
// leaves the watch open.
class HealthWatch final : public StreamHandler {
 public:
  HealthWatch(HealthService& health, const CallStream& stream) : health_(health), stream_(stream) {}
  ~HealthWatch() override { OnCancel(); }

  void OnMessage(std::string message) override {
    if (watching_ || done_) return;
    const std::optional<std::string> service = DecodeHealthRequest(message);
    if (!service) {
      done_ = true;
      return stream_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
    }
    id_ = health_.AddWatcher(stream_, *service);
    watching_ = true;
  }
  void OnHalfClose() override {
    if (!watching_ && !done_) {
      done_ = true;
      stream_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
    }
  }
  void OnCancel() override {
    // The destructor comes here again after a cancel, and the cleared flag makes that second pass
    // do nothing. After Stop the id is no longer in the map, and erasing it has no effect.
    if (watching_) health_.RemoveWatcher(id_);
    watching_ = false;
  }

 private:
  // Held by reference, so the service must outlive this handler, whose destructor may still call
  // it.
  HealthService& health_;
  const CallStream stream_;
  bool watching_ = false;
  bool done_ = false;
  uint64_t id_ = 0;
};

HealthService::HealthService(std::set<std::string, std::less<>> services)
    : services_(std::move(services)) {}

int HealthService::StatusOf(const std::string& service) const {
  // Tested before serving_, so an unknown name stays unknown during a stop as well.
  if (services_.count(service) == 0) return kServiceUnknown;
  return serving_ ? kServing : kNotServing;
}

void HealthService::Stop() {
  std::map<uint64_t, std::pair<CallStream, std::string>> watchers;
  {
    std::lock_guard lock(mu_);
    if (!serving_) return;
    serving_ = false;
    // Taking the map out under the lock lets the sends below run without it; a second Stop returns
    // above.
    watchers.swap(watchers_);
  }
  for (auto& [id, watcher] : watchers) {
    const auto& [stream, service] = watcher;
    // A watcher of an unknown service has no change to hear of, so its stream just ends.
    if (services_.count(service) != 0) stream.Send(EncodeHealthResponse(kNotServing));
    stream.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is stopping"));
  }
}

std::unique_ptr<StreamHandler> HealthService::OpenCheck(const CallStream& stream) {
  return std::make_unique<HealthCheck>(stream, [this](const std::string& service) {
    std::lock_guard lock(mu_);
    const int status = StatusOf(service);
    return status == kServiceUnknown ? std::nullopt : std::optional<int>(status);
  });
}

std::unique_ptr<StreamHandler> HealthService::OpenWatch(const CallStream& stream) {
  return std::make_unique<HealthWatch>(*this, stream);
}

uint64_t HealthService::AddWatcher(const CallStream& stream, std::string service) {
  std::lock_guard lock(mu_);
  // Sent under mu_ and before the stream enters the map, so Stop cannot get its last status in
  // ahead of this first one.
  stream.Send(EncodeHealthResponse(StatusOf(service)));
  if (!serving_) {
    // Stopping already: the watcher has its last status.
    stream.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is stopping"));
    // This id is never put in the map, so the handler's later RemoveWatcher finds nothing.
    return next_id_++;
  }
  watchers_.emplace(next_id_, std::make_pair(stream, std::move(service)));
  return next_id_++;
}

void HealthService::RemoveWatcher(uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

}  // namespace corvex::framework::internal
