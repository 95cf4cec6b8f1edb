#pragma once
// Decoding the named arguments of one IPC call. The call's JSON body is read
// once; each accessor answers the decoded value or the error value the page
// receives (a JSON string) with the exact texts of the command conventions:
//   invalid args `{key}` for command `{command}`: command {command} missing required key {key}
//   invalid args `{key}` for command `{command}`: command {command} expected a value for key {key} but the
//   IPC
//     call used a bytes payload
//   invalid args `{key}` for command `{command}`: invalid type: {found}, expected {expected}
//   invalid args `{key}` for command `{command}`: the body is not valid JSON: {reader's reason}
// A body that is valid JSON but not an object holds no key. Extra keys are
// ignored; an optional argument may be absent or null.
//
// The whole body is checked at once, but only its top-level members are read:
// a text, number or flag at once, a list or record only when a command asks
// for it as one. A list sent where a text is expected, or under a key no
// command reads, costs its check and a copy of its text, never a tree.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/shell/shell_types.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::ipc {

// The text of an argument or managed-state failure, before the body runs.
struct ArgumentError {
  std::string text;
};

template <class T>
using ArgumentResult = std::expected<T, ArgumentError>;

class CommandArguments {
 public:
  CommandArguments(std::string_view command, const platform::shell::IpcBody& body);
  ~CommandArguments();
  CommandArguments(const CommandArguments&) = delete;
  CommandArguments& operator=(const CommandArguments&) = delete;

  [[nodiscard]] ArgumentResult<std::string> text(std::string_view key) const;
  // text() without the copy: a view into the decoded body, valid while the
  // arguments live (for a large text the body only reads).
  [[nodiscard]] ArgumentResult<std::string_view> text_view(std::string_view key) const;
  [[nodiscard]] ArgumentResult<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] ArgumentResult<std::int64_t> integer(std::string_view key) const;
  [[nodiscard]] ArgumentResult<std::uint64_t> size(std::string_view key) const;
  // A count that may be absent or null; present, it decodes as size().
  [[nodiscard]] ArgumentResult<std::optional<std::uint64_t>> optional_size(std::string_view key) const;
  [[nodiscard]] ArgumentResult<double> number(std::string_view key) const;
  [[nodiscard]] ArgumentResult<bool> boolean(std::string_view key) const;
  [[nodiscard]] ArgumentResult<std::vector<std::string>> text_list(std::string_view key) const;

  // The value under `key` (null included), for a record the caller decodes.
  [[nodiscard]] ArgumentResult<const core::json::Node*> value(std::string_view key) const {
    return required(key, Depth::Whole);
  }
  // The value under `key`, or nullptr when it is absent or null, for an
  // optional record the caller decodes.
  [[nodiscard]] ArgumentResult<const core::json::Node*> optional_value(std::string_view key) const;
  // "invalid args `{key}` for command `{command}`: {reason}", for a value of
  // `key` that failed to decode.
  [[nodiscard]] ArgumentError invalid_value(std::string_view key, std::string_view reason) const;

  // "state not managed for field `{key}` on command `{command}`. ..."
  [[nodiscard]] ArgumentError state_not_managed(std::string_view key) const;

 private:
  // How far a lookup reads a list or record: a scalar accessor needs only its
  // type (an empty one stands in), a caller that walks it needs all of it.
  enum class Depth : bool { Type, Whole };

  // The value under `key`; nullptr when absent. Fails for a raw body.
  [[nodiscard]] ArgumentResult<const core::json::Node*> find(std::string_view key,
                                                             Depth depth = Depth::Type) const;
  [[nodiscard]] ArgumentResult<const core::json::Node*> required(std::string_view key,
                                                                 Depth depth = Depth::Type) const;
  [[nodiscard]] ArgumentResult<std::uint64_t> size_of(std::string_view key,
                                                      const core::json::Node& node) const;
  [[nodiscard]] ArgumentError wrong_type(std::string_view key, const core::json::Node& node,
                                         std::string_view expected) const;

  std::string m_command;
  bool m_raw = false;
  struct Members;
  std::unique_ptr<Members> m_members;  // null when the body is not JSON
  std::string m_parse_error;           // why the body is not JSON, if it is not
};

}  // namespace orvo::desktop::ipc
