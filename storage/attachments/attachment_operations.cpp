// The store handle's image insertion: the change set and the attachment row
// in one write transaction; a replay with the same metadata is answered as a
// replay, with other metadata refused.

#include "storage/attachments/attachment_metadata.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::storage {

StorageResult<ApplyOutcome> ProfileStore::apply_change_with_attachment(
    const core::patch::ChangeSet& change_set, const DocumentAttachment& attachment) {
  const DocumentAttachment stored = TRY(checked_attachment(change_set, attachment));
  return write_transaction([&](Database& db) -> StorageResult<ApplyOutcome> {
    ApplyOutcome outcome = TRY(apply_change_in_transaction(db, change_set, m_clock));
    const std::optional<DocumentAttachment> existing = TRY(read_attachment(db, stored.id));
    if (existing) {
      if (*existing != stored) return std::unexpected(StorageError::already_exists("attachment", stored.id));
      return outcome;
    }
    TRY(insert_attachment(db, stored, m_clock()));
    return outcome;
  });
}

}  // namespace orvo::storage
