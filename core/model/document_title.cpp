#include "core/model/document_title.h"

#include "core/text/utf8.h"

namespace orvo::core::model {

DomainResult<void> check_new_document_title(std::string_view title) {
  if (title.find('\0') != std::string_view::npos)
    return std::unexpected(DomainError::make(DomainErrc::InvalidDocumentTitle));
  // A title longer in bytes than four times the bound cannot fit; the count
  // below then never walks a huge text.
  const std::string_view trimmed = text::trim_unicode_whitespace(title);
  if (trimmed.size() > 4 * kMaxDocumentTitleCharacters ||
      text::count_code_points(trimmed) > kMaxDocumentTitleCharacters)
    return std::unexpected(DomainError::make(DomainErrc::DocumentTitleTooLong));
  return {};
}

}  // namespace orvo::core::model
