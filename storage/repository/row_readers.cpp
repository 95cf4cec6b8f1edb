#include "storage/repository/row_readers.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "storage/repository/document_rows.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

struct NamedTimes {
  std::string name;
  core::Timestamp created_at;
  core::Timestamp updated_at;
};

// "SELECT name, created_at, updated_at FROM <table> WHERE id = ?1".
StorageResult<NamedTimes> load_named_row(Database& db, std::string_view sql, std::string_view entity,
                                         std::string_view id) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found(std::string(entity), std::string(id)));
  NamedTimes row;
  row.name = TRY(query.column_text(0));
  const std::string created_at = TRY(query.column_text(1));
  const std::string updated_at = TRY(query.column_text(2));
  row.created_at = TRY(parse_timestamp(created_at));
  row.updated_at = TRY(parse_timestamp(updated_at));
  return row;
}

}  // namespace

StorageResult<std::optional<std::string>> query_optional_string(
    Database& db, std::string_view sql, std::initializer_list<std::string_view> parameters) {
  Statement query = TRY(db.prepare(sql));
  if (query.parameter_count() != static_cast<int>(parameters.size())) {
    return std::unexpected(
        StorageError::sqlite({SQLITE_RANGE, SQLITE_RANGE,
                              fmt::format("wrong number of parameters: the statement takes {}, {} given",
                                          query.parameter_count(), parameters.size())}));
  }
  int index = 0;
  for (std::string_view parameter : parameters) TRY(query.bind_text(++index, parameter));
  const bool found = TRY(query.step());
  if (!found) return std::optional<std::string>();
  std::string text = TRY(query.column_text(0));
  return std::optional<std::string>(std::move(text));
}

StorageResult<std::vector<std::string>> list_workspace_document_ids(Database& db,
                                                                    std::string_view workspace_id) {
  Statement query = TRY(db.prepare(
      "SELECT id FROM documents WHERE workspace_id = ?1 ORDER BY is_favorite DESC, updated_at DESC, id"));
  TRY(query.bind_all(workspace_id));
  std::vector<std::string> ids;
  while (TRY(query.step())) {
    std::string id = TRY(query.column_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

StorageResult<std::vector<core::model::Document>> load_documents_by_id(
    Database& db, const std::vector<std::string>& document_ids) {
  std::vector<core::model::Document> documents;
  documents.reserve(document_ids.size());
  for (const std::string& id : document_ids) {
    documents.push_back(TRY(load_existing_document(db, id)));
  }
  return documents;
}

std::vector<std::string> read_documents_other_than_output(const std::vector<std::string>& read_ids,
                                                          std::string_view output_document_id) {
  std::vector<std::string> others;
  for (const std::string& id : read_ids) {
    if (id != output_document_id) others.push_back(id);
  }
  return others;
}

StorageResult<core::model::Workspace> load_workspace(Database& db, std::string_view workspace_id) {
  NamedTimes row = TRY(load_named_row(db, "SELECT name, created_at, updated_at FROM workspaces WHERE id = ?1",
                                      "workspace", workspace_id));
  return core::model::Workspace{std::string(workspace_id), std::move(row.name), row.created_at,
                                row.updated_at};
}

StorageResult<core::model::Device> load_device(Database& db, std::string_view device_id) {
  NamedTimes row = TRY(load_named_row(db, "SELECT name, created_at, updated_at FROM devices WHERE id = ?1",
                                      "device", device_id));
  return core::model::Device{std::string(device_id), std::move(row.name), row.created_at, row.updated_at};
}

}  // namespace orvo::storage
