/*
 * Sends HTTPS POSTs one after another over a single kept libcurl handle, so a later call can reuse
 * the connection of an earlier one. Each call sets its options again and points the callbacks at a
 * fresh exchange record on its own stack. The header callback settles the status and whether the
 * body is wanted, the body callback gathers it up to a limit, and the progress callback enforces
 * the time limits. Calls on one client must not overlap, because they share the handle.
 */
#include "desktop/http/reused_post_client.h"

#include <curl/curl.h>

#include <cstdlib>

#include "desktop/http/curl_header_lines.h"

namespace orvo::desktop::http {
namespace {

using PostClock = std::chrono::steady_clock;

// One exchange, read and written by the callbacks; none lets an exception out.
struct PostExchange {
  CURL* handle = nullptr;
  const ReusedPostLimits* limits = nullptr;
  std::uint16_t body_status = 0;
  PostClock::time_point started;
  std::optional<PostClock::time_point> head_at;
  ReusedPostAnswer answer;
  bool head_complete = false;
  bool body_failed = false;
  std::string body;

  // Runs at the end of the final head. A status outside 16 bits becomes 0 instead of wrapping
  // round to some other code. head_at is set together with head_complete, which over_time relies
  // on when it reads head_at.
  bool end_head(long status) {
    answer.status = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
    head_complete = true;
    head_at = PostClock::now();
    answer.body_wanted = answer.status == body_status;
    // An answer whose body is not wanted ends here.
    return answer.body_wanted;
  }

  // The time limits, checked as libcurl reports progress: the head's from the
  // moment the connection stood, the body's from the end of the head.
  bool over_time() {
    // Giving up overrides a head that is already in: with head_complete cleared, post returns
    // nothing at all.
    if (limits->abandon != nullptr && limits->abandon->load()) {
      head_complete = false;  // no answer
      return true;
    }
    const auto now = PostClock::now();
    if (head_complete) {
      // Running out of time in the body loses only the body; the status and retry_after still
      // reach the caller.
      if (now - *head_at > limits->body) {
        body_failed = true;
        return true;
      }
      return false;
    }
    curl_off_t connected_us = 0;
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &connected_us);
    // Until the TLS handshake is done its time reads 0, so the moment the TCP connection stood is
    // used instead.
    if (connected_us <= 0) curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected_us);
    if (connected_us <= 0) return false;  // the connect limit governs
    // libcurl's times count from the start of the transfer, hence the sum. With the connection up
    // after 120,000 microseconds and a head limit of 5 s, this turns true once 5.12 s have passed
    // since started.
    return now - (started + std::chrono::microseconds(connected_us)) > limits->head;
  }
};

std::size_t on_post_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* exchange = static_cast<PostExchange*>(user);
  const std::size_t length = size * count;
  try {
    ResponseHeaderLine line = read_response_header_line(std::string_view(data, length));
    switch (line.kind) {
      case ResponseHeaderLine::Kind::StatusLine:  // a new head; a 1xx one may come first
        // Drops a value taken from an interim head, so only the final head's retry-after is kept.
        exchange->answer.retry_after.reset();
        break;
      case ResponseHeaderLine::Kind::EndOfHead: {
        long status = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return length;
        // Returning 0 for an unwanted body makes libcurl report a write error. That is a normal
        // end here, as post goes by head_complete and not by the result code.
        return exchange->end_head(status) ? length : 0;
      }
      case ResponseHeaderLine::Kind::Field:
        // The first value as sent, without the line's surrounding blanks.
        if (line.name == "retry-after" && !exchange->answer.retry_after)
          exchange->answer.retry_after = std::string(line.value);
        break;
      case ResponseHeaderLine::Kind::Other: break;
    }
    return length;
  } catch (...) {
    return 0;
  }
}

