// Task source snapshots and citations.

#include "storage/tasks/task_source_links.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/result.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/source_repository.h"

namespace orvo::storage {
namespace {

using core::source::SourceCitation;
using core::source::SourceParseStatus;
using core::task::AgentTask;

// The position of each text is the numeric value of its SourceUsageStatus, because
// decode_usage_status casts the index. Reordering this list or the enum alone would make stored
// rows decode to the wrong status.
constexpr std::array<std::string_view, 4> kUsageColumns = {"available", "used", "failed", "stale"};

// Returns the bare unexpected, so the same helper serves functions with different StorageResult
// value types.
std::unexpected<StorageError> invalid(std::string text) {
  return std::unexpected(StorageError::invalid_data(std::move(text)));
}

// `sql` must be a SELECT EXISTS(...) with two parameters. Such a query gives one row whether or
// not anything matches, so the step's answer is not looked at and the column holds 0 or 1.
StorageResult<bool> exists(Database& db, std::string_view sql, std::string_view a, std::string_view b) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(a, b));
  TRY(query.step());
  return TRY(query.column_int64(0)) != 0;
}

// An operation that has no block id matches nothing, so a proposal made only of such operations
// authorizes no target.
bool proposal_changes(const core::patch::PatchProposal& proposal, std::string_view block_id) {
  return std::ranges::any_of(proposal.operations, [&](const core::patch::PatchOperation& op) {
    const auto changed = core::patch::operation_block_id(op);
    return changed && *changed == block_id;
  });
}

std::unexpected<StorageError> outside_write_scope(std::string_view block_id) {
  return std::unexpected(
      StorageError(core::DomainError::make(core::DomainErrc::BlockOutOfScope, std::string(block_id))));
}

}  // namespace

StorageResult<core::source::SourceUsageStatus> decode_usage_status(std::string_view text) {
  for (std::size_t i = 0; i < kUsageColumns.size(); ++i) {
    // For example, "failed" is found at index 2 and becomes the enum value 2.
    if (kUsageColumns[i] == text) return static_cast<core::source::SourceUsageStatus>(i);
  }
  return invalid(fmt::format("unknown persisted {} {}", "source usage status", text));
}

StorageResult<void> insert_task_source_files(Database& db, const AgentTask& task) {
  const auto& frozen = task.scope.read_scope.frozen_source_files;
  if (frozen.empty()) return {};
  // The used chunk count is the literal 0 between ?8 and ?9, so a new snapshot starts uncited;
  // insert_citations_for_task raises it later.
  Statement insert = TRY(
      db.prepare("INSERT INTO task_source_files (task_id, source_file_id, ordinal, frozen_content_hash, "
                 "frozen_chunk_count, "
                 "frozen_chunk_set_hash, frozen_parse_status, usage_status, used_chunk_count, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)"));
  // The index is stored as the ordinal, and validate_task_source_links later expects exactly this
  // numbering from 0 without gaps.
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    const core::scope::FrozenSourceFile& s = frozen[i];
    std::string_view parse;
    std::string_view usage;
    if (s.parse_status == SourceParseStatus::Ready) {
      parse = "ready";
      usage = "available";
    } else if (s.parse_status == SourceParseStatus::Failed) {
      parse = "failed";
      usage = "failed";
    } else {
      return invalid(fmt::format("source file {} is not in a terminal task state", s.source_file_id));
    }
    // The statement is prepared once for the whole list, and SQLite refuses new bindings on a
    // statement that has been stepped until it is reset.
    insert.reset();
    TRY(insert.bind_all(task.id, s.source_file_id, static_cast<std::int64_t>(i), s.content_hash,
                        s.chunk_count, s.chunk_set_hash, parse, usage, format_timestamp(task.created_at)));
    TRY(insert.run());
  }
  return {};
}

StorageResult<std::vector<core::source::TaskSourceFile>> load_task_source_files(Database& db,
                                                                                std::string_view task_id) {
  struct Row {
    std::string source_file_id;
    std::int64_t ordinal;
    std::string usage;
    std::int64_t used;
  };
  // The rows are copied out in an inner block, so the query is gone before load_source_file starts
  // its own reads on the same connection.
  std::vector<Row> rows;
  {
    Statement query =
        TRY(db.prepare("SELECT source_file_id, ordinal, usage_status, used_chunk_count FROM "
                       "task_source_files WHERE task_id = ?1 "
                       "ORDER BY ordinal"));
    TRY(query.bind_all(task_id));
    while (TRY(query.step())) {
      rows.push_back({TRY(query.column_text(0)), TRY(query.column_int64(1)), TRY(query.column_text(2)),
                      TRY(query.column_int64(3))});
    }
  }
  std::vector<core::source::TaskSourceFile> files;
  files.reserve(rows.size());
  for (Row& row : rows) {
    auto source = TRY(load_source_file(db, row.source_file_id));
    if (!source) return std::unexpected(StorageError::not_found("source file", row.source_file_id));
    const auto usage = TRY(decode_usage_status(row.usage));
    // Ordinal, usage and used count come from the snapshot row, while the source is its present
    // record, which may differ from what was frozen. This function does not compare the two.
    files.push_back({std::string(task_id), row.ordinal, *std::move(source), usage, row.used});
  }
  return files;
}

