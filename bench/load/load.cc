// corvex_load: a closed-loop gRPC load generator for Corvex and its floors.
//
// Keeps `concurrency` calls in flight on gRPC's callback client: every answer
// starts the next call at once. Requests come from a mix of weighted
// (method, request bytes) entries. Bounded by a duration and a call count,
// after a warm-up whose calls are not counted. Reports one JSON object:
// calls per second, latency percentiles, errors by status code, and, given
// the server's PID, the server's CPU seconds and peak RSS over the run.
//
//   corvex_load --target 127.0.0.1:8080 --mix FILE --concurrency 32
//       --duration 10 --warmup 2 [--max-calls N] [--server-pid PID] [--label NAME]
//       [--channels N]
//   SIGTERM or SIGINT ends the run early, with the report of what ran.
//   corvex_load --target 127.0.0.1:8080 --mix FILE --capture OUT
//       calls each distinct request of the mix once and writes the answers for
//       the floors (responses.h)
//
// A target of the form etcd://HOST:PORT[,HOST:PORT...]/KEY spreads the calls
// over every instance registered under KEY, following them as they come and
// go; a listing that fails with UNAVAILABLE goes once more to another
// instance. The report then also counts calls by instance and those retries.
// Every address, etcd's and the instances', must be on this machine.
//
// A mix file holds one entry a line: WEIGHT METHOD JSON, e.g.
//   70 buyProductList {"entId": 1}
//   30 addUsePerson {"waitEmpowerId": 1, "entUserId": 3, "entId": 1}
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/proc_stats.h"
#include "bench/load/report.h"
#include "bench/load/responses.h"
#include "framework/registry/etcd_target.h"
#include "framework/registry/instance_resolver.h"
#include "framework/registry/retry_elsewhere.h"
#include "tools/methods.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvex::framework::registry::InstanceResolver;

// SIGTERM or SIGINT ends a run before its duration (a test that stops the load
// once what it waited for has happened): no new call starts, the calls in
// flight finish, and the report covers what ran.
std::atomic<bool> stop_requested{false};
void RequestStop(int) { stop_requested.store(true); }

struct MixEntry {
  int weight = 0;
  std::string method;  // "buyProductList"
  std::string path;    // "/Corvex/buyProductList"
  std::string bytes;
  bool read_only = false;
};

struct Options : corvex::bench::RunOptions {
  Options() { label = "run"; }
  std::string target = "127.0.0.1:8080";
  std::string capture_file;
  int server_pid = 0;
  int channels = 2;
};

std::vector<MixEntry> ReadMix(const std::string& file) {
  std::string error;
  const std::vector<corvex::bench::MixLine> lines = corvex::bench::ReadMixFile(file, &error);
  if (lines.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(2);
  }
  std::vector<MixEntry> mix;
  for (const corvex::bench::MixLine& line : lines) {
    auto request = corvex::bench::NewRequest(line.method);
    if (!request) {
      std::fprintf(stderr, "unknown method %s\n", line.method.c_str());
      std::exit(2);
    }
    if (!google::protobuf::util::JsonStringToMessage(line.json, request.get()).ok()) {
      std::fprintf(stderr, "bad request JSON: %s\n", line.json.c_str());
      std::exit(2);
    }
    MixEntry entry;
    entry.weight = line.weight;
    entry.method = line.method;
    entry.path = "/Corvex/" + line.method;
    entry.bytes = request->SerializeAsString();
    entry.read_only = corvex::tools::IsReadOnly(line.method);
    mix.push_back(std::move(entry));
  }
  return mix;
}

