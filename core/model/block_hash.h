#pragma once
// The content hash of a block: 64 lower-case hex digits of SHA-256 over the
// ordinary compact JSON text {"kind","content","properties"[,"body"]}, keys in
// that order, with only `content` normalised to LF. Not canonical JSON and not
// a domain hash. Byte layout: docs/canonical-json.md.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/block_kind.h"
#include "core/rich_text/block_body.h"

namespace orvo::core::model {

class BlockProperties;

// The exact bytes that are hashed.
[[nodiscard]] std::string block_hashed_bytes(BlockKind kind, std::string_view content,
                                             const BlockProperties& properties,
                                             const std::optional<rich_text::BlockBody>& body);

[[nodiscard]] std::string canonical_block_hash(BlockKind kind, std::string_view content,
                                               const BlockProperties& properties);
[[nodiscard]] std::string canonical_structured_block_hash(BlockKind kind, std::string_view content,
                                                          const BlockProperties& properties,
                                                          const std::optional<rich_text::BlockBody>& body);

}  // namespace orvo::core::model
