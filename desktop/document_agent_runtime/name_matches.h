#pragma once
// Name terms pulled out of a person's question by fixed patterns (trigger
// words, quotation marks, "name is" prefixes) and every literal occurrence of
// each in a fragment's text, so that a full-coverage reading cannot silently
// miss a name the question asks about. Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/document_agent_runtime/resource_provider.h"

namespace orvo::desktop::document_agent_runtime {

struct DeterministicNameMatch {
  std::string term;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;  // byte_start + the term's byte length
  friend bool operator==(const DeterministicNameMatch&, const DeterministicNameMatch&) = default;
};

inline constexpr std::size_t kNameTermMinChars = 2;
inline constexpr std::size_t kNameTermMaxChars = 32;
inline constexpr std::size_t kNameMatchesMax = 64;
inline constexpr std::size_t kNameMatchesMaxJsonBytes = 4096;

// The matches of the question's terms in `text`, by (byte_start, byte_end);
// empty without a trigger word. LimitExceeded past 64 matches or 4,096 bytes
// of JSON.
[[nodiscard]] ResourceResult<std::vector<DeterministicNameMatch>> deterministic_name_matches(
    std::string_view question, std::string_view text);

// The compact JSON of a list: objects with "term", "byteStart", "byteEnd".
[[nodiscard]] std::string name_matches_json_text(const std::vector<DeterministicNameMatch>& matches);

}  // namespace orvo::desktop::document_agent_runtime
