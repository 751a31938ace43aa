// Test support: an HTTP server on a free loopback port that keeps every POST.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvex::framework::observability::testing {

class Collector {
 public:
  struct Post {
    std::string path;
    std::string content_type;
    std::string body;
  };

  Collector() {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        posts_.push_back({request.path, request.get_header_value("Content-Type"), request.body});
      }
      arrived_.notify_all();
      response.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Collector() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Post> posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }

  // Waits until `done(posts)` holds or `timeout` passes; the posts at that moment.
  template <class Pred>
  std::vector<Post> WaitFor(Pred done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return done(posts_); });
    return posts_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Post> posts_;  // Guarded by mu_.
};

}  // namespace corvex::framework::observability::testing
