// A resolver that hangs for one host name, for tests that show a name lookup
// never holds a loop thread.
//
// Linking this fixture into a test binary replaces getaddrinfo(3) for the
// whole process (client libraries included): lookups of kSlowHost block
// until ReleaseSlowLookups, then answer 127.0.0.1; every other lookup, and
// every numeric-only parse, goes to the real function. A held lookup gives up
// waiting after a few seconds, so a test whose lookup runs on the loop fails
// instead of hanging; SlowLookupsGaveUp says it happened. Lookups of
// kMissingHost fail at once.
//
// Thread-safe.
#pragma once

#include <functional>

namespace corvex::task::testing {

inline constexpr char kSlowHost[] = "slow-lookup.corvex.test";
// A name the resolver answers at once as unknown (EAI_NONAME), with no name
// server asked.
inline constexpr char kMissingHost[] = "missing.corvex.test";

// Closes the gate: lookups of kSlowHost from now on wait.
void HoldSlowLookups();
// Lookups of kSlowHost waiting at the gate now.
int HeldSlowLookups();
// Opens the gate and lets the waiting lookups answer.
void ReleaseSlowLookups();
// True when a lookup stopped waiting on its own since the last Hold.
bool SlowLookupsGaveUp();

// Runs `body` (which looks up kSlowHost) on a task while the gate is held,
// and beside it on the same loop a task that waits on a timer until the
// lookup is at the gate, then opens it; returns once both are over. True
// when that second task ran while the lookup was held and nothing gave up:
// impossible when the lookup holds the loop's thread.
bool LoopServedDuringSlowLookup(const std::function<void()>& body);

}  // namespace corvex::task::testing
