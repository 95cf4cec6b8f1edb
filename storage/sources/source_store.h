#pragma once
// SourceStore: the source files of one ProfileStore's workspace, defined in
// source_file_paths.cpp. It borrows the store and must not outlive it.

#include <string>
#include <vector>

#include "storage/storage_error.h"

namespace orvo::storage {

class ProfileStore;

class SourceStore {
 public:
  explicit SourceStore(ProfileStore& store) : m_store(&store) {}

  // The stored local_path of every source file of the store's workspace.
  // Errors: Sqlite.
  [[nodiscard]] StorageResult<std::vector<std::string>> list_source_file_paths();

 private:
  ProfileStore* m_store;
};

}  // namespace orvo::storage
