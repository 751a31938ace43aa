// Authentication against a three-node Redis cluster of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/redis.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One line of the "cluster nodes" answer. Slot ranges include both ends, and a slot standing alone
// is kept as a range with equal ends.
struct ClusterNode {
  std::string id;
  int port = 0;
  std::vector<std::pair<int, int>> slots;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string cli() const { return "redis-cli -p " + std::to_string(port); }
  // With the range 0-5460, slot 5460 is owned and slot 5461 is not.
  bool Owns(int slot) const {
    for (const auto& [first, last] : slots) {
      if (first <= slot && slot <= last) return true;
    }
    return false;
  }
};

// The three servers are started once and shared by the tests of the suite. Set-up returns early
// when a step fails, which leaves ready_ false, and SetUp then fails each test with one clear
// message instead of a string of lookup errors.
class ClusterAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvex-interceptors-cluster-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string create = "redis-cli --cluster create --cluster-yes";
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
      // A cluster node also listens on a bus port, by default its client port plus 10000, so a
      // free client port alone is not enough.
      const int port = FreePort(/*with_bus=*/true);
      ports.push_back(port);
      const std::string name = std::to_string(port);
      // The three servers share one working directory, so each needs a node file of its own name.
      // The pointers belong to servers_ and are deleted in TearDownTestSuite.
      servers_.push_back(new Process(
          {"redis-server", "--port", name, "--bind", "127.0.0.1", "--cluster-enabled", "yes",
           "--cluster-config-file", "nodes-" + name + ".conf", "--save", "", "--appendonly", "no",
           "--dir", dir_.string(), "--logfile", (dir_ / ("redis-" + name + ".log")).string()}));
      // Creating the cluster connects to every node, so each has to answer first.
      if (!AwaitPong("redis-cli -p " + name)) return;
      create += " 127.0.0.1:" + name;
    }
    Shell(create);
    // Nodes learn of the finished cluster at different times, so each one is asked until it
    // reports ok. The sleeps allow 500 times 20 ms, about 10 seconds, for a node.
    for (int port : ports) {
      bool ok = false;
      for (int i = 0; i < 500 && !ok; ++i) {
        ok = Shell("redis-cli -p " + std::to_string(port) + " cluster info")
                 .find("cluster_state:ok") != std::string::npos;
        if (!ok) std::this_thread::sleep_for(20ms);
      }
      if (!ok) return;
    }
    nodes_ = ReadNodes(ports[0]);
    ready_ = nodes_.size() == 3;
  }

  static void TearDownTestSuite() {
    for (Process* server : servers_) delete server;
    servers_.clear();
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "the redis cluster did not form"; }

  // "id host:port@bus flags master - ping pong epoch connected 0-5460 ..."
  static std::vector<ClusterNode> ReadNodes(int port) {
    std::vector<ClusterNode> nodes;
    std::istringstream lines(Shell("redis-cli -p " + std::to_string(port) + " cluster nodes"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      // Eight fields come before the slots, so a line with fewer than nine describes a node
      // without slots, or no node at all.
      if (f.size() < 9) continue;
      ClusterNode node;
      node.id = f[0];
      node.port = std::stoi(f[1].substr(f[1].find(':') + 1));
      for (size_t i = 8; i < f.size(); ++i) {
        const auto dash = f[i].find('-');
        const int first = std::stoi(f[i].substr(0, dash));
        // "0-5460" becomes (0, 5460) and a lone "5461" becomes (5461, 5461). A slot being migrated
        // is listed in brackets, which stoi cannot read, so the nodes are read before any test
        // moves a slot.
        const int last = dash == std::string::npos ? first : std::stoi(f[i].substr(dash + 1));
        node.slots.emplace_back(first, last);
      }
      nodes.push_back(node);
    }
    return nodes;
  }

  // Lets the server compute the slot, so the test needs no hash function of its own. The key goes
  // into a shell command unquoted and must hold no characters special to the shell.
  static int SlotOf(const std::string& key) {
    return std::stoi(Shell(nodes_[0].cli() + " cluster keyslot " + key));
  }
  // The created cluster covers all slots, so the fallback to the first node only gives the
  // function something to return.
  static const ClusterNode& Owner(int slot) {
    for (const auto& node : nodes_) {
      if (node.Owns(slot)) return node;
    }
    return nodes_[0];
  }
  static const ClusterNode& NotOwner(int slot) {
    for (const auto& node : nodes_) {
      if (!node.Owns(slot)) return node;
    }
    return nodes_[0];
  }

  static AuthOptions Options(std::string host, std::string key) {
    AuthOptions options;
    options.host = std::move(host);
    options.type = "cluster";
    options.key = std::move(key);
    options.strict_control = true;
    return options;
  }

  static inline std::filesystem::path dir_;
  static inline std::vector<Process*> servers_;
  static inline std::vector<ClusterNode> nodes_;
  static inline bool ready_ = false;
};

TEST_F(ClusterAuthTest, FollowsMovedToTheSlotOwner) {
  // Starting from a node without the slot forces a MOVED answer; starting from the owner would
  // pass without any redirection.
  const ClusterNode& seed = NotOwner(SlotOf(kKey));
  // With -c redis-cli follows the redirection itself, so the hash lands on the owner although the
  // command goes to the seed.
  Shell(seed.cli() + " -c HSET " + kKey + " billing t0k3n");
  AuthChain auth(Options(seed.address(), kKey));
  ExpectAccepted(auth.Call("billing", "t0k3n"), "found on the owner");
  ExpectRefused(auth.Call("ledger", "t0k3n"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "missing on the owner");
}

TEST_F(ClusterAuthTest, FollowsAskWithAskingWhileTheSlotMigrates) {
  // The hash is missing on the slot's owner, which is handing the slot over,
  // and present on the node taking it: the owner answers ASK, and the taker
  // serves the key only to a client that sent ASKING first.
  const std::string key = std::string(kKey) + ":migrating";
  const int slot = SlotOf(key);
  const ClusterNode& owner = Owner(slot);
  const ClusterNode& taker = NotOwner(slot);
  const std::string s = std::to_string(slot);
  // The taker is marked before the owner, so the owner never sends a client to a node that is not
  // yet importing the slot.
  Shell(taker.cli() + " cluster setslot " + s + " importing " + owner.id);
  Shell(owner.cli() + " cluster setslot " + s + " migrating " + taker.id);
  // ASKING holds only for the next command on the same connection, so both go through one
  // redis-cli. Sent by two separate commands, the HSET would be answered with MOVED.
  Shell("printf 'ASKING\\nHSET " + key + " billing t0k3n\\n' | " + taker.cli());

  AuthChain auth(Options(owner.address(), key));
  ExpectAccepted(auth.Call("billing", "t0k3n"), "found on the importing node");
}

TEST_F(ClusterAuthTest, TriesTheNextSeedWhenOneIsDown) {
  const ClusterNode& owner = Owner(SlotOf(kKey));
  Shell(owner.cli() + " HSET " + kKey + " billing t0k3n");
  // A port just found free has no server behind it. With the dead address listed first, the call
  // can be accepted only if the reader goes on to the second.
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  AuthChain auth(Options(dead + "," + owner.address(), kKey));
  ExpectAccepted(auth.Call("billing", "t0k3n"), "second seed");
}

}  // namespace
}  // namespace corvex::framework::interceptors
