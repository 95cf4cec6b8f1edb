/*
 * Decides whether a detected application name can be recorded as a capture's source, and shortens
 * it to the byte limit without splitting a UTF-8 character.
 */
#include "desktop/quick_capture/source_application.h"

#include "core/text/utf8.h"

namespace orvo::desktop::quick_capture {
namespace {

constexpr std::string_view kBundleIdentifier = "com.orvo.plen";
constexpr std::string_view kProductName = "Orvo Plen";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

bool is_orvo_plen(std::string_view text) {
  return text == kBundleIdentifier || equal_ignoring_ascii_case(text, kProductName);
}

std::optional<std::string> normalize_detected_source_application(std::string_view name) {
  std::string_view trimmed = core::text::trim_unicode_whitespace(name);
  // Tested after trimming, so blanks around this application's own name do not hide it.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos || is_orvo_plen(trimmed))
    return std::nullopt;
  if (trimmed.size() <= kMaxSourceApplicationBytes) return std::string(trimmed);
  // trimmed[end] is the first byte left out. With a three-byte character at 255 to 257, byte 256
  // is a continuation, so end steps back to 255 and the whole character goes.
  std::size_t end = kMaxSourceApplicationBytes;
  while (end > 0 && is_continuation_byte(trimmed[end])) --end;
  return std::string(trimmed.substr(0, end));
}

}  // namespace orvo::desktop::quick_capture
