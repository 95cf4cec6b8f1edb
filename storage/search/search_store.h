#pragma once
// SearchStore: workspace search over one ProfileStore (workspace_search.h),
// defined in workspace_search.cpp. It borrows the store and must not outlive
// it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/search/workspace_search_result.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;
enum class SearchScope : std::uint8_t;

class SearchStore {
 public:
  explicit SearchStore(StoreHandle& store) : m_store(&store) {}

  // search_workspace_scoped on the store's connection: results in result
  // order, with the errors listed there.
  [[nodiscard]] StorageResult<std::vector<WorkspaceSearchResult>> search_workspace_scoped(
      std::string_view workspace_id, std::string_view query, std::optional<std::uint64_t> limit,
      SearchScope scope);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
