#pragma once
// The texts the windows have not stored when the application is asked to
// end (a log-out, a shut-down): as a window begins to store what it holds it
// hands those texts over here, each one the store then takes is struck off,
// and what is left once the application has ended (a save refused, or one
// that waited for another process's write lock past the end) is written
// beside the profile's store and stored at its next start
// (document_mutations/kept_texts.h). Any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::desktop::state {

// A block's text as the window shows it.
struct KeptBlockText {
  std::string document_id;
  // The block it is the text of; none for a text the window already keeps as
  // a paragraph of its own (its block gone or changed elsewhere).
  std::optional<std::string> block_id;
  // The block before it in the document; none at the start.
  std::optional<std::string> after_block_id;
  // The block's kind as the page names it ("paragraph", "codeBlock", ...).
  std::string kind;
  // The hash of the stored text it was typed over; none when unknown.
  std::optional<std::string> base_hash;
  std::string text;
};

// A title typed and not stored, and the title it was typed from (none when
// unknown): a title given elsewhere meanwhile is not overwritten.
struct KeptTitle {
  std::string document_id;
  std::string title;
  std::optional<std::string> base_title;
};

// A notebook's new name typed and not stored.
struct KeptNotebookName {
  std::string notebook_id;
  std::string name;
};

// A quick capture not saved, with its identity (a capture is stored once).
struct KeptCapture {
  std::string capture_id;
  std::string kind;  // "paragraph" or "todo"
  std::string content;
  std::string captured_at;
};

struct KeptTexts {
  std::vector<KeptBlockText> blocks;
  std::vector<KeptTitle> titles;
  std::vector<KeptNotebookName> notebooks;
  std::vector<KeptCapture> captures;

  [[nodiscard]] bool empty() const {
    return blocks.empty() && titles.empty() && notebooks.empty() && captures.empty();
  }
  // Adds `other`'s texts after these.
  void append(KeptTexts other);
};

class TextsKeptAtExit {
 public:
  // The texts window `window` has not stored, replacing what it handed over
  // before, kept for the profile whose folder is `profile_directory`.
  void hand_over(std::string window, std::filesystem::path profile_directory, KeptTexts texts);
  // The store took a text: every text handed over that it covers is struck
  // off. A block's text is covered when the block (or, for a text kept as a
  // paragraph of its own, any block of its document) now holds exactly it.
  void block_stored(std::string_view document_id, std::string_view block_id, std::string_view text);
  void title_stored(std::string_view document_id, std::string_view title);
  void notebook_name_stored(std::string_view notebook_id, std::string_view name);
  void capture_stored(std::string_view capture_id);
  // What is left, by profile folder; nothing is left here afterwards.
  [[nodiscard]] std::vector<std::pair<std::filesystem::path, KeptTexts>> take();
  // How many texts are handed over and not struck off.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Part {
    std::filesystem::path directory;
    KeptTexts texts;
  };
  void strike(const std::function<void(KeptTexts&)>& strike_off);

  mutable std::mutex m_mutex;
  std::map<std::string, Part, std::less<>> m_parts;  // by window
};

}  // namespace orvo::desktop::state
