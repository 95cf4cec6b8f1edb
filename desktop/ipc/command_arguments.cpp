#include "desktop/ipc/command_arguments.h"

#include <limits>
#include <mutex>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/text/secret_text.h"

namespace orvo::desktop::ipc {
namespace {

constexpr std::string_view kBodyNotJson = "the body is not valid JSON: ";

}  // namespace

using core::json::Node;
using core::json::NodeType;

// The body's top-level members. A list or record keeps its text until a caller
// walks it; a lookup that needs only its type gets an empty one of its kind.
struct CommandArguments::Members {
  struct Entry {
    std::string key;
    Node node;           // the value, once read (scalars at once)
    std::string unread;  // a list's or record's text until it is read
    bool read = true;
  };

  std::vector<Entry> entries;
  // Reading a list or record changes an entry behind a const lookup.
  std::mutex reading;

  // Of a key given twice, the later wins, as for any generic JSON object.
  Entry* last(std::string_view key) {
    Entry* found = nullptr;
    for (Entry& entry : entries) {
      if (entry.key == key) found = &entry;
    }
    return found;
  }

  ~Members() {
    for (Entry& entry : entries) core::wipe(entry.unread);
  }
};

CommandArguments::CommandArguments(std::string_view command, const platform::shell::IpcBody& body)
    : m_command(command), m_raw(body.kind == platform::shell::IpcBody::Kind::Raw) {
  if (m_raw) return;
  if (auto valid = core::json::validate(body.bytes); !valid) {
    m_parse_error = std::move(valid).error().message;
    return;
  }
  m_members = std::make_unique<Members>();
  std::optional<std::vector<core::json::RawMember>> members = core::json::object_members(body.bytes);
  if (!members) return;
  m_members->entries.reserve(members->size());
  for (core::json::RawMember& member : *members) {
    Members::Entry entry;
    entry.key = std::move(member.key);
    const char first = member.value.front();
    if (first == '[' || first == '{') {
      entry.node.type = first == '[' ? NodeType::Array : NodeType::Object;
      entry.unread = std::string(member.value);
      entry.read = false;
    } else {
      // A value inside a valid text reads as valid.
      entry.node = std::move(core::json::parse(member.value).value());
    }
    m_members->entries.push_back(std::move(entry));
  }
}

CommandArguments::~CommandArguments() = default;

ArgumentError CommandArguments::state_not_managed(std::string_view key) const {
  return ArgumentError{"state not managed for field `" + std::string(key) + "` on command `" + m_command +
                       "`. Register the state with the shell before this command is used."};
}

ArgumentResult<const Node*> CommandArguments::find(std::string_view key, Depth depth) const {
  std::string prefix = "invalid args `" + std::string(key) + "` for command `" + m_command + "`: ";
  if (m_raw) {
    return std::unexpected(ArgumentError{prefix + "command " + m_command + " expected a value for key " +
                                         std::string(key) + " but the IPC call used a bytes payload"});
  }
  if (!m_members) {
    return std::unexpected(ArgumentError{prefix + std::string(kBodyNotJson) + m_parse_error});
  }
  std::lock_guard lock(m_members->reading);
  Members::Entry* found = m_members->last(key);
  if (found == nullptr) return static_cast<const Node*>(nullptr);
  if (!found->read) {
    if (depth == Depth::Type) {
      static const Node kList = [] {
        Node node;
        node.type = NodeType::Array;
        return node;
      }();
      static const Node kRecord = [] {
        Node node;
        node.type = NodeType::Object;
        return node;
      }();
      return found->node.type == NodeType::Array ? &kList : &kRecord;
    }
    found->node = std::move(core::json::parse(found->unread).value());
    core::wipe(found->unread);
    std::string().swap(found->unread);
    found->read = true;
  }
  return static_cast<const Node*>(&found->node);
}

ArgumentResult<const Node*> CommandArguments::required(std::string_view key, Depth depth) const {
  const Node* node = TRY(find(key, depth));
  if (node == nullptr) {
    return std::unexpected(ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                                         "`: command " + m_command + " missing required key " +
                                         std::string(key)});
  }
  return node;
}

ArgumentResult<const Node*> CommandArguments::optional_value(std::string_view key) const {
  const Node* node = TRY(find(key, Depth::Whole));
  if (node == nullptr || node->is_null()) return static_cast<const Node*>(nullptr);
  return node;
}

