// The store's quick capture: one write transaction around
// append_quick_capture_in_transaction, then the store learns a new inbox.

#include "storage/quick_capture/quick_capture.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

StorageResult<QuickCaptureAppendOutcome> QuickCaptureStore::append_quick_capture_to_inbox(
    const QuickCapture& capture) {
  // Checked before the transaction, so an invalid capture takes no lock.
  const core::model::BlockContent content = TRY(quick_capture_content(capture));
  const BootstrapState& state = m_store->bootstrap_state();
  QuickCaptureAppendOutcome outcome =
      TRY(store_write_transaction(*m_store, [&](Database& db) -> StorageResult<QuickCaptureAppendOutcome> {
        return append_quick_capture_in_transaction(db, capture, content, state.workspace_id, state.device_id,
                                                   m_store->clock());
      }));
  if (outcome.status == ApplyStatus::Applied) m_store->set_inbox_document_id(outcome.document.id);
  return outcome;
}

}  // namespace orvo::storage
