/*
 * Runs a detached thread that reads due diagnostic events from the outbox, posts them in batches
 * and records the result as completed or deferred rows. A round goes from the account's upload
 * target and the installation key, through pruning and reading a batch, to one request whose
 * status decides what becomes of the events. The outcome sets the pause: none after Continue,
 * otherwise the time from next_uploader_wait, which a wake-up can cut short. The thread and the
 * exit handler share one state under a mutex, and an enter_round that returns true must be matched
 * by leave_round.
 */
#include "desktop/diagnostics/diagnostic_uploader.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "core/hash/sha256.h"
#include "core/result.h"
#include "desktop/account_client/account_client.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/diagnostic_upload.h"
#include "desktop/http/reused_post_client.h"

namespace orvo::desktop::diagnostics {
namespace {

// Store errors are translated by outbox_error, with `what` naming the operation. The void case
// needs its own branch because there is no value to move out.
template <class T>
DiagnosticsResult<T> from_store(storage::StorageResult<T> result, std::string_view what) {
  if (!result) return std::unexpected(outbox_error(result.error(), what));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// Keeps the batch order, which matters to retry_delay: the first id sets the delay for all of
// them.
std::vector<std::string> ids_of(const std::vector<DiagnosticEvent>& batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const DiagnosticEvent& event : batch) ids.push_back(event.diagnostic_id);
  return ids;
}

// A "retry-after" value is read only when every byte is visible ASCII or a tab.
bool header_text(std::string_view value) {
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail the
  // lower bound, as 128 to 255 the upper one.
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The delay is an argument, so it is worked out before defer_ids runs. The attempt count it reads
// is therefore the one from before this deferral raises it.
void back_off(const std::filesystem::path& outbox, std::span<const std::string> ids,
              std::optional<std::int64_t> retry_after, const UploadClock& clock) {
  // A failed deferral leaves the rows due; a later round sends them again.
  (void)defer_ids(outbox, ids, retry_delay(outbox, ids, retry_after), clock);
}

// A failed completion can leave the rows due. Continue would send the thread straight back to them
// without a pause, hence Wait.
UploadOutcome complete_or_wait(const std::filesystem::path& outbox, std::span<const std::string> ids,
                               const UploadClock& clock) {
  return complete_ids(outbox, ids, clock) ? UploadOutcome::Continue : UploadOutcome::Wait;
}

}  // namespace

UploadClock system_upload_clock() {
  return [] { return unix_seconds_now(); };
}

// Adds one event at a time and encodes the whole batch after each, so the limit is checked against
// the real body size, not an estimate. An event that takes a non-empty batch over the limit is
// removed from the batch but stays in the outbox, where a later round can pick it up.
DiagnosticsResult<std::vector<DiagnosticEvent>> next_batch(DiagnosticRuntime& runtime, OutboxConnection& db,
                                                           const UploadClock& clock) {
  const std::string key = runtime.installation_key().value_or(std::string());
  std::vector<DiagnosticEvent> batch;
  std::optional<std::string> oversized;
  // A failure while stepping ends the reading; what was read stays.
  (void)storage::visit_due_outbox_rows(db, clock(),
                                       [&](std::string_view, const std::optional<std::string>& payload) {
                                         if (!payload) return true;  // not a blob: skipped, takes no place
                                         auto event = read_diagnostic_event(*payload);
                                         if (!event) return true;  // does not decode: skipped, left unchanged
                                         batch.push_back(*std::move(event));
                                         auto envelope = encode_upload_envelope(key, batch);
                                         // A body of exactly kMaxUploadBodyBytes still passes. An
                                         // event that cannot be encoded is handled like one that
                                         // is too large.
                                         if (!envelope || envelope->size() > kMaxUploadBodyBytes) {
                                           DiagnosticEvent last = std::move(batch.back());
                                           batch.pop_back();
                                           // Too large even alone: never sent, completed as it is read.
                                           if (batch.empty()) oversized = std::move(last.diagnostic_id);
                                           return false;
                                         }
                                         return batch.size() < kMaxUploadEvents;
                                       });
  // Left until the visit is over, because complete_ids deletes through a second connection and the
  // visit is still walking the rows before that.
  if (oversized) {
    const std::string ids[] = {*oversized};
    TRY(complete_ids(runtime.outbox_path(), ids, clock));
  }
  return batch;
}

// No ids means success without opening the outbox, so a readable 202 answer that settles nothing
// does not count as a failed completion.
DiagnosticsResult<void> complete_ids(const std::filesystem::path& outbox_path,
                                     std::span<const std::string> ids, const UploadClock& clock) {
  if (ids.empty()) return {};
  OutboxConnection db = TRY(open_outbox(outbox_path));
  return from_store(storage::complete_outbox_rows(db, ids, clock), "complete events");
}

DiagnosticsResult<void> defer_ids(const std::filesystem::path& outbox_path, std::span<const std::string> ids,
                                  std::uint64_t delay_seconds, const UploadClock& clock) {
  if (ids.empty()) return {};
  OutboxConnection db = TRY(open_outbox(outbox_path));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t now = clock();
  // A delay of 0, as from a Retry-After date in the past, still has to move the next attempt
  // beyond the current second.
  const std::uint64_t delay = std::max<std::uint64_t>(delay_seconds, 1);
  // The comparison is made before adding, so the sum cannot overflow: now = 1,000 and delay = 10
  // give 1,010, and a delay that would reach the 64-bit limit gives that limit. A negative now
  // counts as 0 in the check, which is on the careful side.
  const std::int64_t next = delay >= kMax - static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))
                                ? std::numeric_limits<std::int64_t>::max()
                                : now + static_cast<std::int64_t>(delay);
  return from_store(storage::defer_outbox_rows(db, ids, next), "defer events");
}

