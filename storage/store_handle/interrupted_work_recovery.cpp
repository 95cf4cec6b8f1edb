/*
 * Keeps recovery steps in the order they were added and runs them one by one on the given
 * database, stopping at the first error.
 */
#include "storage/store_handle/interrupted_work_recovery.h"

namespace orvo::storage {

void InterruptedWorkRecovery::add(std::string name, Step step) {
  m_entries.push_back(Entry{std::move(name), std::move(step)});
}

StorageResult<void> InterruptedWorkRecovery::run(Database& db) const {
  for (const Entry& entry : m_entries) TRY(entry.step(db));
  return {};
}

std::vector<std::string_view> InterruptedWorkRecovery::step_names() const {
  std::vector<std::string_view> names;
  names.reserve(m_entries.size());
  // The views point into m_entries, so a later add may leave them dangling.
  for (const Entry& entry : m_entries) names.push_back(entry.name);
  return names;
}

}  // namespace orvo::storage
