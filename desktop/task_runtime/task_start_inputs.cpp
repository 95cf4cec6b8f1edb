/*
 * Turns the raw input of a task start into checked values: a trimmed instruction, and a TaskScope
 * tied to the document revision and block hashes the caller saw. The read-only builder calls the
 * editable one and then replaces its write part, so both apply the same count, staleness and range
 * checks. The document is passed in already loaded, and refusals are returned as a CommandError.
 */
#include "desktop/task_runtime/task_start_inputs.h"

#include <fmt/format.h>

#include <utility>

#include "core/result.h"
#include "core/text/utf8.h"
#include "core/time/timestamp.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {

bool blank_or_with_nul(std::string_view text) {
  return core::text::is_blank(text) || text.find('\0') != std::string_view::npos;
}

CommandResult<std::string> normalize_task_instruction(std::string instruction, std::string_view label) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(instruction);
  // The limit applies after trimming and counts code points, not bytes, so 4,000 two-byte
  // characters with blank lines around them still pass.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      core::text::count_code_points(trimmed) > texts::kMaxInstructionCharacters) {
    return std::unexpected(CommandError::make(
        texts::kInvalidTaskCode,
        fmt::format(fmt::runtime(texts::kInstructionInvalid), label, texts::kMaxInstructionCharacters)));
  }
  return std::string(trimmed);
}

CommandResult<core::scope::TaskScope> build_selection_task_scope(std::string task_id, std::string instruction,
                                                                 const core::model::Document& document,
                                                                 const BlockTaskSelectionInput& selection) {
  if (selection.blocks.empty() || selection.blocks.size() > kMaxSelectionBlocks) {
    return std::unexpected(CommandError::make(texts::kInvalidTaskSelectionCode, texts::kSelectionBlockCount));
  }
  const auto stale = [] {
    return CommandError::make(texts::kStaleTaskSelectionCode, texts::kStaleTaskSelection);
  };
  // A changed revision, a block that is gone and a changed hash all give the same stale error,
  // because offsets taken from other text would point at the wrong characters.
  if (selection.expected_revision != document.revision) return std::unexpected(stale());
  std::vector<core::scope::BlockSelectionRange> ranges;
  ranges.reserve(selection.blocks.size());
  for (const BlockTaskSelectionBlockInput& selected : selection.blocks) {
    const core::model::Block* block = document.block(selected.block_id);
    if (block == nullptr || block->content_hash != selected.expected_hash) return std::unexpected(stale());
    // The offsets are copied as received. The scope factory below judges them, and its refusals
    // are reported as a selection that is not contiguous.
    ranges.push_back({.block_id = selected.block_id, .start = selected.start, .end = selected.end});
  }
  auto scope = core::scope::TaskScope::for_document_selection(std::move(task_id), std::move(instruction),
                                                              document, std::move(ranges));
  if (!scope) {
    return std::unexpected(
        CommandError::make(texts::kInvalidTaskSelectionCode, texts::kSelectionNotContiguous));
  }
  return std::move(*scope);
}

CommandResult<core::scope::TaskScope> build_selection_read_scope(std::string task_id, std::string instruction,
                                                                 const core::model::Document& document,
                                                                 const BlockTaskSelectionInput& selection,
                                                                 const core::UtcClock& clock) {
  core::scope::TaskScope scope =
      TRY(build_selection_task_scope(std::move(task_id), std::move(instruction), document, selection));
  // The write part is replaced before validation, so the check judges the scope that is returned.
  scope.write_scope = core::scope::WriteScope{};
  if (!scope.validate_task_snapshot(clock())) return std::unexpected(invalid_task_scope());
  return scope;
}

}  // namespace orvo::desktop::task_runtime
