// The ordered list of migration steps. A step made of several pieces runs them
// in the order given here; every piece's SQL lives with its family of tables.

#include "storage/migrations/migration_runner.h"
#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage {
namespace {

using namespace schema;

StorageResult<void> step_3(Database& db) {
  TRY(create_source_tables(db));
  TRY(create_task_source_tables(db));
  return create_proposal_owner_index(db);
}

StorageResult<void> step_8(Database& db) {
  TRY(create_sync_tables(db));
  return create_companion_source_tables(db);
}

StorageResult<void> step_9(Database& db) {
  TRY(add_task_origin(db));
  return create_local_agent_tables(db);
}

StorageResult<void> step_10(Database& db) {
  TRY(add_task_execution_mode(db));
  return create_agent_run_tables(db);
}

// Columns first (task_purpose, then the two of task_citations), then the
// trigger, the citation indexes and the unread markers.
StorageResult<void> step_12(Database& db) {
  TRY(add_task_purpose(db));
  TRY(add_citation_owners(db));
  TRY(guard_task_purpose(db));
  return create_unread_markers(db);
}

StorageResult<void> step_15(Database& db) {
  TRY(create_notebooks(db));
  return rebuild_sync_outbox_for_notebooks(db);
}

constexpr MigrationStep kSteps[] = {
    {1, create_document_tables},
    {2, create_task_tables},
    {3, step_3},
    {4, create_search_index},
    {5, add_document_tree_columns},
    {6, rename_untouched_inbox},
    {7, add_block_markdown_columns},
    {8, step_8},
    {9, step_9},
    {10, step_10},
    {11, create_resource_workspace_tables},
    {12, step_12},
    {13, create_task_scope_requests},
    {14, replace_companion_notice},
    {15, step_15},
    {16, create_share_tables},
    {17, add_source_library_removal},
    {18, create_cloud_mirror_tables},
    {19, rebuild_task_scope_requests},
    {20, create_task_model_routes},
    {21, rebuild_task_model_routes},
    {22, create_task_session_children},
    {23, create_pending_share_revokes},
    {24, add_share_revoke_generation},
    {25, add_share_revoke_operation},
    {26, add_task_document_answer},
    {27, map_search_rows},
    {28, add_share_follow_columns},
};

static_assert(std::size(kSteps) == kSchemaVersion);

}  // namespace

std::span<const MigrationStep> migration_steps() { return kSteps; }

}  // namespace orvo::storage
