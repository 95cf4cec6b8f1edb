/*
 * Stores the link from a conversation task to a task derived from it, and reads a whole session
 * back by walking those links. Both loaders hand their own SELECT to session_texts, which puts the
 * shared recursive session_tasks query in front of it and binds the root id as ?1. The insert
 * checks before it writes: first the arguments, then the parent's record, then whether that parent
 * may have such a child.
 */
#include "storage/tasks/task_sessions.h"

#include "core/result.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_operations.h"
#include "storage/tasks/task_repository.h"

namespace orvo::storage {
namespace {

// The session's ids as the first part of a statement: ?1 is the root.
constexpr std::string_view kSessionTasks =
    "WITH RECURSIVE session_tasks(task_id) AS ( SELECT ?1 UNION SELECT child.child_task_id FROM "
    "task_session_children AS child JOIN session_tasks AS parent ON child.parent_task_id = parent.task_id ) ";

// `select` must read from session_tasks and give text in its first column. It may use ?1 again,
// since a numbered parameter keeps one bound value. UNION drops ids already found, so the
// recursion ends even if the links form a loop.
StorageResult<std::vector<std::string>> session_texts(Database& db, std::string_view select,
                                                      std::string_view root_task_id) {
  Statement query = TRY(db.prepare(std::string(kSessionTasks) + std::string(select)));
  TRY(query.bind_all(root_task_id));
  std::vector<std::string> out;
  while (TRY(query.step())) out.push_back(TRY(query.column_text(0)));
  return out;
}

}  // namespace

StorageResult<void> insert_task_session_child(Database& db, std::string_view parent_task_id,
                                              std::string_view child_task_id, std::string_view relationship,
                                              core::Timestamp created_at, core::Timestamp now) {
  if (parent_task_id == child_task_id ||
      (relationship != kScopeRequestRelationship && relationship != kAnswerInsertRelationship)) {
    return std::unexpected(StorageError::invalid_data("task session relationship is invalid"));
  }
  // Loaded before the write, so a missing parent is reported as such and not as a failed insert.
  // The child is not loaded here.
  const core::task::AgentTask parent = TRY(required_task(db, parent_task_id, now));
  // Any conversation's answer can be inserted, a document agent's too; a
  // write-scope request is only ever asked by a quick conversation.
  const bool derivable = relationship == kAnswerInsertRelationship
                             ? parent.task_purpose == core::task::TaskPurpose::Conversation
                             : is_conversation_task(parent);
  if (!derivable) {
    return std::unexpected(invalid_task_state(parent, "derive a session child task"));
  }
  Statement insert = TRY(db.prepare(
      "INSERT INTO task_session_children (child_task_id, parent_task_id, relationship, created_at) VALUES "
      "(?1, ?2, ?3, ?4)"));
  TRY(insert.bind_all(child_task_id, parent_task_id, relationship, format_timestamp(created_at)));
  TRY(insert.run());
  if (db.last_changes() != 1) {
    return std::unexpected(StorageError::invalid_data("task session relationship was not persisted"));
  }
  return {};
}

StorageResult<std::vector<std::string>> load_task_session_tree(Database& db, std::string_view root_task_id) {
  // The CASE gives the root 0 and the others 1, so root "m" with children "a" and "z" comes back
  // as m, a, z.
  return session_texts(
      db, "SELECT task_id FROM session_tasks ORDER BY CASE WHEN task_id = ?1 THEN 0 ELSE 1 END, task_id",
      root_task_id);
}

StorageResult<std::vector<std::string>> load_task_session_source_ids(Database& db,
                                                                     std::string_view root_task_id) {
  // A source frozen by two tasks of the session joins twice; DISTINCT leaves it once.
  return session_texts(db,
                       "SELECT DISTINCT task_source_files.source_file_id FROM task_source_files JOIN "
                       "session_tasks ON session_tasks.task_id = task_source_files.task_id ORDER BY "
                       "task_source_files.source_file_id",
                       root_task_id);
}

}  // namespace orvo::storage