ArgumentError CommandArguments::invalid_value(std::string_view key, std::string_view reason) const {
  return ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                       "`: " + std::string(reason)};
}

ArgumentError CommandArguments::wrong_type(std::string_view key, const Node& node,
                                           std::string_view expected) const {
  return ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                       "`: " + core::json::invalid_type(node, expected).message};
}

ArgumentResult<std::string> CommandArguments::text(std::string_view key) const {
  const Node* node = TRY(required(key));
  if (node->type != NodeType::String) return std::unexpected(wrong_type(key, *node, "a string"));
  return node->text;
}

ArgumentResult<std::string_view> CommandArguments::text_view(std::string_view key) const {
  const Node* node = TRY(required(key));
  if (node->type != NodeType::String) return std::unexpected(wrong_type(key, *node, "a string"));
  return std::string_view(node->text);
}

ArgumentResult<std::optional<std::string>> CommandArguments::optional_text(std::string_view key) const {
  const Node* node = TRY(find(key));
  if (node == nullptr || node->is_null()) return std::optional<std::string>();
  if (node->type != NodeType::String) return std::unexpected(wrong_type(key, *node, "a string"));
  return std::optional<std::string>(node->text);
}

ArgumentResult<std::int64_t> CommandArguments::integer(std::string_view key) const {
  const Node* node = TRY(required(key));
  if (node->type == NodeType::Integer) return node->integer;
  if (node->type == NodeType::Unsigned) {
    if (node->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(node->unsigned_integer);
    }
    return std::unexpected(ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                                         "`: invalid value: integer `" +
                                         std::to_string(node->unsigned_integer) + "`, expected i64"});
  }
  return std::unexpected(wrong_type(key, *node, "i64"));
}

ArgumentResult<std::uint64_t> CommandArguments::size(std::string_view key) const {
  const Node* node = TRY(required(key));
  return size_of(key, *node);
}

ArgumentResult<std::optional<std::uint64_t>> CommandArguments::optional_size(std::string_view key) const {
  const Node* node = TRY(find(key));
  if (node == nullptr || node->is_null()) return std::optional<std::uint64_t>();
  return size_of(key, *node);
}

ArgumentResult<std::uint64_t> CommandArguments::size_of(std::string_view key, const Node& value) const {
  const Node* node = &value;
  if (node->type == NodeType::Unsigned) return node->unsigned_integer;
  if (node->type == NodeType::Integer) {
    return std::unexpected(ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                                         "`: invalid value: integer `" + std::to_string(node->integer) +
                                         "`, expected usize"});
  }
  return std::unexpected(wrong_type(key, *node, "usize"));
}

ArgumentResult<double> CommandArguments::number(std::string_view key) const {
  const Node* node = TRY(required(key));
  switch (node->type) {
    case NodeType::Float: return node->number;
    case NodeType::Integer: return static_cast<double>(node->integer);
    case NodeType::Unsigned: return static_cast<double>(node->unsigned_integer);
    default: return std::unexpected(wrong_type(key, *node, "f64"));
  }
}

ArgumentResult<bool> CommandArguments::boolean(std::string_view key) const {
  const Node* node = TRY(required(key));
  if (node->type != NodeType::Boolean) return std::unexpected(wrong_type(key, *node, "a boolean"));
  return node->boolean;
}

ArgumentResult<std::vector<std::string>> CommandArguments::text_list(std::string_view key) const {
  const Node* node = TRY(required(key));
  if (node->type != NodeType::Array) return std::unexpected(wrong_type(key, *node, "a sequence"));
  std::lock_guard lock(m_members->reading);
  const Members::Entry& entry = *m_members->last(key);
  if (!entry.read) {
    // Read text by text: a list that holds something else ends at its first such element.
    std::expected<std::vector<std::string>, Node> texts = core::json::read_texts(entry.unread);
    if (!texts) return std::unexpected(wrong_type(key, texts.error(), "a string"));
    return std::move(*texts);
  }
  std::vector<std::string> values;
  for (const Node& element : entry.node.elements) {
    if (element.type != NodeType::String) return std::unexpected(wrong_type(key, element, "a string"));
    values.push_back(element.text);
  }
  return values;
}

}  // namespace orvo::desktop::ipc
