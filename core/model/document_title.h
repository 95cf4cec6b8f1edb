#pragma once
// The bound on a title a person or an agent gives a document. The store copies
// a document's title into the search row of every one of its blocks, so a
// title's length is paid once per block: a title of a book's length on a long
// document would cost the search index hundreds of megabytes and every later
// edit seconds. Titles that arrive from sync are kept as they come.

#include <cstddef>
#include <string_view>

#include "core/domain_error.h"

namespace orvo::core::model {

// Characters (Unicode scalar values) of a title after trimming, inclusive.
inline constexpr std::size_t kMaxDocumentTitleCharacters = 1000;

// InvalidDocumentTitle when the title holds a NUL; DocumentTitleTooLong when,
// trimmed of Unicode whitespace, it has more than kMaxDocumentTitleCharacters.
// An empty title passes: the store refuses it with its own error.
[[nodiscard]] DomainResult<void> check_new_document_title(std::string_view title);

}  // namespace orvo::core::model
