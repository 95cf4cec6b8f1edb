// The store handle's quick capture: one write transaction around
// append_quick_capture_in_transaction, then the handle learns a new inbox.

#include "storage/profile_store/profile_store.h"
#include "storage/quick_capture/quick_capture.h"

namespace orvo::storage {

StorageResult<QuickCaptureAppendOutcome> ProfileStore::append_quick_capture_to_inbox(
    const QuickCapture& capture) {
  // Checked before the transaction, so an invalid capture takes no lock.
  const core::model::BlockContent content = TRY(quick_capture_content(capture));
  QuickCaptureAppendOutcome outcome =
      TRY(write_transaction([&](Database& db) -> StorageResult<QuickCaptureAppendOutcome> {
        return append_quick_capture_in_transaction(db, capture, content, m_bootstrap_state.workspace_id,
                                                   m_bootstrap_state.device_id, m_clock);
      }));
  if (outcome.status == ApplyStatus::Applied) set_inbox_document_id(outcome.document.id);
  return outcome;
}

}  // namespace orvo::storage
