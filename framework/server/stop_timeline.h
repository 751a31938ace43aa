// The graceful stop's timeline, counted from the moment it began (SIGTERM,
// or Shutdown), in one place because the server, its connections, the
// signal watcher and the entry point each keep part of it.
//
//   0      health NOT_SERVING; no more connections accepted; every connection
//          is sent GOAWAY and a PING; the stop hooks run.
//   1 s    a connection whose caller has not answered the PING is told the
//          last stream it may still finish.
//   4.7 s  connections with no call in progress are closed (a caller that
//          floods, or never takes its answers, cannot hold the stop).
//   5.2 s  operations and follow-ups still running are left behind; the
//          server's Start returns 0.
//   5.4 s  the entry point's last log lines are out.
//   5.5 s  a call still running meets the forced end: "Still alive after
//          5.5s, going to force kill the process...", and the process ends
//          with SIGTERM's status.
// Calls in progress are never answered by the stop itself: they run to their
// end or to the forced end.
#pragma once

#include <chrono>

namespace corvex::framework::stop_timeline {

inline constexpr std::chrono::milliseconds kPingPatience{1000};
inline constexpr std::chrono::milliseconds kCloseIdleConnections{4700};
// Once every call is answered, how long its last answers have to leave
// before the connections are closed.
inline constexpr std::chrono::milliseconds kLastAnswersGrace{200};
inline constexpr std::chrono::milliseconds kLeaveOperations{5200};
inline constexpr std::chrono::milliseconds kLogFlushed{5400};
inline constexpr std::chrono::milliseconds kForcedEnd{5500};

}  // namespace corvex::framework::stop_timeline
