/*
 * Sends requests to the cloud library service with a bearer token and reads the JSON answers into
 * records. Each operation goes through Inner::send_authorized, which gets its token from
 * ensure_session, and then through read_answer, which relies on parse_response to sort successes
 * from errors. The cached session is shared by the copies of a runtime and guarded by a mutex that
 * is released before any network call. Identifiers and file content are checked before a request
 * is built, so a refused input costs neither an exchange nor a request.
 */
#include "desktop/cloud_integration/cloud_integration_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/url/url.h"
#include "desktop/http/blocking_http_transport.h"
#include "desktop/platform/regular_file.h"

namespace orvo::desktop::cloud_integration {

namespace cl = core::cloud_library;
using account::AccountClientError;

namespace {

// Applies to each attempt separately: an operation repeated after a 401 may use it twice, besides
// the time of the exchange.
constexpr std::chrono::seconds kCloudRequestTimeout{120};
// The store admits source files of at most 50 MiB; a larger file cannot hash
// to its source's content hash any more.
constexpr std::size_t kUploadFileMaxBytes = 50ull * 1024 * 1024;

core::Timestamp plus_seconds(core::Timestamp at, std::int64_t seconds) {
  return core::Timestamp::from_unix(at.unix_seconds() + seconds, at.subsec_nanos());
}

// Neither result is Remote, so terminal_state leaves a mirror hit by a transport failure open for
// a retry.
CloudIntegrationError transport_error(http::HttpTransportError error) {
  switch (error) {
    case http::HttpTransportError::Invalid:
    case http::HttpTransportError::TooLarge: return CloudIntegrationError::invalid_response();
    case http::HttpTransportError::Connect:
    case http::HttpTransportError::Timeout:
    case http::HttpTransportError::Body: return CloudIntegrationError::unavailable();
  }
  return CloudIntegrationError::unavailable();
}

CloudResult<core::url::Url> service_url(const CloudIntegrationContext& context, std::string_view path) {
  auto url = core::url::join_origin_path(context.client.config().account_origin,
                                         std::string(kCloudPathPrefix) + std::string(path));
  if (!url) return std::unexpected(CloudIntegrationError::account(AccountClientError::InvalidConfiguration));
  return *std::move(url);
}

// The slash is not a token character, which is how is_valid_media_type refuses a second one before
// the parameters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// What an authorized request carries besides its method and URL.
struct RequestBody {
  // An operation fills at most one of the two: trash uses the JSON, upload the form, and the
  // others send neither.
  std::optional<std::string> json;   // sent with content-type application/json
  std::vector<http::FormPart> form;  // sent as multipart/form-data
};

// The cached session.
struct CloudSession {
  // Compared with the context's user before reuse, so one user's token is not handed out for
  // another after an account switch.
  std::string user_id;
  core::SecretText token;
  core::Timestamp expires_at;
};

struct CloudIntegrationRuntime::Inner {
  // Guards `session` only. The transport and the clock are set in the constructors and not
  // replaced afterwards, so they are read without it.
  std::mutex session_mutex;
  std::optional<CloudSession> session;
  std::shared_ptr<http::HttpTransport> transport;
  core::UtcClock clock;

