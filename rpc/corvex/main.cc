// corvex: the entitlement RPC service. Start-up runs here, in order: command
// line, configuration, service context and adapter, stores, server; then the
// start line and serving until SIGTERM.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/log/log.h"
#include "framework/server/stop_timeline.h"
#include "framework/server/termination.h"
#include "framework/startup/make_server.h"
#include "lib/common/line_logger.h"
#include "lib/common/write_all.h"
#include "lib/common/write_queue.h"
#include "rpc/corvex/command_line.h"
#include "rpc/corvex/open_stores.h"
#include "rpc/corvex/store_metrics.h"
#include "rpc/internal/config/config.h"
#include "rpc/internal/server/corvex_server.h"
#include "rpc/internal/server/register_corvex_server.h"
#include "rpc/internal/svc/service_context.h"
#include "service/background_tasks.h"

namespace {

// Running destructors after a stop takes well under this, also under the
// sanitizers' exit checks.
constexpr auto kTimeForAnOrderlyExit = std::chrono::milliseconds(1200);

// How long the log may take to reach its output: until just before the
// forced end after a stop, a second otherwise.
std::chrono::milliseconds FlushLimit(bool stopped,
                                     std::chrono::steady_clock::time_point stop_deadline) {
  if (!stopped) return std::chrono::seconds(1);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      stop_deadline +
      (corvex::framework::stop_timeline::kLogFlushed -
       corvex::framework::stop_timeline::kLeaveOperations) -
      std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // server's watcher alone receives SIGTERM.
  corvex::framework::BlockTerminationSignal();

  using corvex::rpc::CommandLine;
  const std::string program = argc > 0 ? argv[0] : "corvex";
  const CommandLine command_line = corvex::rpc::ParseCommandLine(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (command_line.outcome) {
    case CommandLine::Outcome::kHelp:
      corvex::common::WriteAll(STDERR_FILENO, corvex::rpc::Usage(program));
      return 0;
    case CommandLine::Outcome::kError:
      corvex::common::WriteAll(STDERR_FILENO,
                               command_line.error + "\n" + corvex::rpc::Usage(program));
      return 2;
    case CommandLine::Outcome::kRun:
      break;
  }

  corvex::rpc::config::Config c;
  if (auto reason = corvex::rpc::config::Load(command_line.config_file, c)) {
    corvex::common::LogLine("error: config file " + command_line.config_file + ", " + *reason);
    return 1;
  }
  // From here on a SIGTERM is honoured, also while a store hangs at start-up.
  corvex::framework::WatchTerminationSignal();
  auto svc_ctx = corvex::rpc::svc::NewServiceContext(c);
  auto adapter = corvex::rpc::server::NewCorvexServer(svc_ctx);
  corvex::rpc::OpenStores(c);
  corvex::rpc::RegisterStoreGauges();

  auto server = corvex::framework::MustNewServer(
      c.server, [adapter](corvex::framework::RpcServer& rpc_server) {
        corvex::rpc::server::RegisterCorvexServer(rpc_server, adapter);
      });
  corvex::common::StdoutLine("Starting rpc server at " + c.server.ListenOn + "...");
  const int status = server->Start();
  // Operations that the stop left behind still point at the server: it stays
  // until the process ends (reachable, so no leak is reported either).
  static corvex::framework::RpcServer* const left_to_the_end = server.release();
  const auto stop_deadline = left_to_the_end->stop_deadline();
  const bool stopped = stop_deadline != std::chrono::steady_clock::time_point::max();
  const bool operations_ended = left_to_the_end->operations_running() == 0;
  // Follow-up work of grants still running gets what is left of the stop window.
  const bool follow_ups_ended = corvex::service::DrainBackgroundTasks(
      std::min(stop_deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  corvex::framework::log::Close();
  corvex::common::FlushWrites(FlushLimit(stopped, stop_deadline));
  // What was left behind still uses the stores' handles and the library's
  // static state; destroying them under it would crash the exit. And a stop
  // that used its whole window has no time left for destructors before the
  // forced end. Both end here, the output written: straight through the
  // kernel, since even _exit runs the sanitizers' exit-time work in their
  // builds, beside the tasks still running.
  if (!operations_ended || !follow_ups_ended ||
      (stopped && std::chrono::steady_clock::now() > stop_deadline - kTimeForAnOrderlyExit)) {
    std::fflush(nullptr);
    ::syscall(SYS_exit_group, status);
  }
  return status;
}
