/*
 * Runs the loader on real files and compares the outcome with expected values or an expected
 * failure reason. A case edits a copy of one base document, Render writes it as YAML, JSON or
 * TOML, and the parameterised test loads it from a folder that the fixture makes and removes
 * around each test. The writers decide how YAML spells a text, so the same case can load in one
 * format and fail in another. Situations that rendering cannot produce, such as missing files or
 * broken syntax, have tests of their own.
 */
#include "rpc/internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::rpc::config {
namespace {

using Json = nlohmann::ordered_json;

// The smallest document that loads: every required key, nothing else.
Json BaseDocument() {
  // The checks compare unedited members with these values, so a change here must be repeated
  // there. Json is the ordered variant, which keeps the keys in this order in the YAML and JSON
  // output.
  return Json::parse(R"({
    "Name": "corvex.rpc",
    "ListenOn": "0.0.0.0:8080",
    "Mode": "dev",
    "Mysql": {"Zorva": {"Address": "127.0.0.1:13306", "UserName": "corvex",
                        "PassWord": "corvex-local", "DBName": "corvex",
                        "MaxOpenConns": 30, "MaxIdleConns": 6}},
    "Mongo": {"Lumo": {"MongodbAddr": "127.0.0.1:17117", "Size": 20, "DbName": "lumo"}},
    "RedisAddrs": "newother=127.0.0.1:16379"
  })");
}

// Writes text the way a person writes YAML: block style, and texts left plain
// (unquoted) whenever YAML allows it, so "123456" comes out as 123456.
bool WritesPlain(const std::string& text) {
  // An empty text would leave a blank value, and a first character from this list could start
  // another YAML construct, such as a list item or an alias. The '{' is refused only in first
  // place, so "${HOST}:3306" stays plain.
  if (text.empty() || std::string("-?:{[!&*#|>'\"%@`").find(text[0]) != std::string::npos) {
    return false;
  }
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string("_./:${}=,-").find(c) == std::string::npos) {
      return false;
    }
  }
  // A colon at the end could be read as the mark of a mapping key, so such a text is quoted.
  return text.back() != ':';
}

// Calls itself for nested objects with two more spaces of indent, so Mysql, Zorva and Address
// start at columns 0, 2 and 4. List items go through scalar, which writes a list or object inside
// a list in JSON's flow form.
void WriteYaml(const Json& value, int indent, std::ostringstream& out) {
  const std::string pad(indent, ' ');
  auto scalar = [](const Json& v) {
    // The text "true" or "123456" passes WritesPlain and loses its quotes here, which turns it
    // into a flag or a number for a YAML reader. The cases with a yaml_reason depend on this.
    if (v.is_string() && WritesPlain(v.get<std::string>())) return v.get<std::string>();
    return v.dump();  // JSON's double-quoted form is valid YAML
  };
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // An empty object or list has no lines to put below its key, and a key with nothing after it
      // would read as null. It is therefore written inline as {} or [], which keeps "Mysql.Zorva
      // absent" and the empty host list meaningful in YAML.
      if (item.is_structured() && !item.empty()) {
        out << pad << key << ":\n";
        WriteYaml(item, indent + 2, out);
      } else {
        out << pad << key << ": " << (item.is_structured() ? item.dump() : scalar(item)) << "\n";
      }
    }
  } else {
    for (const auto& item : value) out << pad << "- " << scalar(item) << "\n";
  }
}

// Declared ahead because PushToml and TomlTable call each other, once for each level of nesting.
toml::table TomlTable(const Json& object);

