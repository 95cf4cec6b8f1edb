/*
 * Runs one HTTPS POST on a private libcurl multi handle, so that another thread can end it by
 * raising a shared counter. The exchange is driven by a perform-and-poll loop; head lines and body
 * pieces come back through two callbacks, which hand them to the caller's check and sink. Both
 * callbacks and the loop share one state object, where the first party to stop the exchange leaves
 * its reason, since libcurl itself reports only a generic failure. The waker is registered after
 * the handle joins the multi handle and is removed before either is freed.
 */
#include "desktop/http/cancellable_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "desktop/http/curl_header_lines.h"

namespace orvo::desktop::http {

std::uint64_t CancellationWatch::value() const {
  std::lock_guard lock(m_mutex);
  return m_value;
}

// The wakers run while the mutex is held, so a waker must not call back into this watch: the mutex
// is not recursive and the thread would block on itself.
void CancellationWatch::raise() {
  std::lock_guard lock(m_mutex);
  ++m_value;
  for (const auto& wake : m_waiters) wake();
}

// Taking the mutex makes this wait for a raise in progress. Once it returns, the waker is not
// running and will not run again, so what it points to may be freed.
CancellationWatch::Registration::~Registration() {
  std::lock_guard lock(m_watch.m_mutex);
  m_watch.m_waiters.erase(m_it);
}

// A list is used because its iterators stay valid while other entries come and go; each
// registration erases exactly its own entry.
std::unique_ptr<CancellationWatch::Registration> CancellationWatch::watch(std::function<void()> wake) {
  std::lock_guard lock(m_mutex);
  m_waiters.push_back(std::move(wake));
  return std::unique_ptr<Registration>(new Registration(*this, std::prev(m_waiters.end())));
}

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks and the loop share for one call. The pointers are borrowed from
// run_cancellable_call's arguments and locals, which outlive the transfer.
struct CallState {
  CURL* easy = nullptr;
  CancellationWatch* watch = nullptr;
  std::uint64_t generation = 0;
  const HeadCheck* head_check = nullptr;
  const ChunkSink* sink = nullptr;
  std::optional<std::string> content_type;
  bool head_done = false;
  std::optional<CancellableCallStop> stop;
  Clock::time_point last_byte = Clock::now();

  // Any difference from the starting generation counts, and the reason is recorded here so that a
  // callback only has to return 0 afterwards.
  bool cancelled() {
    if (watch->value() == generation) return false;
    stop = CancellableCallStop::Cancelled;
    return true;
  }
};

// Returning anything but the full length makes libcurl end the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* state = static_cast<CallState*>(user);
  std::size_t length = size * count;
  state->last_byte = Clock::now();
  if (state->cancelled()) return 0;
  try {
    ResponseHeaderLine line = read_response_header_line(std::string_view(data, length));
    switch (line.kind) {
      // A new head starts, so a content type from an earlier 1xx head must not carry over into the
      // final one.
      case ResponseHeaderLine::Kind::StatusLine: state->content_type.reset(); break;
      case ResponseHeaderLine::Kind::EndOfHead: {
        long status = 0;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim head, such as 100, is passed over; the head check sees only the final one.
        if (status >= 100 && status < 200) return length;
        state->head_done = true;
        ResponseHead head{static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)), state->content_type};
        if (!(*state->head_check)(head)) {
          state->stop = CancellableCallStop::HeadRefused;
          return 0;
        }
        break;
      }
      case ResponseHeaderLine::Kind::Field:
        if (line.name == "content-type" && !state->content_type)
          state->content_type = std::string(line.value);
        break;
      case ResponseHeaderLine::Kind::Other: break;
    }
    return length;
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so one thrown by the head check
    // ends the exchange as Transport.
    state->stop = CancellableCallStop::Transport;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* state = static_cast<CallState*>(user);
  std::size_t length = size * count;
  state->last_byte = Clock::now();
  if (state->cancelled()) return 0;
  // Body bytes before an accepted head would reach the sink unchecked, so they count as a broken
  // exchange.
  if (!state->head_done) {
    state->stop = CancellableCallStop::Transport;
    return 0;
  }
  try {
    if (!(*state->sink)(std::string_view(data, length))) {
      state->stop = CancellableCallStop::BodyRefused;
      return 0;
    }
    return length;
  } catch (...) {
    state->stop = CancellableCallStop::Transport;
    return 0;
  }
}

