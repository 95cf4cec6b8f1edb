// The two validations of a frozen scope and the rules they share.

#include <fmt/format.h>

#include <algorithm>

#include "core/hash/content_hash.h"
#include "core/hash/sha256.h"
#include "core/model/block.h"
#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "core/text/utf8.h"

namespace orvo::core::scope {
namespace {

using IdSet = std::unordered_set<std::string_view>;

// The std::unexpected it returns converts to a DomainResult of whatever value type the caller has,
// so one helper serves the checks that yield nothing and those that would yield a value.
std::unexpected<DomainError> invalid(std::string_view message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::string(message)));
}

// Each flag counts by itself, allow_large_delete even without allow_delete. A flag added to
// ActionScope has to be added here too, or a scope that sets only that flag would still pass as
// read-only.
bool any_action(const ActionScope& a) {
  return a.allow_rename || a.allow_move || a.allow_archive || a.allow_delete || a.allow_large_delete;
}

// Read-only is derived from the absence of every write permission, not stored. The result relaxes
// two later rules: a document-level scope then needs no insert anchor, and a selection need not be
// repeated in the write lists. Setting a document_write_mode alone already makes the scope count
// as writing.
bool is_read_only(const TaskScope& s) {
  const WriteScope& w = s.write_scope;
  return w.note_ids.empty() && w.block_ids.empty() && !w.insert_after_block_id && !s.document_write_mode &&
         !any_action(s.action_scope) && !w.allow_create_draft && !w.allow_insert_adjacent;
}

// An empty `part` is a subset of anything, so a scope that writes nothing passes.
bool is_subset(const IdSet& part, const IdSet& whole) {
  return std::ranges::all_of(part, [&](std::string_view id) { return whole.contains(id); });
}

// Order and count matter as well as membership: blocks a, b match the ids a, b but neither b, a
// nor a alone.
bool same_ids(const std::vector<FrozenSelectionBlock>& blocks, const std::vector<std::string>& ids) {
  return std::ranges::equal(
      blocks, ids, [](const FrozenSelectionBlock& b, const std::string& id) { return b.block_id == id; });
}

// One message stands for several rules: a negative revision, an id outside the read list and a
// repeated id all report this text.
constexpr std::string_view kFrozenDocuments =
    "frozen document snapshots must be unique, readable, and have a valid revision";
constexpr std::string_view kFrozenBlocks =
    "frozen Block snapshots must be unique, readable, and have a valid version and Hash";
constexpr std::string_view kFrozenSources =
    "frozen source snapshots must be unique, readable, and have valid content and chunk metadata";
constexpr std::string_view kSelectionMatch =
    "a text selection must exactly match one frozen document's ordered read/write Blocks";

// Every step of validate_task_snapshot after validate_frozen needs these.
struct IdSets {
  // The sets hold views into the strings of the TaskScope they were built from, so that scope must
  // outlive them and stay unchanged while they are used.
  IdSet read_documents;
  IdSet read_blocks;
  IdSet read_sources;
  IdSet write_documents;
  IdSet write_blocks;
};

// The lists are checked in this order and TRY returns at the first bad one, so a scope with
// several faulty lists reports the earliest.
DomainResult<IdSets> id_sets(const TaskScope& s) {
  IdSets sets;
  sets.read_documents = TRY(unique_non_empty(s.read_scope.note_ids, "read document"));
  sets.read_blocks = TRY(unique_non_empty(s.read_scope.block_ids, "read Block"));
  sets.read_sources = TRY(unique_non_empty(s.read_scope.source_file_ids, "read source file"));
  sets.write_documents = TRY(unique_non_empty(s.write_scope.note_ids, "write document"));
  sets.write_blocks = TRY(unique_non_empty(s.write_scope.block_ids, "write Block"));
  return sets;
}