StorageResult<void> validate_task_source_links(Database& db, const AgentTask& task) {
  struct Row {
    std::string source_file_id;
    std::int64_t ordinal;
    std::string content_hash;
    std::int64_t chunk_count;
    // Kept optional so that a NULL hash stays distinct from an empty text in the comparison below.
    std::optional<std::string> chunk_set_hash;
    std::string parse_status;
  };
  std::vector<Row> rows;
  {
    Statement query = TRY(db.prepare(
        "SELECT source_file_id, ordinal, frozen_content_hash, frozen_chunk_count, frozen_chunk_set_hash, "
        "frozen_parse_status FROM task_source_files WHERE task_id = ?1 ORDER BY ordinal"));
    TRY(query.bind_all(task.id));
    while (TRY(query.step())) {
      rows.push_back({TRY(query.column_text(0)), TRY(query.column_int64(1)), TRY(query.column_text(2)),
                      TRY(query.column_int64(3)), TRY(query.column_optional_text(4)),
                      TRY(query.column_text(5))});
    }
  }
  const auto& frozen = task.scope.read_scope.frozen_source_files;
  // Equal counts must be proved first, since the loop below uses one index for both lists.
  if (rows.size() != frozen.size()) {
    return invalid(fmt::format("task {} source links do not match its immutable Scope", task.id));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const core::scope::FrozenSourceFile& s = frozen[i];
    // The ordinal is compared with the index as well as the content. Rows with ordinals 0 and 2
    // pass the count check for two frozen sources but fail here at index 1.
    const bool same = row.source_file_id == s.source_file_id && row.ordinal == static_cast<std::int64_t>(i) &&
                      row.content_hash == s.content_hash && row.chunk_count == s.chunk_count &&
                      row.chunk_set_hash == s.chunk_set_hash;
    if (!same) return invalid(fmt::format("task {} source snapshot link is corrupt", task.id));
    // Compared apart from the other fields because decoding can itself fail; an unknown status
    // text returns the decoder's error, not the corrupt link message.
    if (TRY(decode_parse_status(row.parse_status)) != s.parse_status) {
      return invalid(fmt::format("task {} source snapshot link is corrupt", task.id));
    }
  }
  return {};
}

bool proposal_identity_matches_task(const core::patch::PatchProposal& proposal, std::string_view proposal_id,
                                    std::string_view document_id, const AgentTask& task) {
  // The whole scope is compared, not just its task id, so a proposal made under another scope of
  // the same task is refused. The primary document is tested for presence before it is read.
  return proposal.id == proposal_id && proposal.document_id == document_id &&
         proposal.task_scope.task_id == task.id && proposal.task_scope == task.scope &&
         task.primary_document_id && *task.primary_document_id == document_id;
}

// Without a proposal, a target is optional but must be in the task's write scope. With a proposal,
// a target is required and must be a Block which that proposal changes. The write scope's list is
// not searched in that case; the proposal has to carry the task's exact scope instead.
StorageResult<void> citation_target_is_authorized(Database& db, const AgentTask& task,
                                                  const SourceCitation& c,
                                                  const core::patch::PatchProposal* proposal) {
  if (!c.proposal_id) {
    if (!c.target_block_id) return {};
    const auto& writable = task.scope.write_scope.block_ids;
    if (std::ranges::find(writable, *c.target_block_id) == writable.end())
      return outside_write_scope(*c.target_block_id);
    return {};
  }
  if (!c.target_block_id) return invalid("proposal citation must target a Block changed by that proposal");
  if (proposal != nullptr) {
    // The document id handed over is the proposal's own, so what counts here is that it is the
    // task's primary document.
    if (!proposal_identity_matches_task(*proposal, *c.proposal_id, proposal->document_id, task) ||
        !proposal_changes(*proposal, *c.target_block_id)) {
      return outside_write_scope(*c.target_block_id);
    }
    return {};
  }
  // No proposal was passed, so the stored one is read. The query asks for the task id too: a
  // proposal of another task gives no row and is refused like a target outside the scope.
  Statement query = TRY(db.prepare(
      "SELECT document_id, proposal_json FROM task_proposals WHERE proposal_id = ?1 AND task_id = ?2"));
  TRY(query.bind_all(*c.proposal_id, task.id));
  if (!TRY(query.step())) return outside_write_scope(*c.target_block_id);
  const std::string document_id = TRY(query.column_text(0));
  const std::string json = TRY(query.column_text(1));
  const auto stored = TRY(from_json_result(core::patch::parse_patch_proposal(json)));
  // The document id comes from the row's own column, so the column and the document named inside
  // the JSON must agree as well.
  if (!proposal_identity_matches_task(stored, *c.proposal_id, document_id, task) ||
      !proposal_changes(stored, *c.target_block_id)) {
    return outside_write_scope(*c.target_block_id);
  }
  return {};
}

