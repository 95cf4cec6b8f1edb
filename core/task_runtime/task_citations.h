#pragma once
// Citations of the source chunks a model reply names: only chunks handed to
// the model in this attempt may be cited, each once, and each citation keeps
// a short excerpt of its chunk. Pure; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/quick_task/request_values.h"
#include "core/source/source_records.h"
#include "core/time/timestamp.h"

namespace orvo::core::task_runtime {

// The characters (Unicode scalar values) of a chunk's text a citation keeps.
inline constexpr std::size_t kCitationExcerptCharacters = 320;

// Why a list of cited chunk ids was refused; the first failing id decides.
enum class CitationRefusal : std::uint8_t {
  Repeated,     // an id stands twice in the list
  NotProvided,  // no chunk given to the model has the id
  Invalid,      // SourceCitation::create refused the record
};

// The first kCitationExcerptCharacters characters of `text`, or all of it.
[[nodiscard]] std::string citation_excerpt(std::string_view text);

// One citation per id of `cited_chunk_ids`, in its order (sequence = the
// position, from 0), each of the first context whose chunk has the id, made
// at `now`. Nothing is returned when any id is refused.
[[nodiscard]] std::expected<std::vector<source::SourceCitation>, CitationRefusal> cite_chunks(
    std::string_view task_id, const std::optional<std::string>& proposal_id,
    const std::optional<std::string>& target_block_id,
    std::span<const quick_task::AgentSourceContext> contexts, std::span<const std::string> cited_chunk_ids,
    Timestamp now);

}  // namespace orvo::core::task_runtime
