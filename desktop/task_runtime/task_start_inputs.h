#pragma once
// The input checks and selection scopes of the commands that start a task
// from a text selection. Synchronous and lock-free; the callers hold the store
// while they load the document these read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/scope/task_scope.h"
#include "core/time/utc_clock.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

// Most blocks one selection may span.
inline constexpr std::size_t kMaxSelectionBlocks = 32;

// One selected block as the front-end saw it: UTF-8 byte offsets into the
// block's Markdown text, `end` exclusive.
struct BlockTaskSelectionBlockInput {
  std::string block_id;
  std::string expected_hash;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const BlockTaskSelectionBlockInput&, const BlockTaskSelectionBlockInput&) = default;
};

struct BlockTaskSelectionInput {
  std::int64_t expected_revision = 0;
  std::vector<BlockTaskSelectionBlockInput> blocks;  // document order
  friend bool operator==(const BlockTaskSelectionInput&, const BlockTaskSelectionInput&) = default;
};

// True for an id a task start must refuse: blank (Unicode whitespace only)
// or holding a NUL. Ids are otherwise taken as received, untrimmed.
[[nodiscard]] bool blank_or_with_nul(std::string_view text);

// The instruction trimmed of Unicode whitespace; refused ("INVALID_TASK",
// naming `label`) when blank, holding a NUL or over 4,000 characters.
[[nodiscard]] CommandResult<std::string> normalize_task_instruction(std::string instruction,
                                                                    std::string_view label);

// The editable scope of a selection: 1 to 32 blocks, the revision and every
// block hash as the front-end saw them, contiguous ranges on character
// boundaries.
[[nodiscard]] CommandResult<core::scope::TaskScope> build_selection_task_scope(
    std::string task_id, std::string instruction, const core::model::Document& document,
    const BlockTaskSelectionInput& selection);

// The same scope with nothing to write; the selection snapshot is kept and
// checked as of `clock`'s now, read once the scope is built.
[[nodiscard]] CommandResult<core::scope::TaskScope> build_selection_read_scope(
    std::string task_id, std::string instruction, const core::model::Document& document,
    const BlockTaskSelectionInput& selection, const core::UtcClock& clock);

}  // namespace orvo::desktop::task_runtime