// Turns the chunk id into its rowid, then leaves the decoding to load_source_chunk_row.
StorageResult<core::source::SourceChunk> load_source_chunk(Database& db, std::string_view chunk_id) {
  Statement query = TRY(db.prepare("SELECT rowid FROM source_chunks WHERE chunk_id = ?1"));
  TRY(query.bind_all(chunk_id));
  if (!TRY(query.step()))
    return std::unexpected(StorageError::not_found("source chunk", std::string(chunk_id)));
  const std::int64_t row_id = TRY(query.column_int64(0));
  return load_source_chunk_row(db, row_id);
}

// Each citation passes all its checks and is inserted before the next one is looked at, so a later
// failure leaves earlier rows in the caller's transaction, which must be rolled back to drop them.
// The order of the checks decides which error a citation with several faults reports. Usage is
// marked only after the whole batch is in.
StorageResult<void> insert_citations_for_task(Database& db, const AgentTask& task,
                                              std::span<const SourceCitation> citations,
                                              const core::patch::PatchProposal* proposal) {
  if (citations.empty()) return {};
  static constexpr std::string_view kIdentity = "citation identity does not match the task or proposal";
  static constexpr std::string_view kConversation =
      "conversation citations must belong to one assistant answer and cannot target a proposal";
  const bool conversation = task.task_purpose == core::task::TaskPurpose::Conversation;
  // Ids seen in this batch only; the second citation with the same id is refused before it reaches
  // the insert.
  std::unordered_set<std::string> seen;
  std::vector<std::string> sources;
  Statement insert =
      TRY(db.prepare("INSERT INTO task_citations (citation_id, task_id, proposal_id, message_id, "
                     "task_attempt, source_file_id, "
                     "chunk_id, target_block_id, sequence, file_name, heading, page_number, excerpt, "
                     "created_at) VALUES (?1, ?2, "
                     "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  for (const SourceCitation& c : citations) {
    TRY(c.validate());                                                                              // 1
    if (c.task_id != task.id || !seen.insert(c.id).second) return invalid(std::string(kIdentity));  // 2, 3
    // A passed proposal must be named by every citation in the batch. Without one, a citation may
    // still name a proposal, but it has to be stored already for this same task.
    if (proposal != nullptr) {                                                                      // 4
      if (!c.proposal_id || *c.proposal_id != proposal->id) return invalid(std::string(kIdentity));
    } else if (c.proposal_id &&
               !TRY(exists(
                   db, "SELECT EXISTS(SELECT 1 FROM task_proposals WHERE proposal_id = ?1 AND task_id = ?2)",
                   *c.proposal_id, task.id))) {
      return std::unexpected(StorageError::proposal_task_mismatch(task.id, *c.proposal_id));
    }
    if (conversation && !c.message_id) return invalid(std::string(kConversation));
    // The message must be an assistant's and belong to this task, and the attempt must be the
    // current one: a citation from attempt 1 is refused once the task is on attempt 2.
    if (c.message_id) {  // 5
      const bool assistant = TRY(exists(db,
                                        "SELECT EXISTS(SELECT 1 FROM task_messages WHERE message_id = ?1 AND "
                                        "task_id = ?2 AND role = 'assistant')",
                                        *c.message_id, task.id));
      if (!assistant || c.task_attempt != task.attempt) {
        return invalid("citation message or task attempt does not match the answer");
      }
    }
    // Since a passed proposal must be named by each citation, a conversation's batch that comes
    // with one cannot get past this point.
    if (conversation && (c.proposal_id || c.target_block_id))
      return invalid(std::string(kConversation));               // 6
    auto source = TRY(load_source_file(db, c.source_file_id));  // 7
    if (!source) return std::unexpected(StorageError::not_found("source file", c.source_file_id));
    const core::Timestamp frozen_at = task.scope.read_scope.frozen_at;
    // The check takes a clock, and this one returns the scope's own frozen_at, so the call brings
    // in no current time. The value is copied into the lambda.
    TRY(task.scope.require_frozen_source_file(*source, [frozen_at] { return frozen_at; }));  // 8
    // Being in the frozen list is not enough, since insert_task_source_files also records sources
    // whose parsing failed.
    if (source->parse_status != SourceParseStatus::Ready) {                                  // 9
      return invalid(fmt::format("source file {} cannot be cited while it is {}", source->id,
                                 core::source::source_parse_status_debug_name(source->parse_status)));
    }
    const core::source::SourceChunk chunk = TRY(load_source_chunk(db, c.chunk_id));  // 10
    // The locator must equal the chunk's and the excerpt must occur in its text character for
    // character. In "alpha beta gamma" the excerpt "beta" is found at 6, but "beta  gamma" with
    // two spaces is not found and is refused.
    if (chunk.source_file_id != source->id || c.file_name != source->file_name ||
        c.heading != chunk.heading || c.page_number != chunk.page_number ||
        chunk.text.find(c.excerpt) == std::string::npos) {  // 11
      return invalid("citation source, locator, or excerpt does not match its frozen chunk");
    }
    TRY(citation_target_is_authorized(db, task, c, proposal));  // 12
    insert.reset();                                             // 13
    TRY(insert.bind_all(c.id, c.task_id, c.proposal_id, c.message_id, c.task_attempt, c.source_file_id,
                        c.chunk_id, c.target_block_id, c.sequence, c.file_name, c.heading, c.page_number,
                        c.excerpt, format_timestamp(c.created_at)));
    TRY(insert.run());
    // Keeps each cited source once, so the update below runs one time per source however many
    // citations name it.
    if (std::ranges::find(sources, c.source_file_id) == sources.end()) sources.push_back(c.source_file_id);
  }
  // The count is taken anew from all stored citations of the task, which is why this has to follow
  // the inserts. If an earlier batch cited chunks A and B of a source and this one cites B and C,
  // the count becomes 3, not 4. Rows marked failed or stale match nothing and keep their status.
  Statement mark =
      TRY(db.prepare("UPDATE task_source_files SET usage_status = 'used', used_chunk_count = (SELECT "
                     "COUNT(DISTINCT chunk_id) FROM "
                     "task_citations WHERE task_id = ?1 AND source_file_id = ?2) WHERE task_id = ?1 AND "
                     "source_file_id = ?2 AND "
                     "usage_status IN ('available', 'used')"));
  for (const std::string& source_id : sources) {
    mark.reset();
    TRY(mark.bind_all(task.id, source_id));
    TRY(mark.run());
  }
  return {};
}

StorageResult<std::vector<SourceCitation>> load_task_citations(Database& db, std::string_view task_id) {
  // The task id is not selected but filled in from the argument, so the column numbers below
  // follow this list with proposal_id as 1. The citation id breaks ties between equal timestamps
  // and keeps the order stable.
  Statement query = TRY(db.prepare(
      "SELECT citation_id, proposal_id, message_id, task_attempt, source_file_id, chunk_id, target_block_id, "
      "sequence, "
      "file_name, heading, page_number, excerpt, created_at FROM task_citations WHERE task_id = ?1 "
      "ORDER BY created_at, citation_id"));
  TRY(query.bind_all(task_id));
  std::vector<SourceCitation> citations;
  while (TRY(query.step())) {
    SourceCitation c;
    c.id = TRY(query.column_text(0));
    c.task_id = std::string(task_id);
    c.proposal_id = TRY(query.column_optional_text(1));
    c.message_id = TRY(query.column_optional_text(2));
    c.task_attempt = TRY(query.column_optional_int64(3));
    c.source_file_id = TRY(query.column_text(4));
    c.chunk_id = TRY(query.column_text(5));
    c.target_block_id = TRY(query.column_optional_text(6));
    c.sequence = TRY(query.column_int64(7));
    c.file_name = TRY(query.column_text(8));
    c.heading = TRY(query.column_optional_text(9));
    c.page_number = TRY(query.column_optional_int64(10));
    c.excerpt = TRY(query.column_text(11));
    const std::string created_at = TRY(query.column_text(12));
    auto parsed = core::Timestamp::parse_rfc3339(created_at);
    if (!parsed) {
      // A text column that does not convert, as SQLite's own conversions fail.
      return std::unexpected(StorageError::sqlite(
          {20, 20, "invalid timestamp in column created_at: " + parsed.error().message}));
    }
    c.created_at = *parsed;
    citations.push_back(std::move(c));
  }
  // Runs after all rows are read; one citation that does not validate fails the whole load, and no
  // partial list is returned.
  for (const SourceCitation& c : citations) TRY(c.validate());
  return citations;
}

}  // namespace orvo::storage
