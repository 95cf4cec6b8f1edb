#pragma once
// CloudIntegrationRuntime: the client of the cloud library service on the
// account origin under "/api/integrations/plen/v1". It trades the signed-in
// account's access token for a short-lived cloud session (the exchange goes
// through the account client) and caches it per workspace user; it lists
// organizations and documents, provisions the person's organization, and
// uploads and trashes source mirrors with that session, exchanging it again
// once after a 401.
//
// Its own HTTP client: libcurl without redirects or any proxy (the
// environment's included), 5 s to connect and 120 s for the whole exchange,
// the CA bundle of SSL_CERT_FILE when set. Every answer but the exchange must
// be JSON (the content type says so, also for errors) and at most 512 KiB.
// Tokens and the exchange answer are wiped when released.
//
// A shared handle: copies share the cache and the client; any thread may
// call it. The callers run each operation inside the account runtime's
// with_active_cloud_integration_context, which serialises them.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/cloud_library/cloud_library_records.h"
#include "core/text/secret_text.h"
#include "core/time/utc_clock.h"
#include "desktop/account_runtime/gateway_context.h"
#include "desktop/cloud_integration/cloud_integration_error.h"
#include "desktop/http/http_transport.h"
#include "storage/sources/cloud_mirror_repository.h"

namespace orvo::desktop::cloud_integration {

inline constexpr std::string_view kCloudPathPrefix = "/api/integrations/plen/v1";
inline constexpr std::uint64_t kCloudResponseBytes = 524'288;
inline constexpr std::size_t kCloudTokenMaxBytes = 8192;
inline constexpr std::int64_t kSessionReuseMarginSeconds = 30;

using account_runtime::CloudIntegrationContext;

class CloudIntegrationRuntime {
 public:
  // The system clock and a libcurl client of its own; stops the process when
  // libcurl cannot be set up.
  CloudIntegrationRuntime();
  // A given transport and clock (tests).
  CloudIntegrationRuntime(std::shared_ptr<http::HttpTransport> transport, core::UtcClock clock);

  // The cached session's token for the context's user when it has more than
  // 30 s left (unless `force`), else a new exchange, cached.
  [[nodiscard]] CloudResult<core::SecretText> ensure_session(CloudIntegrationContext& context,
                                                             bool force) const;
  // Empties the cache, wiping the token.
  [[nodiscard]] CloudResult<void> invalidate_session() const;

  [[nodiscard]] CloudResult<std::vector<core::cloud_library::CloudOrganization>> organizations(
      CloudIntegrationContext& context) const;
  [[nodiscard]] CloudResult<core::cloud_library::ProvisionEnvelope> provision(
      CloudIntegrationContext& context) const;
  // InvalidResponse without a request for an id that is_cloud_path_identifier refuses.
  [[nodiscard]] CloudResult<std::vector<core::cloud_library::CloudDocumentReference>> documents(
      CloudIntegrationContext& context, std::string_view organization_id) const;
  // `work` a claimed upload, `path` its verified file. A file whose bytes no
  // longer hash to the source's content hash is Remote 409
  // "PLEN_LOCAL_SOURCE_CHANGED" and nothing is sent.
  [[nodiscard]] CloudResult<core::cloud_library::MirrorDocumentWire> upload(
      CloudIntegrationContext& context, const storage::CloudMirrorWork& work,
      const std::filesystem::path& path) const;
  [[nodiscard]] CloudResult<void> trash(CloudIntegrationContext& context,
                                        const storage::CloudMirrorWork& work) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> m_inner;
};

// An answer of an authorized operation read into its JSON tree: the content
// type must begin (ASCII case aside) with "application/json"; a non-2xx
// status is Remote with the bounded code and message of its error envelope.
[[nodiscard]] CloudResult<core::json::Node> parse_response(const http::HttpResponse& response);

// Whether `text` is a media type libcurl may write into a part's head:
// type "/" subtype (RFC 7230 tokens), then optional parameters of visible
// ASCII and blanks.
[[nodiscard]] bool is_valid_media_type(std::string_view text);

}  // namespace orvo::desktop::cloud_integration
