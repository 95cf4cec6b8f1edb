#pragma once
// The strict JSON reader. A text is first read into a Node tree that keeps what
// record readers must see and a generic value loses: members in text order
// with repeated keys, and integers apart from floats. Record readers then walk
// the tree with ObjectReader, which refuses a known key given twice and, per
// record, ignores or refuses unknown keys.
//
// Limits: objects and arrays nest at most kMaxDepth deep; the text must be
// UTF-8 without a byte-order mark; nothing may follow the value.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/json_error.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {

inline constexpr int kMaxDepth = 127;

enum class NodeType : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

struct Member;

struct Node {
  NodeType type = NodeType::Null;
  bool boolean = false;
  std::int64_t integer = 0;            // Integer: a negative whole number
  std::uint64_t unsigned_integer = 0;  // Unsigned: a whole number 0 or above
  double number = 0;                   // Float: any number written with a fraction or exponent
  std::string text;                    // String: the decoded text; Float: the literal
  std::vector<Node> elements;          // Array
  std::vector<Member> members;         // Object: text order, repeated keys kept

  bool is_null() const { return type == NodeType::Null; }
};

struct Member {
  std::string key;
  Node value;
};

// Reads one JSON text into a tree.
[[nodiscard]] JsonResult<Node> parse(std::string_view text);

// Checks one JSON text as parse() does, with the same errors, without
// building anything: its cost does not grow with the values the text holds.
[[nodiscard]] JsonResult<void> validate(std::string_view text);

// One member of an object's text: its key decoded, its value's text as it
// stands (a view into the text it was read from).
struct RawMember {
  std::string key;
  std::string_view value;
};

// The members of the object `valid_text` holds, in text order with repeated
// keys, their values left unread; nullopt when the value is not an object.
// `valid_text` must be a text validate() accepted.
[[nodiscard]] std::optional<std::vector<RawMember>> object_members(std::string_view valid_text);

// The texts of the list `valid_list` holds (a text validate() accepted whose
// value is a list), read one by one without a tree. The first element that
// is not a text ends the reading and is answered instead: as read for a
// scalar, an empty list or record of its kind for a nested one.
[[nodiscard]] std::expected<std::vector<std::string>, Node> read_texts(std::string_view valid_list);

// Overwrites every text a tree holds (keys, strings, number literals) with
// zeros, so that no copy of a secret body outlives its reading.
void wipe_tree(Node& node);

// A parsed tree that is wiped when it goes.
struct WipedTree {
  Node root;
  WipedTree() = default;
  explicit WipedTree(Node node) : root(std::move(node)) {}
  WipedTree(const WipedTree&) = delete;
  WipedTree& operator=(const WipedTree&) = delete;
  ~WipedTree() { wipe_tree(root); }
};

// Reads one JSON text into a generic value. Of two equal keys in one object the
// later wins, as a generic value keeps one member per key.
[[nodiscard]] JsonResult<nlohmann::json> parse_value(std::string_view text);

// The generic value of a tree (later of two equal keys wins).
[[nodiscard]] nlohmann::json to_value(const Node& node);

// How a node appears in an error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
[[nodiscard]] std::string describe(const Node& node);

// "invalid type: <describe(node)>, expected <expected>".
[[nodiscard]] JsonError invalid_type(const Node& node, std::string_view expected);

// "unknown variant `x`, expected one of `a`, `b`".
[[nodiscard]] JsonError unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// Scalar readers: type checks only.
[[nodiscard]] JsonResult<std::string> read_string(const Node& node);
[[nodiscard]] JsonResult<bool> read_bool(const Node& node);
[[nodiscard]] JsonResult<std::int64_t> read_i64(const Node& node);
[[nodiscard]] JsonResult<std::uint64_t> read_u64(const Node& node);
[[nodiscard]] JsonResult<double> read_f64(const Node& node);  // any number
[[nodiscard]] JsonResult<Timestamp> read_timestamp(const Node& node);

enum class UnknownKeys : std::uint8_t { Ignore, Refuse };

// One field of a record read member by member, in text order: each member
// whose key names a field is handed to `read` at once (null included), a
// field given twice fails with "duplicate field", and after the last member
// the first required field not seen fails with "missing field". Members with
// other keys are ignored. This is the order in which a streaming reader meets
// the problems of a text, so type errors come before missing fields.
struct FieldSpec {
  std::string_view name;
  bool required;
  std::function<JsonResult<void>(const Node&)> read;
};

// REQUIRES: `object` is an object node.
[[nodiscard]] JsonResult<void> read_fields(const Node& object, std::span<const FieldSpec> fields);

