#pragma once
// Row readers of the document store: each runs one fixed statement on the
// caller's connection (inside the caller's transaction, if any), reads the
// columns in their fixed forms and hands the values back. A value of the
// wrong storage class is the SQLite layer's type error (Sqlite); nothing is
// converted or defaulted silently. Collectors stop at the first failing
// element and return only that error.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/model/notebook.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Column 0 of the first row as text; nullopt when the statement yields no
// row. `parameters` are bound as texts to ?1, ?2, ...; a statement with
// another number of parameters fails (Sqlite) before it runs.
[[nodiscard]] StorageResult<std::optional<std::string>> query_optional_string(
    Database& db, std::string_view sql, std::initializer_list<std::string_view> parameters = {});

// The document ids of a workspace: favourites first, then the most recently
// updated, ties by id.
[[nodiscard]] StorageResult<std::vector<std::string>> list_workspace_document_ids(
    Database& db, std::string_view workspace_id);

// The documents of `document_ids`, in that order, each with its blocks.
// Errors: NotFound {"document", id} for the first id without a row, or the
// loader's error.
[[nodiscard]] StorageResult<std::vector<core::model::Document>> load_documents_by_id(
    Database& db, const std::vector<std::string>& document_ids);

// Copies of the read ids that differ (byte for byte) from the output id, in
// their order.
[[nodiscard]] std::vector<std::string> read_documents_other_than_output(
    const std::vector<std::string>& read_ids, std::string_view output_document_id);

// The workspaces row: NotFound {"workspace", id}; InvalidData "invalid
// timestamp: {}"; Sqlite.
[[nodiscard]] StorageResult<core::model::Workspace> load_workspace(Database& db,
                                                                   std::string_view workspace_id);

// The devices row; its updated_at is the device's last-seen time. NotFound
// {"device", id}; InvalidData "invalid timestamp: {}"; Sqlite.
[[nodiscard]] StorageResult<core::model::Device> load_device(Database& db, std::string_view device_id);

}  // namespace orvo::storage
