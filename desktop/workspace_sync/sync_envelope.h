#pragma once
// Sync objects as they leave and reach the device: an outbox item sealed into
// the change a push carries, and a pulled change checked and opened into its
// payload. The byte formats are core/sealed's; this adds the plaintext
// {"schemaVersion","kind","payload"}, the kind table and the store's records.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/patch/change_set.h"
#include "core/sealed/sealed_object.h"
#include "desktop/workspace_sync/service_records.h"
#include "desktop/workspace_sync/workspace_sync_error.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/sync/sync_outbox.h"
#include "storage/sync/sync_records.h"

namespace orvo::desktop::workspace_sync {

using core::sealed::RecoveryKey;

enum class UploadKind : std::uint8_t { Change, DocumentSnapshot, NotebookMutation, Purge };

struct PreparedUpload {
  std::string outbox_id;
  PushChange change;
  UploadKind kind = UploadKind::Change;

  // Seals one ready outbox item: the sync device id replaces the one the store
  // recorded, the plaintext kind and version come from the kind table, and
  // the nonce is deterministic, so sealing twice gives the same bytes.
  [[nodiscard]] static SyncResult<PreparedUpload> from_outbox(const storage::SyncOutboxItem& item,
                                                              std::string_view user_id,
                                                              std::string_view workspace_id,
                                                              std::string_view device_id,
                                                              const RecoveryKey& key);
};

// The decoded payload of a pulled object. The two companion-import kinds are
// refused as protocol violations until their records are read here.
using SyncPayload = std::variant<core::patch::ChangeSet, storage::PulledDocumentSnapshot,
                                 storage::NotebookMutation, storage::PurgeDocument>;

struct PreparedPulledChange {
  PulledChange change;
  SyncPayload payload;
};

// Checks and opens one pulled change in a fixed order (sequences, ids, then
// the envelope checks of core/sealed, then the plaintext); the first failing
// step decides the error. The payload is not compared with the clear fields.
[[nodiscard]] SyncResult<PreparedPulledChange> prepare_pulled(std::string_view user_id,
                                                              std::string_view workspace_id,
                                                              const RecoveryKey& key, PulledChange change);

// The key download's reply judged and taken over (its key text is wiped).
[[nodiscard]] SyncResult<RecoveryKey> decode_recovery_key(RecoveryKeyResponse response);

}  // namespace orvo::desktop::workspace_sync
