/*
 * Puts a gate in front of name lookups. The replacement getaddrinfo sends the slow host through
 * WaitAtTheGate, which counts itself as held and sleeps until the gate opens or its time runs out.
 * LoopServedDuringSlowLookup closes the gate, runs the lookup beside a releasing task, and judges
 * by what that task saw. One mutex guards all of the gate's state.
 */
#include "lib/task/testing/slow_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lib/task/group.h"
#include "lib/task/wait.h"

namespace corvex::task::testing {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable opened;
  bool closed = false;   // Guarded by mu.
  int held = 0;          // Guarded by mu.
  bool gave_up = false;  // Guarded by mu.
};

Gate& TheGate() {
  // Never deleted, so a lookup still running at process exit finds a live mutex.
  static auto* gate = new Gate;
  return *gate;
}

void WaitAtTheGate() {
  Gate& gate = TheGate();
  std::unique_lock lock(gate.mu);
  ++gate.held;
  // False only if the gate is still closed after 3 s; the lookup then goes on to its answer.
  if (!gate.opened.wait_for(lock, std::chrono::seconds(3), [&] { return !gate.closed; })) {
    gate.gave_up = true;
  }
  --gate.held;
}

}  // namespace

void HoldSlowLookups() {
  std::lock_guard lock(TheGate().mu);
  TheGate().closed = true;
  TheGate().gave_up = false;
}

int HeldSlowLookups() {
  std::lock_guard lock(TheGate().mu);
  return TheGate().held;
}

void ReleaseSlowLookups() {
  {
    std::lock_guard lock(TheGate().mu);
    TheGate().closed = false;
  }
  TheGate().opened.notify_all();
}

bool SlowLookupsGaveUp() {
  std::lock_guard lock(TheGate().mu);
  return TheGate().gave_up;
}

bool LoopServedDuringSlowLookup(const std::function<void()>& body) {
  HoldSlowLookups();
  bool served_while_held = false;
  Group group;
  group.Spawn([&] {
    // Spawned from a loop thread, both start on this same loop.
    group.Spawn(body);
    group.Spawn([&] {
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      while (HeldSlowLookups() == 0 && Clock::now() < give_up) {
        SleepUntil(Clock::now() + std::chrono::milliseconds(1));
      }
      // Read before the release, which lets the count drop to 0. Had the lookup blocked this loop,
      // this task would first run after the lookup gave up, find 0 held and end its polling with
      // false.
      served_while_held = HeldSlowLookups() > 0;
      ReleaseSlowLookups();
    });
  });
  // No deadline, because the tasks use this frame's locals by reference.
  group.WaitIdle(Clock::time_point::max());
  return served_while_held && !SlowLookupsGaveUp();
}

}  // namespace corvex::task::testing

// Defined in the executable, this comes before the C library's (and the
// sanitizers' wrapper of it) for every caller in the process.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) noexcept {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT skips this definition; a plain call would recurse into it.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const bool numeric_only = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (node != nullptr && !numeric_only &&
      std::strcmp(node, corvex::task::testing::kSlowHost) == 0) {
    corvex::task::testing::WaitAtTheGate();
    return real("127.0.0.1", service, hints, found);
  }
  if (node != nullptr && std::strcmp(node, corvex::task::testing::kMissingHost) == 0) {
    return EAI_NONAME;
  }
  return real(node, service, hints, found);
}