std::uint64_t retry_delay(const std::filesystem::path& outbox_path, std::span<const std::string> ids,
                          std::optional<std::int64_t> retry_after) {
  // A delay named by the service is used as it is; kMaxBackOffSeconds limits only the computed one
  // below.
  if (retry_after) return static_cast<std::uint64_t>(std::max<std::int64_t>(*retry_after, 0));
  if (ids.empty()) return 10;
  std::int64_t attempts = 0;
  if (auto db = open_outbox(outbox_path)) {
    if (auto count = storage::outbox_attempt_count(*db, ids.front()); count && *count) attempts = **count;
  }
  // The clamp keeps the shift valid and small: 10 << 20 is 10,485,760. The cap takes over well
  // before that, at 12 attempts, where 40,960 becomes 21,600.
  attempts = std::clamp<std::int64_t>(attempts, 0, 20);
  const std::uint64_t base = std::min<std::uint64_t>(std::uint64_t{10} << attempts, kMaxBackOffSeconds);
  const std::uint64_t d = core::hash::sha256(ids.front())[0];
  // The jitter spreads events out, yet is the same each time for one id and count. With 3 attempts
  // base is 80; a hash byte of 128 adds 20 * 128 / 255 = 10, so the delay is 90 seconds.
  const std::uint64_t jitter = (base / 4) * d / 255;
  // Capped again because the jitter can pass the limit: 11 attempts give 20,480 plus up to 5,120.
  return std::min<std::uint64_t>(base + jitter, kMaxBackOffSeconds);
}

std::uint64_t next_uploader_wait(DiagnosticRuntime& runtime, bool deferred_may_wait,
                                 const UploadClock& clock) {
  if (!deferred_may_wait) return kMaxUploaderWaitSeconds;
  const std::int64_t now = clock();
  auto db = open_outbox(runtime.outbox_path());
  if (!db) return kMaxUploaderWaitSeconds;
  auto earliest = storage::earliest_outbox_retry(*db);
  if (!earliest || !*earliest) return kMaxUploaderWaitSeconds;
  // A retry that is already due still costs one second, so a row that stays due cannot make the
  // thread spin. One 60 seconds ahead gives 60, one 5,000 seconds ahead gives 900.
  const std::int64_t at = **earliest;
  // at - now, saturating, limited to 1..900.
  if (at <= now) return 1;
  if (now < 0 && at > std::numeric_limits<std::int64_t>::max() + now) return kMaxUploaderWaitSeconds;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(at - now), 1, kMaxUploaderWaitSeconds);
}

