// Declarative loading of configuration records.
//
// Each record type has ONE declaration, a Schema, that lists its members in
// processing order; that list alone drives loading, defaults and checks. A
// member is declared in one line:
//
//   Text("Mode", &LogSettings::Mode).Default("console").Options({"console", "file", "volume"}),
//   Integer("CpuThreshold", &ServerSettings::CpuThreshold).Default(900).Range(0, 1000),
//   Nested("Etcd", &ServerSettings::Etcd, RegistrySettingsSchema()).Optional(),
//
// Members are required unless declared Optional() or given a Default(). Keys
// are the member names, matched exactly (case-sensitive); keys that match no
// member are ignored. An embedded record (Embedded, EmbeddedBase) reads its
// keys from the enclosing mapping and adds no segment to the dotted paths.
//
// Loading fills members in declaration order and stops at the first failure,
// whose reason is one of:
//   error: type mismatch for field <path>
//   error: value "<value>" is not defined in options "[a b c]"
//   wrong number range setting
//   values for "<key>" and "<key>" should be both provided or both not in "<path>"
//   field <path> is not set           (text, number or flag)
//   "<path>" is not set               (record with a member that must be present)
// where <path> is the dotted path of the member (Mysql.Zorva.Address) and the
// double-quoted items are quoted and escaped as Go's %q does.
//
// Kinds: a text member takes only text (an empty YAML value counts as empty
// text; a number is a mismatch), an integer member only an integer number, a
// real member a real or an integer number, a flag true or false, a text list a
// list whose items are all text. An absent required list is reported as a type
// mismatch. A record that is absent stays empty when Optional (its defaults are
// not applied); otherwise it fails when one of its members must be present and
// is filled from an empty mapping (so its defaults apply) when none must.
//
// Record types start zero-valued (value-initialised, no member initialisers):
// the declaration is the only source of defaults. Schemas are immutable after
// construction and safe to share between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/config/tree.h"

namespace corvex::framework::config {

enum class Kind { kText, kInteger, kFlag, kReal, kTextList, kRecord, kEmbedded };
enum class Presence { kRequired, kOptional, kDefault };

class Schema;

// One declared member, type-erased: the loader reaches the member through
// `member`, which maps the address of the record to the address of the member.
class Field {
 public:
  using Scalar = std::variant<std::monostate, std::string, int64_t, bool, double>;

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  Presence presence() const { return presence_; }
  const Scalar& default_value() const { return default_; }
  const std::vector<std::string>& options() const { return options_; }
  const std::optional<std::pair<double, double>>& range() const { return range_; }
  const std::string& paired_with() const { return paired_with_; }
  const Schema* record() const { return record_; }
  void* MemberOf(void* record) const { return member_(record); }

 protected:
  Field(std::string name, Kind kind, std::function<void*(void*)> member, const Schema* record)
      : name_(std::move(name)), kind_(kind), member_(std::move(member)), record_(record) {}

  std::string name_;
  Kind kind_;
  Presence presence_ = Presence::kRequired;
  Scalar default_;
  std::vector<std::string> options_;
  std::optional<std::pair<double, double>> range_;  // inclusive
  std::string paired_with_;
  std::function<void*(void*)> member_;
  const Schema* record_ = nullptr;  // kRecord and kEmbedded; schemas live for the program
};

// The declaration builder of a member whose C++ type is T; the refinements
// that make sense only for some kinds exist only for those types.
template <typename T>
class FieldOf : public Field {
 public:
  FieldOf(std::string name, Kind kind, std::function<void*(void*)> member,
          const Schema* record = nullptr)
      : Field(std::move(name), kind, std::move(member), record) {}

  // Absent: the member stays empty, zero or false (a record: entirely empty).
  FieldOf& Optional() {
    presence_ = Presence::kOptional;
    return *this;
  }

  // Absent: the member takes this value.
  FieldOf& Default(T value) requires(std::same_as<T, std::string> || std::same_as<T, int64_t> ||
                                     std::same_as<T, bool> || std::same_as<T, double>) {
    presence_ = Presence::kDefault;
    default_ = std::move(value);
    return *this;
  }

