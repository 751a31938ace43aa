#include "entity/internal/json_tree.h"

#include <nlohmann/json.hpp>

namespace corvex::entity::internal {
namespace {

JsonNode Node(JsonNode::Type type) {
  JsonNode node;
  node.type = type;
  return node;
}

// Far deeper than any order filter, and than the 100 levels a stored document
// may have; a text nested deeper reads as not valid JSON, since the recursive
// walks and destructors of the decoded trees would exhaust a thread's stack.
constexpr size_t kMaxNesting = 1000;

// Builds the tree from nlohmann's SAX events; nlohmann checks the grammar.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(JsonNode{}); }
  bool boolean(bool value) override {
    JsonNode node = Node(JsonNode::Type::kBool);
    node.boolean = value;
    return Put(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    JsonNode node = Node(JsonNode::Type::kInt);
    node.int_value = value;
    return Put(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode node = Node(JsonNode::Type::kUint);
    node.uint_value = value;
    return Put(std::move(node));
  }
  bool number_float(number_float_t value, const string_t&) override {
    JsonNode node = Node(JsonNode::Type::kFloat);
    node.float_value = value;
    return Put(std::move(node));
  }
  bool string(string_t& value) override {
    JsonNode node = Node(JsonNode::Type::kString);
    node.text = std::move(value);
    return Put(std::move(node));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (open_.size() >= kMaxNesting) return false;
    open_.push_back(Node(JsonNode::Type::kObject));
    return true;
  }
  bool key(string_t& value) override {
    open_.back().members.push_back(JsonNode::Member{std::move(value), JsonNode{}});
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (open_.size() >= kMaxNesting) return false;
    open_.push_back(Node(JsonNode::Type::kArray));
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<JsonNode> TakeRoot() { return std::move(root_); }

 private:
  // A finished value goes to the open container (under its last key for an
  // object) or becomes the root.
  bool Put(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else if (open_.back().type == JsonNode::Type::kArray) {
      open_.back().items.push_back(std::move(node));
    } else {
      open_.back().members.back().value = std::move(node);
    }
    return true;
  }
  bool Close() {
    JsonNode node = std::move(open_.back());
    open_.pop_back();
    return Put(std::move(node));
  }

  std::vector<JsonNode> open_;
  std::optional<JsonNode> root_;
};

}  // namespace

std::optional<JsonNode> ParseJsonTree(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return builder.TakeRoot();
}

}  // namespace corvex::entity::internal
