#include "desktop/document_mutations/kept_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/hash/sha256.h"
#include "core/model/block_kind.h"
#include "core/os/unique_fd.h"
#include "core/time/timestamp.h"
#include "desktop/document_mutations/frame.h"
#include "desktop/state/active_profile.h"
#include "desktop/workspace_commands/block_update.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "storage/write_lock_pause.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using state::KeptBlockText;
using state::KeptTexts;

// Far above what the windows hand over (a draft is at most a few MiB).
constexpr std::size_t kMaxFileBytes = 256u << 20;
// A capture holds at most this much; a longer text goes to the inbox in parts.
constexpr std::size_t kCapturePartBytes = storage::kMaxQuickCaptureBytes;
// The source a capture from a kept text names.
constexpr std::string_view kKeptCaptureSource = "Unknown";

std::filesystem::path file_in(const std::filesystem::path& directory) {
  return directory / kKeptTextsFileName;
}

// ---- The file.

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument("not a string");
  return it->get<std::string>();
}

std::string string_at(const nlohmann::json& object, const char* key) {
  return object.at(key).get<std::string>();
}

const nlohmann::json& list(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNone = nlohmann::json::array();
  const auto it = object.find(key);
  if (it == object.end()) return kNone;
  if (!it->is_array()) throw std::invalid_argument("not a list");
  return *it;
}

void put_optional(nlohmann::json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxFileBytes) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// The file holds exactly `texts` afterwards, or is gone when they are none.
bool replace_file(const std::filesystem::path& directory, const KeptTexts& texts) {
  const std::filesystem::path path = file_in(directory);
  if (texts.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const std::filesystem::path temporary = directory / (std::string(kKeptTextsFileName) + ".new");
  (void)::unlink(temporary.c_str());
  core::UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file) return false;
  const bool written = write_all(file.get(), encode_kept_texts(texts)) && ::fsync(file.get()) == 0;
  file.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  core::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());
  return true;
}

// ---- Storing.

enum class Outcome : std::uint8_t {
  Stored,   // in the store now (or found there)
  ToInbox,  // its place cannot take it: the inbox does
  Later,    // the store cannot take it now: kept for the next opening
  Dropped,  // refused for good
};

// Another process holds the write lock (or the store's own lock failed):
// the store may take it later.
Outcome failed(const storage::StorageError& error, Outcome otherwise) {
  return error.failure_kind() == storage::StorageFailureKind::Busy ? Outcome::Later : otherwise;
}

// Runs `work` on the locked store; a failure to reach the store is "later".
// Its writes wait for no other process: while one holds the store's write
// lock the texts stay for a later opening (a refresh opens the workspace
// again), and the opening does not wait.
template <class Work>
Outcome on_store(state::AppState& state, Work&& work) {
  auto outcome =
      workspace_commands::with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<Outcome> {
        const storage::WriteLockPause no_wait([](std::chrono::milliseconds) { return false; });
        return work(store);
      });
  return outcome ? *outcome : Outcome::Later;
}

// The block that keeps `kept`'s text beside `like` (its own block, changed
// meanwhile; else a block of its kind): the same kind and properties where
// that kind takes the text, else a paragraph.
std::optional<Block> kept_block(const KeptBlockText& kept, const Block* like) {
  Block of_kind;
  of_kind.kind = core::model::block_kind_from_name(kept.kind).value_or(BlockKind::Paragraph);
  const Block paragraph{};
  for (const Block* shape : {like != nullptr ? like : &of_kind, &paragraph}) {
    auto content = workspace_commands::update_block_replacement(*shape, kept.text);
    if (!content) continue;
    auto block = make_block(std::move(*content), "");
    if (block) return *std::move(block);
  }
  return std::nullopt;
}

