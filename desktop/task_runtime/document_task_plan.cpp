/*
 * Decides whether a whole-document instruction can be carried out by inserting blocks after an
 * anchor block, and checks at start time that the confirmed decision still holds. The normalizers
 * clean the raw id and instruction, the loader fetches one document from the store, and the
 * builder turns document and instruction into a plan that can be written as JSON. Validation keeps
 * no earlier plan: it builds a new one from the current document and compares it with the
 * confirmed revision, anchor id and hash. Apart from the loader, which reads the store, the
 * functions depend on their arguments alone.
 */
#include "desktop/task_runtime/document_task_plan.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "core/json/json_writer.h"
#include "core/model/block_kind.h"
#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/text/unicode_case.h"
#include "core/text/utf8.h"
#include "desktop/task_runtime/scope_documents.h"
#include "desktop/task_runtime/source_contexts.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/task_runtime/task_start_inputs.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Document;

CommandError invalid_document_task(std::string_view message) {
  return CommandError::make(texts::kInvalidDocumentTaskCode, message);
}

// Instructions that change existing text, which a document task cannot do:
// searched as written, then (the English ones) in the lower-case form.
constexpr std::array<std::string_view, 6> kRewriteWords = {"改写", "重写", "缩短", "精简", "扩写", "展开"};
// Entries must stay in lower case, because they are searched for in the lower-cased instruction
// and a capital letter here would never match.
constexpr std::array<std::string_view, 3> kRewriteWordsLower = {"rewrite", "shorten", "expand"};

// Matches substrings without regard to word boundaries, so "Expanded" counts through "expand". One
// hit anywhere in the instruction is enough.
bool asks_to_change_existing_text(std::string_view instruction) {
  for (const std::string_view word : kRewriteWords) {
    if (instruction.find(word) != std::string_view::npos) return true;
  }
  const std::string lower = core::text::to_lower_full(instruction);
  for (const std::string_view word : kRewriteWordsLower) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void write_anchor(core::json::JsonWriter& out, const DocumentTaskAnchorPlan& anchor) {
  out.begin_object();
  out.key("blockId").string(anchor.block_id);
  out.key("version").integer(anchor.version);
  out.key("hash").string(anchor.hash);
  out.key("kind").string(core::model::block_kind_name(anchor.kind));
  out.key("excerpt").string(anchor.excerpt);
  out.end_object();
}

}  // namespace

std::string document_task_plan_json(const DocumentTaskPlan& plan) {
  core::json::JsonWriter out;
  out.begin_object();
  // The variant has two alternatives, so a null result here means the else branch can take the
  // ready plan with std::get.
  if (const auto* requires_selection = std::get_if<DocumentTaskRequiresBlockSelection>(&plan)) {
    out.key("kind").string("requiresBlockSelection");
    out.key("reason").string(requires_selection->reason);
  } else {
    const auto& ready = std::get<DocumentTaskReadyPlan>(plan);
    out.key("kind").string("ready");
    out.key("expectedRevision").integer(ready.expected_revision);
    out.key("readBlockCount").integer(ready.read_block_count);
    out.key("anchor");
    write_anchor(out, ready.anchor);
    out.key("anchors").begin_array();
    for (const DocumentTaskAnchorPlan& anchor : ready.anchors) write_anchor(out, anchor);
    out.end_array();
    // Written as a literal and not read from the plan's operation field; a second enumerator would
    // need a mapping here.
    out.key("operation").string("insertAfter");
  }
  out.end_object();
  return out.take();
}

CommandResult<std::string> normalize_document_id(std::string document_id) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(document_id);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_document_task(texts::kDocumentIdInvalid));
  }
  return std::string(trimmed);
}

CommandResult<std::string> normalize_document_instruction(std::string instruction) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(instruction);
  // Length is counted after trimming and in code points, not bytes, so a Chinese character of
  // three UTF-8 bytes counts as one and surrounding blanks cost nothing.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      core::text::count_code_points(trimmed) > texts::kMaxInstructionCharacters) {
    return std::unexpected(invalid_document_task(
        fmt::format(fmt::runtime(texts::kDocumentInstructionInvalid), texts::kMaxInstructionCharacters)));
  }
  return std::string(trimmed);
}

std::string compact_plan_excerpt(std::string_view text, std::size_t limit) {
  std::string compact = core::text::collapse_unicode_whitespace(text);
  const std::string_view kept = core::text::code_point_prefix(compact, limit);
  // Equal byte sizes mean the prefix is the whole text and nothing was cut. With a limit of 180, a
  // text of 180 characters comes back unchanged, while one of 181 becomes 180 characters plus the
  // ellipsis.
  if (kept.size() == compact.size()) return compact;
  return std::string(kept) + "…";
}