// Checks every snapshot against the read lists, then compares counts to show that no readable id
// lacks a snapshot. It relies on the sets having been built first, since they prove the read ids
// unique.
DomainResult<void> check_snapshots(const ReadScope& r, const IdSets& sets) {
  IdSet seen;
  for (const FrozenDocument& d : r.frozen_documents) {
    // A revision may be 0, while a Block version below starts at 1. The insert comes last and
    // yields false for an id already seen, which is how a duplicate is caught.
    if (d.revision < 0 || !sets.read_documents.contains(d.document_id) ||
        !seen.insert(d.document_id).second) {
      return invalid(kFrozenDocuments);
    }
  }
  // The count is saved because `seen` is emptied and reused for the Blocks.
  const std::size_t frozen_documents = seen.size();
  seen.clear();
  for (const FrozenBlock& b : r.frozen_blocks) {
    if (b.version < 1 || text::is_blank(b.content_hash) || !sets.read_blocks.contains(b.block_id) ||
        !seen.insert(b.block_id).second) {
      return invalid(kFrozenBlocks);
    }
  }
  // Each frozen id is a unique read id, so equal counts mean equal sets.
  if (frozen_documents != sets.read_documents.size() || seen.size() != sets.read_blocks.size()) {
    return invalid("durable task Scope must freeze every readable document and Block");
  }
  seen.clear();
  for (const FrozenSourceFile& f : r.frozen_source_files) {
    // Stays false for any parse status other than Ready or Failed, so a source file that is still
    // pending cannot be frozen.
    bool fits = false;
    switch (f.parse_status) {
      case source::SourceParseStatus::Ready:
        // A parsed file needs at least one chunk and a chunk-set hash. The presence test must
        // precede the dereference.
        fits = f.chunk_count >= 1 && f.chunk_set_hash && is_lower_digest(*f.chunk_set_hash);
        break;
      // A file that failed to parse may still be frozen, but only with no chunks and no chunk-set
      // hash; its content hash is required below all the same.
      case source::SourceParseStatus::Failed: fits = f.chunk_count == 0 && !f.chunk_set_hash; break;
      default: break;
    }
    if (!fits || !is_lower_digest(f.content_hash) || !sets.read_sources.contains(f.source_file_id) ||
        !seen.insert(f.source_file_id).second) {
      return invalid(kFrozenSources);
    }
  }
  if (seen.size() != sets.read_sources.size()) {
    return invalid("durable task Scope must freeze every readable source file");
  }
  return {};
}

// The caller must make sure selection_snapshot is present, as it is dereferenced without a test.
// First the selection is matched as a whole against the scope, then each Block range is checked by
// itself.
DomainResult<void> check_selection(const TaskScope& s, bool read_only) {
  const TaskSelectionSnapshot& sel = *s.selection_snapshot;
  const WriteScope& w = s.write_scope;
  const auto frozen_document =
      std::ranges::find(s.read_scope.frozen_documents, sel.document_id, &FrozenDocument::document_id);
  // The order of the conditions matters: front() is reached only after the size is known to be 1,
  // and the iterator is dereferenced only after the comparison with end().
  const bool matches = s.level == ScopeLevel::Blocks && s.read_scope.note_ids.size() == 1 &&
                       s.read_scope.note_ids.front() == sel.document_id &&
                       (read_only || (w.note_ids.size() == 1 && w.note_ids.front() == sel.document_id)) &&
                       frozen_document != s.read_scope.frozen_documents.end() &&
                       frozen_document->revision == sel.document_revision && !sel.blocks.empty() &&
                       same_ids(sel.blocks, s.read_scope.block_ids) &&
                       (read_only || same_ids(sel.blocks, w.block_ids)) && !w.allow_create_draft &&
                       !w.insert_after_block_id && !w.allow_insert_adjacent && !any_action(s.action_scope);
  if (!matches) return invalid(kSelectionMatch);
  bool has_content = false;
  for (const FrozenSelectionBlock& b : sel.blocks) {
    const auto frozen = std::ranges::find(s.read_scope.frozen_blocks, b.block_id, &FrozenBlock::block_id);
    // Ranges are half-open and bounded by source_length: with a length of 10, 4 to 10 passes, 4 to
    // 11 fails and 7 to 4 fails. The end() test comes before the content hash is read through
    // `frozen`.
    if (text::is_blank(b.content_hash) || !is_digest_of_either_case(b.source_hash) || b.start > b.end ||
        frozen == s.read_scope.frozen_blocks.end() || b.end > b.source_length ||
        b.content_hash != frozen->content_hash) {
      return invalid("a frozen text selection contains an invalid Block source range");
    }
    // A single Block may have an empty range, such as 5 to 5, as long as another Block in the
    // selection contributes at least one byte.
    has_content = has_content || b.start < b.end;
  }
  if (!has_content) return invalid("a text selection must contain source content");
  return {};
}

}  // namespace

// An empty list succeeds with an empty set; a, b, a fails at the third id, whose insert finds the
// first. The views are valid only while `ids` is alive and unmodified.
DomainResult<IdSet> unique_non_empty(const std::vector<std::string>& ids, std::string_view label) {
  IdSet set;
  set.reserve(ids.size());
  for (const std::string& id : ids) {
    if (text::is_blank(id) || !set.insert(id).second) {
      return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope,
                                               fmt::format("{} IDs must be non-empty and unique", label)));
    }
  }
  return set;
}

