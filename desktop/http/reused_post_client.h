#pragma once
// ReusedPostClient: one libcurl handle kept for the life of one background
// thread, so its connections are reused from request to request. Every
// request is a POST of a prepared body with the given headers and nothing
// else of ours (an empty "Expect:" keeps libcurl from adding one; no
// user agent), https only, redirects never followed (a 3xx is an answer like
// any other), the proxy taken from the environment, the CA bundle from
// SSL_CERT_FILE when set. Three time limits: establishing the connection,
// then receiving the answer's status and headers, then (only for the status
// whose body is wanted) reading the body, which is also bounded in size.
// Not thread-safe: one thread uses it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http_transport.h"

namespace orvo::desktop::http {

struct ReusedPostLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds head{15000};  // from the connection to the end of the answer's head
  std::chrono::milliseconds body{15000};  // from the end of the head to the end of the body
  std::size_t max_body_bytes = 1'048'576;
  // When set, an exchange in progress is abandoned (as one without answer)
  // at libcurl's next progress report.
  const std::atomic<bool>* abandon = nullptr;
};

struct ReusedPostRequest {
  core::url::Url url;
  std::vector<SensitiveHeader> headers;  // sent in order
  std::string_view body;
};

struct ReusedPostAnswer {
  std::uint16_t status = 0;
  // The raw value of the first "retry-after" header, if any.
  std::optional<std::string> retry_after;
  // The body when it was wanted and read whole within its limits; none when
  // it was not wanted or could not be read (too large, too slow, cut off).
  std::optional<std::string> body;
  bool body_wanted = false;
};

class ReusedPostClient {
 public:
  // Nothing when libcurl cannot be set up.
  [[nodiscard]] static std::unique_ptr<ReusedPostClient> create(ReusedPostLimits limits = {});
  ~ReusedPostClient();
  ReusedPostClient(const ReusedPostClient&) = delete;
  ReusedPostClient& operator=(const ReusedPostClient&) = delete;

  // One exchange; the body of the answer is read only when its status is
  // `body_status`. Nothing when no answer arrived (connection, TLS, a time
  // limit before the head ended, a refused URL).
  [[nodiscard]] std::optional<ReusedPostAnswer> post(const ReusedPostRequest& request,
                                                     std::uint16_t body_status);

 private:
  struct State;
  explicit ReusedPostClient(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace orvo::desktop::http
