#include "storage/repository/blocks_hash.h"

#include "core/hash/sha256.h"

namespace orvo::storage {

StorageResult<std::string> blocks_hash(const core::model::Document& document) {
  return core::hash::sha256_hex(core::model::blocks_json(document.blocks));
}

}  // namespace orvo::storage