std::string markdown_source_hash(std::string_view text) { return hash::sha256_hex(text); }

// A markdown_source that is present but empty is used as it is, with no fallback to content. The
// view points into `block`.
std::string_view block_markdown_source(const model::Block& block) {
  return block.markdown_source ? std::string_view(*block.markdown_source) : std::string_view(block.content);
}

bool is_lower_digest(std::string_view text) { return hash::is_content_hash(text); }

bool is_digest_of_either_case(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

DomainResult<void> TaskScope::validate_frozen(Timestamp now) const {
  if (read_scope.frozen_at > now) return std::unexpected(DomainError::make(DomainErrc::ScopeNotFrozen));
  if (text::is_blank(task_id) || text::is_blank(instruction)) {
    return invalid("task ID and initial instruction are required");
  }
  return {};
}

DomainResult<void> TaskScope::validate_task_snapshot(Timestamp now) const {
  TRY(validate_frozen(now));
  const IdSets sets = TRY(id_sets(*this));
  TRY(check_snapshots(read_scope, sets));
  // check_snapshots has shown the read ids and the frozen ids to be the same sets, so comparing
  // with the read sets also keeps writes within what was frozen.
  if (!is_subset(sets.write_documents, sets.read_documents) ||
      !is_subset(sets.write_blocks, sets.read_blocks)) {
    return invalid("write Scope must be a subset of the frozen read Scope");
  }
  const WriteScope& w = write_scope;
  const std::optional<std::string>& anchor = w.insert_after_block_id;
  // Because writable Blocks were just shown to be readable, an anchor accepted here is also a
  // frozen Block.
  if (anchor && (!w.allow_insert_adjacent || !sets.write_blocks.contains(*anchor))) {
    return invalid("a fixed insert anchor must be a writable Block with adjacent insertion enabled");
  }
  const bool read_only = is_read_only(*this);
  // A document-level scope that writes may name just one writable Block, the anchor itself. A
  // read-only one skips this and needs no anchor.
  if (level == ScopeLevel::Document && !read_only) {
    if (!anchor) return invalid("a document task requires a fixed insert anchor");
    if (!sets.read_blocks.contains(*anchor) || w.block_ids.size() != 1 || w.block_ids.front() != *anchor) {
      return invalid("a document task must write only after its confirmed frozen anchor Block");
    }
  }
  const bool actions = any_action(action_scope);
  // A selection is checked when no write mode is set or when the mode replaces it. The other two
  // modes refuse a selection outright and so turn the check off.
  bool selection_checks = selection_snapshot.has_value();
  if (document_write_mode) {
    switch (*document_write_mode) {
      case DocumentWriteMode::ReplaceSelection:
        // Only the presence of the selection is settled here; check_selection later compares it
        // with the read and write lists. As the mode itself makes the scope non-read-only, the
        // write lists must match there too.
        if (level != ScopeLevel::Blocks || !selection_snapshot || anchor || w.allow_insert_adjacent ||
            actions) {
          return invalid(
              "selection replacement mode must use the exact frozen selection with structural actions "
              "disabled");
        }
        break;
      case DocumentWriteMode::EditBlocks:
        if (level != ScopeLevel::Blocks || sets.write_documents.size() != 1 || selection_snapshot ||
            w.block_ids.empty() || w.allow_create_draft || anchor || actions) {
          return invalid(
              "document Block edit mode requires one document, explicit writable Blocks, and disabled "
              "document "
              "actions");
        }
        selection_checks = false;
        break;
      case DocumentWriteMode::InsertAfterAnchor:
        // A scope in this mode is never read-only, so at document level the single-anchor rule
        // above has already been applied.
        if (level != ScopeLevel::Document || selection_snapshot || !w.allow_insert_adjacent || !anchor ||
            actions) {
          return invalid("document insertion mode requires the frozen document anchor contract");
        }
        selection_checks = false;
        break;
    }
  }
  if (selection_checks) TRY(check_selection(*this, read_only));
  // The seed's hash may use either letter case, unlike the hashes of source files, which must be
  // lower-case.
  if (conversation_seed &&
      (text::is_blank(conversation_seed->task_id) || text::is_blank(conversation_seed->message_id) ||
       !is_digest_of_either_case(conversation_seed->content_hash))) {
    return invalid("conversation seed requires task/message IDs and a SHA-256 content Hash");
  }
  return {};
}

}  // namespace orvo::core::scope
