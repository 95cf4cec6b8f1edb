#pragma once
// Small rules the task-scope operations share with their callers.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/domain_error.h"

namespace orvo::core::model {
struct Block;
}

namespace orvo::core::scope {

// The set of `ids` (views into them), or InvalidTaskScope "{label} IDs must be
// non-empty and unique" at the first id that is blank or repeats an earlier
// one (exact text).
[[nodiscard]] DomainResult<std::unordered_set<std::string_view>> unique_non_empty(
    const std::vector<std::string>& ids, std::string_view label);

// SHA-256 of the bytes exactly as given (no line-ending normalisation, unlike
// a Block's content hash), as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string markdown_source_hash(std::string_view text);

// A Block's Markdown source: its markdownSource when present, else its content.
[[nodiscard]] std::string_view block_markdown_source(const model::Block& block);

// Exactly 64 characters 0-9 and a-f.
[[nodiscard]] bool is_lower_digest(std::string_view text);
// Exactly 64 ASCII hexadecimal digits of either case.
[[nodiscard]] bool is_digest_of_either_case(std::string_view text);

}  // namespace orvo::core::scope
