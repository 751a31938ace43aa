/*
 * Starts the service binary as a child process on the test stores and gives tests raw-byte gRPC
 * calls against it. E2eService picks a port, creates the database, writes the YAML file and then
 * launches the child; its constructor does not wait for the service to come up, which is what
 * Started is for. PendingCall and HealthWatch each open their own channel and work in the
 * background, one through a gRPC callback and the other on a thread. Both destructors cancel the
 * call and then block until the background work is over, because that work uses the object's
 * members.
 */
#include "tests/support/e2e_service.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <sched.h>

namespace corvex::testing {
namespace {

grpc::ByteBuffer Wrap(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A received message may be spread over several slices, so they are joined in order. A buffer that
// cannot be dumped gives the same empty string as an empty message.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

// The short backoff, 50 ms growing to at most 200 ms, lets a call that waits for a server still
// starting up connect soon after it listens.
std::shared_ptr<grpc::Channel> Channel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// `extra` comes last and starts on a new line at column zero, so its lines are top-level keys and
// not part of the Mongo block.
std::string E2eConfig(const std::string& listen_on, const std::string& database,
                      const std::string& mode, const std::string& extra) {
  return "Name: corvex.rpc\n"
         "ListenOn: \"" +
         listen_on + "\"\nMode: " + mode +
         "\n"
         "Mysql:\n"
         "  Zorva:\n"
         "    Address: " +
         E2eEnv("CORVEX_TEST_MYSQL_ADDR") + "\n    UserName: \"" +
         E2eEnv("CORVEX_TEST_MYSQL_USER") + "\"\n    PassWord: \"" +
         E2eEnv("CORVEX_TEST_MYSQL_PASS") + "\"\n    DBName: " + database +
         "\n"
         "    MaxOpenConns: 0\n"
         "    MaxIdleConns: 0\n"
         "Mongo:\n"
         "  Lumo:\n"
         "    MongodbAddr: " +
         E2eEnv("CORVEX_TEST_MONGO_ADDR") +
         "\n"
         "    Size: 5\n"
         "    DbName: corvex_e2e\n"
         "RedisAddrs: newother=" +
         E2eEnv("CORVEX_TEST_REDIS_ADDR") + "\n" + extra;
}

// ---- E2eService

E2eService::E2eService(E2eServiceOptions options) {
  const std::string port = std::to_string(FreePort());
  listen_on_ =
      options.listen_on.empty() ? "127.0.0.1:" + port : Replace(options.listen_on, "%port%", port);
  target_ = "127.0.0.1:" + listen_on_.substr(listen_on_.rfind(':') + 1);
  E2eSql database(options.database);  // made with the schema before the service opens it
  const std::string path = dir_.WriteFile(
      "corvex.yaml", E2eConfig(listen_on_, options.database, options.mode, options.extra));
  std::vector<std::string> argv;
  if (!options.environment.empty()) {
    // env sets the variables and then executes the binary in its own place, so the child process
    // is still the service itself and not a wrapper around it.
    argv.push_back("/usr/bin/env");
    for (const std::string& variable : options.environment) argv.push_back(variable);
  }
  argv.insert(argv.end(), {CORVEX_BINARY, "-f", path});
  // A child takes the CPU mask of the thread that starts it: narrow this
  // thread's mask to its first CPU for the start, then widen it again.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Without a saved mask there would be nothing to restore, so when it cannot be read the child
  // starts unpinned.
  const bool pin = options.one_cpu && sched_getaffinity(0, sizeof mask, &mask) == 0;
  if (pin) {
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      CPU_SET(cpu, &first);
      break;
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof first, &first), 0) << "cannot run on one CPU";
  }
  child_ = std::make_unique<ChildProcess>(argv, dir_.path());
  // Restoring comes after the child has started; the child keeps the narrow mask, while this
  // thread and those it starts later get all CPUs back.
  if (pin) sched_setaffinity(0, sizeof mask, &mask);
  client_ = std::make_unique<RawClient>(target_);
}

bool E2eService::Started() {
  return child_->WaitForStdoutLine("Starting rpc server at ").has_value();
}

// ---- PendingCall

PendingCall::PendingCall(const std::string& target, const std::string& path,
                         const std::string& request, std::chrono::milliseconds deadline)
    : channel_(Channel(target)), request_(Wrap(request)), answer_(done_.get_future().share()) {
  // The call queues until the server is reachable instead of failing at once with UNAVAILABLE; the
  // deadline below also covers that waiting time.
  context_.set_wait_for_ready(true);
  context_.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::GenericStub stub(channel_);
  // The callback runs on a gRPC thread and uses `this`, and the call fills response_ before it, so
  // the object has to stay in place until done_ is set.
  stub.UnaryCall(&context_, path, grpc::StubOptions(), &request_, &response_,
                 [this](grpc::Status status) { done_.set_value(std::move(status)); });
}

// The cancel makes the callback come soon, and the wait keeps the members alive until it has set
// the promise.
PendingCall::~PendingCall() {
  context_.TryCancel();
  answer_.wait();
}

// Running out of time does not cancel the call, and the shared future can be read repeatedly, so a
// later Wait can still get the answer. response_ is read after the future is ready, when gRPC no
// longer writes to it.
RawReply PendingCall::Wait(std::chrono::seconds limit) {
  RawReply reply;
  if (answer_.wait_for(limit) != std::future_status::ready) {
    reply.message = "no answer";
    return reply;
  }
  const grpc::Status& status = answer_.get();
  reply.code = status.error_code();
  reply.message = status.error_message();
  if (status.ok()) reply.bytes = Flatten(response_);
  return reply;
}

// ---- HealthWatch

HealthWatch::HealthWatch(const std::string& target) : channel_(Channel(target)) {
  context_.set_wait_for_ready(true);
  reader_ = std::thread([this] { Read(); });
}

// Cancelling makes the blocked Read on the stream return false, which lets the thread finish; join
// alone could wait as long as the server keeps the stream open.
HealthWatch::~HealthWatch() {
  context_.TryCancel();
  reader_.join();
}

void HealthWatch::Read() {
  const grpc::internal::RpcMethod method("/grpc.health.v1.Health/Watch",
                                         grpc::internal::RpcMethod::SERVER_STREAMING);
  // An empty message is a HealthCheckRequest with an empty service name, which stands for the
  // whole server.
  const grpc::ByteBuffer whole_server = Wrap("");
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel_.get(), method,
                                                                    &context_, whole_server));
  grpc::ByteBuffer message;
  while (stream->Read(&message)) {
    // HealthCheckResponse { ServingStatus status = 1; }: one varint byte.
    const std::string bytes = Flatten(message);
    // Bytes 08 01 give 1 (SERVING). Protobuf leaves out a field with value 0, so an empty message
    // means 0, and other shapes are recorded as 0 too.
    const int status = bytes.size() == 2 && bytes[0] == 0x08 ? bytes[1] : 0;
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  const grpc::Status end = stream->Finish();
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  end_code_ = end.error_code();
  changed_.notify_all();
}

std::optional<grpc::StatusCode> HealthWatch::WaitEnded(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, limit, [&] { return ended_; });
  return ended_ ? std::optional<grpc::StatusCode>(end_code_) : std::nullopt;
}

// Looks through all statuses reported so far, so one that came before this call counts, and asking
// again for the same status succeeds at once. The end of the stream also wakes the wait, as no
// further status can come.
bool HealthWatch::WaitFor(int status, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  auto seen = [&] {
    for (int s : statuses_) {
      if (s == status) return true;
    }
    return false;
  };
  changed_.wait_for(lock, limit, [&] { return seen() || ended_; });
  return seen();
}

}  // namespace corvex::testing
