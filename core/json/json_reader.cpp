#include "core/json/json_reader.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/secret_text.h"

namespace orvo::core::json {
namespace {

// Builds a Node tree from nlohmann's SAX events. Returning false stops the
// parser; the reason is kept in m_error. Without `build` it only checks: the
// same limits and errors, nothing kept.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(bool build = true) : m_build(build) {}

  bool null() { return put(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.type = NodeType::Boolean;
    n.boolean = value;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    Node n;
    n.type = NodeType::Integer;
    n.integer = value;
    return put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n;
    n.type = NodeType::Unsigned;
    n.unsigned_integer = value;
    return put(std::move(n));
  }
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    if (!std::isfinite(value)) return stop("number out of range");
    Node n;
    n.type = NodeType::Float;
    n.number = value;
    n.text = literal;
    return put(std::move(n));
  }
  bool string(json::string_t& value) {
    Node n;
    n.type = NodeType::String;
    n.text = std::move(value);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return stop("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(NodeType::Object); }
  bool start_array(std::size_t) { return open(NodeType::Array); }
  bool key(json::string_t& name) {
    if (!m_build) return true;
    m_stack.back()->members.push_back(Member{std::move(name), Node{}});
    m_pending_key = true;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (m_error.empty()) {
      // Drop the library's "[json.exception.parse_error.101] " prefix.
      std::string_view what = ex.what();
      if (const auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
      m_error = std::string(what);
    }
    return false;
  }

  Node& root() { return m_root; }
  const std::string& error() const { return m_error; }

 private:
  bool stop(std::string message) {
    m_error = std::move(message);
    return false;
  }

  // Places a finished value at the current position and returns where it went.
  Node* place(Node&& node) {
    if (m_stack.empty()) {
      m_root = std::move(node);
      return &m_root;
    }
    Node& parent = *m_stack.back();
    if (parent.type == NodeType::Array) {
      parent.elements.push_back(std::move(node));
      return &parent.elements.back();
    }
    m_pending_key = false;
    parent.members.back().value = std::move(node);
    return &parent.members.back().value;
  }

  bool put(Node&& node) {
    if (m_build) place(std::move(node));
    return true;
  }

  bool open(NodeType type) {
    if (static_cast<int>(m_stack.size()) >= kMaxDepth) return stop("recursion limit exceeded");
    if (!m_build) {
      m_stack.push_back(nullptr);
      return true;
    }
    Node n;
    n.type = type;
    // Children are appended in place; the parent's vector does not move while
    // a child is open, because only the innermost container grows.
    m_stack.push_back(place(std::move(n)));
    return true;
  }

  bool close() {
    m_stack.pop_back();
    return true;
  }

  bool m_build;
  Node m_root;
  std::vector<Node*> m_stack;
  bool m_pending_key = false;
  std::string m_error;
};

// Reads the texts of a list from nlohmann's SAX events; the first element
// that is not a text stops the parser and is kept.
class TextListReader {
 public:
  using json = nlohmann::json;

  bool null() {
    return other([](TreeBuilder& one) { return one.null(); });
  }
  bool boolean(bool value) {
    return other([value](TreeBuilder& one) { return one.boolean(value); });
  }
  bool number_integer(json::number_integer_t value) {
    return other([value](TreeBuilder& one) { return one.number_integer(value); });
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return other([value](TreeBuilder& one) { return one.number_unsigned(value); });
  }
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    return other([&](TreeBuilder& one) { return one.number_float(value, literal); });
  }
  bool string(json::string_t& value) {
    m_texts.push_back(std::move(value));
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return nested(NodeType::Object); }
  bool start_array(std::size_t) { return m_open ? nested(NodeType::Array) : (m_open = true); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<std::string>& texts() { return m_texts; }
  std::optional<Node>& first_other() { return m_other; }

 private:
  template <class Read>
  bool other(Read read) {
    TreeBuilder one;
    read(one);
    m_other = std::move(one.root());
    return false;
  }

  bool nested(NodeType type) {
    Node empty;
    empty.type = type;
    m_other = std::move(empty);
    return false;
  }

  bool m_open = false;
  std::vector<std::string> m_texts;
  std::optional<Node> m_other;
};

std::string join_backticked(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The list of accepted names, worded by how many there are.
std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  return fmt::format("expected one of {}", join_backticked(names));
}

}  // namespace

void wipe_tree(Node& node) {
  core::wipe(node.text);
  for (Node& element : node.elements) wipe_tree(element);
  for (Member& member : node.members) {
    core::wipe(member.key);
    wipe_tree(member.value);
  }
}

namespace {

JsonResult<void> read_into(std::string_view text, TreeBuilder& builder) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonError{"a byte-order mark is not allowed before a JSON value"});
  }
  // No JSON text holds a raw NUL byte (inside a string it must be escaped),
  // and the parser below would take one for the end of the text, reading
  // whatever follows it as absent.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(JsonError{"a NUL byte is not allowed in a JSON text"});
  }
  const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return std::unexpected(JsonError{builder.error().empty() ? "invalid JSON" : builder.error()});
  }
  return {};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Past the string whose opening quote is at `at`.
