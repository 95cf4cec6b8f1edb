// `scope` and `scope-hash`: a task scope as JSON in; its compact text (exactly
// the bytes the store keeps and hashes, with no line feed after them) or its
// scope hash out; the reader's error when the input does not read.

#include "core/scope/scope_hash.h"
#include "core/scope/scope_json.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

std::expected<core::scope::TaskScope, std::string> read_scope(std::string_view input) {
  auto scope = core::scope::parse_task_scope(input);
  if (!scope) return std::unexpected(scope.error().message);
  return *std::move(scope);
}

const VerbRegistration kScope{
    {"scope", "", "a task scope as JSON in; its compact text out, without a final line feed",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto scope = read_scope(input);
       if (!scope) return std::unexpected(scope.error());
       auto text = core::scope::task_scope_text(*scope);
       if (!text) return std::unexpected(text.error().message);
       out = *std::move(text);
       return {};
     }}};

const VerbRegistration kScopeHash{
    {"scope-hash", "", "a task scope as JSON in; its scope hash (64 hex digits) out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto scope = read_scope(input);
       if (!scope) return std::unexpected(scope.error());
       auto hash = core::scope::scope_hash(*scope);
       if (!hash) return std::unexpected(hash.error().message());
       out = *hash + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