  // Sends one request, and a second one only after a 401. The answer is returned whatever its
  // status; parse_response judges it later. An error here means that no token, URL or answer could
  // be had.
  CloudResult<http::HttpResponse> send_authorized(CloudIntegrationContext& context,
                                                  const CloudIntegrationRuntime& runtime,
                                                  http::HttpMethod method, std::string_view path,
                                                  const RequestBody& body) {
    auto token = runtime.ensure_session(context, false);
    if (!token) return std::unexpected(std::move(token).error());
    const auto url = service_url(context, path);
    if (!url) return std::unexpected(url.error());
    // Ends on the second pass at the latest, because the 401 branch needs attempt 0. With answers
    // 401 then 200 the caller gets the 200; with 401 twice it gets the second 401.
    for (int attempt = 0;; ++attempt) {
      // Built anew on each pass, since the authorization header must carry the token of that pass.
      http::PreparedHttpRequest request;
      request.url = *url;
      request.method = method;
      request.timeout = kCloudRequestTimeout;
      request.max_response_bytes = kCloudResponseBytes;
      request.headers.push_back({"authorization", core::SecretText("Bearer " + token->str())});
      request.headers.push_back({"accept", core::SecretText(std::string("application/json"))});
      if (body.json) {
        request.headers.push_back({"content-type", core::SecretText(std::string("application/json"))});
        request.body = core::SecretText(*body.json);
      }
      // Copied rather than moved: a second attempt has to send the same parts, file bytes
      // included.
      request.form = body.form;
      auto response = transport->execute(request);
      if (!response) return std::unexpected(transport_error(response.error()));
      if (response->status == 401 && attempt == 0) {
        // Emptied before the exchange, because a forced exchange that fails leaves the cache as it
        // was, and the refused token would then be reused until shortly before its expiry.
        auto invalidated = runtime.invalidate_session();
        if (!invalidated) return std::unexpected(invalidated.error());
        token->clear();
        auto fresh = runtime.ensure_session(context, true);
        if (!fresh) return std::unexpected(std::move(fresh).error());
        *token = std::move(*fresh);
        continue;
      }
      return *std::move(response);
    }
  }
};

CloudIntegrationRuntime::CloudIntegrationRuntime() : m_inner(std::make_shared<Inner>()) {
  auto transport = http::BlockingHttpTransport::create();
  if (!transport) {
    std::fputs("static Cloud integration HTTP client configuration must be valid\n", stderr);
    std::abort();
  }
  m_inner->transport = std::move(transport);
  m_inner->clock = core::system_utc_clock();
}

CloudIntegrationRuntime::CloudIntegrationRuntime(std::shared_ptr<http::HttpTransport> transport,
                                                 core::UtcClock clock)
    : m_inner(std::make_shared<Inner>()) {
  m_inner->transport = std::move(transport);
  m_inner->clock = std::move(clock);
}

// Looks in the cache under the lock, releases it for the exchange, and takes it again to store the
// result. Concurrent callers that both miss therefore each exchange, and the last to finish stays
// cached.
CloudResult<core::SecretText> CloudIntegrationRuntime::ensure_session(CloudIntegrationContext& context,
                                                                      bool force) const {
  if (!force) {
    std::lock_guard lock(m_inner->session_mutex);
    const auto& cached = m_inner->session;
    // The comparison is strict: at 12:00:00 a session expiring at 12:00:30 is exchanged again,
    // while one expiring at 12:00:31 is reused. The margin keeps a token from running out while
    // its request is under way.
    if (cached && cached->user_id == context.user_id &&
        cached->expires_at > plus_seconds(m_inner->clock(), kSessionReuseMarginSeconds)) {
      return cached->token;
    }
  }
  auto url = service_url(context, "/session/exchange");
  if (!url) return std::unexpected(url.error());
  auto answer =
      context.client.execute_authorized_service(account::ServiceMethod::Post, *url, {}, core::SecretText());
  if (!answer) return std::unexpected(CloudIntegrationError::account(answer.error()));
  // Only 200 is accepted, not the rest of 2xx. The service's own error text is not read here; the
  // fixed code and message go out with the real status, which terminal_state needs to tell a 401
  // from a final refusal.
  if (answer->status != 200) {
    return std::unexpected(CloudIntegrationError::remote(
        std::string(kExchangeFailedCode), std::string(kExchangeFailedMessage), answer->status));
  }
  auto tree = core::json::parse(answer->body.view());
  // The body holds the token in plain text, so it is cleared as soon as it is parsed. The tree is
  // wiped likewise before the record is checked, which covers the failure path too.
  answer->body.clear();
  if (!tree) return std::unexpected(CloudIntegrationError::invalid_response());
  auto wire = cl::read_session_envelope(*tree);
  wipe_tree(*tree);
  if (!wire) return std::unexpected(CloudIntegrationError::invalid_response());
  core::SecretText token(std::move(wire->token));
  const auto expires_at = core::Timestamp::parse_rfc3339(wire->expires_at);
  // The token type is matched exactly, case included, and the expiry must lie after the present
  // moment. A session with under 30 s left still passes and serves this call, but the next
  // unforced call exchanges again.
  if (!expires_at || wire->token_type != "Bearer" || token.empty() || token.size() > kCloudTokenMaxBytes ||
      !(*expires_at > m_inner->clock())) {
    return std::unexpected(CloudIntegrationError::invalid_response());
  }
  // Reached only after every check, so a refused exchange answer does not replace the session
  // already cached.
  std::lock_guard lock(m_inner->session_mutex);
  m_inner->session = CloudSession{context.user_id, token, *expires_at};
  return token;
}

CloudResult<void> CloudIntegrationRuntime::invalidate_session() const {
  std::lock_guard lock(m_inner->session_mutex);
  m_inner->session.reset();  // the token wipes itself
  return {};
}

// The content type and size are checked before the status, so an error answer that is not JSON,
// such as an HTML 502 page, becomes InvalidResponse and its status is lost.
CloudResult<core::json::Node> parse_response(const http::HttpResponse& response) {
  if (!response.content_type || response.content_type->empty())
    return std::unexpected(CloudIntegrationError::invalid_response());
  std::string lowered = *response.content_type;
  for (char& c : lowered) {
    // Refuses controls other than tab and bytes outside ASCII. Where char is signed, bytes from
    // 0x80 are negative and fail the first comparison; where it is unsigned, they fail the second.
    if (c != '\t' && (c < 0x20 || c > 0x7E))
      return std::unexpected(CloudIntegrationError::invalid_response());
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!lowered.starts_with("application/json"))
    return std::unexpected(CloudIntegrationError::invalid_response());
  // send_authorized gives the transport the same limit; checking again here holds it for any
  // transport passed to the constructor.
  if (response.body.size() > kCloudResponseBytes)
    return std::unexpected(CloudIntegrationError::invalid_response());
  auto tree = core::json::parse(response.body.view());
  if (response.status >= 200 && response.status <= 299) {
    if (!tree) return std::unexpected(CloudIntegrationError::invalid_response());
    return *std::move(tree);
  }
  // Stays empty when the body does not parse or is no error envelope. The bounding functions then
  // supply their default code and message, and the status is still reported.
  cl::ErrorEnvelope envelope;
  if (tree) {
    if (auto read = cl::read_error_envelope(*tree)) envelope = *std::move(read);
  }
  return std::unexpected(CloudIntegrationError::remote(bounded_remote_error_code(envelope.error),
                                                       bounded_remote_error_message(envelope.message),
                                                       response.status));
}

namespace {

// The success record of an answer, read by `read`; a refusal is InvalidResponse.
template <class Read>
auto read_answer(const CloudResult<http::HttpResponse>& response, Read read)
    -> CloudResult<typename std::invoke_result_t<Read, const core::json::Node&>::value_type> {
  // Failures of sending and of parse_response pass through unchanged; only a JSON tree that `read`
  // refuses becomes InvalidResponse here.
  if (!response) return std::unexpected(response.error());
  auto tree = parse_response(*response);
  if (!tree) return std::unexpected(std::move(tree).error());
  auto record = read(*tree);
  if (!record) return std::unexpected(CloudIntegrationError::invalid_response());
  return *std::move(record);
}

}  // namespace

CloudResult<std::vector<cl::CloudOrganization>> CloudIntegrationRuntime::organizations(
    CloudIntegrationContext& context) const {
  auto response = m_inner->send_authorized(context, *this, http::HttpMethod::Get, "/organizations", {});
  return read_answer(response, cl::read_organizations_envelope);
}

CloudResult<cl::ProvisionEnvelope> CloudIntegrationRuntime::provision(
    CloudIntegrationContext& context) const {
  auto response = m_inner->send_authorized(context, *this, http::HttpMethod::Post, "/provision", {});
  return read_answer(response, cl::read_provision_envelope);
}

CloudResult<std::vector<cl::CloudDocumentReference>> CloudIntegrationRuntime::documents(
    CloudIntegrationContext& context, std::string_view organization_id) const {
  if (!cl::is_cloud_path_identifier(organization_id))
    return std::unexpected(CloudIntegrationError::invalid_response());
  auto response =
      m_inner->send_authorized(context, *this, http::HttpMethod::Get,
                               "/organizations/" + std::string(organization_id) + "/documents", {});
  return read_answer(response, cl::read_documents_envelope);
}

// Reads the whole file into memory and hashes those same bytes before sending them, so a change on
// disk after the read cannot alter what is uploaded.
CloudResult<cl::MirrorDocumentWire> CloudIntegrationRuntime::upload(CloudIntegrationContext& context,
                                                                    const storage::CloudMirrorWork& work,
                                                                    const std::filesystem::path& path) const {
  if (!work.source_file) return std::unexpected(CloudIntegrationError::invalid_response());
  const core::source::SourceFile& source = *work.source_file;
  auto bytes = platform::read_regular_file(path, kUploadFileMaxBytes);
  // A file over the limit counts as changed content, while any other read failure, a path that is
  // not a regular file included, is Unavailable and so retried.
  const bool too_large = !bytes && bytes.error().kind == platform::OsErrc::InvalidData &&
                         !platform::is_not_regular_file(bytes.error());
  if (!bytes && !too_large) return std::unexpected(CloudIntegrationError::unavailable());
  // The order matters: `bytes` holds no value when too_large is set, and the short circuit keeps
  // it from being read. With this code, terminal_state makes the mirror Protected.
  if (too_large || core::hash::sha256_hex(*bytes) != source.content_hash) {
    return std::unexpected(CloudIntegrationError::remote(std::string(kLocalSourceChangedCode),
                                                         std::string(kLocalSourceChangedMessage), 409));
  }
  // Identifiers that would step out of their path segment never reach a request.
  if (!cl::is_cloud_path_identifier(work.mirror.tenant_id) || !is_valid_media_type(source.media_type))
    return std::unexpected(CloudIntegrationError::invalid_response());
  RequestBody body;
  body.form.push_back({"sourceFileId", source.id, std::nullopt, std::nullopt});
  body.form.push_back({"contentHash", source.content_hash, std::nullopt, std::nullopt});
  body.form.push_back({"file", *std::move(bytes), source.file_name, source.media_type});
  auto response = m_inner->send_authorized(context, *this, http::HttpMethod::Post,
                                           "/organizations/" + work.mirror.tenant_id + "/mirrors", body);
  return read_answer(response, cl::read_mirror_envelope);
}

// Needs the document id that the cloud gave the mirror; without one there is nothing to address,
// and the call fails before any request.
CloudResult<void> CloudIntegrationRuntime::trash(CloudIntegrationContext& context,
                                                 const storage::CloudMirrorWork& work) const {
  const auto& document_id = work.mirror.cloud_document_id;
  if (!document_id || !cl::is_cloud_path_identifier(*document_id) ||
      !cl::is_cloud_path_identifier(work.mirror.tenant_id))
    return std::unexpected(CloudIntegrationError::invalid_response());
  core::json::JsonWriter json;
  json.begin_object();
  json.key("contentHash").string(work.mirror.content_hash);
  json.key("sourceFileId").string(work.mirror.source_file_id);
  json.end_object();
  RequestBody body;
  body.json = json.take();
  auto response = m_inner->send_authorized(
      context, *this, http::HttpMethod::Post,
      "/organizations/" + work.mirror.tenant_id + "/mirrors/" + *document_id + "/trash", body);
  // The reader accepts any tree: the answer must still be JSON with a 2xx status, but its content
  // is not looked at.
  auto read =
      read_answer(response, [](const core::json::Node&) -> core::json::JsonResult<bool> { return true; });
  if (!read) return std::unexpected(std::move(read).error());
  return {};
}

// For "text/plain; charset=utf-8" the slash is at 4 and `end` at 10, so "text" and "plain" must be
// tokens and the rest only printable ASCII or blanks. Line breaks are refused throughout, so the
// value cannot add a header line to the part.
bool is_valid_media_type(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::size_t end = text.find(';');
  if (end == std::string_view::npos) end = text.size();
  // Refuses an empty subtype such as "text/", and also a semicolon that comes before the slash.
  if (end <= slash + 1) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (i != slash && !is_token_char(text[i])) return false;
  }
  for (std::size_t i = end; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace orvo::desktop::cloud_integration