// Calls every distinct request of the mix once and writes what the server
// answered, in the form the floors read (responses.h). 0 on success.
int Capture(std::shared_ptr<grpc::Channel> channel, const std::vector<MixEntry>& mix,
            const std::string& out) {
  grpc::GenericStub stub(std::move(channel));
  std::ofstream file(out);
  std::map<std::string, bool> seen;
  for (const MixEntry& entry : mix) {
    if (seen[entry.path + entry.bytes]) continue;
    seen[entry.path + entry.bytes] = true;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Slice slice(entry.bytes);
    grpc::ByteBuffer request(&slice, 1), response;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&context, entry.path, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) {
                     std::lock_guard<std::mutex> lock(mu);
                     status = std::move(s);
                     done = true;
                     cv.notify_all();
                   });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    if (!status.ok()) {
      std::fprintf(stderr, "capture of %s failed: %s\n", entry.path.c_str(),
                   status.error_message().c_str());
      return 1;
    }
    auto request_message = corvex::bench::NewRequest(entry.method);
    auto response_message = corvex::bench::NewResponse(entry.method);
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (response.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices)
        bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    if (!request_message->ParseFromString(entry.bytes) ||
        !response_message->ParseFromString(bytes)) {
      std::fprintf(stderr, "capture of %s: undecodable answer\n", entry.path.c_str());
      return 1;
    }
    std::string request_json, response_json;
    google::protobuf::util::JsonPrintOptions print;
    print.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(*request_message, &request_json, print);
    (void)google::protobuf::util::MessageToJsonString(*response_message, &response_json, print);
    file << entry.method << "\t" << request_json << "\t" << response_json << "\n";
  }
  file.close();
  return file ? 0 : 1;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (corvex::bench::ParseRunOption(key, value, o)) continue;
    if (key == "--target")
      o.target = value;
    else if (key == "--server-pid")
      o.server_pid = std::atoi(value.c_str());
    else if (key == "--capture")
      o.capture_file = value;
    else if (key == "--channels")
      o.channels = std::max(1, std::atoi(value.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  if (o.mix_file.empty()) {
    std::fprintf(stderr,
                 "usage: corvex_load --mix FILE [--target H:P] [--concurrency N] "
                 "[--duration S] [--warmup S] [--max-calls N] [--server-pid PID]\n");
    std::exit(2);
  }
  // Loopback only: this tool must never load anything but this machine.
  if (corvex::framework::registry::IsEtcdTarget(o.target)) {
    std::string error;
    const auto etcd = corvex::framework::registry::ParseEtcdTarget(o.target, &error);
    if (!etcd) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(2);
    }
    for (const std::string& host : etcd->hosts) {
      if (!corvex::bench::IsLoopback(host)) {
        std::fprintf(stderr, "etcd host must be a loopback address: %s\n", host.c_str());
        std::exit(2);
      }
    }
  } else if (!corvex::bench::IsLoopback(o.target)) {
    std::fprintf(stderr, "target must be a loopback address\n");
    std::exit(2);
  }
  return o;
}

// The instances under an etcd target, loopback ones only, once one of them is
// ready to take calls.
std::unique_ptr<InstanceResolver> ResolveInstances(const std::string& target) {
  std::string error;
  const auto etcd = corvex::framework::registry::ParseEtcdTarget(target, &error);
  InstanceResolver::Options options;
  options.accept = [](const std::string& address) {
    if (corvex::bench::IsLoopback(address)) return true;
    std::fprintf(stderr, "ignoring instance %s: not a loopback address\n", address.c_str());
    return false;
  };
  auto [resolver, start_error] = InstanceResolver::Start(*etcd, std::move(options));
  if (!resolver) {
    std::fprintf(stderr, "%s\n", start_error.c_str());
    std::exit(2);
  }
  if (!resolver->WaitForReady(Clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "no instance under %s is ready\n", etcd->key.c_str());
    std::exit(2);
  }
  return std::move(resolver);
}

// Everything the callers share. Latencies of measured calls are kept per slot
// and merged at the end, so the hot path takes no lock.
struct Run {
  Options options;
  std::vector<MixEntry> mix;
  std::vector<int> pick;                                  // weighted index table
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;  // a direct target
  std::unique_ptr<InstanceResolver> resolver;             // an etcd target
  Clock::time_point measure_from, stop_at;
  std::atomic<int64_t> measured_calls{0};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  int active_slots = 0;  // Guarded by mu.
};

struct Slot {
  Run* run = nullptr;
  int index = 0;
  std::mt19937 rng;
  std::vector<uint32_t> latencies_us;
  std::map<int, int64_t> errors;  // by status code
  std::map<std::string, int64_t> calls_by_instance;
  int64_t retried_elsewhere = 0;
  // Per-call state: the context must live until the callback, the instance
  // as long as its channel carries the call.
  std::unique_ptr<grpc::ClientContext> context;
  grpc::ByteBuffer request, response;
  Clock::time_point started;
  const MixEntry* entry = nullptr;
  std::shared_ptr<const InstanceResolver::Instance> instance;
  bool retried = false;