// Each path completes the ids or tries to defer them before it returns. The outcome tells the
// thread whether to go on at once or to pause.
UploadOutcome upload_once_to(DiagnosticRuntime& runtime, http::ReusedPostClient& client,
                             const account::DiagnosticUploadTarget& target, std::string_view installation_key,
                             const std::vector<DiagnosticEvent>& batch, const UploadClock& clock) {
  const std::filesystem::path& outbox = runtime.outbox_path();
  const std::vector<std::string> ids = ids_of(batch);
  const std::optional<std::string> body = encode_upload_envelope(installation_key, batch);
  // Encoding the same events again would fail again, so they are completed without being sent.
  if (!body) return complete_or_wait(outbox, ids, clock);

  http::ReusedPostRequest request{target.url, {}, *body};
  request.headers.push_back({"content-type", core::SecretText(std::string("application/json"))});
  request.headers.push_back({"accept", core::SecretText(std::string("application/json"))});
  if (target.access_token) {
    request.headers.push_back(
        {"authorization", core::SecretText("Bearer " + std::string(target.access_token->view()))});
  }
  const std::optional<http::ReusedPostAnswer> answer = client.post(request, 202);
  if (!answer) {
    // Without an answer it is unknown whether the events arrived. They are kept and sent again
    // later, so the service may see an id twice.
    back_off(outbox, ids, std::nullopt, clock);
    return UploadOutcome::Wait;
  }
  const std::uint16_t status = answer->status;
  if (status == 202) {
    std::optional<std::vector<std::string>> settled;
    if (answer->body) settled = read_upload_answer(*answer->body);
    // An unreadable answer and a failed completion end alike: the whole batch is deferred.
    if (!settled || !complete_ids(outbox, *settled, clock)) {
      back_off(outbox, ids, std::nullopt, clock);
      return UploadOutcome::Wait;
    }
    std::vector<std::string> rest;
    for (const std::string& id : ids) {
      // Needs the sorted order read_upload_answer returns. For a batch of a, b, c and settled ids
      // a and c, only b is left to be deferred.
      if (!std::ranges::binary_search(*settled, id)) rest.push_back(id);
    }
    if (!rest.empty()) back_off(outbox, rest, std::nullopt, clock);
    return UploadOutcome::Continue;
  }
  if (status == 429) {
    // Stays empty when the header is absent, holds other bytes or does not parse, and retry_delay
    // then computes the delay. The clock is read after the request, so a date is measured from the
    // time of the answer.
    std::optional<std::int64_t> retry_after;
    if (answer->retry_after && header_text(*answer->retry_after))
      retry_after = parse_retry_after(*answer->retry_after, clock());
    back_off(outbox, ids, retry_after, clock);
    return UploadOutcome::Wait;
  }
  // A fixed delay of six hours, whatever the attempt count.
  if (status == 404) {
    (void)defer_ids(outbox, ids, kNotFoundDeferSeconds, clock);
    return UploadOutcome::Wait;
  }
  // These refusals are taken as final: the events are completed, not retried, so that they do not
  // hold up the ones behind them.
  if (status == 400 || status == 413 || status == 415 || status == 422) {
    return complete_or_wait(outbox, ids, clock);
  }
  // 5xx and every other status, 200 and the redirects among them.
  back_off(outbox, ids, std::nullopt, clock);
  return UploadOutcome::Wait;
}

// The target is looked up before the outbox is opened, so a process without one returns
// Unavailable without touching the store. Failures after that give Wait, which makes the thread
// look up the earliest retry.
UploadOutcome upload_once(DiagnosticRuntime& runtime, http::ReusedPostClient& client,
                          const UploadClock& clock) {
  // Holding the shared pointer keeps the account runtime alive until the round ends.
  const std::shared_ptr<const account_runtime::AccountRuntime> account = runtime.upload_account();
  if (!account) return UploadOutcome::Unavailable;
  auto account_client = account->client();
  if (!account_client) return UploadOutcome::Unavailable;
  const std::optional<account::DiagnosticUploadTarget> target =
      account_client->client_diagnostic_upload_target();
  if (!target) return UploadOutcome::Unavailable;
  const std::optional<std::string> key = runtime.installation_key();
  if (!key) return UploadOutcome::Wait;
  std::vector<DiagnosticEvent> batch;
  {
    auto db = open_outbox(runtime.outbox_path());
    if (!db) return UploadOutcome::Wait;
    if (!prune_outbox(*db)) return UploadOutcome::Wait;
    auto read = next_batch(runtime, *db, clock);
    if (!read) return UploadOutcome::Wait;
    batch = *std::move(read);
  }  // the connection is closed before anything is sent
  if (batch.empty()) return UploadOutcome::Wait;
  return upload_once_to(runtime, client, *target, *key, batch, clock);
}

