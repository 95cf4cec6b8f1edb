/*
 * Collects unstored texts per window in one map under one mutex. A hand-over sets a window's part,
 * each report of a stored text goes through strike to remove matching entries from every window's
 * part, and take empties the map, merging parts by directory. A report leaves no trace, so it
 * strikes only texts handed over before it.
 */
#include "desktop/state/kept_at_exit.h"

#include <algorithm>
#include <iterator>

namespace orvo::desktop::state {
namespace {

template <class T>
void move_all(std::vector<T>& to, std::vector<T>& from) {
  // The strings are moved but `from` keeps its elements, so it is fit only to be discarded; append
  // takes its argument by value for that.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void KeptTexts::append(KeptTexts other) {
  move_all(blocks, other.blocks);
  move_all(titles, other.titles);
  move_all(notebooks, other.notebooks);
  move_all(captures, other.captures);
}

void TextsKeptAtExit::hand_over(std::string window, std::filesystem::path profile_directory,
                                KeptTexts texts) {
  std::lock_guard lock(m_mutex);
  // The whole part is replaced, directory included: a text missing from the new hand-over is gone.
  m_parts.insert_or_assign(std::move(window), Part{std::move(profile_directory), std::move(texts)});
}

// The callback runs while m_mutex is held, and that mutex is not recursive, so it must not call
// back into this object.
void TextsKeptAtExit::strike(const std::function<void(KeptTexts&)>& strike_off) {
  std::lock_guard lock(m_mutex);
  for (auto& [window, part] : m_parts) strike_off(part.texts);
}

void TextsKeptAtExit::block_stored(std::string_view document_id, std::string_view block_id,
                                   std::string_view text) {
  strike([&](KeptTexts& texts) {
    std::erase_if(texts.blocks, [&](const KeptBlockText& kept) {
      // Comparing the text keeps newer typing: with "abc" kept, a report of "ab" strikes nothing.
      return kept.document_id == document_id && kept.text == text &&
             (!kept.block_id || *kept.block_id == block_id);
    });
  });
}

void TextsKeptAtExit::title_stored(std::string_view document_id, std::string_view title) {
  strike([&](KeptTexts& texts) {
    std::erase_if(texts.titles, [&](const KeptTitle& kept) {
      return kept.document_id == document_id && kept.title == title;
    });
  });
}

void TextsKeptAtExit::notebook_name_stored(std::string_view notebook_id, std::string_view name) {
  strike([&](KeptTexts& texts) {
    std::erase_if(texts.notebooks, [&](const KeptNotebookName& kept) {
      return kept.notebook_id == notebook_id && kept.name == name;
    });
  });
}

void TextsKeptAtExit::capture_stored(std::string_view capture_id) {
  strike([&](KeptTexts& texts) {
    std::erase_if(texts.captures, [&](const KeptCapture& kept) { return kept.capture_id == capture_id; });
  });
}

std::vector<std::pair<std::filesystem::path, KeptTexts>> TextsKeptAtExit::take() {
  std::lock_guard lock(m_mutex);
  std::vector<std::pair<std::filesystem::path, KeptTexts>> left;
  for (auto& [window, part] : m_parts) {
    if (part.texts.empty()) continue;
    // Two windows with the same directory, holding 2 and 3 blocks, give one entry of 5, in the
    // map's window order.
    auto same = std::ranges::find_if(left, [&](const auto& entry) { return entry.first == part.directory; });
    if (same != left.end())
      same->second.append(std::move(part.texts));
    else
      left.emplace_back(std::move(part.directory), std::move(part.texts));
  }
  // Clearing under the same lock drops the moved-from parts before another hand-over can come in.
  m_parts.clear();
  return left;
}

std::size_t TextsKeptAtExit::size() const {
  std::lock_guard lock(m_mutex);
  std::size_t count = 0;
  for (const auto& [window, part] : m_parts)
    count += part.texts.blocks.size() + part.texts.titles.size() + part.texts.notebooks.size() +
             part.texts.captures.size();
  return count;
}

}  // namespace orvo::desktop::state
