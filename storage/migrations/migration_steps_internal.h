#pragma once
// The migration steps, in order, and the pieces each family of tables adds to
// them. Each family's pieces have a file of their own here (document_schema,
// search_schema, source_schema, sync_schema, task_schema, task_source_schema,
// agent_run_schema): the schema's floor holds every step it runs, so no step
// reaches up into a family's floor; only storage/migrations/ includes this
// header. Each piece is fixed SQL (or a
// routine running fixed SQL after probing the schema); none takes outside
// input. A step's pieces run in the order migration_steps.cpp lists them.

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

struct MigrationStep {
  std::uint32_t version;  // turns a version-1 database into this version
  StorageResult<void> (*apply)(Database& db);
};

// Steps 1 to kSchemaVersion, ascending.
std::span<const MigrationStep> migration_steps();

namespace schema {

// Workspaces, documents, blocks, change history, notebooks.
StorageResult<void> create_document_tables(Database& db);      // step 1
StorageResult<void> add_document_tree_columns(Database& db);   // step 5
StorageResult<void> rename_untouched_inbox(Database& db);      // step 6
StorageResult<void> add_block_markdown_columns(Database& db);  // step 7
StorageResult<void> create_notebooks(Database& db);            // step 15, first part

// Profile state, guest claims, sync and shares.
StorageResult<void> create_sync_tables(Database& db);                 // step 8
StorageResult<void> rebuild_sync_outbox_for_notebooks(Database& db);  // step 15, second part
StorageResult<void> create_share_tables(Database& db);                // step 16
StorageResult<void> create_pending_share_revokes(Database& db);       // step 23
StorageResult<void> add_share_revoke_generation(Database& db);        // step 24
StorageResult<void> add_share_revoke_operation(Database& db);         // step 25
StorageResult<void> add_share_follow_columns(Database& db);           // step 28

// Source files, cloud mirrors, companion imports.
StorageResult<void> create_source_tables(Database& db);            // step 3
StorageResult<void> create_companion_source_tables(Database& db);  // step 8
StorageResult<void> create_unread_markers(Database& db);           // step 12
StorageResult<void> replace_companion_notice(Database& db);        // step 14
StorageResult<void> add_source_library_removal(Database& db);      // step 17
StorageResult<void> create_cloud_mirror_tables(Database& db);      // step 18

// Tasks, messages, proposals, scope requests, model routes.
StorageResult<void> create_task_tables(Database& db);            // step 2
StorageResult<void> create_proposal_owner_index(Database& db);   // step 3
StorageResult<void> add_task_origin(Database& db);               // step 9
StorageResult<void> add_task_execution_mode(Database& db);       // step 10
StorageResult<void> add_task_purpose(Database& db);              // step 12
StorageResult<void> guard_task_purpose(Database& db);            // step 12, after the columns
StorageResult<void> create_task_scope_requests(Database& db);    // step 13
StorageResult<void> rebuild_task_scope_requests(Database& db);   // step 19
StorageResult<void> create_task_model_routes(Database& db);      // step 20
StorageResult<void> rebuild_task_model_routes(Database& db);     // step 21
StorageResult<void> create_task_session_children(Database& db);  // step 22
StorageResult<void> add_task_document_answer(Database& db);      // step 26

// Task source snapshots, citations, local-agent records.
StorageResult<void> create_task_source_tables(Database& db);  // step 3
StorageResult<void> create_local_agent_tables(Database& db);  // step 9
StorageResult<void> add_citation_owners(Database& db);        // step 12

// Document-agent runs and resource workspaces.
StorageResult<void> create_agent_run_tables(Database& db);           // step 10
StorageResult<void> create_resource_workspace_tables(Database& db);  // step 11

// The full-text search index.
StorageResult<void> create_search_index(Database& db);  // step 4
StorageResult<void> map_search_rows(Database& db);      // step 27

// Adds a column with its constraints when the table does not have it yet.
// `table`, `column` and `definition` are fixed texts of the schema.
StorageResult<void> add_column_if_absent(Database& db, std::string_view table, std::string_view column,
                                         std::string_view definition);

}  // namespace schema
}  // namespace orvo::storage
