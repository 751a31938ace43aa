/*
 * Checks the path from configuration text to filled records: ParseTree turns YAML, JSON or TOML
 * into a Node tree, then LoadTree fills a record from the tree by its schema. Both report through
 * an optional string, where nullopt means success and a string holds the reason for failure. Most
 * tests walk a table of cases, with a trace or message naming the case that failed. FormatOfPath
 * and Quote are checked alone, since they take plain strings and need no tree.
 */
#include "framework/config/loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "framework/config/settings.h"
#include "framework/config/tree.h"

namespace corvex::framework::config {
namespace {

using Type = Node::Type;

// One expected scalar. Only the field that belongs to the type is compared, so a row fills the
// fields before it with placeholders: a real is written as "", 0, value.
struct Typed {
  std::string spelling;  // the value as written after "v:" (YAML) or "v =" / "v":
  Type type;
  std::string text = {};
  int64_t integer = 0;
  double real = 0;
  bool flag = false;
};

// Being a void helper, it can use ASSERT_NE, which leaves only this function. The caller's loop
// goes on with its next case after a missing key.
void ExpectValue(const Node& root, const Typed& want) {
  const Node* v = root.Find("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, want.type);
  switch (want.type) {
    case Type::kText:
      EXPECT_EQ(v->text, want.text);
      break;
    case Type::kInteger:
      EXPECT_EQ(v->integer, want.integer);
      break;
    case Type::kReal:
      // NaN compares unequal to itself, so the .nan row would fail under EXPECT_EQ.
      if (std::isnan(want.real)) {
        EXPECT_TRUE(std::isnan(v->real));
      } else {
        EXPECT_EQ(v->real, want.real);
      }
      break;
    case Type::kFlag:
      EXPECT_EQ(v->flag, want.flag);
      break;
    // A null has no value to compare. The type check above is the whole test for it.
    default:
      break;
  }
}

// YAML plain scalars are typed as the YAML 1.2 core schema types them; every
// quoted or tagged-as-text scalar is text.
TEST(ParseTree, YamlScalarsFollowTheCoreSchema) {
  const double inf = INFINITY;
  // The rows sit on the edges of the typing rules. INT64_MIN is the lowest value that stays an
  // integer, while twenty nines pass 64 bits and become the real 1e20. Words such as yes and on
  // stay text, and so do 1_000 and 12:30, because a digit run that stops early is no number.
  const std::vector<Typed> cases = {
      {"123456", Type::kInteger, "", 123456},
      {"-5", Type::kInteger, "", -5},
      {"+7", Type::kInteger, "", 7},
      {"0x1F", Type::kInteger, "", 31},
      {"0o17", Type::kInteger, "", 15},
      {"-9223372036854775808", Type::kInteger, "", INT64_MIN},
      {"99999999999999999999", Type::kReal, "", 0, 1e20},
      {"1.5", Type::kReal, "", 0, 1.5},
      {"1e3", Type::kReal, "", 0, 1000},
      {".5", Type::kReal, "", 0, 0.5},
      {"-.inf", Type::kReal, "", 0, -inf},
      {".nan", Type::kReal, "", 0, NAN},
      {"true", Type::kFlag, "", 0, 0, true},
      {"True", Type::kFlag, "", 0, 0, true},
      {"FALSE", Type::kFlag, "", 0, 0, false},
      {"yes", Type::kText, "yes"},
      {"on", Type::kText, "on"},
      {"1_000", Type::kText, "1_000"},
      {"12:30", Type::kText, "12:30"},
      {"0.0.0.0:8080", Type::kText, "0.0.0.0:8080"},
      {"${HOST}", Type::kText, "${HOST}"},
      {"", Type::kNull},
      {"~", Type::kNull},
      {"null", Type::kNull},
      {"\"\"", Type::kText, ""},
      {"'123'", Type::kText, "123"},
      {"\"true\"", Type::kText, "true"},
      {"'null'", Type::kText, "null"},
      {"!!str 5", Type::kText, "5"},
      {"!!float 5", Type::kReal, "", 0, 5},
      {"|\n  two\n  lines", Type::kText, "two\nlines\n"},
  };
  for (const Typed& c : cases) {
    SCOPED_TRACE("v: " + c.spelling);
    Node root;
    // The added newline ends the line for every row. The block scalar row also depends on it: its
    // expected text, "two\nlines\n", keeps a final line break.
    ASSERT_EQ(ParseTree(Format::kYaml, "v: " + c.spelling + "\n", root), std::nullopt);
    ExpectValue(root, c);
  }
}

TEST(ParseTree, JsonAndTomlKeepTheirOwnTypes) {
  // The whole document stands in text here, so the spelling inside want is left empty; ExpectValue
  // doesn't read it.
  struct FormatCase {
    Format format;
    std::string text;
    Typed want;
  };
  // JSON 2000.0 stays a real although its value is whole, and 18446744073709551615 becomes one
  // because it exceeds INT64_MAX. Of two equal JSON keys the last wins. A TOML date has no node
  // type of its own and arrives as text.
  const std::vector<FormatCase> cases = {
      {Format::kJson, R"({"v": 2000})", {"", Type::kInteger, "", 2000}},
      {Format::kJson, R"({"v": -1})", {"", Type::kInteger, "", -1}},
      {Format::kJson, R"({"v": 2000.0})", {"", Type::kReal, "", 0, 2000}},
      {Format::kJson,
       R"({"v": 18446744073709551615})",
       {"", Type::kReal, "", 0, 18446744073709551615.0}},
      {Format::kJson, R"({"v": "123"})", {"", Type::kText, "123"}},
      {Format::kJson, R"({"v": false})", {"", Type::kFlag, "", 0, 0, false}},
      {Format::kJson, R"({"v": null})", {"", Type::kNull}},
      {Format::kJson, R"({"v": 1, "v": 2})", {"", Type::kInteger, "", 2}},
      {Format::kToml, "v = 2000", {"", Type::kInteger, "", 2000}},
      {Format::kToml, "v = 0.25", {"", Type::kReal, "", 0, 0.25}},
      {Format::kToml, "v = '123'", {"", Type::kText, "123"}},
      {Format::kToml, "v = true", {"", Type::kFlag, "", 0, 0, true}},
      {Format::kToml, "v = 1979-05-27", {"", Type::kText, "1979-05-27"}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    Node root;
    ASSERT_EQ(ParseTree(c.format, c.text, root), std::nullopt);
    ExpectValue(root, c.want);
  }
}

TEST(ParseTree, NestingIsTheSameInEveryFormat) {
  // The three texts spell one tree: a mapping Etcd that holds the list Hosts and the text Key. A
  // new format should get an equivalent text here.
  const std::vector<std::pair<Format, std::string>> texts = {
      {Format::kYaml, "Etcd:\n  Hosts:\n    - a\n    - b\n  Key: k\n"},
      {Format::kJson, R"({"Etcd": {"Hosts": ["a", "b"], "Key": "k"}})"},
      {Format::kToml, "[Etcd]\nHosts = ['a', 'b']\nKey = 'k'\n"},
  };
  for (const auto& [format, text] : texts) {
    SCOPED_TRACE(text);
    Node root;
    ASSERT_EQ(ParseTree(format, text, root), std::nullopt);
    const Node* etcd = root.Find("Etcd");
    ASSERT_NE(etcd, nullptr);
    // The type checks are fatal because the lines below reach into the children. The size check
    // likewise guards items[1].
    ASSERT_EQ(etcd->type, Type::kMapping);
    const Node* hosts = etcd->Find("Hosts");
    ASSERT_NE(hosts, nullptr);
    ASSERT_EQ(hosts->type, Type::kList);
    ASSERT_EQ(hosts->items.size(), 2u);
    EXPECT_EQ(hosts->items[1].text, "b");
    EXPECT_EQ(etcd->Find("key"), nullptr) << "keys match exactly";
  }
}

TEST(ParseTree, OnlyMappingsAtTheTop) {
  // An empty YAML text parses to null, not to an empty mapping, so it is refused too. TOML has no
  // row because the top of a TOML document is always a table.
  const std::vector<std::pair<Format, std::string>> texts = {
      {Format::kYaml, "- a\n- b\n"}, {Format::kYaml, "just text\n"}, {Format::kYaml, ""},
      {Format::kJson, "[1, 2]"},     {Format::kJson, "\"text\""},
  };
  for (const auto& [format, text] : texts) {
    SCOPED_TRACE(text);
    Node root;
    EXPECT_EQ(ParseTree(format, text, root), "only map-like configs are supported");
  }
}

TEST(ParseTree, SyntaxErrorsCarryTheParsersPosition) {
  // One root can serve all three calls, since each parse fails before it assigns its output.
  Node root;
  const auto yaml = ParseTree(Format::kYaml, "a: [b\n", root);
  ASSERT_TRUE(yaml.has_value());
  // Only a fragment is compared, as the rest of the message is worded by the library. For TOML the
  // line number is fixed at 1 but the column is left open.
  EXPECT_NE(yaml->find("line"), std::string::npos) << *yaml;
  const auto json = ParseTree(Format::kJson, "{\"a\": }", root);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("parse error"), std::string::npos) << *json;
  const auto toml = ParseTree(Format::kToml, "a = \n", root);
  ASSERT_TRUE(toml.has_value());
  EXPECT_NE(toml->find("(line 1, column"), std::string::npos) << *toml;
}

TEST(ParseTree, JsonNestedDeeperThanAThousandLevelsFailsTheLoad) {
  // Builds an object whose one member holds depth lists inside each other. With the outer object,
  // nested(999) is 1000 levels deep and must still load.
  auto nested = [](int depth) {
    return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Node root;
  EXPECT_EQ(ParseTree(Format::kJson, nested(999), root), std::nullopt);
  EXPECT_EQ(ParseTree(Format::kJson, nested(60000), root), "json nested deeper than 1000 levels");
}

TEST(FormatOfPath, UsesTheLastExtensionOfTheLastElement) {
  // Letter case is ignored and only the last dot counts, so corvex.bak.yaml is YAML while
  // corvex.yaml.bak is unknown. A dot in a directory name has no effect, and a name that is
  // nothing but .yaml still has an extension.
  const std::vector<std::pair<std::string, std::optional<Format>>> cases = {
      {"etc/corvex.yaml", Format::kYaml},
      {"etc/corvex.yml", Format::kYaml},
      {"etc/corvex.YML", Format::kYaml},
      {"corvex.Json", Format::kJson},
      {"/abs/corvex.toml", Format::kToml},
      {"corvex.yaml.bak", std::nullopt},
      {"corvex.bak.yaml", Format::kYaml},
      {"corvex.conf", std::nullopt},
      {"corvex", std::nullopt},
      {"etc.yaml/corvex", std::nullopt},
      {"corvex.", std::nullopt},
      {".yaml", Format::kYaml},
  };
  for (const auto& [path, format] : cases) {
    EXPECT_EQ(FormatOfPath(path), format) << path;
  }
}

TEST(Quote, EscapesLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Etcd", R"("Etcd")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnew\nline", R"("tab\tnew\nline")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"初始化", "\"初始化\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(Quote(text), quoted);
  }
}

// The declaration mechanics that the service's own record does not reach.
struct Limits {
  // Starts at 0, not at the declared 0.5, so a test can tell a default applied by LoadTree from a
  // member left alone.
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::string Cert;
  std::string Key;
};

const SchemaOf<Limits>& LimitsSchema() {
  static const auto* schema = new SchemaOf<Limits>({
      Real("Ratio", &Limits::Ratio).Default(0.5).Range(0.0, 1.0),
      TextList("Tags", &Limits::Tags).Optional(),
      Text("Cert", &Limits::Cert).Optional(),
      Text("Key", &Limits::Key).Optional().PairedWith("Cert"),
  });
  return *schema;
}

TEST(FillRecord, RealsListsAndPairingAtTheTop) {
  struct FillCase {
    std::string yaml;
    // The exact failure text, or nullopt when the load must succeed. The ratio is compared only in
    // the second case.
    std::optional<std::string> reason;
    double ratio = 0.5;
  };
  // "{}" stands for a file without keys, because empty text would already fail in ParseTree. An
  // integer is accepted for a real member, but a quoted number is not, and one wrong item fails a
  // whole list. Cert alone fails even though the pairing is declared on Key, so the rule works in
  // both directions.
  const std::vector<FillCase> cases = {
      {"{}", std::nullopt},
      {"Ratio: 1", std::nullopt, 1.0},
      {"Ratio: 0.25", std::nullopt, 0.25},
      {"Ratio: 1.5", "wrong number range setting"},
      {"Ratio: '0.5'", "error: type mismatch for field Ratio"},
      {"Tags: [a, 1]", "error: type mismatch for field Tags"},
      {"Tags: a", "error: type mismatch for field Tags"},
      {"Cert: c", R"(values for "Cert" and "Key" should be both provided or both not in "")"},
      {"{Cert: c, Key: k}", std::nullopt},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    Node tree;
    ASSERT_EQ(ParseTree(Format::kYaml, c.yaml, tree), std::nullopt);
    Limits limits;
    EXPECT_EQ(LoadTree(tree, LimitsSchema(), limits), c.reason);
    if (!c.reason) {
      EXPECT_EQ(limits.Ratio, c.ratio);
    }
  }
}

TEST(FillRecord, ServerSettingsAloneTakeTheFrameworkDefaults) {
  Node tree;
  // Gives just the two keys declared with neither Optional nor Default. Log is not optional
  // either, yet it may be absent because each of its members is.
  ASSERT_EQ(ParseTree(Format::kYaml, "Name: svc\nListenOn: :8080\n", tree), std::nullopt);
  ServerSettings settings;
  ASSERT_EQ(LoadTree(tree, ServerSettingsSchema(), settings), std::nullopt);
  EXPECT_EQ(settings.Name, "svc");
  EXPECT_EQ(settings.Mode, "pro");
  // Log.Mode and the service's own Mode share a key name at different levels. The two values show
  // that neither default leaks into the other.
  EXPECT_EQ(settings.Log.Mode, "console");
  EXPECT_EQ(settings.ListenOn, ":8080");
  EXPECT_EQ(settings.Timeout, 2000);
  EXPECT_EQ(settings.CpuThreshold, 900);
  EXPECT_TRUE(settings.Health);
}

}  // namespace
}  // namespace corvex::framework::config
