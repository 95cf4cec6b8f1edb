#pragma once
// Placeholder lists for statements whose text depends on how many values they
// take. Parameter ?1 always carries the owner (a document or a workspace);
// the listed values follow from ?2. Pure functions.

#include <cstddef>
#include <string>
#include <vector>

namespace orvo::storage {

// "?2", "?3", ..., "?{n+1}": the id list of
// "DELETE FROM blocks WHERE document_id = ?1 AND id NOT IN ({})".
[[nodiscard]] std::vector<std::string> numbered_parameters(std::size_t n);

// "(?2)", "(?3)", ..., "(?{n+1})": the rows of a VALUES list of selected ids.
[[nodiscard]] std::vector<std::string> selection_placeholders(std::size_t n);

// The pieces joined with ", ".
[[nodiscard]] std::string join_placeholders(const std::vector<std::string>& pieces);

}  // namespace orvo::storage
