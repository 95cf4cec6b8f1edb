// Lookups over the generated Unicode and entity tables.

#include <algorithm>

#include "core/commonmark/entity_table.h"
#include "core/commonmark/unicode_tables.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {

std::optional<std::string_view> lookup_entity(std::string_view name) {
  const auto entries = entity_entries();
  // Binary search, so the table must stay sorted by name in string_view order. lower_bound stops
  // at the first name not less than the key, which may be a different name, hence the equality
  // test.
  const auto found =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const EntityEntry& entry, std::string_view key) { return entry.name < key; });
  if (found == entries.end() || found->name != name) return std::nullopt;
  return found->utf8;
}

bool is_unicode_punctuation(char32_t code_point) {
  const auto ranges = punctuation_ranges();
  // Finds the first range starting after the code point, so in a sorted, disjoint table only the
  // one before it can match. With ranges 10-12 and 20-25, 15 picks 10-12 and fails on 15 <= 12.
  const auto found =
      std::upper_bound(ranges.begin(), ranges.end(), code_point,
                       [](char32_t key, const CodePointRange& range) { return key < range.first; });
  // No range starts at or below the code point, and std::prev would step before the first element.
  if (found == ranges.begin()) return false;
  return code_point <= std::prev(found)->last;
}

bool is_commonmark_whitespace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\f':
    case U'\r':
    case U' ':
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

void append_case_folded(std::string& out, std::string_view text) {
  const auto folds = case_fold_entries();
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
      ++i;
      continue;
    }
    const auto decoded = text::decode_utf8_at(text, i);
    // An undecodable byte is copied unchanged and skipped alone, so the loop still advances.
    if (!decoded) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const auto found =
        std::lower_bound(folds.begin(), folds.end(), decoded->code_point,
                         [](const CaseFoldEntry& entry, char32_t key) { return entry.code_point < key; });
    if (found != folds.end() && found->code_point == decoded->code_point) {
      out.append(found->folded);
    } else {
      out.append(text.substr(i, decoded->length));
    }
    i += decoded->length;
  }
}

}  // namespace orvo::core::markdown
