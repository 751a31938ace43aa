/*
 * Talks to etcd's v3 API over gRPC: short calls for leases, keys and prefix reads, and long-lived
 * streams for watches and lease renewal. Connect yields a client whose channel has connected and
 * which has logged in if a user and password are configured; Prepare then adds the login token to
 * each call. Most short calls return an error text, with nothing meaning success, while a stream
 * shows failure through Next or Renew. Each stream object also owns the call context, which must
 * live as long as the stream.
 */
#include "framework/registry/etcd_client.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvex::framework::registry {
namespace {

// Limits each short call; the streams pass 0 to Prepare instead and have no deadline.
constexpr std::chrono::milliseconds kCallTimeout{5000};

std::string StatusText(std::string_view what, const grpc::Status& status) {
  std::string text = "etcd ";
  text += what;
  text += ": ";
  // A status without a message still gives a usable text, such as "etcd put: code 14".
  text += status.error_message().empty() ? "code " + std::to_string(status.error_code())
                                         : status.error_message();
  return text;
}

std::string StripScheme(std::string host) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (host.rfind(scheme, 0) == 0) return host.substr(scheme.size());
  }
  return host;
}

// The returned value is the error; nothing means `content` was filled.
std::optional<std::string> ReadFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *content = buffer.str();
  return std::nullopt;
}

// TLS from the three files; verification of etcd's certificate can be skipped,
// which the plain SSL credentials cannot do.
std::pair<std::shared_ptr<grpc::ChannelCredentials>, std::string> TlsCredentials(
    const RegistryOptions& options) {
  std::string cert, key, ca;
  for (auto [path, content] :
       {std::pair{&options.CertFile, &cert}, std::pair{&options.CertKeyFile, &key},
        std::pair{&options.CACertFile, &ca}}) {
    if (auto error = ReadFile(*path, content)) return {nullptr, "etcd tls: " + *error};
  }
  if (!options.InsecureSkipVerify) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ca;
    ssl.pem_private_key = key;
    ssl.pem_cert_chain = cert;
    return {grpc::SslCredentials(ssl), ""};
  }
  // The certificate check, the host check and the verifier are separate settings, and one left on
  // could still refuse the server. The client's own certificate and key are still supplied.
  grpc::experimental::TlsChannelCredentialsOptions tls;
  tls.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      ca, std::vector<grpc::experimental::IdentityKeyCertPair>{{key, cert}}));
  tls.watch_root_certs();
  tls.watch_identity_key_cert_pairs();
  tls.set_verify_server_certs(false);
  tls.set_check_call_host(false);
  tls.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return {grpc::experimental::TlsCredentials(tls), ""};
}

// The end of a prefix's key range: the prefix with its last byte incremented.
std::string PrefixEnd(const std::string& prefix) {
  // For "ab" the end is "ac". A trailing 0xff cannot be incremented, so it is dropped and the byte
  // before it goes up: "a\xff" gives "b".
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  // An empty prefix, or one made up only of 0xff bytes, has no upper bound; etcd reads a single
  // zero byte as "to the end of the key space".
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

// Waits for the channel to connect until the deadline. With `give_up`, the
// wait goes in short slices on the same channel, so that the dial keeps its
// progress and a caller being stopped need not sit out the whole dial time.
bool WaitConnected(grpc::Channel& channel, std::chrono::system_clock::time_point deadline,
                   const std::function<bool()>& give_up) {
  if (!give_up) return channel.WaitForConnected(deadline);
  constexpr std::chrono::milliseconds kSlice{50};
  while (true) {
    const auto now = std::chrono::system_clock::now();
    // `give_up` is asked before each slice, so a stop is noticed after about 50 ms at the latest.
    // False can thus mean either a timeout or a stop.
    if (now >= deadline || give_up()) return false;
    if (channel.WaitForConnected(std::min(deadline, now + kSlice))) return true;
  }
}

}  // namespace