// A record given either as an object (read_fields) or as an array of its
// field values in declared order, which no writer produces: the array holds
// at least `min_elements` and at most `fields.size()` elements, and a missing
// trailing field takes its default. Anything else fails with "invalid type:
// ..., expected <expecting>" (e.g. "struct ReadScope").
[[nodiscard]] JsonResult<void> read_record(const Node& node, std::string_view expecting,
                                           std::span<const FieldSpec> fields, std::size_t min_elements);

// The elements of an array, each read with `read`; null and other values fail
// with "invalid type: ..., expected a sequence".
template <class Read>
auto read_list(const Node& node, Read read)
    -> JsonResult<std::vector<typename std::invoke_result_t<Read, const Node&>::value_type>> {
  using Element = typename std::invoke_result_t<Read, const Node&>::value_type;
  if (node.type != NodeType::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<Element> out;
  out.reserve(node.elements.size());
  for (const Node& element : node.elements) {
    auto value = read(element);
    if (!value) return std::unexpected(std::move(value).error());
    out.push_back(*std::move(value));
  }
  return out;
}

// An enumeration value: a string equal, case included, to one of `names`
// (the enumeration's values in declared order). Another type fails with
// "invalid type: ..., expected variant identifier", another string with
// "unknown variant `x`, expected one of ...".
template <class Enum>
JsonResult<Enum> read_enum(const Node& node, std::span<const std::string_view> names) {
  if (node.type != NodeType::String) return std::unexpected(invalid_type(node, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (node.text == names[i]) return static_cast<Enum>(i);
  }
  return std::unexpected(unknown_variant(node.text, names));
}

// A FieldSpec reader that stores what `read` yields for the member into
// `target`. REQUIRES: `target` outlives the reader.
template <class T, class Read>
std::function<JsonResult<void>(const Node&)> store_into(T& target, Read read) {
  return [&target, read](const Node& node) -> JsonResult<void> {
    auto value = read(node);
    if (!value) return std::unexpected(std::move(value).error());
    target = *std::move(value);
    return {};
  };
}

// As store_into for an optional field: a null member leaves it absent.
template <class T, class Read>
std::function<JsonResult<void>(const Node&)> store_into_optional(std::optional<T>& target, Read read) {
  return [&target, read](const Node& node) -> JsonResult<void> {
    if (node.is_null()) {
      target.reset();
      return {};
    }
    auto value = read(node);
    if (!value) return std::unexpected(std::move(value).error());
    target = *std::move(value);
    return {};
  };
}

// Reads the members of one JSON object as the fields of one record.
// REQUIRES: the node outlives the reader.
class ObjectReader {
 public:
  // Fails with "invalid type: ..., expected <expecting>" unless `node` is an
  // object. `expecting` names the record, e.g. "struct Notebook".
  [[nodiscard]] static JsonResult<ObjectReader> open(const Node& node, std::string_view expecting,
                                                     UnknownKeys unknown);

  // The value of `key`, or nullptr when the key is missing or null.
  // Fails with "duplicate field `key`" when the object holds it twice.
  [[nodiscard]] JsonResult<const Node*> optional(std::string_view key);
  // The value of `key` (null included), or nullptr when the key is missing:
  // for optional fields whose null value must fail to read.
  [[nodiscard]] JsonResult<const Node*> present(std::string_view key) { return find(key); }
  // The value of `key`, which may be null. Fails with "missing field `key`".
  [[nodiscard]] JsonResult<const Node*> required(std::string_view key);

  [[nodiscard]] JsonResult<std::string> required_string(std::string_view key);
  [[nodiscard]] JsonResult<std::optional<std::string>> optional_string(std::string_view key);
  [[nodiscard]] JsonResult<std::int64_t> required_i64(std::string_view key);
  [[nodiscard]] JsonResult<std::optional<std::int64_t>> optional_i64(std::string_view key);
  [[nodiscard]] JsonResult<bool> required_bool(std::string_view key);
  [[nodiscard]] JsonResult<std::optional<bool>> optional_bool(std::string_view key);
  [[nodiscard]] JsonResult<Timestamp> required_timestamp(std::string_view key);
  [[nodiscard]] JsonResult<std::optional<Timestamp>> optional_timestamp(std::string_view key);

  // Under UnknownKeys::Refuse, fails with "unknown field `x`, expected one of
  // ..." when the object holds a key that no call above asked for.
  [[nodiscard]] JsonResult<void> finish() const;

 private:
  ObjectReader(const Node& node, UnknownKeys unknown) : m_node(&node), m_unknown(unknown) {}
  // The member named `key` (nullptr when missing); remembers the key as known.
  [[nodiscard]] JsonResult<const Node*> find(std::string_view key);
  const Node* m_node;
  UnknownKeys m_unknown;
  std::vector<std::string> m_known;  // keys asked for, in order
};

}  // namespace orvo::core::json