  // Present: the text must be one of these.
  FieldOf& Options(std::vector<std::string> allowed) requires std::same_as<T, std::string> {
    options_ = std::move(allowed);
    return *this;
  }

  // Present: the number must lie within [low, high].
  FieldOf& Range(T low, T high) requires(std::same_as<T, int64_t> || std::same_as<T, double>) {
    range_ = std::pair<double, double>(static_cast<double>(low), static_cast<double>(high));
    return *this;
  }

  // This key must be present exactly when the sibling key `other` is.
  FieldOf& PairedWith(std::string other) {
    paired_with_ = std::move(other);
    return *this;
  }
};

// The declaration of one record type: its members in processing order.
class Schema {
 public:
  explicit Schema(std::vector<Field> fields) : fields_(std::move(fields)) {}

  const std::vector<Field>& fields() const { return fields_; }

  // Whether absence of this record's mapping makes some member fail.
  bool HasRequiredMember() const;

 private:
  std::vector<Field> fields_;
};

// A Schema that states which record type it describes, so that nesting one
// record in another is checked by the compiler.
template <typename R>
class SchemaOf : public Schema {
 public:
  using Schema::Schema;
};

namespace internal {
template <typename R, typename M>
std::function<void*(void*)> Accessor(M R::*member) {
  return [member](void* record) -> void* { return &(static_cast<R*>(record)->*member); };
}
}  // namespace internal

template <typename R>
FieldOf<std::string> Text(std::string name, std::string R::*member) {
  return {std::move(name), Kind::kText, internal::Accessor(member)};
}

template <typename R>
FieldOf<int64_t> Integer(std::string name, int64_t R::*member) {
  return {std::move(name), Kind::kInteger, internal::Accessor(member)};
}

template <typename R>
FieldOf<bool> Flag(std::string name, bool R::*member) {
  return {std::move(name), Kind::kFlag, internal::Accessor(member)};
}

template <typename R>
FieldOf<double> Real(std::string name, double R::*member) {
  return {std::move(name), Kind::kReal, internal::Accessor(member)};
}

template <typename R>
FieldOf<std::vector<std::string>> TextList(std::string name, std::vector<std::string> R::*member) {
  return {std::move(name), Kind::kTextList, internal::Accessor(member)};
}

// A record under a key of its own.
template <typename R, typename M>
FieldOf<M> Nested(std::string name, M R::*member, const SchemaOf<M>& schema) {
  return {std::move(name), Kind::kRecord, internal::Accessor(member), &schema};
}

// A record member whose keys sit in the enclosing mapping.
template <typename R, typename M>
FieldOf<M> Embedded(M R::*member, const SchemaOf<M>& schema) {
  return {"", Kind::kEmbedded, internal::Accessor(member), &schema};
}

// A base class of R whose keys sit in R's mapping.
template <typename R, typename Base>
requires std::derived_from<R, Base> FieldOf<Base> EmbeddedBase(const SchemaOf<Base>& schema) {
  return {"", Kind::kEmbedded,
          [](void* record) -> void* { return static_cast<Base*>(static_cast<R*>(record)); },
          &schema};
}

// Fills *record (of the type that schema describes) from a mapping; returns
// the reason of the first failure, nullopt on success.
std::optional<std::string> FillRecord(const Schema& schema, const Node& mapping, void* record);

// Fills out from an already parsed tree. out is written only on success.
template <typename R>
std::optional<std::string> LoadTree(const Node& tree, const SchemaOf<R>& schema, R& out) {
  R fresh{};
  if (auto failure = FillRecord(schema, tree, &fresh)) return failure;
  out = std::move(fresh);
  return std::nullopt;
}

// Reads and parses the file at path (tree.h: ReadTree) and fills out from it.
// out is written only on success.
template <typename R>
std::optional<std::string> LoadFile(const std::string& path, const SchemaOf<R>& schema, R& out) {
  Node tree;
  if (auto failure = ReadTree(path, tree)) return failure;
  return LoadTree(tree, schema, out);
}

// Go's %q of a text: double quotes, with backslash escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view text);

}  // namespace corvex::framework::config
