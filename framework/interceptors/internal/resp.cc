/*
 * Builds the bytes of Redis commands and takes apart the keys, redirect errors and addresses that
 * decide which node to ask. The functions keep no state and do not call each other;
 * RedisHashReader::HGet combines them. Text that the two parsers cannot accept gives nullopt, not
 * a partly filled result.
 */
#include "framework/interceptors/internal/resp.h"

#include <charconv>

namespace corvex::framework::interceptors::internal {

std::string EncodeCommand(std::initializer_list<std::string_view> args) {
  // Appends only: GCC 12 at -O3 warns falsely (-Wrestrict) on "*" + std::string.
  std::string out;
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
  return out;
}

uint16_t KeySlot(std::string_view key) {
  // Only the part between the first '{' and the next '}' counts, when it is
  // not empty, so related keys can share a slot.
  if (const auto open = key.find('{'); open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // CRC16-CCITT (XModem): polynomial 0x1021, initial value 0.
  uint16_t crc = 0;
  for (unsigned char byte : key) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  // Keeps the low 14 bits, as 16384 is a power of two: a CRC of 0xC001 gives slot 1.
  return crc % 16384;
}

std::optional<Redirect> ParseRedirect(std::string_view error) {
  Redirect redirect;
  if (error.starts_with("MOVED ")) {
    error.remove_prefix(6);
  } else if (error.starts_with("ASK ")) {
    redirect.ask = true;
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto blank = error.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  const auto parsed = std::from_chars(error.data(), error.data() + blank, slot);
  // The end pointer must reach the blank, or "12x" would pass as 12. The range check also makes
  // the cast to uint16_t lossless.
  if (parsed.ec != std::errc() || parsed.ptr != error.data() + blank || slot >= 16384) {
    return std::nullopt;
  }
  redirect.slot = static_cast<uint16_t>(slot);
  redirect.address = std::string(error.substr(blank + 1));
  // An address such as ":7001" passes, since HGet adds the missing host itself.
  if (redirect.address.empty() || redirect.address.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  return redirect;
}

std::optional<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    // After the bracket only a port or the end may follow: "[::1]7000" is rejected.
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const auto colon = address.rfind(':');
    out.host = std::string(address.substr(0, colon));
    if (colon != std::string_view::npos) rest = address.substr(colon);
  }
  if (rest.starts_with(':')) rest.remove_prefix(1);
  // Both "host" and "host:" leave rest empty here and get the default port.
  out.port = rest.empty() ? "6379" : std::string(rest);
  if (out.host.empty()) return std::nullopt;
  for (char c : out.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return out;
}

}  // namespace corvex::framework::interceptors::internal
