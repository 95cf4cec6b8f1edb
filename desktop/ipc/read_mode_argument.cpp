/*
 * Decodes one command argument into a ReadMode, checking its JSON type before its text and
 * answering either failure under the same key.
 */
#include "desktop/ipc/read_mode_argument.h"

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/scope/scope_json.h"

namespace orvo::desktop::ipc {

ArgumentResult<core::scope::ReadMode> read_mode_argument(const CommandArguments& arguments) {
  constexpr std::string_view kKey = "readMode";
  const core::json::Node* node = TRY(arguments.value(kKey));
  // A value that is not a string is refused here, so the message for a wrong type names both
  // accepted texts; from here on the reader judges a string.
  if (node->type != core::json::NodeType::String) {
    using core::scope::ReadMode;
    const std::string expected = fmt::format("`{}` or `{}`", core::scope::read_mode_text(ReadMode::Relevant),
                                             core::scope::read_mode_text(ReadMode::FullCoverage));
    return std::unexpected(arguments.invalid_value(kKey, core::json::invalid_type(*node, expected).message));
  }
  auto mode = core::scope::read_read_mode(*node);
  if (!mode) return std::unexpected(arguments.invalid_value(kKey, mode.error().message));
  return *mode;
}

}  // namespace orvo::desktop::ipc