std::size_t on_post_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* exchange = static_cast<PostExchange*>(user);
  const std::size_t length = size * count;
  if (!exchange->head_complete || !exchange->answer.body_wanted) return 0;
  try {
    // Checked before appending, so the buffer never grows past the limit; a body of exactly
    // max_body_bytes is accepted.
    if (exchange->body.size() + length > exchange->limits->max_body_bytes) {
      exchange->body_failed = true;
      return 0;
    }
    exchange->body.append(data, length);
    return length;
  } catch (...) {
    exchange->body_failed = true;
    return 0;
  }
}

// A non-zero answer makes libcurl abort the transfer. While no data moves libcurl calls this about
// once a second, so a limit may be overrun by about that much.
int on_post_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<PostExchange*>(user)->over_time() ? 1 : 0;
}

// Needs a terminated, non-null text; the volatile writes survive optimisation although the memory
// is freed next.
void wipe_line(char* text) {
  volatile char* p = text;
  while (*p != '\0') *p++ = '\0';
}

}  // namespace

// Owns the easy handle, and with it the connections libcurl keeps open between posts.
struct ReusedPostClient::State {
  CURL* handle = nullptr;
  ReusedPostLimits limits;
  ~State() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// Returns null when libcurl or its handle cannot be set up, so an existing client always has a
// usable handle.
std::unique_ptr<ReusedPostClient> ReusedPostClient::create(ReusedPostLimits limits) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return nullptr;
  auto state = std::make_unique<State>();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) return nullptr;
  state->limits = limits;
  return std::unique_ptr<ReusedPostClient>(new ReusedPostClient(std::move(state)));
}

ReusedPostClient::ReusedPostClient(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ReusedPostClient::~ReusedPostClient() = default;

std::optional<ReusedPostAnswer> ReusedPostClient::post(const ReusedPostRequest& request,
                                                       std::uint16_t body_status) {
  if (request.url.scheme != "https") return std::nullopt;
  CURL* h = m_state->handle;
  const ReusedPostLimits& limits = m_state->limits;
  PostExchange exchange;
  exchange.handle = h;
  exchange.limits = &limits;
  exchange.body_status = body_status;

  curl_slist* headers = nullptr;
  // Refers to the list pointer itself, not a copy of it, so on every return path it wipes and
  // frees whatever the list has grown to, a partly built one included.
  struct HeaderList {
    curl_slist*& list;
    ~HeaderList() {
      for (curl_slist* item = list; item != nullptr; item = item->next) {
        if (item->data != nullptr) wipe_line(item->data);
      }
      curl_slist_free_all(list);
    }
  } header_list{headers};
  if (!append_header_lines(headers, {"Expect:"}, request.headers)) return std::nullopt;

  const std::string url = request.url.href();
  const auto total = limits.connect + limits.head + limits.body;
  bool built = true;
  auto set = [&built](CURLcode code) { built = built && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  // The progress callback enforces the head and body limits; this bounds the
  // exchange should libcurl not call it.
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()) + 2000L));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_post_progress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_post_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_post_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));
  // An empty variable counts as unset, leaving libcurl's own choice of certificates in place.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, bundle));
    set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
  if (!built) return std::nullopt;

  // Taken right before the transfer starts, because over_time adds libcurl's connection time to
  // it.
  exchange.started = PostClock::now();
  const CURLcode code = curl_easy_perform(h);
  // The handle keeps no pointer into this call's buffers.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // libcurl does not copy the body, so request.body has to stay unchanged until the transfer is
  // over, and the pointer is dropped here.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  // Without a complete final head there is no answer, whatever the cause: connection failure, time
  // limit or abandonment.
  if (!exchange.head_complete) return std::nullopt;
  ReusedPostAnswer answer = std::move(exchange.answer);
  // The body is handed over only when whole. One that was cut off, too large or too slow leaves an
  // answer with its status and no partial text.
  if (answer.body_wanted && code == CURLE_OK && !exchange.body_failed) answer.body = std::move(exchange.body);
  return answer;
}

}  // namespace orvo::desktop::http
