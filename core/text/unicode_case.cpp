#include "core/text/unicode_case.h"

#include <unicode/ucasemap.h>

#include <memory>

namespace orvo::core::text {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One root-locale case map per thread: ICU's maps are not to be shared while
// in use, and opening one per call costs more than the mapping of a short text.
UCaseMap* thread_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapDeleter> opened(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return map.get();
}

// ASCII only: the fallback when ICU cannot be used at all.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ICU counts in 32-bit lengths; the output may be half as long again.
constexpr std::size_t kLargestMappedText = 0x3fff'ffff;

}  // namespace

std::string to_lower_full(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > kLargestMappedText) return ascii_lower(text);
  UCaseMap* map = thread_case_map();
  if (map == nullptr) return ascii_lower(text);
  // Lower-casing grows a text by at most a third (U+0130 takes 2 bytes and
  // gives 3); start there and retry once with the exact size ICU reports.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                                 text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return ascii_lower(text);
}

}  // namespace orvo::core::text