// Tries the hosts in the configured order and returns the first that connects and accepts the
// login. Each failure is added to one text, joined by "; ", which is returned only if no host
// works. Each host gets the full `DialTimeout`, so the longest wait grows with the number of
// hosts.
std::pair<std::unique_ptr<EtcdClient>, std::string> EtcdClient::Connect(
    const RegistryOptions& options, const std::function<bool()>& give_up) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  // TLS is used only when all three paths are set; otherwise the channel stays plaintext.
  if (!options.CertFile.empty() && !options.CertKeyFile.empty() && !options.CACertFile.empty()) {
    auto [tls, error] = TlsCredentials(options);
    if (!tls) return {nullptr, error};
    credentials = tls;
  }
  grpc::ChannelArguments args;
  // A dead etcd must break the keep-alive stream rather than leave it hanging.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  // Together with the 10 s ping interval above, a silent peer is noticed after roughly 15 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);

  if (options.Hosts.empty()) return {nullptr, "etcd: no hosts"};
  std::string errors;
  for (const std::string& configured : options.Hosts) {
    const std::string host = StripScheme(configured);
    auto channel = grpc::CreateCustomChannel(host, credentials, args);
    // Also ends the loop after a wait that was cut short, before the next host is dialled.
    if (give_up && give_up()) break;
    if (!WaitConnected(*channel, std::chrono::system_clock::now() + options.DialTimeout, give_up)) {
      if (!errors.empty()) errors += "; ";
      errors += "cannot connect to " + host;
      continue;
    }
    std::unique_ptr<EtcdClient> client(new EtcdClient(host, std::move(channel)));
    if (!options.User.empty() && !options.Pass.empty()) {
      // A refused login counts like a failed connection: this client is dropped and the next host
      // is tried.
      if (auto error = client->Authenticate(options.User, options.Pass)) {
        if (!errors.empty()) errors += "; ";
        errors += *error;
        continue;
      }
    }
    return {std::move(client), ""};
  }
  return {nullptr, "etcd: " + errors};
}

// The stubs are built from the member, as the parameter has been moved from, so `channel_` must be
// declared before them in the class.
EtcdClient::EtcdClient(std::string host, std::shared_ptr<grpc::Channel> channel)
    : host_(std::move(host)),
      channel_(std::move(channel)),
      kv_(etcdserverpb::KV::NewStub(channel_)),
      lease_(etcdserverpb::Lease::NewStub(channel_)),
      watch_(etcdserverpb::Watch::NewStub(channel_)) {}

// A timeout of 0 sets no deadline, which the streams need because a deadline would end them. The
// token is still empty during the login call, so that one goes out without it.
void EtcdClient::Prepare(grpc::ClientContext* context, std::chrono::milliseconds timeout) const {
  if (timeout.count() > 0) context->set_deadline(std::chrono::system_clock::now() + timeout);
  if (!token_.empty()) context->AddMetadata("token", token_);
}

// Connect runs this before handing out the client, so later calls find the token already in place.
// A failed login leaves `token_` unchanged.
std::optional<std::string> EtcdClient::Authenticate(const std::string& user,
                                                    const std::string& pass) {
  auto auth = etcdserverpb::Auth::NewStub(channel_);
  grpc::ClientContext context;
  Prepare(&context, kCallTimeout);
  etcdserverpb::AuthenticateRequest request;
  request.set_name(user);
  request.set_password(pass);
  etcdserverpb::AuthenticateResponse response;
  const grpc::Status status = auth->Authenticate(&context, request, &response);
  if (!status.ok()) return StatusText("authenticate", status);
  token_ = response.token();
  return std::nullopt;
}

// Failure can arrive in two ways, as the call's status or as an error text inside a successful
// reply. `lease_id` is written only when both are clear.
std::optional<std::string> EtcdClient::Grant(int64_t ttl_seconds, int64_t* lease_id) {
  grpc::ClientContext context;
  Prepare(&context, kCallTimeout);
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse response;
  const grpc::Status status = lease_->LeaseGrant(&context, request, &response);
  if (!status.ok()) return StatusText("grant lease", status);
  if (!response.error().empty()) return "etcd grant lease: " + response.error();
  *lease_id = response.id();
  return std::nullopt;
}

// Ties the key to the lease, so etcd deletes it when the lease expires or is revoked; a lease id
// of 0 ties it to none.
std::optional<std::string> EtcdClient::Put(const std::string& key, const std::string& value,
                                           int64_t lease_id) {
  grpc::ClientContext context;
  Prepare(&context, kCallTimeout);
  etcdserverpb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease_id);
  etcdserverpb::PutResponse response;
  const grpc::Status status = kv_->Put(&context, request, &response);
  if (!status.ok()) return StatusText("put", status);
  return std::nullopt;
}

