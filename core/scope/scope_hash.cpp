/*
 * Hashes the compact text of a task scope, and turns a failure to write that text into a domain
 * error.
 */
#include "core/scope/scope_hash.h"

#include "core/hash/sha256.h"
#include "core/scope/scope_json.h"

namespace orvo::core::scope {

DomainResult<std::string> scope_hash(const TaskScope& scope) {
  auto text = task_scope_text(scope);
  if (!text)
    return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::move(text).error().message));
  return hash::sha256_hex(*text);
}

}  // namespace orvo::core::scope