std::size_t past_string(std::string_view text, std::size_t at) {
  for (++at; text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// Past the value that begins at `at` (a valid text: every bracket closes).
std::size_t past_value(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first == '"') return past_string(text, at);
  if (first != '[' && first != '{') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !is_space(text[at]))
      ++at;
    return at;
  }
  int depth = 0;
  while (true) {
    const char c = text[at];
    if (c == '"') {
      at = past_string(text, at);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return at + 1;
    ++at;
  }
}

}  // namespace

JsonResult<Node> parse(std::string_view text) {
  TreeBuilder builder;
  TRY(read_into(text, builder));
  return std::move(builder.root());
}

JsonResult<void> validate(std::string_view text) {
  TreeBuilder checker(/*build=*/false);
  return read_into(text, checker);
}

std::optional<std::vector<RawMember>> object_members(std::string_view valid_text) {
  std::size_t at = skip_space(valid_text, 0);
  if (at >= valid_text.size() || valid_text[at] != '{') return std::nullopt;
  std::vector<RawMember> members;
  at = skip_space(valid_text, at + 1);
  while (valid_text[at] == '"') {
    const std::size_t key_end = past_string(valid_text, at);
    const std::string_view quoted = valid_text.substr(at, key_end - at);
    RawMember member;
    // A key without escapes is its own text; one with escapes is decoded as the reader decodes it.
    member.key = quoted.find('\\') == std::string_view::npos
                     ? std::string(quoted.substr(1, quoted.size() - 2))
                     : std::move(parse(quoted)->text);
    at = skip_space(valid_text, skip_space(valid_text, key_end) + 1);  // past the colon
    const std::size_t value_end = past_value(valid_text, at);
    member.value = valid_text.substr(at, value_end - at);
    members.push_back(std::move(member));
    at = skip_space(valid_text, value_end);
    if (valid_text[at] != ',') break;
    at = skip_space(valid_text, at + 1);
  }
  return members;
}

std::expected<std::vector<std::string>, Node> read_texts(std::string_view valid_list) {
  TextListReader reader;
  (void)nlohmann::json::sax_parse(valid_list, &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (reader.first_other()) return std::unexpected(std::move(*reader.first_other()));
  return std::move(reader.texts());
}

nlohmann::json to_value(const Node& node) {
  switch (node.type) {
    case NodeType::Null: return nullptr;
    case NodeType::Boolean: return node.boolean;
    case NodeType::Integer: return node.integer;
    case NodeType::Unsigned: return node.unsigned_integer;
    case NodeType::Float: return node.number;
    case NodeType::String: return node.text;
    case NodeType::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& element : node.elements) out.push_back(to_value(element));
      return out;
    }
    case NodeType::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& member : node.members) out[member.key] = to_value(member.value);
      return out;
    }
  }
  std::unreachable();
}

