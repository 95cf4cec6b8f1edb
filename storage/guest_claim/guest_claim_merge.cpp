// Merging a guest claim bundle into an account workspace: every record keeps
// its id and only changes workspace (and, for files, local path). A record
// the account already holds must be equal, or for a document a later
// revision of the bundle's copy; anything else fails the whole merge. All
// checks run before the first document, source or attachment is written, in
// one BEGIN IMMEDIATE transaction, so a repetition writes nothing.

#include <algorithm>
#include <set>
#include <utility>

#include "core/text/utf8.h"
#include "storage/attachments/attachment_metadata.h"
#include "storage/guest_claim/guest_claim_repository.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/document_rows.h"
#include "storage/sources/source_repository.h"
#include "storage/sqlite/statement.h"
#include "storage/sync/sync_transaction.h"

namespace orvo::storage {
namespace {

using core::model::Document;
using core::model::Notebook;

// True when the guest never used its inbox, so the merge can leave it out. One child document, a
// revision other than 0, a parent, a notebook or any change to its single starting block is enough
// to make it false, and the inbox is then merged like other documents.
bool is_pristine_inbox(const GuestClaimBundle& bundle) {
  const std::string& inbox_id = bundle.snapshot.inbox_document_id;
  for (const Document& document : bundle.snapshot.documents) {
    // An empty parent id compares unequal to the inbox id, so top-level documents pass.
    if (document.parent_document_id == inbox_id) return false;
  }
  for (const Document& document : bundle.snapshot.documents) {
    if (document.id != inbox_id) continue;
    if (document.revision != 0 || document.parent_document_id || document.notebook_id ||
        document.blocks.size() != 1) {
      return false;
    }
    // front() relies on the size check above having returned for a document without blocks.
    const core::model::Block& block = document.blocks.front();
    return block.kind == core::model::BlockKind::Paragraph && block.version == 1 &&
           core::text::is_blank(block.content) && block.properties.empty() && !block.original_markdown;
  }
  // No document carries the inbox id, so there is nothing to leave out.
  return false;
}

// Compares sizes first, then looks up each item's id. With distinct ids this also rules out
// surplus keys: items a and b fail against keys a, b, c on size, and against a, c on the lookup of
// b.
template <class Item>
bool keys_match(const ClaimPathMap& paths, const std::vector<Item>& items, auto id_of) {
  if (paths.size() != items.size()) return false;
  return std::ranges::all_of(items, [&](const Item& item) { return paths.contains(id_of(item)); });
}

// Refuses an embedded NUL because C-style file calls would end the path there and name a different
// file.
bool mapped_path_ok(std::string_view path) {
  return !core::text::is_blank(path) && path.find('\0') == std::string_view::npos;
}

// The result of step() is the answer, so no column is read; the statement must take the id as its
// only parameter.
StorageResult<bool> row_exists(Database& db, std::string_view sql, std::string_view id) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(id));
  return query.step();
}

// A missing document counts as not being the inbox. Otherwise any nonzero flag means it is.
StorageResult<bool> is_account_inbox(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare("SELECT is_inbox FROM documents WHERE id=?1"));
  TRY(query.bind_all(document_id));
  if (!TRY(query.step())) return false;
  return TRY(query.column_int64(0)) != 0;
}

struct RemappedBundle {
  std::vector<Notebook> notebooks;
  std::vector<Document> documents;
  std::vector<GuestClaimSource> sources;
  std::vector<DocumentAttachment> attachments;
};

