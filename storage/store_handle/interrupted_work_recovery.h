#pragma once
// InterruptedWorkRecovery: the ordered list of steps that settle work an
// earlier run left unfinished (document-agent runs, tasks), run when a
// profile's owner opens its store, after the store itself has failed the
// source parses an exit cut off. Each subsystem adds its step
// where it is wired up; the store runs them in the order they were added.
// Fill the list before sharing it; running it is then safe from any thread
// that owns the database it is given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class InterruptedWorkRecovery {
 public:
  // A step runs its own transactions on the database it is given.
  using Step = std::function<StorageResult<void>(Database&)>;

  // Appends a step; `name` identifies it in diagnostics ("tasks").
  void add(std::string name, Step step);

  // Runs every step in order; the first failure ends the run and is returned.
  // Steps already finished stay committed.
  [[nodiscard]] StorageResult<void> run(Database& db) const;

  // The names of the steps, in order.
  std::vector<std::string_view> step_names() const;

 private:
  struct Entry {
    std::string name;
    Step step;
  };
  std::vector<Entry> m_entries;
};

}  // namespace orvo::storage