Outcome store_block_text(state::AppState& state, const KeptBlockText& kept) {
  return on_store(state, [&](storage::ProfileStore& store) -> Outcome {
    auto document = store.get_document(kept.document_id);
    if (!document) {
      return document.error().code() == storage::StorageErrc::NotFound
                 ? Outcome::ToInbox
                 : failed(document.error(), Outcome::ToInbox);
    }
    if (document->status != core::model::DocumentStatus::Active) return Outcome::ToInbox;
    const Block* block = kept.block_id ? document->block(*kept.block_id) : nullptr;
    if (block != nullptr && editor_source(*block) == kept.text) return Outcome::Stored;
    core::patch::PatchOperations operations;
    if (block != nullptr && kept.base_hash && block->content_hash == *kept.base_hash) {
      if (auto replacement = workspace_commands::update_block_replacement(*block, kept.text))
        operations.emplace_back(
            core::patch::ReplaceBlock{block->id, *kept.base_hash, std::move(*replacement)});
    }
    if (operations.empty()) {
      // Its block changed or gone (or none named): kept as a block of its own,
      // unless a block already holds exactly the text (kept so before).
      if (std::ranges::any_of(document->blocks,
                              [&](const Block& other) { return editor_source(other) == kept.text; }))
        return Outcome::Stored;
      if (kept.text.find_first_not_of(" \t\r\n") == std::string::npos) return Outcome::Dropped;
      std::optional<Block> made = kept_block(kept, block);
      if (!made) return Outcome::ToInbox;
      // After its block; that gone, after the block it followed (gone too: at
      // the end); a text that stood first goes first.
      const Block* anchor = block;
      if (anchor == nullptr && kept.after_block_id) {
        anchor = document->block(*kept.after_block_id);
        if (anchor == nullptr && !document->blocks.empty()) anchor = &document->blocks.back();
      }
      operations.emplace_back(core::patch::InsertBlock{
          anchor != nullptr ? std::optional(anchor->id) : std::nullopt,
          anchor != nullptr ? std::optional(anchor->content_hash) : std::nullopt, std::move(*made)});
    }
    auto applied = store.documents().apply_human_change(*document, std::move(operations));
    if (!applied) return failed(applied.error(), Outcome::ToInbox);
    return Outcome::Stored;
  });
}

// `text` as captures in the inbox, in parts a capture can hold (cut between
// characters), each named by the text's place and content, so that a second
// run finds them saved.
Outcome text_to_inbox(state::AppState& state, std::string_view place, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Outcome::Dropped;
  const std::string name =
      core::hash::sha256_hex(std::string(place) + '\0' + std::string(text)).substr(0, 40);
  std::size_t part = 0;
  while (!text.empty()) {
    std::size_t cut = std::min(text.size(), kCapturePartBytes);
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    storage::QuickCapture capture{
        .capture_id = "kept-" + name + "-" + std::to_string(part++),
        .kind = BlockKind::Paragraph,
        .content = std::string(text.substr(0, cut)),
        .captured_at = core::Timestamp::now(),
        .source_application = std::string(kKeptCaptureSource),
    };
    text.remove_prefix(cut);
    if (capture.content.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const Outcome outcome = on_store(state, [&](storage::ProfileStore& store) -> Outcome {
      auto appended = store.quick_capture().append_quick_capture_to_inbox(capture);
      // Its name is taken by the same text saved before (at another time).
      if (!appended && appended.error().code() == storage::StorageErrc::ChangeIdCollision)
        return Outcome::Stored;
      return appended ? Outcome::Stored : failed(appended.error(), Outcome::Dropped);
    });
    if (outcome != Outcome::Stored) return outcome;
  }
  return Outcome::Stored;
}

Outcome store_capture(state::AppState& state, const state::KeptCapture& kept) {
  auto captured_at = core::Timestamp::parse_rfc3339(kept.captured_at);
  const storage::QuickCapture capture{
      .capture_id = kept.capture_id,
      .kind = kept.kind == "todo" ? BlockKind::Todo : BlockKind::Paragraph,
      .content = kept.content,
      .captured_at = captured_at ? *captured_at : core::Timestamp::now(),
      .source_application = std::string(kKeptCaptureSource),
  };
  return on_store(state, [&](storage::ProfileStore& store) -> Outcome {
    auto appended = store.quick_capture().append_quick_capture_to_inbox(capture);
    return appended ? Outcome::Stored : failed(appended.error(), Outcome::Dropped);
  });
}

// A title as a paragraph's inline Markdown that reads back as the title:
// the characters Markdown would take as marks escaped, and a line's opening
// that would make a heading, a list item or a break.
std::string escaped_inline(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += c;
      line_start = true;
      continue;
    }
    if (line_start && (c == ' ' || c == '\t')) {
      out += c;
      continue;
    }
    if (line_start && (c == '#' || c == '+' || c == '=' || c == '-')) out += '\\';
    if (line_start && c >= '0' && c <= '9') {
      std::size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end < text.size() && (text[end] == '.' || text[end] == ')')) {
        out.append(text.substr(i, end - i));
        out += '\\';
        i = end - 1;
        line_start = false;
        continue;
      }
    }
    line_start = false;
    if (std::string_view("\\`*_[]<>~|").find(c) != std::string_view::npos) out += '\\';
    if (c == '&') {
      std::size_t end = i + 1;
      if (end < text.size() && text[end] == '#') ++end;
      const std::size_t name = end;
      while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])) != 0) ++end;
      if (end > name && end < text.size() && text[end] == ';') out += '\\';
    }
    out += c;
  }
  return out;
}