  // Starts the next call; when no instance is registered, counts the call as
  // failed and tries again a moment later, in a loop rather than a recursion.
  void Start() {
    Run& r = *run;
    while (true) {
      const auto now = Clock::now();
      if (r.stopping.load(std::memory_order_relaxed) || now >= r.stop_at ||
          (r.options.max_calls > 0 && r.measured_calls.load() >= r.options.max_calls)) {
        std::lock_guard<std::mutex> lock(r.mu);
        if (--r.active_slots == 0) r.cv.notify_all();
        return;
      }
      entry = &r.mix[r.pick[rng() % r.pick.size()]];
      started = now;
      retried = false;
      instance.reset();
      if (Send(std::chrono::system_clock::now() + std::chrono::seconds(30))) return;
      Record(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no instance registered"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // False when there is no instance to send to.
  bool Send(std::chrono::system_clock::time_point deadline) {
    Run& r = *run;
    grpc::Slice slice(entry->bytes);
    request = grpc::ByteBuffer(&slice, 1);
    response.Clear();
    context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(deadline);
    if (r.resolver) {
      instance = r.resolver->Pick(instance.get());
      if (!instance) return false;
      grpc::GenericStub(instance->channel)
          .UnaryCall(context.get(), entry->path, grpc::StubOptions(), &request, &response,
                     [this](grpc::Status status) { Done(status); });
      return true;
    }
    r.stubs[index % r.stubs.size()]->UnaryCall(context.get(), entry->path, grpc::StubOptions(),
                                               &request, &response,
                                               [this](grpc::Status status) { Done(status); });
    return true;
  }

  void Done(const grpc::Status& status) {
    if (!status.ok() && !retried && run->resolver &&
        corvex::framework::registry::MayRetryElsewhere(entry->read_only, status)) {
      retried = true;
      if (started >= run->measure_from) ++retried_elsewhere;
      if (Send(context->deadline())) return;
    }
    Record(status);
    Start();
  }

  void Record(const grpc::Status& status) {
    const auto now = Clock::now();
    // A call started in the window counts even when it ends after it: the run
    // waits for every call in flight, and a call slower than the whole window
    // (a huge listing in a sanitizer build) must still be seen.
    if (started >= run->measure_from) {
      run->measured_calls.fetch_add(1, std::memory_order_relaxed);
      latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()));
      if (!status.ok()) ++errors[static_cast<int>(status.error_code())];
      if (instance) ++calls_by_instance[instance->address];
    }
  }
};

// The calls each instance answered and the listings sent again elsewhere, as
// fields of the report.
std::string InstanceFields(const std::vector<std::unique_ptr<Slot>>& slots) {
  std::map<std::string, int64_t> by_instance;
  int64_t retried = 0;
  for (const auto& slot : slots) {
    for (const auto& [address, n] : slot->calls_by_instance) by_instance[address] += n;
    retried += slot->retried_elsewhere;
  }
  std::string fields = ",\"calls_by_instance\":{";
  bool first = true;
  for (const auto& [address, n] : by_instance) {
    if (!first) fields += ",";
    fields += "\"" + address + "\":" + std::to_string(n);
    first = false;
  }
  return fields + "},\"retried_elsewhere\":" + std::to_string(retried);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.options = ParseOptions(argc, argv);
  run.mix = ReadMix(run.options.mix_file);
  if (corvex::framework::registry::IsEtcdTarget(run.options.target)) {
    run.resolver = ResolveInstances(run.options.target);
  }
  if (!run.options.capture_file.empty()) {
    return Capture(
        run.resolver ? run.resolver->Pick()->channel
                     : grpc::CreateChannel(run.options.target, grpc::InsecureChannelCredentials()),
        run.mix, run.options.capture_file);
  }
  for (size_t i = 0; i < run.mix.size(); ++i)
    for (int w = 0; w < run.mix[i].weight; ++w) run.pick.push_back(static_cast<int>(i));
  for (int c = 0; c < run.options.channels && !run.resolver; ++c) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", c);  // distinct channels, distinct connections
    run.stubs.push_back(std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(run.options.target, grpc::InsecureChannelCredentials(), args)));
  }

  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  const auto begin = Clock::now();
  run.measure_from =
      begin + std::chrono::milliseconds(static_cast<int64_t>(run.options.warmup_s * 1000));
  run.stop_at = run.measure_from +
                std::chrono::milliseconds(static_cast<int64_t>(run.options.duration_s * 1000));

  corvex::bench::ProcSampler sampler(run.options.server_pid);
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < run.options.concurrency; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->run = &run;
    slot->index = i;
    slot->rng.seed(1234 + i);
    slots.push_back(std::move(slot));
  }
  run.active_slots = run.options.concurrency;
  for (auto& slot : slots) slot->Start();

  // Sample the server while waiting; the CPU window matches the measured window.
  bool measuring = false;
  {
    std::unique_lock<std::mutex> lock(run.mu);
    while (run.active_slots > 0) {
      run.cv.wait_for(lock, std::chrono::milliseconds(100));
      if (stop_requested.load()) run.stopping.store(true);
      if (!measuring && Clock::now() >= run.measure_from) {
        sampler.Begin();
        measuring = true;
      }
      sampler.Sample();
    }
  }
  if (!measuring) sampler.Begin();
  const auto end = run.stopping.load() ? Clock::now() : std::max(Clock::now(), run.stop_at);
  sampler.End();

  corvex::bench::RunReport report;
  report.label = run.options.label;
  report.concurrency = run.options.concurrency;
  report.seconds = std::chrono::duration<double>(end - run.measure_from).count();
  for (auto& slot : slots) {
    report.latencies_us.insert(report.latencies_us.end(), slot->latencies_us.begin(),
                               slot->latencies_us.end());
    for (auto& [code, n] : slot->errors) report.errors[code] += n;
  }
  if (run.resolver) report.extra_fields = InstanceFields(slots);
  report.cpu_seconds = sampler.cpu_seconds();
  report.cpu_system_seconds = sampler.system_seconds();
  report.peak_rss_mib = sampler.peak_rss_mib();
  report.peak_threads = sampler.peak_threads();
  corvex::bench::PrintReport(std::move(report));
  return 0;
}
