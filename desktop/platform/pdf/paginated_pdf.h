#pragma once
// The paginated PDF of an export: the web view prints the export page as one
// wide page of side-by-side A4 columns; write_paginated_pdf cuts that page
// into one 595 × 842 pt page per column (poppler-glib draws the source page
// into a cairo PDF surface once per column, clipped to it), drops the entries
// cairo repeats in a page's resources (repeated_entries.h) and writes the
// result durably to the export's temporary file. The error texts travel only
// to the waiting export, which reports them all as one failure.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo::desktop::platform::pdf {

inline constexpr double kPageWidth = 595;
inline constexpr double kPageHeight = 842;
inline constexpr double kMaxSourceHeight = 843;
inline constexpr long kMaxPages = 2048;

// The number of pages a source page `width` wide gives: width ÷ 595 rounded
// up, saturating beyond the integer range.
[[nodiscard]] long page_count_for_width(double width);

// Writes the pages cut from the one-page PDF `data` to `temp_path`.
[[nodiscard]] std::expected<void, std::string> write_paginated_pdf(std::string_view data,
                                                                   const std::filesystem::path& temp_path);

// True when `path` is a regular file of non-zero length; the operating
// system's error text when it cannot be inspected.
[[nodiscard]] std::expected<bool, std::string> path_is_non_empty(const std::filesystem::path& path);

}  // namespace orvo::desktop::platform::pdf
