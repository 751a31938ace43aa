#include "lib/common/json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace corvex::common {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there
// starts no valid sequence (overlong forms, surrogates and code points above
// U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> int {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(byte(1), 0x80, 0xbf) ? 2 : 0;
  int lo = 0x80, hi = 0xbf;
  if (in(b0, 0xe0, 0xef)) {
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (in(b0, 0xf0, 0xf4)) {
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) && in(byte(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD; nullopt when the text is valid already (the common case, no copy).
std::optional<std::string> RepairUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Far deeper than any order filter, and than the 100 levels a stored document
// may have; a text nested deeper reads as not valid JSON, since the recursive
// walks and destructors of the decoded values would exhaust a thread's stack.
constexpr size_t kMaxNesting = 1000;

// Builds loose values straight from the parser's events, without an
// intermediate document.
class ValueBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(number_integer_t i) { return Put(Value(static_cast<double>(i))); }
  bool number_unsigned(number_unsigned_t u) { return Put(Value(static_cast<double>(u))); }
  bool number_float(number_float_t f, const string_t&) { return Put(Value(f)); }
  bool string(string_t& s) { return Put(Value(std::move(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxNesting) return false;
    auto map = std::make_shared<Map>();
    Map* raw = map.get();
    if (!Put(Value(std::move(map)))) return false;
    stack_.push_back(Frame{raw, nullptr, {}});
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxNesting) return false;
    auto list = std::make_shared<List>();
    List* raw = list.get();
    if (!Put(Value(std::move(list)))) return false;
    stack_.push_back(Frame{nullptr, raw, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    Map* map;
    List* list;
    std::string key;
  };

  bool Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.map) {
      top.map->insert_or_assign(std::move(top.key), std::move(v));
    } else {
      top.list->push_back(std::move(v));
    }
    return true;
  }

  Value root_;
  std::vector<Frame> stack_;
};

}  // namespace

std::optional<Value> ParseJson(std::string_view text) {
  // The decoder of the platform rejects a byte-order mark; nlohmann skips it.
  if (text.substr(0, 3) == "\xef\xbb\xbf") return std::nullopt;
  std::optional<std::string> repaired = RepairUtf8(text);
  if (repaired) text = *repaired;
  ValueBuilder builder;
  if (!nlohmann::json::sax_parse(text, &builder)) return std::nullopt;
  return builder.Take();
}

}  // namespace corvex::common