// Converts one value and hands it to the callback for its kind. The callbacks exist because an
// array is filled by push_back and a table by insert under a key, while the walk through the
// levels is the same. A null must not occur: it would reach the scalar callback and end in
// get<int64_t>, which throws.
void PushToml(const Json& value, const std::function<void(toml::array&&)>& put_array,
              const std::function<void(toml::table&&)>& put_table,
              const std::function<void(const Json&)>& put_scalar) {
  if (value.is_object()) {
    put_table(TomlTable(value));
  } else if (value.is_array()) {
    toml::array array;
    for (const auto& item : value) {
      // The inner callbacks append to the local array instead of using the caller's, so nested
      // lists keep their shape. Items may differ in type, as in the host list that holds a text
      // and the number 2379.
      PushToml(
          item, [&](toml::array&& a) { array.push_back(std::move(a)); },
          [&](toml::table&& t) { array.push_back(std::move(t)); },
          [&](const Json& s) {
            if (s.is_string())
              array.push_back(s.get<std::string>());
            else if (s.is_boolean())
              array.push_back(s.get<bool>());
            else if (s.is_number_float())
              array.push_back(s.get<double>());
            else
              array.push_back(s.get<int64_t>());
          });
    }
    put_array(std::move(array));
  } else {
    put_scalar(value);
  }
}

toml::table TomlTable(const Json& object) {
  toml::table table;
  for (const auto& [key, value] : object.items()) {
    PushToml(
        value, [&](toml::array&& a) { table.insert(key, std::move(a)); },
        [&](toml::table&& t) { table.insert(key, std::move(t)); },
        [&](const Json& s) {
          // TOML keeps integers and reals apart, so the JSON kind selects the stored type: 2000.5
          // goes in as a double and 1001 as an int64_t. Storing every number as a double would
          // spoil the integer cases.
          if (s.is_string())
            table.insert(key, s.get<std::string>());
          else if (s.is_boolean())
            table.insert(key, s.get<bool>());
          else if (s.is_number_float())
            table.insert(key, s.get<double>());
          else
            table.insert(key, s.get<int64_t>());
        });
  }
  return table;
}

// An extension other than "json" or "toml" gets YAML, so a new format needs its own branch here as
// well as an entry in the suite's list of extensions.
std::string Render(const Json& document, const std::string& extension) {
  std::ostringstream out;
  if (extension == "json") {
    out << document.dump(2);
  } else if (extension == "toml") {
    out << TomlTable(document);
  } else {
    WriteYaml(document, 0, out);
  }
  return out.str();
}

// Gives each test a folder of its own, so tests running at the same time cannot overwrite each
// other's files.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal. Only after that does it hold the real folder name, which is why
    // dir_ is set last.
    char pattern[] = "/tmp/corvex-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned for loading. Folders in name are not created; they must
    // exist already.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// A change to the base document, loaded in every format. `reason` is the
// expected failure (empty: the file loads, and `check` looks at the result);
// `yaml_reason`, when set, replaces it for YAML, where plain texts are typed.
struct Case {
  std::string name;
  std::function<void(Json&)> edit;
  std::string reason;
  std::function<void(const Config&)> check = nullptr;
  // Optional so that an unset value differs from an empty one: "text true is a flag only in YAML"
  // sets it to "", which means the file loads in YAML although `reason` names a failure for the
  // other formats.
  std::optional<std::string> yaml_reason = std::nullopt;
};

void NoEdit(Json&) {}

