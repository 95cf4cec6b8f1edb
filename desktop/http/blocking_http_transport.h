#pragma once
// The HTTP transport on libcurl: https only, redirects never followed, no
// proxy of any kind (the environment's included), connections given up after
// 5 seconds, the request's time-out over the whole exchange, a declared
// Content-Length over the limit refused before the body, bodies read against
// the limit, the four kept response headers checked. Trusts the CA bundle
// named by SSL_CERT_FILE when that is set, else the system's. Copies of the
// client that share one transport share its connection pool; only GET
// requests reuse its connections, every other method opens a fresh one, so
// that a request that changes something is never sent twice by libcurl. Any
// number of threads may call it at once.

#include <memory>

#include "desktop/http/http_transport.h"

namespace orvo::desktop::http {

class BlockingHttpTransport final : public HttpTransport {
 public:
  // Nothing when libcurl cannot be set up.
  [[nodiscard]] static std::shared_ptr<BlockingHttpTransport> create();

  [[nodiscard]] HttpResult execute(const PreparedHttpRequest& request) override;
  [[nodiscard]] HttpResult execute_stream(const PreparedHttpRequest& request, const BodySink& sink) override;
  [[nodiscard]] HttpResult execute_observed(const PreparedHttpRequest& request,
                                            const DownloadObserver& observer) override;

  struct Pool;
  explicit BlockingHttpTransport(std::unique_ptr<Pool> pool);
  ~BlockingHttpTransport() override;

 private:
  HttpResult run(const PreparedHttpRequest& request, const BodySink* sink, const DownloadObserver* observer);
  std::unique_ptr<Pool> m_pool;
};

}  // namespace orvo::desktop::http
