#pragma once
// Sync objects as they leave and reach the device: an outbox item sealed into
// the change a push carries, and a pulled change checked and opened into its
// payload. The byte formats are core/sealed's; this adds the plaintext
// {"schemaVersion","kind","payload"}, the kind table and the store's records.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/lirra/lirra_payload.h"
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

// The decoded payload of a pulled object: one of the four kinds devices push,
// or one of the two companion kinds the service itself makes.
using SyncPayload = std::variant<core::patch::ChangeSet, storage::PulledDocumentSnapshot,
                                 storage::NotebookMutation, storage::PurgeDocument,
                                 core::lirra::LirraImportPayload, core::lirra::LirraSourceUnavailablePayload>;

struct PreparedPulledChange {
  PulledChange change;
  SyncPayload payload;
};

// The workspace keys a caller lends to opening, by version. History sealed
// before a key rotation stays readable: an envelope is opened with the key of
// its own version, which the lender may fetch the first time it is asked for
// it. Sealing always uses the current key.
class RecoveryKeyRing {
 public:
  // Fetches the key of one earlier version; the fetched key's version must
  // be the one asked for (checked here).
  using Fetch = std::function<SyncResult<RecoveryKey>(std::uint32_t version)>;

  explicit RecoveryKeyRing(RecoveryKey current, Fetch fetch = {});

  [[nodiscard]] const RecoveryKey& current() const { return m_keys.front(); }
  // The key of `version`: held, or fetched once and kept. Without a fetch, or
  // for version 0, a version not held is a ProtocolViolation; a fetch's own
  // error is returned unchanged and nothing is kept.
  [[nodiscard]] SyncResult<const RecoveryKey*> key_of_version(std::uint32_t version);
  // How many keys are held (the current one included).
  [[nodiscard]] std::size_t size() const { return m_keys.size(); }

 private:
  std::deque<RecoveryKey> m_keys;  // the current key first; addresses stay put
  Fetch m_fetch;
};

// Checks and opens one pulled change in a fixed order (sequences, ids, then
// the envelope checks of core/sealed, then the plaintext); the first failing
// step decides the error. The key is the one of the envelope's version that
// `keys` lends, asked for only once the schema version and algorithm passed.
// The payload is not compared with the clear fields.
[[nodiscard]] SyncResult<PreparedPulledChange> prepare_pulled(std::string_view user_id,
                                                              std::string_view workspace_id,
                                                              RecoveryKeyRing& keys, PulledChange change);
// The same with one key lent: an envelope of any other version is a
// ProtocolViolation.
[[nodiscard]] SyncResult<PreparedPulledChange> prepare_pulled(std::string_view user_id,
                                                              std::string_view workspace_id,
                                                              const RecoveryKey& key, PulledChange change);

// The key download's reply judged and taken over (its key text is wiped).
[[nodiscard]] SyncResult<RecoveryKey> decode_recovery_key(RecoveryKeyResponse response);

}  // namespace orvo::desktop::workspace_sync