// Built on the first call, so the list is ready whether the suite asks for its size, a test asks
// for its name or a running test asks for its entry. Tests refer to entries by index, so the order
// must stay fixed during a run.
const std::vector<Case>& Cases() {
  static const auto* cases = new std::vector<Case>{
      {"base document loads with every default", NoEdit, "",
       [](const Config& c) {
         const auto& s = c.server;
         EXPECT_EQ(s.Name, "corvex.rpc");
         EXPECT_EQ(s.ListenOn, "0.0.0.0:8080");
         EXPECT_EQ(s.Mode, "dev");
         EXPECT_EQ(c.Mode, "dev");
         // Neither Log nor Logx is in the base document, yet both carry their full defaults,
         // unlike the optional records checked further down.
         for (const auto* log : {&s.Log, &c.Logx}) {
           EXPECT_EQ(log->ServiceName, "");
           EXPECT_EQ(log->Mode, "console");
           EXPECT_EQ(log->Encoding, "json");
           EXPECT_EQ(log->Path, "logs");
           EXPECT_EQ(log->Level, "info");
           EXPECT_EQ(log->KeepDays, 0);
           EXPECT_EQ(log->StackCooldownMillis, 100);
           EXPECT_EQ(log->Rotation, "daily");
         }
         // Optional records that are absent stay empty: no defaults inside.
         EXPECT_EQ(s.Prometheus.Port, 0);
         EXPECT_EQ(s.Prometheus.Path, "");
         EXPECT_EQ(s.Telemetry.Batcher, "");
         EXPECT_EQ(s.Telemetry.Sampler, 0.0);
         EXPECT_TRUE(s.Etcd.Hosts.empty());
         EXPECT_EQ(s.Redis.Type, "");
         EXPECT_FALSE(s.Auth);
         EXPECT_FALSE(s.StrictControl);
         EXPECT_EQ(s.Timeout, 2000);
         EXPECT_EQ(s.CpuThreshold, 900);
         EXPECT_TRUE(s.Health);
         EXPECT_EQ(c.Mysql.Zorva.Address, "127.0.0.1:13306");
         EXPECT_EQ(c.Mysql.Zorva.UserName, "corvex");
         EXPECT_EQ(c.Mysql.Zorva.PassWord, "corvex-local");
         EXPECT_EQ(c.Mysql.Zorva.DBName, "corvex");
         EXPECT_EQ(c.Mysql.Zorva.MaxOpenConns, 30);
         EXPECT_EQ(c.Mysql.Zorva.MaxIdleConns, 6);
         EXPECT_EQ(c.Mongo.Lumo.MongodbAddr, "127.0.0.1:17117");
         EXPECT_EQ(c.Mongo.Lumo.Size, 20);
         EXPECT_EQ(c.Mongo.Lumo.DbName, "lumo");
         EXPECT_EQ(c.RedisAddrs, "newother=127.0.0.1:16379");
       }},
      {"present optional records get their own defaults",
       [](Json& d) {
         // A single key makes an optional record present, and the loader then fills in the others:
         // with Host alone, Port becomes 9101 instead of 0 and Path becomes "/metrics" instead of
         // empty.
         d["Prometheus"] = {{"Host", "127.0.0.1"}};
         d["Telemetry"] = {{"Endpoint", "http://127.0.0.1:14268"}, {"Sampler", 1}};
         d["Redis"] = {{"Host", "127.0.0.1:6379"}, {"Key", "apps"}};
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.server.Prometheus.Host, "127.0.0.1");
         EXPECT_EQ(c.server.Prometheus.Port, 9101);
         EXPECT_EQ(c.server.Prometheus.Path, "/metrics");
         EXPECT_EQ(c.server.Telemetry.Batcher, "jaeger");
         EXPECT_EQ(c.server.Telemetry.Sampler, 1.0);  // an integer is a valid real
         EXPECT_EQ(c.server.Redis.Type, "node");
         EXPECT_EQ(c.server.Redis.Key, "apps");
       }},
      {"every key set explicitly",
       [](Json& d) {
         d["Log"] = {{"ServiceName", "svc"},
                     {"Mode", "file"},
                     {"Encoding", "plain"},
                     {"TimeFormat", "2006-01-02"},
                     {"Path", "/var/log"},
                     {"Level", "error"},
                     {"Compress", true},
                     {"KeepDays", 7},
                     {"StackCooldownMillis", 5},
                     {"MaxBackups", 3},
                     {"MaxSize", 10},
                     {"Rotation", "size"}};
         d["MetricsUrl"] = "http://stats";
         d["Telemetry"] = {{"Name", "t"}, {"Sampler", 0.25}, {"Batcher", "grpc"}};
         // The JSON library turns a braced list into an object only when each item is itself a
         // pair that starts with a text. The two plain host texts are not pairs, so they form an
         // array, while the outer list becomes an object.
         d["Etcd"] = {{"Hosts", {"127.0.0.1:2379", "127.0.0.2:2379"}},
                      {"Key", "corvex.rpc"},
                      {"User", "u"},
                      {"Pass", "p"},
                      {"CertFile", "c.pem"},
                      {"CertKeyFile", "k.pem"},
                      {"CACertFile", "ca.pem"},
                      {"InsecureSkipVerify", true}};
         d["Auth"] = true;
         d["Redis"] = {{"Host", "h"}, {"Type", "cluster"}, {"Pass", "x"}, {"Tls", true}};
         d["StrictControl"] = true;
         // The zeros here and the false for Health differ from the defaults 2000, 900 and true, so
         // the case fails if an explicit zero or false is mistaken for an absent key.
         d["Timeout"] = 0;
         d["CpuThreshold"] = 0;
         d["Health"] = false;
       },
       "",
       [](const Config& c) {
         const auto& s = c.server;
         EXPECT_EQ(s.Log.ServiceName, "svc");
         EXPECT_EQ(s.Log.Mode, "file");
         EXPECT_EQ(s.Log.Encoding, "plain");
         EXPECT_EQ(s.Log.TimeFormat, "2006-01-02");
         EXPECT_EQ(s.Log.Path, "/var/log");
         EXPECT_EQ(s.Log.Level, "error");
         EXPECT_TRUE(s.Log.Compress);
         EXPECT_EQ(s.Log.KeepDays, 7);
         EXPECT_EQ(s.Log.StackCooldownMillis, 5);
         EXPECT_EQ(s.Log.MaxBackups, 3);
         EXPECT_EQ(s.Log.MaxSize, 10);
         EXPECT_EQ(s.Log.Rotation, "size");
         EXPECT_EQ(s.MetricsUrl, "http://stats");
         EXPECT_EQ(s.Telemetry.Name, "t");
         EXPECT_EQ(s.Telemetry.Sampler, 0.25);
         EXPECT_EQ(s.Telemetry.Batcher, "grpc");
         EXPECT_EQ(s.Etcd.Hosts, (std::vector<std::string>{"127.0.0.1:2379", "127.0.0.2:2379"}));
         EXPECT_EQ(s.Etcd.Key, "corvex.rpc");
         EXPECT_EQ(s.Etcd.User, "u");
         EXPECT_EQ(s.Etcd.Pass, "p");
         EXPECT_EQ(s.Etcd.CertFile, "c.pem");
         EXPECT_EQ(s.Etcd.CertKeyFile, "k.pem");
         EXPECT_EQ(s.Etcd.CACertFile, "ca.pem");
         EXPECT_TRUE(s.Etcd.InsecureSkipVerify);
         EXPECT_TRUE(s.Auth);
         EXPECT_EQ(s.Redis.Type, "cluster");
         EXPECT_TRUE(s.Redis.Tls);
         EXPECT_TRUE(s.StrictControl);
         EXPECT_EQ(s.Timeout, 0);
         EXPECT_EQ(s.CpuThreshold, 0);
         EXPECT_FALSE(s.Health);
       }},
      {"keys that match no member are ignored",
       [](Json& d) {
         // The unmatched keys sit at the top level, inside the Zorva record and beside it, so
         // ignoring them is tried at three depths.
         d["Unknown"] = {{"Deep", {1, 2}}};
         d["Mysql"]["Zorva"]["DB"] = "open connection";
         d["Mysql"]["Extra"] = 1;
       },
       ""},
      {"environment references stay as written",
       [](Json& d) { d["Mysql"]["Zorva"]["Address"] = "${HOST}:3306"; }, "",
       [](const Config& c) { EXPECT_EQ(c.Mysql.Zorva.Address, "${HOST}:3306"); }},
      {"empty texts count as present", [](Json& d) { d["Mysql"]["Zorva"]["PassWord"] = ""; }, "",
       [](const Config& c) { EXPECT_EQ(c.Mysql.Zorva.PassWord, ""); }},
      {"registry with an empty host list loads",
       [](Json& d) {
         // Json::array() is needed because the brace syntax cannot express an empty list. Being
         // present is enough for Hosts: this loads, while a registry without the key is rejected
         // in a later case.
         d["Etcd"] = {{"Hosts", Json::array()}, {"Key", "corvex.rpc"}};
       },
       "",
       [](const Config& c) {
         EXPECT_TRUE(c.server.Etcd.Hosts.empty());
         EXPECT_EQ(c.server.Etcd.Key, "corvex.rpc");
       }},
      {"range bounds are included", [](Json& d) { d["CpuThreshold"] = 1000; }, "",
       [](const Config& c) { EXPECT_EQ(c.server.CpuThreshold, 1000); }},

      {"Mode absent", [](Json& d) { d.erase("Mode"); }, "field Mode is not set"},
      {"Mode absent although Log.Mode is set",
       [](Json& d) {
         // Keys are matched by their whole path, so Log.Mode cannot stand in for the required Mode
         // at the top level.
         d.erase("Mode");
         d["Log"] = {{"Mode", "console"}};
       },
       "field Mode is not set"},
      {"Mode not allowed", [](Json& d) { d["Mode"] = "prod"; },
       R"(error: value "prod" is not defined in options "[dev test rt pre pro]")"},
      {"Name absent", [](Json& d) { d.erase("Name"); }, "field Name is not set"},
      {"first failure in processing order wins",
       [](Json& d) {
         // Erased in the reverse of the order in which they are checked. Name belongs to the
         // embedded server settings, which come first in the schema, so its absence is reported
         // before that of Mysql or RedisAddrs.
         d.erase("RedisAddrs");
         d.erase("Mysql");
         d.erase("Name");
       },
       "field Name is not set"},
      {"ListenOn absent", [](Json& d) { d.erase("ListenOn"); }, "field ListenOn is not set"},
      {"key in another case is ignored",
       [](Json& d) {
         // The key "listenOn" matches no member and is skipped like an unknown one, so the message
         // is the one for an absent key.
         d.erase("ListenOn");
         d["listenOn"] = "0.0.0.0:8080";
       },
       "field ListenOn is not set"},
      {"RedisAddrs absent", [](Json& d) { d.erase("RedisAddrs"); }, "field RedisAddrs is not set"},
      {"Mysql absent", [](Json& d) { d.erase("Mysql"); }, R"("Mysql" is not set)"},
      {"Mysql.Zorva absent", [](Json& d) { d["Mysql"] = Json::object(); },
       R"("Mysql.Zorva" is not set)"},
      {"Mongo absent", [](Json& d) { d.erase("Mongo"); }, R"("Mongo" is not set)"},
      {"Mysql.Zorva.MaxIdleConns absent",
       [](Json& d) { d["Mysql"]["Zorva"].erase("MaxIdleConns"); },
       "field Mysql.Zorva.MaxIdleConns is not set"},
      {"Mongo.Lumo.DbName absent", [](Json& d) { d["Mongo"]["Lumo"].erase("DbName"); },
       "field Mongo.Lumo.DbName is not set"},
      {"number as password", [](Json& d) { d["Mysql"]["Zorva"]["PassWord"] = 123456; },
       "error: type mismatch for field Mysql.Zorva.PassWord"},
      {"all-digit password text", [](Json& d) { d["Mysql"]["Zorva"]["PassWord"] = "123456"; }, "",
       [](const Config& c) { EXPECT_EQ(c.Mysql.Zorva.PassWord, "123456"); },
       // Written plain in YAML it is a number.
       "error: type mismatch for field Mysql.Zorva.PassWord"},
      {"flag written as text", [](Json& d) { d["Auth"] = "yes"; },
       "error: type mismatch for field Auth"},
      {"text true is a flag only in YAML", [](Json& d) { d["Health"] = "true"; },
       "error: type mismatch for field Health",
       [](const Config& c) { EXPECT_TRUE(c.server.Health); }, ""},
      {"integer written as text", [](Json& d) { d["Mongo"]["Lumo"]["Size"] = "twenty"; },
       "error: type mismatch for field Mongo.Lumo.Size"},
      {"integer written as real", [](Json& d) { d["Timeout"] = 2000.5; },
       "error: type mismatch for field Timeout"},
      {"real written as text",
       [](Json& d) {
         d["Telemetry"] = {{"Sampler", "half"}};
       },
       "error: type mismatch for field Telemetry.Sampler"},
      {"record written as text", [](Json& d) { d["Log"] = "console"; },
       "error: type mismatch for field Log"},
      {"CpuThreshold above range", [](Json& d) { d["CpuThreshold"] = 1001; },
       "wrong number range setting"},
      {"CpuThreshold below range", [](Json& d) { d["CpuThreshold"] = -1; },
       "wrong number range setting"},
      {"registry without Hosts",
       [](Json& d) {
         // An absent list is reported as a type mismatch, unlike an absent text such as Key, which
         // is reported as not set.
         d["Etcd"] = {{"Key", "corvex.rpc"}};
       },
       "error: type mismatch for field Etcd.Hosts"},
      {"registry hosts not a list",
       [](Json& d) {
         d["Etcd"] = {{"Hosts", "127.0.0.1:2379"}, {"Key", "k"}};
       },
       "error: type mismatch for field Etcd.Hosts"},
      {"registry host that is a number",
       [](Json& d) {
         // One wrong item fails the whole list, and the message names the list without the
         // position of the item.
         d["Etcd"] = {{"Hosts", {"127.0.0.1:2379", 2379}}, {"Key", "k"}};
       },
       "error: type mismatch for field Etcd.Hosts"},
      {"registry without Key",
       [](Json& d) {
         d["Etcd"] = {{"Hosts", {"127.0.0.1:2379"}}};
       },
       "field Etcd.Key is not set"},
      {"CertFile without CertKeyFile",
       [](Json& d) {
         // Hosts and Key are given so that no other failure can come first, and CACertFile is
         // given so that only the pair of CertFile and CertKeyFile is broken.
         d["Etcd"] = {{"Hosts", {"h"}}, {"Key", "k"}, {"CertFile", "c"}, {"CACertFile", "a"}};
       },
       R"(values for "CertFile" and "CertKeyFile" should be both provided or both not in "Etcd")"},
      {"CertKeyFile without CertFile",
       [](Json& d) {
         // Without CertFile both pairs are broken, since CACertFile is set too. The expected text
         // shows that the pair with CertKeyFile is the one reported.
         d["Etcd"] = {{"Hosts", {"h"}}, {"Key", "k"}, {"CertKeyFile", "k"}, {"CACertFile", "a"}};
       },
       R"(values for "CertFile" and "CertKeyFile" should be both provided or both not in "Etcd")"},
      {"CertFile without CACertFile",
       [](Json& d) {
         d["Etcd"] = {{"Hosts", {"h"}}, {"Key", "k"}, {"CertFile", "c"}, {"CertKeyFile", "k"}};
       },
       R"(values for "CertFile" and "CACertFile" should be both provided or both not in "Etcd")"},
      {"Logx checked although unused",
       [](Json& d) {
         d["Logx"] = {{"Mode", "stdout"}};
       },
       R"(error: value "stdout" is not defined in options "[console file volume]")"},
      {"Log.Encoding not allowed",
       [](Json& d) {
         d["Log"] = {{"Encoding", "xml"}};
       },
       R"(error: value "xml" is not defined in options "[json plain]")"},
      {"Log.Level not allowed",
       [](Json& d) {
         d["Log"] = {{"Level", "warn"}};
       },
       R"(error: value "warn" is not defined in options "[debug info error severe]")"},
      {"Log.Rotation not allowed",
       [](Json& d) {
         d["Log"] = {{"Rotation", "hourly"}};
       },
       R"(error: value "hourly" is not defined in options "[daily size]")"},
      {"Telemetry.Batcher not allowed",
       [](Json& d) {
         d["Telemetry"] = {{"Batcher", "kafka"}};
       },
       R"(error: value "kafka" is not defined in options "[jaeger zipkin grpc]")"},
      {"Redis.Type not allowed",
       [](Json& d) {
         // Host has to be set, because it is required as soon as a Redis record is present and its
         // absence would be a second failure.
         d["Redis"] = {{"Host", "h"}, {"Type", "sentinel"}};
       },
       R"(error: value "sentinel" is not defined in options "[node cluster]")"},
      {"Redis without Host",
       [](Json& d) {
         d["Redis"] = {{"Key", "apps"}};
       },
       "field Redis.Host is not set"},
  };
  return *cases;
}