// A title typed from another than the document has now (given elsewhere
// meanwhile) is not written over it: it is kept as a paragraph at the
// document's start, as the window keeps it.
Outcome store_title(state::AppState& state, const state::KeptTitle& kept) {
  return on_store(state, [&](storage::ProfileStore& store) -> Outcome {
    auto document = store.get_document(kept.document_id);
    if (!document) return failed(document.error(), Outcome::ToInbox);
    if (document->status != core::model::DocumentStatus::Active) return Outcome::ToInbox;
    if (document->title == kept.title) return Outcome::Stored;
    if (!kept.base_title || document->title == *kept.base_title) {
      auto renamed = store.documents().rename_document(kept.document_id, kept.title, kept.base_title);
      if (renamed) return Outcome::Stored;
      if (renamed.error().failure_kind() == storage::StorageFailureKind::Busy) return Outcome::Later;
      if (!kept.base_title) return Outcome::Dropped;
      // Renamed elsewhere after it was read here: kept as a paragraph below.
    }
    const std::string source = escaped_inline(kept.title);
    if (std::ranges::any_of(document->blocks,
                            [&](const Block& block) { return editor_source(block) == source; }))
      return Outcome::Stored;
    auto content = BlockContent::from_inline_markdown(BlockKind::Paragraph, source);
    if (!content) return Outcome::ToInbox;
    auto made = make_block(std::move(*content), "");
    if (!made) return Outcome::ToInbox;
    core::patch::PatchOperations operations;
    operations.emplace_back(core::patch::InsertBlock{std::nullopt, std::nullopt, std::move(*made)});
    auto applied = store.documents().apply_human_change(*document, std::move(operations));
    return applied ? Outcome::Stored : failed(applied.error(), Outcome::ToInbox);
  });
}

Outcome store_notebook_name(state::AppState& state, const state::KeptNotebookName& kept) {
  return on_store(state, [&](storage::ProfileStore& store) -> Outcome {
    auto renamed =
        store.notebooks().rename_notebook(store.bootstrap_state().workspace_id, kept.notebook_id, kept.name);
    return renamed ? Outcome::Stored : failed(renamed.error(), Outcome::Dropped);
  });
}

}  // namespace

