#include "desktop/http/blocking_http_transport.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "desktop/http/curl_header_lines.h"

namespace orvo::desktop::http {

struct BlockingHttpTransport::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr std::size_t kStreamPieceBytes = 8192;
constexpr std::size_t kInitialBodyBytes = 4096;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<BlockingHttpTransport::Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<BlockingHttpTransport::Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The raw value begins, ignoring ASCII case, with "text/event-stream".
bool is_event_stream(const std::optional<std::string>& content_type) {
  constexpr std::string_view kEventStream = "text/event-stream";
  if (!content_type || content_type->size() < kEventStream.size()) return false;
  for (std::size_t i = 0; i < kEventStream.size(); ++i) {
    if (ascii_lower((*content_type)[i]) != kEventStream[i]) return false;
  }
  return true;
}

// One exchange's state, read and written by the libcurl callbacks. No
// callback lets an exception escape: a failure is kept and the transfer stops.
struct Exchange {
  CURL* handle = nullptr;
  const PreparedHttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  const DownloadObserver* observer = nullptr;  // told about a 200 reply as it arrives
  bool observing = false;
  std::vector<std::pair<std::string, core::SecretText>> headers;  // lower-case names, in order
  bool head_complete = false;
  bool streaming = false;
  bool sink_stopped = false;
  std::uint64_t received = 0;
  std::optional<HttpTransportError> failure;
  HttpResponse response;

  std::optional<std::string_view> first(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value.view();
    }
    return std::nullopt;
  }

  // The end of the final response head: the size pre-check, then the four headers.
  bool finish_head(long status) {
    std::optional<std::uint64_t> declared_length;
    if (auto length = first("content-length")) {
      std::uint64_t declared = 0;
      bool digits = !length->empty();
      for (char c : *length) {
        if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits && declared > request->max_response_bytes) {
        failure = HttpTransportError::TooLarge;
        return false;
      }
      if (digits) declared_length = declared;
    }
    const std::array<std::pair<std::string_view, std::optional<std::string>*>, 4> kept = {{
        {"content-type", &response.content_type},
        {"cache-control", &response.cache_control},
        {"pragma", &response.pragma},
        {"x-request-id", &response.request_id},
    }};
    for (const auto& [name, slot] : kept) {
      auto value = bounded_header(first(name));
      if (!value) {
        failure = HttpTransportError::Invalid;
        return false;
      }
      *slot = *std::move(value);
    }
    response.status = static_cast<std::uint16_t>(status);
    streaming = sink != nullptr && status == 200 && is_event_stream(response.content_type);
    if (!streaming) {
      response.body.buffer().reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(kInitialBodyBytes, request->max_response_bytes + 1)));
    }
    head_complete = true;
    observing = observer != nullptr && status == 200;
    if (observing && observer->started) observer->started(declared_length);
    return true;
  }

  bool take_body(std::string_view piece) {
    std::uint64_t limit = request->max_response_bytes;
    if (received + piece.size() > limit) {
      failure = HttpTransportError::TooLarge;
      return false;
    }
    received += piece.size();
    if (!streaming) {
      std::string& body = response.body.buffer();
      if (body.size() + piece.size() > body.capacity()) {
        // Grow by hand so that the old buffer is wiped rather than freed as is.
        std::string grown;
        grown.reserve(std::max(body.capacity() * 2, body.size() + piece.size()));
        grown.assign(body);
        core::wipe(body);
        body.swap(grown);
      }
      body.append(piece);
      if (observing && observer->received) observer->received(piece.size());
      return true;
    }
    while (!piece.empty()) {
      std::string_view part = piece.substr(0, kStreamPieceBytes);
      piece.remove_prefix(part.size());
      if ((*sink)(part) != SinkVerdict::Continue) {
        sink_stopped = true;
        return false;
      }
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  try {
    ResponseHeaderLine line = read_response_header_line(std::string_view(data, length));
    switch (line.kind) {
      case ResponseHeaderLine::Kind::StatusLine:  // a new head: a 1xx one may come before the final one
        exchange->headers.clear();
        break;
      case ResponseHeaderLine::Kind::EndOfHead: {
        long status = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return length;
        return exchange->finish_head(status) ? length : 0;
      }
      case ResponseHeaderLine::Kind::Field:
        exchange->headers.emplace_back(std::move(line.name), core::SecretText(std::string(line.value)));
        break;
      case ResponseHeaderLine::Kind::Other: break;
    }
    return length;
  } catch (...) {
    exchange->failure = HttpTransportError::Invalid;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  try {
    if (!exchange->head_complete) {
      exchange->failure = HttpTransportError::Invalid;
      return 0;
    }
    return exchange->take_body(std::string_view(data, length)) ? length : 0;
  } catch (...) {
    exchange->failure = HttpTransportError::Body;
    return 0;
  }
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* form = nullptr;
  ~EasyHandle() {
    if (form != nullptr) curl_mime_free(form);
    // The header lines held values; wipe them before libcurl frees them.
    for (curl_slist* item = headers; item != nullptr; item = item->next) {
      if (item->data != nullptr) wipe_c_string(item->data);
    }
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  static void wipe_c_string(char* text) {
    volatile char* p = text;
    while (*p != '\0') *p++ = '\0';
  }
};

// A time-out before the connection stood is the connect limit's only when
// the request's own limit is the longer one; otherwise the request ran out.
// Ends the exchange once its stop is requested. libcurl calls it whenever
// data moves and at least once a second while waiting.
int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

HttpTransportError classify(CURLcode code, bool head_complete, bool connected, bool connect_limit_first) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return HttpTransportError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      if (!connected && connect_limit_first) return HttpTransportError::Connect;
      return head_complete ? HttpTransportError::Body : HttpTransportError::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN: return HttpTransportError::Invalid;
    default: return HttpTransportError::Body;
  }
}

}  // namespace

