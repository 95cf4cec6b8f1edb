#pragma once
// Conversation sessions: the links from a conversation task to the tasks
// derived from it (task_session_children) and the recursive reads of a
// whole session. Row functions on the caller's connection inside the
// caller's transaction; none begins or ends one. A session is the root and
// every task reachable from it, listed root first, then by task id.

#include <string>
#include <string_view>
#include <vector>

#include "core/time/timestamp.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Links `child_task_id` to its conversation: InvalidData "task session
// relationship is invalid" (same ids, or a relationship other than
// "scope_request" and "answer_insert"), NotFound("task") for a missing
// parent, InvalidTaskState "derive a session child task" when the parent is
// no conversation (for "scope_request" a quick one; an inserted answer may
// come from a document agent's; its status is not looked at), InvalidData "task session
// relationship was not persisted" unless one row went in; a child that has a
// parent already, or an unknown child, fails as SQLite.
[[nodiscard]] StorageResult<void> insert_task_session_child(Database& db, std::string_view parent_task_id,
                                                            std::string_view child_task_id,
                                                            std::string_view relationship,
                                                            core::Timestamp created_at, core::Timestamp now);
// The session of `root_task_id` in session order; the root always first,
// stored or not.
[[nodiscard]] StorageResult<std::vector<std::string>> load_task_session_tree(Database& db,
                                                                             std::string_view root_task_id);
// The distinct source files of the session's source snapshots, ascending.
[[nodiscard]] StorageResult<std::vector<std::string>> load_task_session_source_ids(
    Database& db, std::string_view root_task_id);

}  // namespace orvo::storage