// The parameter is an index into Cases() and a file extension, which also selects the format in
// Render.
class ConfigCases : public ConfigFiles,
                    public ::testing::WithParamInterface<std::tuple<size_t, std::string>> {};

TEST_P(ConfigCases, LoadsOrFailsWithTheExactReason) {
  const auto& [index, extension] = GetParam();
  const Case& c = Cases()[index];
  Json document = BaseDocument();
  c.edit(document);
  const std::string text = Render(document, extension);
  const std::string path = Write("corvex." + extension, text);
  // Set before the load, so a failed assertion, including one inside a case's check, prints the
  // case and the rendered text it came from.
  SCOPED_TRACE(c.name + " in " + path + ":\n" + text);

  // For "all-digit password text" this gives the type mismatch in YAML and an empty text, meaning
  // success, in JSON and TOML.
  const std::string expected = extension == "yaml" && c.yaml_reason ? *c.yaml_reason : c.reason;
  Config config;
  // A marker that no case puts into its document. If it is still there after a failed load, the
  // loader did not write this member; a successful load replaces it.
  config.RedisAddrs = "untouched";
  const std::optional<std::string> reason = Load(path, config);
  if (expected.empty()) {
    // ASSERT_EQ leaves the test on an unexpected failure, so check never looks at a record that
    // was not filled.
    ASSERT_EQ(reason, std::nullopt);
    if (c.check) c.check(config);
  } else {
    // An empty optional is unequal to any text, so a load that succeeds against expectation fails
    // here too.
    EXPECT_EQ(reason, expected);
    EXPECT_EQ(config.RedisAddrs, "untouched") << "a failed load must not touch the record";
  }
}

