#pragma once
// The removal of a purged document with every row that refers to it, inside
// the caller's transaction (it never begins or ends one).
//
// A statement that may fail halfway inside a transaction (a restricting
// foreign key, a search-index trigger) keeps a statement journal: the pages
// it changes, as they were, so that it alone can be undone. Deleting a large
// document in one statement (its blocks by cascade) journals every page of
// them, far past what is held in memory (kHeldStatementJournalBytes), and
// spills it into the data folder beside the write-ahead log: twice the
// writes, and a purge that needs the room it is meant to free. So the
// document's blocks and change sets go in statements of about
// kPurgeStatementBytes of row data each, whose journals stay in memory, and
// its snapshots in a statement that keeps no journal, before the document
// row goes. Undoing the whole purge is the enclosing transaction's work, as
// before.

#include <cstddef>
#include <string_view>

#include "storage/sqlite/database.h"
#include "storage/sqlite/folder_temp_vfs.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The row data one statement of a purge deletes at most (a single larger
// row goes alone). A row's pages and its index entries take a few times its
// column bytes; an eighth of the held journal leaves room for that.
inline constexpr std::size_t kPurgeStatementBytes = kHeldStatementJournalBytes / 8;

// Deletes the document and the rows that restrict its deletion (staged
// items, tasks and proposals, scope requests, source versions and sources,
// shares, share operations, change sets, attachments), its blocks and
// snapshots; unread markers go by cascade, and local-agent invocations keep
// their row with the reference cleared. Needs foreign keys on. Running it
// again for the same id changes nothing. Errors: Sqlite of the first failing
// statement.
[[nodiscard]] StorageResult<void> remove_document_content_for_purge(Database& db,
                                                                    std::string_view document_id);

}  // namespace orvo::storage
