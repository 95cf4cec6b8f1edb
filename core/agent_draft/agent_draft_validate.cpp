// The scope rule, patch authorisation and the draft's validation: its
// invariants, then the journal undone to the frozen Blocks and replayed.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/agent_draft/agent_draft.h"
#include "core/agent_draft/agent_draft_internal.h"
#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_draft {
namespace {

using E = DocumentAgentDraftError;
using scope::DocumentWriteMode;
using scope::TaskScope;

// The first frozen snapshot of each readable Block.
std::unordered_map<std::string_view, const scope::FrozenBlock*> frozen_blocks_of(const TaskScope& scope) {
  // Keys and pointers refer into `scope`, so the map must not outlive it. try_emplace keeps the
  // entry already there, which makes the first snapshot win when an id is repeated.
  std::unordered_map<std::string_view, const scope::FrozenBlock*> out;
  for (const scope::FrozenBlock& frozen : scope.read_scope.frozen_blocks)
    out.try_emplace(frozen.block_id, &frozen);
  return out;
}

// Holds views of the strings in `ids`, so the list must stay alive and unchanged while the set is
// used. A repeated id collapses into one.
std::unordered_set<std::string_view> id_set(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// A Block whose fields agree with themselves: valid content, a non-blank id,
// a version of at least 1 and the hash of its content.
bool block_is_sound(const model::Block& block) {
  // The hash is computed anew from the content and compared with the stored one, so text changed
  // without its hash, or a hash changed without its text, fails.
  const model::BlockContent content = block.as_content();
  return content.validate().has_value() && !text::is_blank(block.id) && block.version >= 1 &&
         content.content_hash() == block.content_hash;
}

// The inverse operations of one entry applied to `blocks`.
DraftResult<void> undo_entry(std::vector<DocumentAgentDraftBlock>& blocks,
                             const DocumentAgentDraftJournalEntry& entry) {
  // Operations run in the order they are stored, each against the Blocks as the previous one left
  // them. A failure can leave `blocks` partly undone, which is why validate_journal passes in a
  // working copy.
  for (const patch::PatchOperation& operation : entry.inverse_operations) {
    if (const auto* replace = std::get_if<patch::ReplaceBlock>(&operation)) {
      if (!replace->replacement.validate()) return draft_fail(E::InvalidDraftPatch);
      DocumentAgentDraftBlock* target = find_draft_block(blocks, replace->block_id);
      // The expected hash is that of the content being undone. Redoing a replacement raises the
      // version by one from at least 1, so a Block that has been replaced stands at 2 or more. A
      // lower version means there is no replacement to take back.
      if (target == nullptr || target->block.content_hash != replace->expected_hash ||
          target->block.version < 2) {
        return draft_fail(E::InvalidDraftPatch);
      }
      auto rebuilt = model::Block::with_id(replace->block_id, replace->replacement);
      if (!rebuilt) return draft_fail(E::InvalidDraftPatch);
      // The version steps down with the content, so a Block replaced twice goes 3, 2, 1 and can be
      // compared with its frozen snapshot. Only `block` is assigned, which leaves the origin of
      // the entry as it was.
      rebuilt->version = target->block.version - 1;
      target->block = *std::move(rebuilt);
    } else if (const auto* remove = std::get_if<patch::DeleteBlock>(&operation)) {
      auto it = std::ranges::find_if(
          blocks, [&](const DocumentAgentDraftBlock& b) { return b.block.id == remove->block_id; });
      // Deleting is the inverse of an insertion, so it may remove inserted Blocks only. One that
      // came from the document can't disappear through the journal.
      if (it == blocks.end() || it->block.content_hash != remove->expected_hash || !it->is_inserted()) {
        return draft_fail(E::InvalidDraftPatch);
      }
      blocks.erase(it);
    } else {
      // redo_entry accepts no forward deletion, so an inverse that inserts has nothing to undo and
      // is refused.
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  return {};
}

// The forward operations of one entry applied to `blocks`; the ids of the
// Blocks they inserted.
DraftResult<std::vector<std::string>> redo_entry(std::vector<DocumentAgentDraftBlock>& blocks,
                                                 const DocumentAgentDraftJournalEntry& entry) {
  std::vector<std::string> created;
  // `replaced` and `inserted` hold one entry to a single replacement per Block and a single
  // insertion in total. Both start afresh with each entry.
  std::unordered_set<std::string_view> replaced;
  bool inserted = false;
  for (const patch::PatchOperation& operation : entry.forward_operations) {
    if (const auto* replace = std::get_if<patch::ReplaceBlock>(&operation)) {
      if (!replaced.insert(replace->block_id).second) return draft_fail(E::InvalidDraftPatch);
      if (!replace->replacement.validate()) return draft_fail(E::InvalidDraftPatch);
      DocumentAgentDraftBlock* target = find_draft_block(blocks, replace->block_id);
      if (target == nullptr || target->block.content_hash != replace->expected_hash) {
        return draft_fail(E::InvalidDraftPatch);
      }
      auto rebuilt = model::Block::with_id(replace->block_id, replace->replacement);
      // A replacement with the same content hash is refused, so a version step always stands for
      // changed content. The limit test comes before the addition below, which would otherwise
      // overflow a signed integer.
      if (!rebuilt || rebuilt->content_hash == target->block.content_hash ||
          target->block.version == std::numeric_limits<std::int64_t>::max()) {
        return draft_fail(E::InvalidDraftPatch);
      }
      rebuilt->version = target->block.version + 1;
      target->block = *std::move(rebuilt);
    } else if (const auto* insert = std::get_if<patch::InsertBlock>(&operation)) {
      const model::Block& block = insert->block;
      // The new id must be unused in the draft and its version exactly 1. The anchor's id and hash
      // are optional in the operation type but required here, and they are dereferenced further
      // down.
      if (!insert->after_block_id || !insert->expected_after_hash || inserted ||
          find_draft_block(blocks, block.id) != nullptr || text::is_blank(block.id) || block.version != 1 ||
          !block_is_sound(block)) {
        return draft_fail(E::InvalidDraftPatch);
      }
      inserted = true;
      auto anchor = std::ranges::find_if(
          blocks, [&](const DocumentAgentDraftBlock& b) { return b.block.id == *insert->after_block_id; });
      // The anchor is compared as it stands now, after earlier operations of the same entry. If A
      // was first replaced and went from hash h1 to h2, an insertion after A must expect h2.
      if (anchor == blocks.end() || anchor->block.content_hash != *insert->expected_after_hash) {
        return draft_fail(E::InvalidDraftPatch);
      }
      created.push_back(block.id);
      // Inserting at `anchor + 1` also works when the anchor is the last Block, as that position
      // is then the end. Iterators and pointers into `blocks` are invalid afterwards.
      blocks.insert(anchor + 1, DocumentAgentDraftBlock{block, InsertedOrigin{}});
    } else {
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  return created;
}

}  // namespace

// The pointer refers into the vector, so an insertion or erasure can leave it dangling. Callers
// use it before they change the list's length.
DocumentAgentDraftBlock* find_draft_block(std::vector<DocumentAgentDraftBlock>& blocks, std::string_view id) {
  for (DocumentAgentDraftBlock& block : blocks) {
    if (block.block.id == id) return &block;
  }
  return nullptr;
}

bool is_read_only_scope(const TaskScope& scope) {
  return !scope.document_write_mode && scope.write_scope.note_ids.empty() &&
         scope.write_scope.block_ids.empty();
}

bool valid_tool_call_id(std::string_view id) {
  // The limit counts bytes, not characters. NUL is valid UTF-8 and needs its own test. Comparing
  // the trimmed id with the original refuses outer whitespace but allows it inside: `call 1` can
  // pass, ` call1` can't.
  return id.size() <= kMaxToolCallIdBytes && id.find('\0') == std::string_view::npos &&
         text::is_valid_utf8(id) && !text::is_blank(id) && text::trim_unicode_whitespace(id) == id;
}

DraftResult<void> validate_document_agent_scope(const TaskScope& scope, const UtcClock& clock) {
  if (!scope.validate_task_snapshot(clock())) return draft_fail(E::InvalidDraftPatch);
  const scope::WriteScope& w = scope.write_scope;
  // Without a write mode the scope must carry no write permission at all, not even an unused flag.
  // With one, it must name exactly one document, and replacing a selection is not accepted as a
  // mode.
  if (!scope.document_write_mode) {
    if (!w.note_ids.empty() || !w.block_ids.empty() || w.allow_create_draft || w.allow_insert_adjacent ||
        w.insert_after_block_id) {
      return draft_fail(E::InvalidDraftPatch);
    }
  } else if (*scope.document_write_mode == DocumentWriteMode::ReplaceSelection || w.note_ids.size() != 1) {
    return draft_fail(E::InvalidDraftPatch);
  }
  if (scope.read_scope.block_ids.empty()) return draft_fail(E::InvalidDraftPatch);
  return {};
}

// `blocks` is the state before the patch. Blocks inserted by earlier patches therefore count as
// targets, but one that this patch itself would create does not.
DraftResult<void> DocumentAgentDraft::authorize_patch(
    std::span<const DocumentAgentDraftBlock> blocks, const TaskScope& scope,
    std::span<const DocumentAgentDraftOperation> operations) {
  const scope::WriteScope& w = scope.write_scope;
  const auto writable = id_set(w.block_ids);
  std::unordered_set<std::string_view> inserted;
  for (const DocumentAgentDraftBlock& block : blocks) {
    if (block.is_inserted()) inserted.insert(block.block.id);
  }
  bool any_insert = false;
  bool any_replace = false;
  for (const DocumentAgentDraftOperation& operation : operations) {
    const std::string& target = operation_target(operation);
    if (!writable.contains(target) && !inserted.contains(target)) return draft_fail(E::ObjectNotInScope);
    (std::holds_alternative<DraftInsertBlock>(operation) ? any_insert : any_replace) = true;
  }
  // Insertion needs its own permission, even next to a Block that may be written.
  if (any_insert && !w.allow_insert_adjacent) return draft_fail(E::ObjectNotInScope);
  // An empty mode compares unequal too and returns here. The remaining rules apply to insertion
  // after an anchor only, where replacing is refused even for Blocks the draft inserted itself.
  if (scope.document_write_mode != DocumentWriteMode::InsertAfterAnchor) return {};
  if (any_replace) return draft_fail(E::ObjectNotInScope);
  if (!w.insert_after_block_id) return draft_fail(E::InvalidDraftPatch);
  const auto anchor = std::ranges::find_if(
      blocks, [&](const DocumentAgentDraftBlock& b) { return b.block.id == *w.insert_after_block_id; });
  if (anchor == blocks.end()) return draft_fail(E::InvalidDraftPatch);
  // Finds the last of the inserted Blocks that directly follow the anchor. With anchor A and the
  // draft A, X, Y, B, where X and Y are inserted, this stops at Y. A new insertion must then name
  // Y, so additions keep their order. With nothing inserted yet it must name A.
  auto end_of_run = anchor;
  while (end_of_run + 1 != blocks.end() && (end_of_run + 1)->is_inserted()) ++end_of_run;
  for (const DocumentAgentDraftOperation& operation : operations) {
    if (std::holds_alternative<DraftInsertBlock>(operation) &&
        operation_target(operation) != end_of_run->block.id) {
      return draft_fail(E::ObjectNotInScope);
    }
  }
  return {};
}

DraftResult<void> DocumentAgentDraft::validate(const TaskScope& scope, std::uint64_t byte_limit,
                                               const UtcClock& clock) const {
  TRY(validate_integrity(scope, clock));
  // The size is tested after the integrity, so a draft that is both broken and too large reports
  // InvalidDraftPatch. A text of exactly `byte_limit` bytes passes, and a limit of 0 refuses every
  // draft.
  if (byte_limit == 0 || draft_json(*this).size() > byte_limit) return draft_fail(E::DraftTooLarge);
  return {};
}

DraftResult<void> DocumentAgentDraft::validate_integrity(const TaskScope& scope,
                                                         const UtcClock& clock) const {
  TRY(validate_document_agent_scope(scope, clock));
  // Each journal entry accounts for one revision, so the length of the journal has to equal the
  // revision.
  if (draft_version != 1 || text::is_blank(document_id) || base_revision < 0 || journal.size() != revision ||
      journal.size() > kMaxDraftJournalEntries) {
    return draft_fail(E::InvalidDraftPatch);
  }
  const scope::WriteScope& w = scope.write_scope;
  // A read-only scope admits only an untouched draft, which with the test above also means an
  // empty journal. Otherwise the one writable document must be this draft's.
  if (is_read_only_scope(scope)) {
    if (revision != 0) return draft_fail(E::InvalidDraftPatch);
  } else if (w.note_ids.size() != 1 || w.note_ids.front() != document_id) {
    return draft_fail(E::InvalidDraftPatch);
  }
  const auto& frozen_documents = scope.read_scope.frozen_documents;
  const auto document = std::ranges::find_if(
      frozen_documents, [&](const scope::FrozenDocument& d) { return d.document_id == document_id; });
  // The draft has to start from the very revision of the document that the scope froze, as its
  // Blocks are compared with that snapshot.
  if (document == frozen_documents.end() || document->revision != base_revision) {
    return draft_fail(E::InvalidDraftPatch);
  }

  const auto readable = id_set(scope.read_scope.block_ids);
  const auto frozen = frozen_blocks_of(scope);
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> existing_ids;
  std::uint64_t existing_count = 0;
  for (const DocumentAgentDraftBlock& entry : blocks) {
    const model::Block& block = entry.block;
    if (!block_is_sound(block) || !seen.insert(block.id).second) return draft_fail(E::InvalidDraftPatch);
    if (const auto* existing = std::get_if<ExistingOrigin>(&entry.origin)) {
      const auto snapshot = frozen.find(block.id);
      // Existing Blocks are numbered from 0 in draft order, with inserted ones skipped: A has 0,
      // an inserted X has none and B has 1. A swapped pair or a gap in the numbers fails. The
      // snapshot is compared with `base_hash` and not with the current hash, because the Block may
      // have been replaced since.
      if (existing->authorized_order != existing_count || !readable.contains(block.id) ||
          snapshot == frozen.end() || snapshot->second->content_hash != existing->base_hash) {
        return draft_fail(E::InvalidDraftPatch);
      }
      ++existing_count;
      existing_ids.insert(block.id);
    } else if (readable.contains(block.id)) {
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  // At least one Block of the document must remain, and each writable Block must be present with
  // an existing origin.
  if (existing_count == 0 ||
      !std::ranges::all_of(w.block_ids, [&](const std::string& id) { return existing_ids.contains(id); })) {
    return draft_fail(E::InvalidDraftPatch);
  }

  std::unordered_set<std::string_view> tool_call_ids;
  for (std::size_t k = 0; k < journal.size(); ++k) {
    const DocumentAgentDraftJournalEntry& entry = journal[k];
    const std::size_t forward = entry.forward_operations.size();
    // Entry k leads from revision k to k + 1, so the first goes from 0 to 1. Each forward
    // operation has one inverse, and a tool call id appears once in the journal. These checks need
    // no hashing and run before the costly replay.
    if (!valid_tool_call_id(entry.tool_call_id) || !scope::is_digest_of_either_case(entry.argument_hash) ||
        !scope::is_digest_of_either_case(entry.input_hash) ||
        !scope::is_digest_of_either_case(entry.output_hash) || entry.input_revision != k ||
        entry.output_revision != k + 1 || forward == 0 || forward > kMaxDraftPatchOperations ||
        entry.inverse_operations.size() != forward || !tool_call_ids.insert(entry.tool_call_id).second) {
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  return validate_journal(scope);
}

DraftResult<void> DocumentAgentDraft::validate_journal(const TaskScope& scope) const {
  // Works on a copy in two passes. The first undoes the entries from newest to oldest and must
  // arrive at the frozen Blocks. The second replays them from there, with authorisation, and must
  // arrive back at `blocks`.
  std::vector<DocumentAgentDraftBlock> replayed = blocks;
  std::uint64_t r = revision;
  for (auto entry = journal.rbegin(); entry != journal.rend(); ++entry) {
    // The hash is checked before and after each undo, so a mismatch is found at the entry that
    // causes it.
    if (entry->output_revision != r ||
        draft_content_hash(document_id, base_revision, r, replayed) != entry->output_hash) {
      return draft_fail(E::InvalidDraftPatch);
    }
    TRY(undo_entry(replayed, *entry));
    r = entry->input_revision;
    if (draft_content_hash(document_id, base_revision, r, replayed) != entry->input_hash) {
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  if (r != 0) return draft_fail(E::InvalidDraftPatch);

  const auto frozen = frozen_blocks_of(scope);
  if (frozen.empty() && !replayed.empty()) return draft_fail(E::InvalidDraftPatch);
  for (const DocumentAgentDraftBlock& entry : replayed) {
    const auto* existing = std::get_if<ExistingOrigin>(&entry.origin);
    const auto snapshot = frozen.find(entry.block.id);
    // At revision 0 no inserted Block may be left, and each remaining one must have the version
    // and content of its snapshot.
    if (existing == nullptr || snapshot == frozen.end() || entry.block.version != snapshot->second->version ||
        entry.block.content_hash != snapshot->second->content_hash ||
        existing->base_hash != snapshot->second->content_hash) {
      return draft_fail(E::InvalidDraftPatch);
    }
  }

  for (const DocumentAgentDraftJournalEntry& entry : journal) {
    if (entry.input_revision != r ||
        draft_content_hash(document_id, base_revision, r, replayed) != entry.input_hash) {
      return draft_fail(E::InvalidDraftPatch);
    }
    const DocumentAgentDraftPatch requested = TRY(journal_authorization_patch(entry));
    // Authorisation runs before the entry is redone, so it sees the Blocks the patch was aimed at.
    // X, inserted by entry 1, may be replaced by entry 2 but not by entry 1 itself.
    TRY(authorize_patch(replayed, scope, requested.operations));
    const std::vector<std::string> created = TRY(redo_entry(replayed, entry));
    if (created != entry.created_block_ids) return draft_fail(E::InvalidDraftPatch);
    r = entry.output_revision;
    if (draft_content_hash(document_id, base_revision, r, replayed) != entry.output_hash) {
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  // The replayed list must equal the stored one, which ties the current Blocks to the forward
  // operations and not just to their inverses.
  if (r != revision || replayed != blocks) return draft_fail(E::InvalidDraftPatch);
  return {};
}

DraftResult<DocumentAgentDraftPatch> journal_authorization_patch(
    const DocumentAgentDraftJournalEntry& entry) {
  // Turns stored operations back into the form of a request, so authorize_patch applies the same
  // rule to a replayed entry as to a patch. An insertion loses its Block id on the way, since a
  // request carries only the content.
  DocumentAgentDraftPatch requested{.draft_revision = entry.input_revision, .operations = {}};
  for (const patch::PatchOperation& operation : entry.forward_operations) {
    if (const auto* replace = std::get_if<patch::ReplaceBlock>(&operation)) {
      requested.operations.emplace_back(
          DraftReplaceBlock{replace->block_id, replace->expected_hash, replace->replacement});
    } else if (const auto* insert = std::get_if<patch::InsertBlock>(&operation);
               insert != nullptr && insert->after_block_id && insert->expected_after_hash) {
      requested.operations.emplace_back(DraftInsertBlock{
          *insert->after_block_id, *insert->expected_after_hash, insert->block.as_content()});
    } else {
      // Reached by a deletion and by an insertion without an anchor or its hash, neither of which
      // a draft request can express.
      return draft_fail(E::InvalidDraftPatch);
    }
  }
  return requested;
}

}  // namespace orvo::core::agent_draft