CommandResult<DocumentTaskPlan> build_document_task_plan(
    const Document& document, std::string_view instruction,
    const std::optional<std::string>& preferred_anchor_block_id) {
  // Tested before the document is looked at, so a rewrite instruction on an empty document gives
  // the selection plan and not an error.
  if (asks_to_change_existing_text(instruction)) {
    return DocumentTaskRequiresBlockSelection{std::string(texts::kRequiresBlockSelectionReason)};
  }
  if (document.blocks.empty()) return std::unexpected(invalid_document_task(texts::kDocumentWithoutAnchor));
  DocumentTaskReadyPlan plan;
  plan.expected_revision = document.revision;
  plan.read_block_count = static_cast<std::int64_t>(document.blocks.size());
  plan.anchors.reserve(document.blocks.size());
  for (const core::model::Block& block : document.blocks) {
    std::string excerpt = compact_plan_excerpt(block.content, kPlanExcerptCharacters);
    // A block that is empty or holds only whitespace collapses to nothing; the placeholder gives
    // it a visible excerpt.
    if (excerpt.empty()) excerpt = texts::kEmptyParagraphExcerpt;
    plan.anchors.push_back({.block_id = block.id,
                            .version = block.version,
                            .hash = block.content_hash,
                            .kind = block.kind,
                            .excerpt = std::move(excerpt)});
  }
  // Taken only after the loop has filled the vector, since the pointer refers to an element of it.
  // The empty-document check above guarantees that a last element exists.
  const DocumentTaskAnchorPlan* chosen = &plan.anchors.back();
  // An unknown preferred id is not an error: for blocks a, b, c, preferring "b" picks b, while "x"
  // leaves c chosen. Callers that need the exact anchor must compare the id themselves.
  if (preferred_anchor_block_id) {
    for (const DocumentTaskAnchorPlan& anchor : plan.anchors) {
      if (anchor.block_id == *preferred_anchor_block_id) {
        chosen = &anchor;
        break;
      }
    }
  }
  plan.anchor = *chosen;
  return plan;
}

CommandResult<void> validate_document_task_start_inputs(std::int64_t expected_revision,
                                                        std::string_view anchor_block_id,
                                                        std::string_view expected_anchor_hash,
                                                        std::span<const std::string> source_file_ids) {
  if (expected_revision < 0 || blank_or_with_nul(anchor_block_id) ||
      !core::scope::is_lower_digest(expected_anchor_hash)) {
    return std::unexpected(invalid_document_task(texts::kDocumentTaskPlanInputsInvalid));
  }
  if (source_file_ids.size() > kMaxTaskSourceFiles) return std::unexpected(too_many_source_files());
  std::set<std::string_view> seen;
  for (const std::string& id : source_file_ids) {
    // A failed insert means a repeated id. Ids are compared exactly as given, without trimming,
    // and the set holds views into the caller's strings, which outlive it.
    if (blank_or_with_nul(id) || !seen.insert(id).second) {
      return std::unexpected(invalid_document_task(texts::kSourceIdsInvalid));
    }
  }
  return {};
}

CommandResult<void> validate_ready_document_task_plan(const Document& document, std::string_view instruction,
                                                      std::int64_t expected_revision,
                                                      std::string_view anchor_block_id,
                                                      std::string_view expected_anchor_hash) {
  const DocumentTaskPlan plan =
      TRY(build_document_task_plan(document, instruction, std::string(anchor_block_id)));
  const auto* ready = std::get_if<DocumentTaskReadyPlan>(&plan);
  if (ready == nullptr) {
    return std::unexpected(
        CommandError::make(texts::kDocumentTaskRequiresSelectionCode, texts::kDocumentTaskRequiresSelection));
  }
  // All three must match, so a changed document revision makes the plan stale even when the anchor
  // block itself is untouched.
  if (ready->expected_revision != expected_revision || ready->anchor.block_id != anchor_block_id ||
      ready->anchor.hash != expected_anchor_hash) {
    return std::unexpected(CommandError::make(texts::kDocumentTaskStaleCode, texts::kDocumentTaskStale));
  }
  return {};
}

CommandResult<core::model::Document> load_bounded_document(storage::ProfileStore& store,
                                                           std::string_view document_id) {
  // The workspace comes from the store and not from the caller, so a request cannot name another
  // one.
  const std::string workspace_id = store.bootstrap_state().workspace_id;
  const std::vector<std::string> ids{std::string(document_id)};
  auto loaded = store.tasks().load_bounded_workspace_documents(workspace_id, ids);
  if (!loaded) {
    // Only invalid data is reported as a document-task error; other storage failures keep their
    // own error.
    if (loaded.error().code() == storage::StorageErrc::InvalidData) {
      return std::unexpected(
          CommandError::make(texts::kInvalidDocumentTaskCode, texts::kDocumentUnavailableOrDamaged));
    }
    return std::unexpected(CommandError::from(loaded.error()));
  }
  // Success with an empty optional is the over-limit case, distinct from a storage error and from
  // a list that lacks the document.
  if (!*loaded) {
    return std::unexpected(CommandError::make(
        texts::kDocumentContextTooLargeCode,
        fmt::format(fmt::runtime(texts::kDocumentOverAgentLimit), kWorkspaceMaxSourceBlocks)));
  }
  std::vector<core::model::Document>& documents = **loaded;
  if (documents.size() != 1) {
    return std::unexpected(
        CommandError::make(texts::kInvalidDocumentTaskCode, texts::kDocumentTaskOneDocument));
  }
  core::model::Document& document = documents.front();
  if (document.workspace_id != workspace_id || document.status != core::model::DocumentStatus::Active ||
      document.blocks.empty()) {
    return std::unexpected(CommandError::make(texts::kInvalidDocumentTaskCode, texts::kDocumentUnreadable));
  }
  // The name is a reference into the loaded vector, so without the explicit move the whole
  // document would be copied.
  return std::move(document);
}

}  // namespace orvo::desktop::task_runtime
