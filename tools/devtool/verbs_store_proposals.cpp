// `store save-proposal`, `accept-proposal`, `reject-proposal`,
// `context-stats`, `task-documents`, `task-source-stats` and
// `task-source-chunks` (task_verbs.h): the review of proposals, the bounded
// task context and a task's source reads driven from a shell, so that their
// rows can be checked and broken with the sqlite3 CLI.

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/json/json_writer.h"
#include "core/patch/patch_preview.h"
#include "core/result.h"
#include "core/source/source_records.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"
#include "tools/devtool/task_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using Args = std::span<const std::string_view>;

VerbResult answer_task_detail(storage::StorageResult<core::task::AgentTaskDetail> detail, std::string& out) {
  const auto value = TRY(or_message(std::move(detail)));
  out = TRY(or_message(value.body())) + "\n";
  return {};
}

std::vector<std::string> owned(Args args) { return {args.begin(), args.end()}; }

std::int64_t parse_page_size(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

}  // namespace

VerbResult store_save_proposal_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                    std::string& out) {
  if (args.size() != 1)
    return std::unexpected(std::string("save-proposal takes PATH NOTE and a proposal on stdin"));
  const auto proposal = TRY(or_message(core::patch::parse_patch_proposal(input), "proposal"));
  return answer_task_detail(store.tasks().save_task_proposal(proposal, args[0]), out);
}

VerbResult store_accept_proposal_verb(storage::ProfileStore& store, Args args, std::string_view,
                                      std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("accept-proposal takes PATH TASK_ID PROPOSAL_ID"));
  const auto accepted = TRY(or_message(store.tasks().accept_task_proposal(args[0], args[1])));
  const std::string detail = TRY(or_message(accepted.detail.body()));
  core::json::JsonWriter w;
  w.begin_object();
  w.key("changeId").string(accepted.outcome.change_set.id);
  w.key("documentId").string(accepted.outcome.document.id);
  w.key("revision").integer(accepted.outcome.document.revision);
  w.key("detail").raw(detail);
  w.end_object();
  out = w.take() + "\n";
  return {};
}

VerbResult store_reject_proposal_verb(storage::ProfileStore& store, Args args, std::string_view,
                                      std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("reject-proposal takes PATH TASK_ID PROPOSAL_ID"));
  return answer_task_detail(store.tasks().reject_task_proposal(args[0], args[1]), out);
}

VerbResult store_context_stats_verb(storage::ProfileStore& store, Args args, std::string_view,
                                    std::string& out) {
  if (args.empty())
    return std::unexpected(std::string("context-stats takes PATH WORKSPACE_ID [DOCUMENT_ID...]"));
  const std::vector<std::string> ids = owned(args.subspan(1));
  const auto stats = TRY(or_message(store.tasks().workspace_document_context_stats(args[0], ids)));
  const auto loaded = TRY(or_message(store.tasks().load_bounded_workspace_documents(args[0], ids)));
  core::json::JsonWriter w;
  w.begin_object();
  w.key("documents").integer(stats.documents);
  w.key("blocks").integer(stats.blocks);
  w.key("bytes").integer(stats.bytes);
  w.key("withinBounds").boolean(loaded.has_value());
  w.end_object();
  out = w.take() + "\n";
  return {};
}

VerbResult store_task_documents_verb(storage::ProfileStore& store, Args args, std::string_view,
                                     std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("task-documents takes PATH TASK_ID"));
  const auto documents = TRY(or_message(store.tasks().load_workspace_task_documents(args[0])));
  core::json::JsonWriter w;
  w.begin_array();
  for (const auto& document : documents) core::model::write_document(w, document);
  w.end_array();
  out = w.take() + "\n";
  return {};
}

VerbResult store_task_source_stats_verb(storage::ProfileStore& store, Args args, std::string_view,
                                        std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("task-source-stats takes PATH TASK_ID"));
  const auto stats = TRY(or_message(store.tasks().task_source_chunk_stats(args[0])));
  out = fmt::format("{{\"chunks\":{},\"characters\":{}}}\n", stats.chunks, stats.characters);
  return {};
}

VerbResult store_task_source_chunks_verb(storage::ProfileStore& store, Args args, std::string_view,
                                         std::string& out) {
  if (args.size() != 3) {
    return std::unexpected(std::string("task-source-chunks takes PATH TASK_ID SOURCE_FILE_ID PAGE_SIZE"));
  }
  core::json::JsonWriter w;
  w.begin_array();
  TRY(or_message(store.tasks().scan_task_source_chunks(
      args[0], args[1], parse_page_size(args[2]),
      [&](core::source::SourceChunk chunk) { core::source::write_source_chunk(w, chunk); })));
  w.end_array();
  out = w.take() + "\n";
  return {};
}

}  // namespace orvo::devtool
