// corvex: the entitlement RPC service. Start-up runs here, in order: command
// line, configuration, service context and adapter, stores, server; then the
// start line and serving until SIGTERM.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "framework/log/log.h"
#include "framework/server/make_server.h"
#include "framework/server/termination.h"
#include "lib/common/line_logger.h"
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

void WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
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
      WriteAll(STDERR_FILENO, corvex::rpc::Usage(program));
      return 0;
    case CommandLine::Outcome::kError:
      WriteAll(STDERR_FILENO, command_line.error + "\n" + corvex::rpc::Usage(program));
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
  // Follow-up work of grants still running gets what is left of the stop window.
  corvex::service::DrainBackgroundTasks(
      std::min(left_to_the_end->stop_deadline(),
               std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  corvex::framework::log::Close();
  corvex::common::FlushWrites(std::chrono::seconds(1));
  return status;
}