JsonResult<nlohmann::json> parse_value(std::string_view text) {
  const Node node = TRY(parse(text));
  return to_value(node);
}

std::string describe(const Node& node) {
  switch (node.type) {
    case NodeType::Null: return "null";
    case NodeType::Boolean: return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case NodeType::Integer: return fmt::format("integer `{}`", node.integer);
    case NodeType::Unsigned: return fmt::format("integer `{}`", node.unsigned_integer);
    case NodeType::Float: return fmt::format("floating point `{}`", node.text);
    case NodeType::String: {
      // Quote at most a short prefix: error texts must not carry user content.
      if (node.text.size() > 32) return fmt::format("a string of {} bytes", node.text.size());
      std::string shown;
      append_json_string(shown, node.text);
      return "string " + shown;
    }
    case NodeType::Array: return "sequence";
    case NodeType::Object: return "map";
  }
  std::unreachable();
}

JsonError invalid_type(const Node& node, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe(node), expected)};
}

JsonError unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string shown = found.size() <= 64 ? std::string(found) : "…";
  if (expected.empty()) return JsonError{fmt::format("unknown variant `{}`, there are no variants", shown)};
  return JsonError{fmt::format("unknown variant `{}`, {}", shown, expected_list(expected))};
}

JsonResult<std::string> read_string(const Node& node) {
  if (node.type != NodeType::String) return std::unexpected(invalid_type(node, "a string"));
  return node.text;
}

JsonResult<bool> read_bool(const Node& node) {
  if (node.type != NodeType::Boolean) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

JsonResult<std::int64_t> read_i64(const Node& node) {
  if (node.type == NodeType::Integer) return node.integer;
  if (node.type == NodeType::Unsigned) {
    if (node.unsigned_integer > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(
          JsonError{fmt::format("invalid value: integer `{}`, expected i64", node.unsigned_integer)});
    }
    return static_cast<std::int64_t>(node.unsigned_integer);
  }
  return std::unexpected(invalid_type(node, "i64"));
}

JsonResult<std::uint64_t> read_u64(const Node& node) {
  if (node.type == NodeType::Unsigned) return node.unsigned_integer;
  if (node.type == NodeType::Integer) {
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected u64", node.integer)});
  }
  return std::unexpected(invalid_type(node, "u64"));
}

JsonResult<double> read_f64(const Node& node) {
  switch (node.type) {
    case NodeType::Float: return node.number;
    case NodeType::Integer: return static_cast<double>(node.integer);
    case NodeType::Unsigned: return static_cast<double>(node.unsigned_integer);
    default: return std::unexpected(invalid_type(node, "f64"));
  }
}

JsonResult<Timestamp> read_timestamp(const Node& node) {
  if (node.type != NodeType::String)
    return std::unexpected(invalid_type(node, "an RFC 3339 formatted date and time string"));
  auto parsed = Timestamp::parse_rfc3339(node.text);
  if (!parsed) return std::unexpected(JsonError{std::move(parsed.error().message)});
  return *parsed;
}

JsonResult<void> read_fields(const Node& object, std::span<const FieldSpec> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : object.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != member.key) continue;
      if (seen[i]) return std::unexpected(JsonError{fmt::format("duplicate field `{}`", member.key)});
      seen[i] = true;
      TRY(fields[i].read(member.value));
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(JsonError{fmt::format("missing field `{}`", fields[i].name)});
    }
  }
  return {};
}

