/*
 * Reads the stored path of a workspace's source files with a single query. The free function takes
 * whatever connection and workspace it is given, and the SourceStore method supplies its own
 * store's; a failing step discards the paths gathered so far.
 */
#include "storage/sources/source_file_paths.h"

#include "storage/sources/source_store.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

StorageResult<std::vector<std::string>> list_source_file_local_paths(Database& db,
                                                                     std::string_view workspace_id) {
  Statement statement = TRY(db.prepare("SELECT local_path FROM source_files WHERE workspace_id = ?1"));
  TRY(statement.bind_all(workspace_id));
  std::vector<std::string> paths;
  while (TRY(statement.step())) paths.push_back(TRY(statement.column_text(0)));
  return paths;
}

StorageResult<std::vector<std::string>> SourceStore::list_source_file_paths() {
  return list_source_file_local_paths(store_database(*m_store), m_store->bootstrap_state().workspace_id);
}

}  // namespace orvo::storage
