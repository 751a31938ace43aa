// Pure pieces of the Redis protocol that the credential lookup needs:
// command encoding, cluster key slots, redirect errors and addresses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::framework::interceptors::internal {

// A command as a RESP array of bulk strings.
std::string EncodeCommand(std::initializer_list<std::string_view> args);

// The cluster slot of a key (CRC16 of the key or of its {hash tag}, mod 16384).
uint16_t KeySlot(std::string_view key);

// A cluster redirect: "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;  // ASK: this one command only, preceded by ASKING
  uint16_t slot = 0;
  std::string address;
};
std::optional<Redirect> ParseRedirect(std::string_view error);

// "host:port", "[v6]:port" or a host alone (port 6379).
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

}  // namespace corvex::framework::interceptors::internal
