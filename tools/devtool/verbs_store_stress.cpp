// `store-edit-stream PATH COUNT`: a writer for the crash test. Opens the store
// at PATH as the application does and applies COUNT edits to the inbox
// document, one change set each, printing one line per committed edit:
//   document INBOX_ID          once, after the store opened
//   edit REVISION CHANGE_ID    after the change set's transaction committed
// Each line is flushed before the next edit starts, so a line read by the
// test is an acknowledged edit. Edit n (the document's revision n) inserts
// block "edit-n" with content "edit n" after the last block and, while the
// document holds eight blocks or more, deletes the first block in the same
// change set: whatever the revision, the expected block list is known.
//
// The lines go straight to standard output as the edits commit, so this verb
// is for a process of its own, not for `batch`.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/id/new_id.h"
#include "core/model/block.h"
#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_log_store.h"
#include "storage/profile_store/profile_store.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

constexpr std::size_t kKeptBlocks = 8;

bool say(const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

VerbResult edit_stream(std::string_view path, std::uint64_t count) {
  auto store =
      storage::ProfileStore::open_durable(std::filesystem::path(path), storage::RecoverInterruptedWork::Yes);
  if (!store) return std::unexpected(store.error().message());
  const storage::BootstrapState state = store->bootstrap_state();
  if (!say(fmt::format("document {}\n", state.inbox_document_id)))
    return std::unexpected(std::string("write failed"));

  for (std::uint64_t i = 0; i < count; ++i) {
    auto document = store->get_document(state.inbox_document_id);
    if (!document) return std::unexpected(document.error().message());
    const std::int64_t revision = document->revision + 1;

    core::model::BlockContent content;
    content.content = fmt::format("edit {}", revision);
    auto block = core::model::Block::with_id(fmt::format("edit-{}", revision), std::move(content));
    if (!block) return std::unexpected(block.error().message());

    core::patch::ChangeSet change;
    change.id = core::new_id();
    change.workspace_id = document->workspace_id;
    change.document_id = document->id;
    change.device_id = state.device_id;
    change.base_revision = document->revision;
    change.created_at = core::Timestamp::now();
    core::patch::InsertBlock insert{std::nullopt, std::nullopt, *std::move(block)};
    if (!document->blocks.empty()) {
      insert.after_block_id = document->blocks.back().id;
      insert.expected_after_hash = document->blocks.back().content_hash;
    }
    change.operations.emplace_back(std::move(insert));
    if (document->blocks.size() >= kKeptBlocks) {
      const core::model::Block& first = document->blocks.front();
      change.operations.emplace_back(core::patch::DeleteBlock{first.id, first.content_hash});
    }

    auto outcome = store->change_log().apply_change(change);
    if (!outcome) return std::unexpected(outcome.error().message());
    if (outcome->document.revision != revision) {
      return std::unexpected(
          fmt::format("edit {} left the document at revision {}", revision, outcome->document.revision));
    }
    if (!say(fmt::format("edit {} {}\n", revision, change.id)))
      return std::unexpected(std::string("write failed"));
  }
  return {};
}

const VerbRegistration kStoreEditStream{
    {"store-edit-stream", "PATH COUNT",
     "apply COUNT edits to the inbox of the store at PATH, one line per committed edit (crash test writer)",
     [](std::span<const std::string_view> args, std::string_view, std::string&) -> VerbResult {
       if (args.size() != 2) return std::unexpected(std::string("store-edit-stream takes PATH COUNT"));
       const std::optional<std::uint64_t> count = parse_decimal<std::uint64_t>(args[1]);
       if (!count) return std::unexpected(std::string("COUNT must be a whole number"));
       return edit_stream(args[0], *count);
     }}};

}  // namespace
}  // namespace orvo::devtool
