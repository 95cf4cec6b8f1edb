#pragma once
// Sub-verbs of `store` over notebooks, start-up data and search, defined in
// verbs_store_workspace.cpp and listed in the `store` verb table. Each takes
// the opened store, the arguments after PATH and standard input, and writes
// the store's answer as one line of JSON.

#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}  // namespace orvo::storage

namespace orvo::devtool {

using StoreVerbArgs = std::span<const std::string_view>;

// bootstrap
[[nodiscard]] VerbResult store_bootstrap_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                              std::string_view input, std::string& out);
// search QUERY [LIMIT] and search-documents QUERY [LIMIT], in the default workspace
[[nodiscard]] VerbResult store_search_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                           std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_search_documents_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                                     std::string_view input, std::string& out);
// create-notebook NAME; rename-notebook ID NAME; delete-notebook ID;
// move-documents TARGET|- DOCUMENT_ID...; all in the default workspace
[[nodiscard]] VerbResult store_create_notebook_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                                    std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_rename_notebook_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                                    std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_delete_notebook_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                                    std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_move_documents_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                                   std::string_view input, std::string& out);
// client-daily-metrics DATE [WORKSPACE_ID]: the nineteen counts of the daily
// metrics report as one JSON object under their report keys; the default
// workspace unless one is named
[[nodiscard]] VerbResult store_client_daily_metrics_verb(storage::ProfileStore& store, StoreVerbArgs args,
                                                         std::string_view input, std::string& out);

}  // namespace orvo::devtool
