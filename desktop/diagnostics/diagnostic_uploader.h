#pragma once
// The uploader: one background thread, "client-diagnostics-uploader", that
// drains the outbox towards the AI gateway in rounds. A round reads one
// batch of due events (at most 20, at most 65,536 bytes of envelope), sends
// it, and completes (receipt written, row deleted) or defers (attempt count
// raised, next attempt moved by a delay) the events by the answer. Between
// rounds the thread waits for a wake-up message or for the earliest retry,
// at most 900 seconds. All upload state lives in the outbox rows; nothing is
// recorded and nothing reaches the person.
//
// Every operation opens its own outbox connection; no connection is held
// while a request is on the network, and the runtime's two upload mutexes
// only while a value is copied.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostic_outbox.h"
#include "desktop/diagnostics/diagnostics_error.h"

namespace orvo::desktop::http {
class ReusedPostClient;
}
namespace orvo::desktop::account {
struct DiagnosticUploadTarget;
}

namespace orvo::desktop::diagnostics {

class DiagnosticRuntime;

inline constexpr std::string_view kUploaderThreadName = "client-diagnostics-uploader";
inline constexpr std::uint64_t kMaxUploaderWaitSeconds = 900;
inline constexpr std::uint64_t kMaxBackOffSeconds = 21'600;
inline constexpr std::uint64_t kNotFoundDeferSeconds = 21'600;

enum class UploadOutcome : std::uint8_t {
  Continue,     // events were completed: the next round starts at once
  Wait,         // nothing sent, the batch deferred, or completing failed
  Unavailable,  // no upload target: not configured, no usable client, no URL
};

// Unix seconds now (0 before 1970); tests inject their own.
using UploadClock = std::function<std::int64_t()>;
[[nodiscard]] UploadClock system_upload_clock();

// The batch of a round from an open outbox connection: due rows in send
// order; rows whose payload is not a blob or does not decode are skipped and
// take no place; reading stops at 20 events or before the envelope would
// exceed 65,536 bytes. An event too large on its own is completed (never
// sent) when it comes first. A failure while stepping ends the reading with
// what was read. Errors: Sqlite (the query, or the completion of an
// oversized event).
[[nodiscard]] DiagnosticsResult<std::vector<DiagnosticEvent>> next_batch(DiagnosticRuntime& runtime,
                                                                         OutboxConnection& db,
                                                                         const UploadClock& clock);

// Receipts written and rows deleted, in one transaction. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<void> complete_ids(const std::filesystem::path& outbox_path,
                                                   std::span<const std::string> ids,
                                                   const UploadClock& clock);
// Attempt counts raised and next attempts set to now + max(delay, 1)
// (saturating), in one transaction. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<void> defer_ids(const std::filesystem::path& outbox_path,
                                                std::span<const std::string> ids, std::uint64_t delay_seconds,
                                                const UploadClock& clock);

// The back-off delay of the ids: a Retry-After delay unchanged (0 when
// negative); else from the first id's attempt count n (0 when unreadable,
// at most 20): min(10 * 2^n, 21,600) plus a jitter of up to a quarter of it
// fixed by the first byte of the SHA-256 of the id, at most 21,600.
[[nodiscard]] std::uint64_t retry_delay(const std::filesystem::path& outbox_path,
                                        std::span<const std::string> ids,
                                        std::optional<std::int64_t> retry_after);

// How long to wait after a round: 900 s after an Unavailable round
// (`deferred_may_wait` false); else until the earliest retry of a row tried
// before, 1 to 900 s (900 when there is none or it cannot be read).
[[nodiscard]] std::uint64_t next_uploader_wait(DiagnosticRuntime& runtime, bool deferred_may_wait,
                                               const UploadClock& clock);

// One round: target, key, outbox prune and batch, request, disposition.
[[nodiscard]] UploadOutcome upload_once(DiagnosticRuntime& runtime, http::ReusedPostClient& client,
                                        const UploadClock& clock);
// Sends one batch to the target and disposes of it by the answer.
[[nodiscard]] UploadOutcome upload_once_to(DiagnosticRuntime& runtime, http::ReusedPostClient& client,
                                           const account::DiagnosticUploadTarget& target,
                                           std::string_view installation_key,
                                           const std::vector<DiagnosticEvent>& batch,
                                           const UploadClock& clock);

// Starts the detached uploader thread; a failure to start is ignored.
void spawn_uploader(std::shared_ptr<DiagnosticRuntime> runtime);

}  // namespace orvo::desktop::diagnostics