// Revoking also removes the keys tied to the lease at once, without waiting for its time to run
// out.
std::optional<std::string> EtcdClient::Revoke(int64_t lease_id) {
  grpc::ClientContext context;
  Prepare(&context, kCallTimeout);
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease_id);
  etcdserverpb::LeaseRevokeResponse response;
  const grpc::Status status = lease_->LeaseRevoke(&context, request, &response);
  if (!status.ok()) return StatusText("revoke lease", status);
  return std::nullopt;
}

// An expired or unknown lease is not a failed call: etcd answers with a remaining time of -1, so
// callers must look at `remaining` as well as the returned error.
std::optional<std::string> EtcdClient::TimeToLive(int64_t lease_id, int64_t* remaining,
                                                  int64_t* granted) {
  grpc::ClientContext context;
  Prepare(&context, kCallTimeout);
  etcdserverpb::LeaseTimeToLiveRequest request;
  request.set_id(lease_id);
  etcdserverpb::LeaseTimeToLiveResponse response;
  const grpc::Status status = lease_->LeaseTimeToLive(&context, request, &response);
  if (!status.ok()) return StatusText("lease time-to-live", status);
  *remaining = response.ttl();
  *granted = response.grantedttl();
  return std::nullopt;
}

// An empty result means either no keys or a failure. `error` is written only on failure, so the
// caller should pass in an empty string and test it afterwards.
std::vector<EtcdClient::Entry> EtcdClient::RangePrefix(const std::string& prefix,
                                                       std::string* error, int64_t* revision) {
  grpc::ClientContext context;
  Prepare(&context, kCallTimeout);
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  etcdserverpb::RangeResponse response;
  const grpc::Status status = kv_->Range(&context, request, &response);
  std::vector<Entry> entries;
  if (!status.ok()) {
    *error = StatusText("range", status);
    return entries;
  }
  for (const auto& kv : response.kvs()) entries.push_back({kv.key(), kv.value(), kv.lease()});
  // The store's revision at this read. A watch opened from the next one, say 43 after 42,
  // continues without a gap or a repeat.
  if (revision != nullptr) *revision = response.header().revision();
  return entries;
}

// Opens the stream and sends the one request that creates the watch, without waiting for etcd's
// answer. A start revision of 0 means from now on.
std::unique_ptr<EtcdClient::PrefixWatch> EtcdClient::OpenPrefixWatch(const std::string& prefix,
                                                                     int64_t start_revision) {
  auto watch = std::make_unique<PrefixWatch>();
  Prepare(&watch->context_, std::chrono::milliseconds(0));
  watch->stream_ = watch_->Watch(&watch->context_);
  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(prefix);
  create->set_range_end(PrefixEnd(prefix));
  create->set_start_revision(start_revision);
  // A stream that cannot take the request is broken: the first Next says so.
  (void)watch->stream_->Write(request);
  return watch;
}

// Cancels first because the stream has no deadline: Finish alone would wait for etcd to end it.
EtcdClient::PrefixWatch::~PrefixWatch() {
  if (!stream_) return;
  context_.TryCancel();
  stream_->Finish();
}

// Blocks until a response arrives. False means a broken stream or a watch cancelled by etcd, as
// happens when the start revision has been compacted; in the second case `response` still holds
// the reason. A true result may carry no events, as with the reply that confirms creation.
bool EtcdClient::PrefixWatch::Next(etcdserverpb::WatchResponse* response) {
  if (!stream_->Read(response)) return false;
  return !response->canceled();
}

// The stream belongs to no particular lease; Renew names the lease in each request.
std::unique_ptr<EtcdClient::KeepAlive> EtcdClient::OpenKeepAlive() {
  auto keep_alive = std::make_unique<KeepAlive>();
  Prepare(&keep_alive->context_, std::chrono::milliseconds(0));
  keep_alive->stream_ = lease_->LeaseKeepAlive(&keep_alive->context_);
  return keep_alive;
}

EtcdClient::KeepAlive::~KeepAlive() {
  if (!stream_) return;
  context_.TryCancel();
  stream_->Finish();
}

// Sends one request and waits for one reply, so calls on the same stream must not overlap. Nothing
// means the stream is broken, while a value of 0 means that etcd no longer has the lease and a new
// one must be granted.
std::optional<int64_t> EtcdClient::KeepAlive::Renew(int64_t lease_id) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease_id);
  if (!stream_->Write(request)) return std::nullopt;
  etcdserverpb::LeaseKeepAliveResponse response;
  if (!stream_->Read(&response)) return std::nullopt;
  return response.ttl();
}

}  // namespace corvex::framework::registry
