/*
 * Holds the parts of the HTTP layer that need no network library: the names of methods and errors,
 * a download observer fallback built on execute, and the checks on header values and service URLs.
 * The functions keep no state.
 */
#include "desktop/http/http_transport.h"

namespace orvo::desktop::http {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

HttpResult HttpTransport::execute_observed(const PreparedHttpRequest& request,
                                           const DownloadObserver& observer) {
  HttpResult result = execute(request);
  // Failed exchanges and other statuses are not reported to the observer. Here the length given is
  // the size of the buffered body, not a declared one, and an empty body yields started(0) with no
  // received call.
  if (result && result->status == 200) {
    if (observer.started) observer.started(result->body.size());
    if (observer.received && !result->body.empty()) observer.received(result->body.size());
  }
  return result;
}

std::string_view error_name(HttpTransportError error) {
  switch (error) {
    case HttpTransportError::Connect: return "connect";
    case HttpTransportError::Timeout: return "timeout";
    case HttpTransportError::Body: return "body";
    case HttpTransportError::Invalid: return "invalid";
    case HttpTransportError::TooLarge: return "too_large";
  }
  return "invalid";
}

std::expected<std::optional<std::string>, HttpTransportError> bounded_header(
    std::optional<std::string_view> first_value) {
  if (!first_value) return std::optional<std::string>{};
  // 512 bytes pass and 513 are refused, never cut short.
  if (first_value->size() > kMaxHeaderValueBytes) return std::unexpected(HttpTransportError::Invalid);
  // Read as unsigned, bytes from 0x80 up compare above 0x7E and are refused, whether or not char
  // is signed.
  for (unsigned char c : *first_value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(HttpTransportError::Invalid);
  }
  return std::optional<std::string>(std::string(*first_value));
}

bool validate_service_url(const core::url::Url& url, bool require_root_path, bool allow_query) {
  if (!url.username.empty()) return false;
  if (url.password) return false;
  if (url.query && !allow_query) return false;
  if (url.fragment) return false;
  if (url.host.empty()) return false;
  if (require_root_path && url.path != "/") return false;
  return url.scheme == "https";
}

}  // namespace orvo::desktop::http