// Yields three tests for each entry of Cases(); the end of the index range is excluded, so the
// last index is size() - 1.
INSTANTIATE_TEST_SUITE_P(AllFormats, ConfigCases,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()),
                                            ::testing::Values(std::string("yaml"),
                                                              std::string("json"),
                                                              std::string("toml"))),
                         [](const auto& info) {
                           std::string name = Cases()[std::get<0>(info.param)].name + "_" +
                                              std::get<1>(info.param);
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "Mode absent_yaml" becomes "Mode_absent_yaml".
                           // Names must also be unique, so two cases must differ in more than
                           // spaces or punctuation.
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Cases where the file itself, not its content, decides.
// Cases where the file itself decides: its name, its presence, or a YAML
// spelling that the renderer above never writes.
TEST_F(ConfigFiles, FileLevelCases) {
  const std::string yaml = Render(BaseDocument(), "yaml");
  // Swaps the password line in a copy of the rendered YAML. The spelling brings its own leading
  // space: " ~" gives "PassWord: ~" and "" gives "PassWord:". The renderer must leave corvex-local
  // unquoted, or find returns npos and replace throws.
  auto with_password = [&yaml](const std::string& spelling) {
    const std::string line = "PassWord: corvex-local";
    std::string text = yaml;
    return text.replace(text.find(line), line.size(), "PassWord:" + spelling);
  };
  struct FileCase {
    std::string name;
    std::string file;
    std::string text;                       // empty: the file is not written
    std::string reason;                     // "{path}" stands for the file's path; empty: loads
    std::string password = "corvex-local";  // when it loads
  };
  // The missing .conf file expects the open error, which shows that the file is read before its
  // extension is judged. The empty YAML case contains a line break because an empty text here
  // means that no file is written.
  const std::vector<FileCase> cases = {
      {"upper-case extension is YAML", "corvex.YML", yaml, ""},
      {"yml extension", "corvex.yml", yaml, ""},
      {"unsupported extension", "corvex.conf", yaml, "unrecognized file type: {path}"},
      {"no extension", "corvex", yaml, "unrecognized file type: {path}"},
      {"dot in a folder name only", "etc.d/corvex", yaml, "unrecognized file type: {path}"},
      {"missing file is read first", "missing.conf", "", "open {path}: no such file or directory"},
      {"missing YAML file", "missing.yaml", "", "open {path}: no such file or directory"},
      {"folder instead of a file", "etc.d", "", "read {path}: is a directory"},
      {"top-level YAML list", "list.yaml", "- Name: corvex\n",
       "only map-like configs are supported"},
      {"top-level YAML scalar", "scalar.yaml", "corvex\n", "only map-like configs are supported"},
      {"empty YAML file", "empty.yaml", "\n", "only map-like configs are supported"},
      {"quoted digits in YAML are text", "quoted.yaml", with_password(" '123456'"), "", "123456"},
      {"empty YAML value is empty text", "blank.yaml", with_password(""), "", ""},
      {"YAML null is empty text", "null.yaml", with_password(" ~"), "", ""},
  };
  // Has to come before the loop: Write cannot create the folder that "etc.d/corvex" needs, and
  // another case loads the folder itself.
  std::filesystem::create_directories(dir_ + "/etc.d");
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.text.empty() ? dir_ + "/" + c.file : Write(c.file, c.text);
    Config config;
    const std::optional<std::string> reason = Load(path, config);
    if (c.reason.empty()) {
      ASSERT_EQ(reason, std::nullopt);
      EXPECT_EQ(config.Mysql.Zorva.PassWord, c.password);
      continue;
    }
    std::string expected = c.reason;
    // The 6 is the length of "{path}". The path is known only at run time because the folder name
    // is random.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(reason, expected);
  }
}

