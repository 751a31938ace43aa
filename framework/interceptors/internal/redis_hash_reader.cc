/*
 * Looks up one hash field by sending HGET over a pooled or new connection and turning the last
 * reply into a HashLookup. HGet picks an address, either the slot's learned owner or a seed, and
 * passes the request to Exchange, repeating this when a cluster redirects it. Exchange draws on
 * TakeIdle or Connect and hands the connection to GiveBack only after the whole exchange
 * succeeded. The idle lists and slot owners are shared by concurrent callers, and mu_ is held just
 * for the map work, not while waiting for a server.
 */
#include "framework/interceptors/internal/redis_hash_reader.h"

#include <utility>

#include "framework/interceptors/internal/resp.h"

namespace corvex::framework::interceptors::internal {
namespace {

// Redirects to follow for one lookup; a healthy cluster needs at most two
// (MOVED to the owner, then ASK while a slot migrates).
constexpr int kMaxRedirects = 5;
// Bounds the idle connections of one address, not the open ones: GiveBack closes a connection that
// comes back to a full list.
constexpr std::size_t kMaxIdlePerAddress = 8;

std::vector<std::string> SplitSeeds(std::string_view host) {
  std::vector<std::string> seeds;
  while (!host.empty()) {
    const auto comma = host.find(',');
    std::string_view seed = host.substr(0, comma);
    while (!seed.empty() && seed.front() == ' ') seed.remove_prefix(1);
    while (!seed.empty() && seed.back() == ' ') seed.remove_suffix(1);
    if (!seed.empty()) seeds.emplace_back(seed);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last seed would repeat forever.
    if (comma == std::string_view::npos) break;
    host.remove_prefix(comma + 1);
  }
  return seeds;
}

HashLookup Failed(std::string reason) {
  return HashLookup{HashLookup::Outcome::kFailed, std::move(reason)};
}

}  // namespace

// Members are initialised in declaration order, options_ before seeds_, and the parameter has been
// moved from by then, so the seeds are read from options_.host.
RedisHashReader::RedisHashReader(Options options)
    : options_(std::move(options)), seeds_(SplitSeeds(options_.host)) {
  if (options_.tls) tls_ = NewSslContext(options_.tls_verify, &tls_error_);
}

HashLookup RedisHashReader::HGet(std::string_view key, std::string_view field) {
  if (seeds_.empty()) return Failed("no redis address");
  // Open takes a null context to mean plain TCP, so without this check a failed TLS setup would
  // send the password and the key unencrypted.
  if (options_.tls && !tls_) return Failed(tls_error_);
  // Set once, so that redirects, changes of seed and retries share one io_timeout.
  const auto deadline = Clock::now() + options_.io_timeout;
  const std::string command = EncodeCommand({"HGET", key, field});
  const uint16_t slot = KeySlot(key);

  // Stays 0 when the owner is known, which leaves every seed to fall back on if that owner does
  // not answer.
  std::size_t next_seed = 0;
  std::string address = options_.cluster ? OwnerOf(slot) : std::string();
  if (address.empty()) address = seeds_[next_seed++];
  bool asking = false;
  // Only redirects are counted: five are followed and a sixth ends the lookup. Changes of seed are
  // bounded by next_seed instead.
  for (int redirects = 0; redirects <= kMaxRedirects;) {
    std::vector<Reply> replies;
    std::string error;
    // ASKING applies to the next command on the same connection, so both go out in one request.
    // Its own reply comes first and is ignored; replies.back() is the answer to HGET.
    const std::string request = asking ? EncodeCommand({"ASKING"}) + command : command;
    if (!Exchange(address, request, asking ? 2 : 1, deadline, &replies, &error)) {
      // Another node of a cluster may still answer; a node that does not is
      // forgotten as the slot's owner.
      if (options_.cluster && !asking && next_seed < seeds_.size()) {
        SetOwner(slot, "");
        address = seeds_[next_seed++];
        continue;
      }
      return Failed(std::move(error));
    }
    const redisReply& reply = *replies.back();
    switch (reply.type) {
      case REDIS_REPLY_STRING:
        return HashLookup{HashLookup::Outcome::kFound, std::string(reply.str, reply.len)};
      case REDIS_REPLY_NIL:
        return HashLookup{HashLookup::Outcome::kMissing, {}};
      case REDIS_REPLY_ERROR:
        break;
      default:
        return Failed("unexpected reply from " + address);
    }
    const std::string_view message(reply.str, reply.len);
    const auto redirect = options_.cluster ? ParseRedirect(message) : std::nullopt;
    if (!redirect) return Failed("redis " + address + ": " + std::string(message));
    std::string target = redirect->address;
    if (target.starts_with(':')) {
      // A node that does not know its own IP names only the port: it is on
      // the host that sent the redirect.
      const std::string host = SplitHostPort(address)->host;
      // SplitHostPort strips the brackets of an IPv6 host, so they are put back: ":7001" sent by
      // "[::1]:7000" becomes "[::1]:7001".
      target = (host.find(':') == std::string::npos ? host : "[" + host + "]") + target;
    }
    // MOVED changes the owner for good; ASK holds for this one command.
    if (!redirect->ask) SetOwner(redirect->slot, target);
    asking = redirect->ask;
    address = std::move(target);
    ++redirects;
  }
  return Failed("too many cluster redirects");
}

bool RedisHashReader::Exchange(const std::string& address, std::string_view request,
                               std::size_t count, Clock::time_point deadline,
                               std::vector<Reply>* replies, std::string* error) {
  if (auto idle = TakeIdle(address)) {
    if (idle->Exchange(request, count, deadline, replies, error)) {
      // Success means that the replies arrived, whatever they say, so a connection that delivered
      // a MOVED or another error reply is kept too.
      GiveBack(address, std::move(idle));
      return true;
    }
    // Sending the request again is acceptable because HGET changes nothing. The list is emptied so
    // that it holds replies of the fresh connection only.
    replies->clear();
  }
  auto fresh = Connect(address, deadline, error);
  if (!fresh || !fresh->Exchange(request, count, deadline, replies, error)) return false;
  GiveBack(address, std::move(fresh));
  return true;
}

std::unique_ptr<RedisConnection> RedisHashReader::Connect(const std::string& address,
                                                          Clock::time_point deadline,
                                                          std::string* error) {
  auto connection = RedisConnection::Open(address, tls_.get(), deadline, error);
  if (!connection || options_.pass.empty()) return connection;
  std::vector<Reply> replies;
  if (!connection->Exchange(EncodeCommand({"AUTH", options_.pass}), 1, deadline, &replies, error)) {
    return nullptr;
  }
  // A refused AUTH arrives as an ordinary reply, so Exchange reports success and the type must be
  // checked. Connections from the idle list passed this point when they were opened and are not
  // authenticated again.
  if (replies[0]->type == REDIS_REPLY_ERROR) {
    *error = "redis auth on " + address + ": " + std::string(replies[0]->str, replies[0]->len);
    return nullptr;
  }
  return connection;
}

std::unique_ptr<RedisConnection> RedisHashReader::TakeIdle(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = idle_.find(address);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto connection = std::move(it->second.back());
  it->second.pop_back();
  return connection;
}

void RedisHashReader::GiveBack(const std::string& address,
                               std::unique_ptr<RedisConnection> connection) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& idle = idle_[address];
  if (idle.size() < kMaxIdlePerAddress) idle.push_back(std::move(connection));
}

std::string RedisHashReader::OwnerOf(uint16_t slot) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slot_owner_.find(slot);
  return it == slot_owner_.end() ? std::string() : it->second;
}

void RedisHashReader::SetOwner(uint16_t slot, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (address.empty()) {
    slot_owner_.erase(slot);
  } else {
    slot_owner_[slot] = address;
  }
}

}  // namespace corvex::framework::interceptors::internal
