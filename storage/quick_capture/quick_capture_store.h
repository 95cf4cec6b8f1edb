#pragma once
// QuickCaptureStore: quick capture into the inbox of one ProfileStore,
// defined in quick_capture_operations.cpp. It borrows the store and must not
// outlive it.

#include "storage/quick_capture/quick_capture.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

class QuickCaptureStore {
 public:
  explicit QuickCaptureStore(StoreHandle& store) : m_store(&store) {}

  // One write transaction around append_quick_capture_in_transaction, under
  // the store's workspace, device and clock; when it made a new inbox the
  // store learns its id. An invalid capture is refused before any lock.
  [[nodiscard]] StorageResult<QuickCaptureAppendOutcome> append_quick_capture_to_inbox(
      const QuickCapture& capture);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
