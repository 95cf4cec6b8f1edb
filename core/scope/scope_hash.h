#pragma once
// The scope hash: SHA-256 over exactly the compact text of a task scope
// (scope_json.h), as 64 lower-case hexadecimal digits. No prefix and no domain
// tag: this is not the canonical-JSON content hash.

#include <string>

#include "core/domain_error.h"
#include "core/scope/task_scope.h"

namespace orvo::core::scope {

// Fails only when the scope cannot be written (a text that is not UTF-8),
// with InvalidTaskScope carrying the writer's message.
[[nodiscard]] DomainResult<std::string> scope_hash(const TaskScope& scope);

}  // namespace orvo::core::scope