// Works on copies, so the caller's bundle keeps its guest workspace id and paths. The at() lookups
// throw for an unknown id, which is why keys_match must have accepted both maps beforehand.
StorageResult<RemappedBundle> remap_bundle(const GuestClaimBundle& bundle, std::string_view workspace_id,
                                           const ClaimPathMap& source_paths,
                                           const ClaimPathMap& attachment_paths) {
  RemappedBundle remapped;
  remapped.notebooks = remap_claim_notebooks(bundle.snapshot.notebooks, workspace_id);
  remapped.documents = remap_claim_documents(bundle, workspace_id);
  for (const GuestClaimSource& source : bundle.sources) {
    GuestClaimSource copy = source;
    copy.source.workspace_id = std::string(workspace_id);
    copy.source.local_path = source_paths.at(source.source.id);
    if (!mapped_path_ok(copy.source.local_path)) {
      return std::unexpected(StorageError::invalid_data("guest claim source path mapping is invalid"));
    }
    // Validated after workspace and path are replaced, so the check covers the values that will be
    // stored.
    TRY(copy.source.validate());
    remapped.sources.push_back(std::move(copy));
  }
  for (const DocumentAttachment& attachment : bundle.attachments) {
    DocumentAttachment copy = attachment;
    copy.workspace_id = std::string(workspace_id);
    copy.local_path = attachment_paths.at(attachment.id);
    if (!mapped_path_ok(copy.local_path)) {
      return std::unexpected(StorageError::invalid_data("guest claim attachment path mapping is invalid"));
    }
    remapped.attachments.push_back(std::move(copy));
  }
  return remapped;
}

// Steps inside the transaction: notebooks are written as they are examined;
// everything else only after every check passed.
StorageResult<void> merge_remapped(Database& db, const BootstrapState& store, const RemappedBundle& bundle,
                                   const ChangeClock& clock) {
  // Writing a notebook before the later checks is acceptable only because this runs in a write
  // transaction: an error returned further down rolls these rows back too.
  for (const Notebook& notebook : bundle.notebooks) {
    const std::optional<Notebook> stored = TRY(load_notebook(db, notebook.id));
    if (stored) {
      // Both sides carry the account's workspace id by now, so a notebook from an earlier merge
      // compares equal and is skipped without a second mutation.
      if (*stored != notebook) return std::unexpected(StorageError::already_exists("notebook", notebook.id));
      continue;
    }
    TRY(upsert_notebook(db, notebook));
    // The mutation is stamped with the notebook's own deletion or creation time, not with the
    // clock. A notebook deleted as a guest yields one deletion and no creation before it.
    if (notebook.deleted_at) {
      TRY(insert_notebook_mutation(db, store.device_id, NotebookDeleted{notebook}, *notebook.deleted_at));
    } else {
      TRY(insert_notebook_mutation(db, store.device_id, NotebookCreated{notebook}, notebook.created_at));
    }
  }
  // Points into the bundle, which is const and outlives this call, so the documents are not copied
  // again.
  std::vector<const Document*> new_documents;
  for (const Document& document : bundle.documents) {
    const std::optional<Document> stored = TRY(load_document(db, document.id));
    if (!stored) {
      new_documents.push_back(&document);
      continue;
    }
    // Tested before equality, so a bundle document with the id of the account's inbox fails the
    // merge even when both copies are identical.
    if (TRY(is_account_inbox(db, document.id))) {
      return std::unexpected(StorageError::already_exists("document", document.id));
    }
    if (*stored == document) continue;
    // The account's copy may be ahead: with the claim at revision 3 and the stored document at 5,
    // the change history has to lead 3 to 4 to 5. The stored document is then kept and nothing is
    // written for it.
    if (TRY(existing_document_descends_from_claim(db, document, *stored))) continue;
    return std::unexpected(StorageError::already_exists("document", document.id));
  }
  // Only new documents are checked, since the blocks of a stored one are expected to exist. For a
  // new document a hit means that the block id is already taken.
  for (const Document* document : new_documents) {
    for (const core::model::Block& block : document->blocks) {
      if (TRY(row_exists(db, "SELECT document_id FROM blocks WHERE id=?1", block.id))) {
        return std::unexpected(StorageError::already_exists("block", block.id));
      }
    }
  }
  std::vector<const GuestClaimSource*> new_sources;
  for (const GuestClaimSource& source : bundle.sources) {
    const std::optional<core::source::SourceFile> stored = TRY(load_source_file(db, source.source.id));
    if (!stored) {
      new_sources.push_back(&source);
      continue;
    }
    const std::vector<core::source::SourceChunk> chunks = TRY(load_source_chunks(db, source.source.id));
    // The vectors compare element by element, so chunks must match in order as well as in content.
    if (*stored != source.source || chunks != source.chunks) {
      return std::unexpected(StorageError::already_exists("source file", source.source.id));
    }
  }
  // The same rule as for blocks: a source not yet stored may not bring a chunk id that is already
  // in use.
  for (const GuestClaimSource* source : new_sources) {
    for (const core::source::SourceChunk& chunk : source->chunks) {
      if (TRY(row_exists(db, "SELECT source_file_id FROM source_chunks WHERE chunk_id=?1", chunk.id))) {
        return std::unexpected(StorageError::already_exists("source chunk", chunk.id));
      }
    }
  }
  std::vector<const DocumentAttachment*> new_attachments;
  for (const DocumentAttachment& attachment : bundle.attachments) {
    const std::optional<DocumentAttachment> stored = TRY(load_attachment(db, attachment.id));
    if (!stored) {
      // Unlike documents, attachments have no later-revision case; a stored one is either equal or
      // a conflict.
      new_attachments.push_back(&attachment);
    } else if (*stored != attachment) {
      return std::unexpected(StorageError::already_exists("attachment", attachment.id));
    }
  }
  // Read once after the last check, so every block and attachment written by this merge shares one
  // time.
  const core::Timestamp now = clock();
  for (const Document* document : new_documents) {
    // A guest inbox that was used arrives here as an ordinary document, which leaves the account's
    // own inbox in its role. The document row goes in before its blocks.
    TRY(insert_document(db, *document, DocumentRole::Ordinary));
    TRY(persist_blocks(db, *document, now));
  }
  for (const GuestClaimSource* source : new_sources) {
    TRY(insert_source_file(db, source->source));
    for (const core::source::SourceChunk& chunk : source->chunks) TRY(insert_source_chunk(db, chunk));
  }
  for (const DocumentAttachment* attachment : new_attachments) TRY(insert_attachment(db, *attachment, now));
  return {};
}

}  // namespace