std::shared_ptr<BlockingHttpTransport> BlockingHttpTransport::create() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return nullptr;
  auto pool = std::make_unique<Pool>();
  pool->share = curl_share_init();
  if (pool->share == nullptr) return nullptr;
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  if (curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return nullptr;
  }
  return std::make_shared<BlockingHttpTransport>(std::move(pool));
}

BlockingHttpTransport::BlockingHttpTransport(std::unique_ptr<Pool> pool) : m_pool(std::move(pool)) {}
BlockingHttpTransport::~BlockingHttpTransport() = default;

HttpResult BlockingHttpTransport::execute(const PreparedHttpRequest& request) {
  return run(request, nullptr, nullptr);
}

HttpResult BlockingHttpTransport::execute_stream(const PreparedHttpRequest& request, const BodySink& sink) {
  return run(request, &sink, nullptr);
}

HttpResult BlockingHttpTransport::execute_observed(const PreparedHttpRequest& request,
                                                   const DownloadObserver& observer) {
  return run(request, nullptr, &observer);
}

HttpResult BlockingHttpTransport::run(const PreparedHttpRequest& request, const BodySink* sink,
                                      const DownloadObserver* observer) {
  if (!validate_service_url(request.url, false, request.allow_query)) {
    return std::unexpected(HttpTransportError::Invalid);
  }
  EasyHandle easy;
  if (easy.handle == nullptr) return std::unexpected(HttpTransportError::Invalid);
  CURL* h = easy.handle;
  Exchange exchange;
  exchange.handle = h;
  exchange.request = &request;
  exchange.sink = sink;
  exchange.observer = observer;

  std::string url = request.url.href();
  bool built = true;
  auto set = [&built](CURLcode code) { built = built && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_SHARE, m_pool->share));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // The path goes out as the URL holds it: ours are resolved already, and a
  // second dot-segment pass could move an id placed in a path onto another
  // resource.
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  // No proxy of any kind: an empty proxy overrides the environment's.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
  // libcurl reads 0 as "no limit"; every limit is at least 1 ms.
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()))));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));
  if (request.stop.stop_possible()) {
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.stop)));
  }
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, bundle));
  }

  // Empty values keep libcurl from adding its own content type and Expect; a
  // form keeps the content type libcurl writes with the form's boundary.
  const bool form = !request.form.empty();
  bool lines = form ? append_header_lines(easy.headers, {"Expect:"}, request.headers)
                    : append_header_lines(easy.headers, {"Content-Type:", "Expect:"}, request.headers);
  if (!lines) return std::unexpected(HttpTransportError::Invalid);
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers));

  // libcurl sends a request once more, on a new connection, when a reused
  // connection closes before any byte of the answer arrived. The service may
  // have applied the first copy, so a request that changes something there
  // must never go out on a reused connection: on a fresh one that resend
  // does not happen, and a lost answer reaches the caller as a failure whose
  // outcome is unknown. Reads keep reusing connections (and being resent).
  if (request.method != HttpMethod::Get) set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  switch (request.method) {
    case HttpMethod::Get: set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L)); break;
    case HttpMethod::Post: set(curl_easy_setopt(h, CURLOPT_POST, 1L)); break;
    case HttpMethod::Patch:
    case HttpMethod::Put:
    case HttpMethod::Delete:
      set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str()));
      break;
  }
  if (form) {
    easy.form = curl_mime_init(h);
    if (easy.form == nullptr) return std::unexpected(HttpTransportError::Invalid);
    for (const FormPart& part : request.form) {
      curl_mimepart* added = curl_mime_addpart(easy.form);
      if (added == nullptr) return std::unexpected(HttpTransportError::Invalid);
      set(curl_mime_name(added, part.name.c_str()));
      set(curl_mime_data(added, part.data.data(), part.data.size()));
      if (part.file_name) set(curl_mime_filename(added, part.file_name->c_str()));
      if (part.content_type) set(curl_mime_type(added, part.content_type->c_str()));
    }
    set(curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.form));
  } else if (!request.body.empty() || request.method == HttpMethod::Post) {
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.view().data()));
  }
  if (!built) return std::unexpected(HttpTransportError::Invalid);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    exchange.response.body.clear();
    if (exchange.failure) return std::unexpected(*exchange.failure);
    if (exchange.sink_stopped) return std::unexpected(HttpTransportError::Body);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    return std::unexpected(classify(code, exchange.head_complete, connect_time > 0,
                                    request.timeout.count() > kConnectTimeoutMs));
  }
  if (!exchange.head_complete) return std::unexpected(HttpTransportError::Invalid);
  return std::move(exchange.response);
}

}  // namespace orvo::desktop::http