// Needs a terminated, non-null text. The volatile pointer keeps the compiler from dropping writes
// to memory that is about to be freed.
void wipe_c_string(char* text) {
  volatile char* p = text;
  while (*p != '\0') *p++ = '\0';
}

// Owns the libcurl objects of one call. The destructor's order matters: the easy handle leaves the
// multi handle before either is cleaned up, and the header list, which libcurl uses without
// copying, is wiped and freed only after that.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    for (curl_slist* item = headers; item != nullptr; item = item->next) {
      if (item->data != nullptr) wipe_c_string(item->data);
    }
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

std::expected<void, CancellableCallStop> run_cancellable_call(const CancellableRequest& request,
                                                              CancellationWatch& watch,
                                                              std::uint64_t generation,
                                                              const HeadCheck& head_check,
                                                              const ChunkSink& sink) {
  if (watch.value() != generation) return std::unexpected(CancellableCallStop::Cancelled);
  // A function-local static runs the global set-up once, even when several threads make their
  // first call together.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(CancellableCallStop::Transport);
  if (request.url.scheme != "https") return std::unexpected(CancellableCallStop::Transport);
  Handles handles;
  if (handles.easy == nullptr || handles.multi == nullptr)
    return std::unexpected(CancellableCallStop::Transport);
  CURL* h = handles.easy;
  CallState state;
  state.easy = h;
  state.watch = &watch;
  state.generation = generation;
  state.head_check = &head_check;
  state.sink = &sink;

  std::string url = request.url.href();
  bool built = true;
  // One failed option leaves built false for good, so a single test after the last option covers
  // them all.
  auto set = [&built](CURLcode code) { built = built && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // A proxy's answer to CONNECT is not the endpoint's head.
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // Without a positive limit the option stays unset, and libcurl's default is no limit.
  if (request.timeout.count() > 0)
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &state));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &state));
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, bundle));
    // A proxy's own TLS, when it has one, trusts the same bundle.
    set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle));
  }
  // An "Expect:" line without a value removes the header libcurl may add by itself, so the body is
  // not held back waiting for a 100 reply.
  if (!append_header_lines(handles.headers, {"Expect:"}, request.headers))
    return std::unexpected(CancellableCallStop::Transport);
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, handles.headers));
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.view().data()));
  if (!built) return std::unexpected(CancellableCallStop::Transport);
  if (curl_multi_add_handle(handles.multi, h) != CURLM_OK)
    return std::unexpected(CancellableCallStop::Transport);
  handles.added = true;

  CURLM* multi = handles.multi;
  // Declared after the handles and so destroyed before them, on every return path: no raise can
  // wake a multi handle that is already freed.
  auto registration = watch.watch([multi] { curl_multi_wakeup(multi); });
  // Catches a raise that came after the first check but before the registration, which woke
  // nobody.
  if (state.cancelled()) return std::unexpected(CancellableCallStop::Cancelled);

  // Restarts the idle clock so that set-up time is not counted. Only received bytes move it later,
  // so connecting and sending count as idle time.
  state.last_byte = Clock::now();
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK)
      return std::unexpected(CancellableCallStop::Transport);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    // With nothing running and no completion message, result is still CURLE_OK; the head_done test
    // at the end then reports Transport.
    if (finished || running == 0) break;
    if (state.cancelled()) return std::unexpected(CancellableCallStop::Cancelled);
    int wait_ms = 1000;
    if (request.idle_timeout.count() > 0) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state.last_byte);
      if (idle >= request.idle_timeout) return std::unexpected(CancellableCallStop::Transport);
      // Sleeps until the idle limit at the latest, and never over a second. With a limit of 5000
      // ms and 4800 ms idle, the wait is min(1000, 200 + 1) = 201 ms; the extra millisecond makes
      // up for idle being rounded down.
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (request.idle_timeout - idle).count() + 1));
    }
    if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return std::unexpected(CancellableCallStop::Transport);
    }
  }
  // Looked at before result, because a callback that refuses data also makes libcurl report an
  // error, which would hide the real reason.
  if (state.stop) return std::unexpected(*state.stop);
  // A raise that lands as the exchange completes still wins, so a caller never gets success for an
  // outdated generation.
  if (state.cancelled()) return std::unexpected(CancellableCallStop::Cancelled);
  if (result != CURLE_OK || !state.head_done) return std::unexpected(CancellableCallStop::Transport);
  return {};
}

}  // namespace orvo::desktop::http