std::vector<Notebook> remap_claim_notebooks(const std::vector<Notebook>& notebooks,
                                            std::string_view account_workspace_id) {
  std::vector<Notebook> copies = notebooks;
  for (Notebook& notebook : copies) notebook.workspace_id = std::string(account_workspace_id);
  return copies;
}

std::vector<Document> remap_claim_documents(const GuestClaimBundle& bundle,
                                            std::string_view account_workspace_id) {
  // Decided once over the whole bundle, because a child of the inbox may stand anywhere in the
  // list.
  const bool skip_inbox = is_pristine_inbox(bundle);
  std::vector<Document> copies;
  for (const Document& document : bundle.snapshot.documents) {
    if (skip_inbox && document.id == bundle.snapshot.inbox_document_id) continue;
    Document copy = document;
    copy.workspace_id = std::string(account_workspace_id);
    copies.push_back(std::move(copy));
  }
  return copies;
}

// The order matters: the bundle is validated first, then both path maps are matched against it,
// and only then does remapping look paths up. All of this happens before the transaction opens, so
// malformed input fails without taking the write lock.
StorageResult<void> merge_guest_claim_bundle_with_assets(Database& db, const BootstrapState& store,
                                                         const GuestClaimBundle& bundle,
                                                         const ClaimPathMap& source_paths,
                                                         const ClaimPathMap& attachment_paths,
                                                         const ChangeClock& clock) {
  TRY(validate_guest_claim_bundle(bundle));
  // A bundle exported from this very workspace would meet its own records, so it is refused up
  // front.
  if (bundle.snapshot.source_workspace_id == store.workspace_id) {
    return std::unexpected(StorageError::invalid_data("claimed guest bundle must come from another profile"));
  }
  if (!keys_match(source_paths, bundle.sources, [](const GuestClaimSource& s) { return s.source.id; })) {
    return std::unexpected(StorageError::invalid_data("guest claim source path mapping is incomplete"));
  }
  if (!keys_match(attachment_paths, bundle.attachments, [](const DocumentAttachment& a) { return a.id; })) {
    return std::unexpected(StorageError::invalid_data("guest claim attachment path mapping is incomplete"));
  }
  const RemappedBundle remapped =
      TRY(remap_bundle(bundle, store.workspace_id, source_paths, attachment_paths));
  // An error from merge_remapped becomes the transaction's result and undoes every write made
  // through tx.
  return in_write_transaction(db, [&](Database& tx) { return merge_remapped(tx, store, remapped, clock); });
}

}  // namespace orvo::storage
