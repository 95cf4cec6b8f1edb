#pragma once
// The HTTP layer every vendor-service call goes through: one prepared request
// in, one buffered response (any status) or a transport error out. Header
// values, request bodies and response bodies are secrets and are wiped when
// released. The libcurl implementation is blocking_http_transport.h; tests
// substitute their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/secret_text.h"
#include "core/url/url.h"

namespace orvo::desktop::http {

enum class HttpMethod : std::uint8_t { Get, Post, Patch, Put, Delete };

[[nodiscard]] std::string_view method_name(HttpMethod method);

struct SensitiveHeader {
  std::string_view name;  // a static text
  core::SecretText value;
};

// One part of a multipart/form-data body. A part with a file name is a file
// part; libcurl writes the name and file name into the part's head with '"',
// CR and LF percent-escaped, so no text can end the head or the part early.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct PreparedHttpRequest {
  core::url::Url url;
  std::vector<SensitiveHeader> headers;  // sent in order; a name may repeat
  core::SecretText body;                 // sent only when not empty
  // When not empty, the body instead: a multipart/form-data POST of these
  // parts in order, under the boundary and content type libcurl chooses.
  std::vector<FormPart> form;
  std::chrono::milliseconds timeout{0};  // the whole exchange
  std::uint64_t max_response_bytes = 0;
  bool allow_query = false;
  HttpMethod method = HttpMethod::Get;
  // Once a stop is requested the exchange ends (Body, or Connect before a
  // connection), within about a second; none: it runs to its end.
  std::stop_token stop;
};

struct HttpResponse {
  core::SecretText body;
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> pragma;
  std::optional<std::string> request_id;
  std::uint16_t status = 0;
};

enum class HttpTransportError : std::uint8_t {
  Connect,   // no connection, a connect time-out included
  Timeout,   // no response head within the request's time-out
  Body,      // any other failure sending, every failure reading the body
  Invalid,   // refused before sending, a response header broke the rule, a redirect or build failure
  TooLarge,  // the body exceeds max_response_bytes
};

[[nodiscard]] std::string_view error_name(HttpTransportError error);

using HttpResult = std::expected<HttpResponse, HttpTransportError>;

// What a stream sink answers for each piece of a streamed body.
enum class SinkVerdict : std::uint8_t { Continue, ProtocolViolation, TooLarge };

// Receives a streamed body in pieces of at most 8,192 bytes.
using BodySink = std::function<SinkVerdict(std::string_view piece)>;

// What a download tells as it goes, for a progress display: once a 200 reply's
// head is in, its declared length (nullopt without one); then the size of each
// piece of its body as it arrives. Neither may throw.
struct DownloadObserver {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t bytes)> received;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One buffered exchange.
  [[nodiscard]] virtual HttpResult execute(const PreparedHttpRequest& request) = 0;
  // As execute, but a 200 reply whose content type is an event stream goes to
  // `sink` piece by piece (every byte counted against max_response_bytes) and
  // is not buffered; any other reply is buffered. A sink that stops the
  // exchange ends it with Body; the sink keeps its own reason.
  [[nodiscard]] virtual HttpResult execute_stream(const PreparedHttpRequest& request,
                                                  const BodySink& sink) = 0;
  // As execute (the body buffered), telling `observer` about a 200 reply as
  // it arrives. This default tells it all at once, after the exchange.
  [[nodiscard]] virtual HttpResult execute_observed(const PreparedHttpRequest& request,
                                                    const DownloadObserver& observer);
};

// The largest response header value kept.
inline constexpr std::size_t kMaxHeaderValueBytes = 512;

// The first value of a response header as kept: absent, or a text of at most
// 512 bytes of tab and 0x20-0x7E; anything else is Invalid.
[[nodiscard]] std::expected<std::optional<std::string>, HttpTransportError> bounded_header(
    std::optional<std::string_view> first_value);

// A service URL check, in order: no user name, no password, no query unless
// allowed, no fragment, a host, the path exactly "/" when required, scheme https.
[[nodiscard]] bool validate_service_url(const core::url::Url& url, bool require_root_path, bool allow_query);

}  // namespace orvo::desktop::http