namespace {

// Process exit runs library clean-ups (OpenSSL's among them) that must not
// run under a request or a store operation of this detached thread. An exit
// handler, registered once the HTTP client is built (so it runs before the
// clean-ups that building registered), stops new rounds, abandons a request
// in flight and waits a bounded time for the running round to end.
struct UploaderExit {
  std::mutex mutex;
  std::condition_variable idle;
  // Atomic because the HTTP client is given its address and reads it without the mutex. It is set
  // under the mutex, so enter_round cannot miss it.
  std::atomic<bool> exiting{false};
  bool in_round = false;
};

UploaderExit& uploader_exit() {
  static auto* state = new UploaderExit();  // never destroyed: used during exit
  return *state;
}

// Sets the flag before waiting, and the wait releases the mutex so that leave_round can take it.
// With no round running it returns at once; after three seconds exit goes on regardless.
void settle_uploader_at_exit() {
  UploaderExit& state = uploader_exit();
  std::unique_lock lock(state.mutex);
  state.exiting = true;
  state.idle.wait_for(lock, std::chrono::seconds(3), [&] { return !state.in_round; });
}

// The check and the mark happen under one lock. Either the exit handler sees the round and waits
// for it, or this call sees the exit and refuses.
bool enter_round() {
  UploaderExit& state = uploader_exit();
  const std::lock_guard lock(state.mutex);
  if (state.exiting) return false;
  state.in_round = true;
  return true;
}

void leave_round() {
  UploaderExit& state = uploader_exit();
  {
    const std::lock_guard lock(state.mutex);
    state.in_round = false;
  }
  state.idle.notify_all();
}

void run_uploader(const std::shared_ptr<DiagnosticRuntime>& runtime) {
  const UploadClock clock = system_upload_clock();
  // Built before the first round that can send: a process that never
  // configures uploads never sets up TLS here.
  std::unique_ptr<http::ReusedPostClient> client;
  for (;;) {
    // The thread parks here instead of returning, because a return would destroy the client while
    // exit handlers run. Wake-ups are taken and dropped.
    if (!enter_round()) {
      // The process is ending: no more rounds.
      for (;;) (void)runtime->uploader_wake().take_one_for(std::chrono::hours(24));
    }
    UploadOutcome outcome = UploadOutcome::Unavailable;
    // Tested in each round, since an upload account may turn up later. Once built, the client is
    // kept and reused.
    if (!client && runtime->upload_account()) {
      http::ReusedPostLimits limits;
      limits.abandon = &uploader_exit().exiting;
      client = http::ReusedPostClient::create(limits);
      if (!client) {  // nothing is uploaded by this process
        leave_round();
        return;
      }
      // Reached at most once, because client stays set from here on.
      std::atexit(settle_uploader_at_exit);
    }
    if (client) outcome = upload_once(*runtime, *client, clock);
    leave_round();
    if (outcome == UploadOutcome::Continue) continue;
    // An Unavailable round passes false: deferred rows could not be sent anyway, so their retry
    // times do not shorten the wait.
    const std::uint64_t wait = next_uploader_wait(*runtime, outcome == UploadOutcome::Wait, clock);
    (void)runtime->uploader_wake().take_one_for(std::chrono::seconds(wait));
  }
}

}  // namespace

// The closure owns a reference to the runtime, which keeps it alive for as long as the detached
// thread runs.
void spawn_uploader(std::shared_ptr<DiagnosticRuntime> runtime) {
  try {
    std::thread([runtime = std::move(runtime)] {
      // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones,
      // so this becomes "client-diagnost". The copy supplies the terminator that a string_view
      // lacks.
      const std::string name(kUploaderThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), name.c_str());
      run_uploader(runtime);
    }).detach();
  } catch (const std::system_error&) {
    // The application goes on without uploads.
  }
}

}  // namespace orvo::desktop::diagnostics
