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

// Watches SIGTERM from now on, for the process, so that a signal during
// start-up (a store that hangs while it is opened) is logged and ends the
// process too: the forced end 5.5 s after the signal holds from then on, and
// the server's Start, when it comes, stops at once and returns 0. The server
// takes this watcher over. Call once, after BlockTerminationSignal.
void WatchTerminationSignal();

}  // namespace corvex::framework