JsonResult<void> read_record(const Node& node, std::string_view expecting, std::span<const FieldSpec> fields,
                             std::size_t min_elements) {
  if (node.type == NodeType::Object) return read_fields(node, fields);
  if (node.type != NodeType::Array) return std::unexpected(invalid_type(node, expecting));
  const std::size_t count = node.elements.size();
  if (count < min_elements) {
    return std::unexpected(JsonError{fmt::format("invalid length {}, expected {} with {} element{}", count,
                                                 expecting, min_elements, min_elements == 1 ? "" : "s")});
  }
  if (count > fields.size()) {
    return std::unexpected(JsonError{
        fmt::format("invalid length {}, expected {} with {} elements", count, expecting, fields.size())});
  }
  for (std::size_t i = 0; i < count; ++i) TRY(fields[i].read(node.elements[i]));
  return {};
}

JsonResult<ObjectReader> ObjectReader::open(const Node& node, std::string_view expecting,
                                            UnknownKeys unknown) {
  if (node.type != NodeType::Object) return std::unexpected(invalid_type(node, expecting));
  return ObjectReader(node, unknown);
}

JsonResult<const Node*> ObjectReader::find(std::string_view key) {
  if (std::find(m_known.begin(), m_known.end(), key) == m_known.end()) m_known.emplace_back(key);
  const Node* found = nullptr;
  for (const Member& member : m_node->members) {
    if (member.key != key) continue;
    if (found != nullptr) return std::unexpected(JsonError{fmt::format("duplicate field `{}`", key)});
    found = &member.value;
  }
  return found;
}

JsonResult<const Node*> ObjectReader::optional(std::string_view key) {
  const Node* found = TRY(find(key));
  return found != nullptr && found->is_null() ? nullptr : found;
}

JsonResult<const Node*> ObjectReader::required(std::string_view key) {
  const Node* found = TRY(find(key));
  if (found == nullptr) return std::unexpected(JsonError{fmt::format("missing field `{}`", key)});
  return found;
}

JsonResult<std::string> ObjectReader::required_string(std::string_view key) {
  const Node* node = TRY(required(key));
  return read_string(*node);
}

JsonResult<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) {
  const Node* node = TRY(optional(key));
  if (node == nullptr) return std::optional<std::string>{};
  return TRY(read_string(*node));
}

JsonResult<std::int64_t> ObjectReader::required_i64(std::string_view key) {
  const Node* node = TRY(required(key));
  return read_i64(*node);
}

JsonResult<std::optional<std::int64_t>> ObjectReader::optional_i64(std::string_view key) {
  const Node* node = TRY(optional(key));
  if (node == nullptr) return std::optional<std::int64_t>{};
  return TRY(read_i64(*node));
}

JsonResult<bool> ObjectReader::required_bool(std::string_view key) {
  const Node* node = TRY(required(key));
  return read_bool(*node);
}

JsonResult<std::optional<bool>> ObjectReader::optional_bool(std::string_view key) {
  const Node* node = TRY(optional(key));
  if (node == nullptr) return std::optional<bool>{};
  return TRY(read_bool(*node));
}

JsonResult<Timestamp> ObjectReader::required_timestamp(std::string_view key) {
  const Node* node = TRY(required(key));
  return read_timestamp(*node);
}

JsonResult<std::optional<Timestamp>> ObjectReader::optional_timestamp(std::string_view key) {
  const Node* node = TRY(optional(key));
  if (node == nullptr) return std::optional<Timestamp>{};
  return TRY(read_timestamp(*node));
}

JsonResult<void> ObjectReader::finish() const {
  if (m_unknown == UnknownKeys::Ignore) return {};
  for (const Member& member : m_node->members) {
    if (std::find(m_known.begin(), m_known.end(), member.key) != m_known.end()) continue;
    std::vector<std::string_view> names(m_known.begin(), m_known.end());
    const std::string shown = member.key.size() <= 64 ? member.key : "…";
    return std::unexpected(JsonError{fmt::format("unknown field `{}`, {}", shown, expected_list(names))});
  }
  return {};
}

}  // namespace orvo::core::json
