// Waiting for a socket or for time without holding a thread.
//
// On a task these suspend the task and let its loop run others; outside a
// task they block the calling thread (poll(2), sleep), so code written with
// them runs in both places.
#pragma once

#include <poll.h>

#include <chrono>

namespace corvex::task {

using Clock = std::chrono::steady_clock;

// Suspends the calling task until fd is ready for `events` (POLLIN, POLLOUT or
// both) or the deadline passes. Returns the poll(2) events that fired (an
// error or hang-up shows as POLLERR or POLLHUP beside the ones asked for), 0
// when the deadline came first. fd must stay open during the wait, and only
// one task may wait on an fd at a time.
short WaitFd(int fd, short events, Clock::time_point deadline = Clock::time_point::max());

// Suspends the calling task until the time point.
void SleepUntil(Clock::time_point when);

}  // namespace corvex::task
