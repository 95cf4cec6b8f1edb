#pragma once
// The digest of a document's block list that document snapshots carry: the
// SHA-256 of the blocks written as one compact JSON array by the block JSON
// writer (its key order, optional fields left out when absent). Not a
// canonical-JSON domain hash: the key order is the writer's, not sorted.

#include <string>

#include "core/model/document.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// 64 lower-case hexadecimal characters. The block writer cannot fail, so the
// result always holds a value; Serialization is kept in the contract for
// writers that may.
[[nodiscard]] StorageResult<std::string> blocks_hash(const core::model::Document& document);

}  // namespace orvo::storage