std::string encode_kept_texts(const KeptTexts& texts) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const KeptBlockText& kept : texts.blocks) {
    nlohmann::json entry{{"documentId", kept.document_id}, {"kind", kept.kind}, {"text", kept.text}};
    put_optional(entry, "blockId", kept.block_id);
    put_optional(entry, "afterBlockId", kept.after_block_id);
    put_optional(entry, "baseHash", kept.base_hash);
    blocks.push_back(std::move(entry));
  }
  nlohmann::json titles = nlohmann::json::array();
  for (const state::KeptTitle& kept : texts.titles) {
    nlohmann::json entry{{"documentId", kept.document_id}, {"title", kept.title}};
    put_optional(entry, "baseTitle", kept.base_title);
    titles.push_back(std::move(entry));
  }
  nlohmann::json notebooks = nlohmann::json::array();
  for (const state::KeptNotebookName& kept : texts.notebooks)
    notebooks.push_back({{"notebookId", kept.notebook_id}, {"name", kept.name}});
  nlohmann::json captures = nlohmann::json::array();
  for (const state::KeptCapture& kept : texts.captures)
    captures.push_back({{"captureId", kept.capture_id},
                        {"kind", kept.kind},
                        {"content", kept.content},
                        {"capturedAt", kept.captured_at}});
  const nlohmann::json file{{"blocks", std::move(blocks)},
                            {"titles", std::move(titles)},
                            {"notebooks", std::move(notebooks)},
                            {"captures", std::move(captures)}};
  return file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<KeptTexts> decode_kept_texts(std::string_view json) {
  const nlohmann::json file = nlohmann::json::parse(json, nullptr, false);
  if (!file.is_object()) return std::nullopt;
  try {
    KeptTexts texts;
    for (const nlohmann::json& entry : list(file, "blocks")) {
      texts.blocks.push_back(KeptBlockText{string_at(entry, "documentId"), optional_text(entry, "blockId"),
                                           optional_text(entry, "afterBlockId"), string_at(entry, "kind"),
                                           optional_text(entry, "baseHash"), string_at(entry, "text")});
    }
    for (const nlohmann::json& entry : list(file, "titles"))
      texts.titles.push_back(state::KeptTitle{string_at(entry, "documentId"), string_at(entry, "title"),
                                              optional_text(entry, "baseTitle")});
    for (const nlohmann::json& entry : list(file, "notebooks"))
      texts.notebooks.push_back(
          state::KeptNotebookName{string_at(entry, "notebookId"), string_at(entry, "name")});
    for (const nlohmann::json& entry : list(file, "captures")) {
      texts.captures.push_back(state::KeptCapture{string_at(entry, "captureId"), string_at(entry, "kind"),
                                                  string_at(entry, "content"),
                                                  string_at(entry, "capturedAt")});
    }
    return texts;
  } catch (const std::exception&) {  // a key missing or of another type
    return std::nullopt;
  }
}

state::KeptTexts read_kept_texts(const std::filesystem::path& profile_directory) {
  const std::optional<std::string> bytes = read_file(file_in(profile_directory));
  if (!bytes) return {};
  return decode_kept_texts(*bytes).value_or(KeptTexts{});
}

bool write_kept_texts(const std::filesystem::path& profile_directory, KeptTexts texts) {
  KeptTexts all = read_kept_texts(profile_directory);
  all.append(std::move(texts));
  return replace_file(profile_directory, all);
}

std::size_t store_kept_texts(state::AppState& state) {
  // Two openings at once (a reload) store each text once.
  static std::mutex storing;
  std::lock_guard guard(storing);
  auto profile = state::active_profile(state);
  if (!profile) return 0;
  const std::filesystem::path& directory = profile->directory;
  const std::optional<std::string> bytes = read_file(file_in(directory));
  if (!bytes) return 0;
  const std::optional<KeptTexts> kept = decode_kept_texts(*bytes);
  if (!kept) return 0;

  KeptTexts left;
  std::size_t stored = 0;
  // Once the store cannot take a text now, the rest waits with it.
  bool later = false;
  auto settle = [&](Outcome outcome, auto keep) {
    if (outcome == Outcome::Later) later = true;
    if (outcome == Outcome::Stored) ++stored;
    if (later) keep();
  };
  for (const KeptBlockText& text_kept : kept->blocks) {
    Outcome outcome = later ? Outcome::Later : store_block_text(state, text_kept);
    if (outcome == Outcome::ToInbox) outcome = text_to_inbox(state, text_kept.document_id, text_kept.text);
    settle(outcome, [&] { left.blocks.push_back(text_kept); });
  }
  for (const state::KeptTitle& title : kept->titles) {
    Outcome outcome = later ? Outcome::Later : store_title(state, title);
    if (outcome == Outcome::ToInbox) outcome = text_to_inbox(state, title.document_id, title.title);
    settle(outcome, [&] { left.titles.push_back(title); });
  }
  for (const state::KeptNotebookName& name : kept->notebooks) {
    const Outcome outcome = later ? Outcome::Later : store_notebook_name(state, name);
    settle(outcome, [&] { left.notebooks.push_back(name); });
  }
  for (const state::KeptCapture& capture : kept->captures) {
    const Outcome outcome = later ? Outcome::Later : store_capture(state, capture);
    settle(outcome, [&] { left.captures.push_back(capture); });
  }
  if (!replace_file(directory, left))
    std::fputs("orvo-plen: the texts kept at the last exit could not be updated\n", stderr);
  return stored;
}

}  // namespace orvo::desktop::document_mutations