// The messages come from three different parsers, so the test does not fix their wording. It only
// asks for a message that is not empty and not about an absent key.
TEST_F(ConfigFiles, SyntaxErrorsReportTheParserMessage) {
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"broken.json", "{\"Name\": \"corvex.rpc\",}"},
      {"broken.toml", "Name = \"corvex.rpc\nListenOn = 1"},
      {"broken.yaml", "Name: [corvex\n"},
  };
  for (const auto& [file, text] : broken) {
    SCOPED_TRACE(file);
    Config config;
    const std::optional<std::string> reason = Load(Write(file, text), config);
    // Stops the test if the load succeeded, because the next lines dereference reason.
    ASSERT_TRUE(reason.has_value());
    EXPECT_FALSE(reason->empty());
    // "not set" would mean that parsing went through and the schema check found a key absent, so
    // the syntax error would have been missed.
    EXPECT_EQ(reason->find("not set"), std::string::npos) << *reason;
  }
}

TEST_F(ConfigFiles, ShippedConfigurationLoads) {
  Config config;
  // CORVEX_SOURCE_DIR must be defined by the build as a string literal that names the root of the
  // source tree.
  const std::string path = std::string(CORVEX_SOURCE_DIR) + "/etc/corvex.yaml";
  ASSERT_EQ(Load(path, config), std::nullopt);
  EXPECT_EQ(config.server.ListenOn, "0.0.0.0:8080");
  EXPECT_EQ(config.Mode, "dev");
  // Looks only for the pool code, so the address behind it can change without breaking the test.
  EXPECT_NE(config.RedisAddrs.find("newother="), std::string::npos);
}

}  // namespace
}  // namespace corvex::rpc::config
