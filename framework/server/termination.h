// SIGTERM handling for a serving process.
//
// The server takes SIGTERM from a watcher thread (signalfd) rather than from
// a handler, so the graceful stop runs as ordinary code. That only works when
// every thread of the process has SIGTERM blocked, and threads inherit the
// mask of their creator: call BlockTerminationSignal first thing in main,
// before anything (gRPC included) starts a thread. SIGINT is left alone and
// keeps its default action.
#pragma once

namespace corvex::framework {

// Blocks SIGTERM in the calling thread and so in every thread it starts.
void BlockTerminationSignal();

}  // namespace corvex::framework
