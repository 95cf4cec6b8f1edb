#pragma once
// One HTTP exchange that another thread can stop at once: a per-call libcurl
// multi handle that a raise of the CancellationWatch wakes, with the
// generation checked again in every callback. https only, redirects never
// followed, the proxy taken from the environment (https_proxy, no_proxy),
// the CA bundle from SSL_CERT_FILE when set. The head goes to a check that
// may stop the exchange before any body byte is read; body bytes go to a sink
// as they arrive. A time limit covers the whole exchange; an idle limit ends
// an exchange that receives nothing for that long (the wait for the head
// included).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http_transport.h"

namespace orvo::desktop::http {

// A counter that only grows; calls bound to an earlier value stop, and a
// raise wakes every call waiting on the network. Thread-safe.
class CancellationWatch {
 public:
  [[nodiscard]] std::uint64_t value() const;
  // Adds one and wakes every registered waiter.
  void raise();

  // While alive, `wake` runs on every raise (from the raising thread).
  class Registration {
   public:
    Registration(Registration&&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class CancellationWatch;
    Registration(CancellationWatch& watch, std::list<std::function<void()>>::iterator it)
        : m_watch(watch), m_it(it) {}
    CancellationWatch& m_watch;
    std::list<std::function<void()>>::iterator m_it;
  };
  [[nodiscard]] std::unique_ptr<Registration> watch(std::function<void()> wake);

 private:
  mutable std::mutex m_mutex;
  std::uint64_t m_value = 0;
  std::list<std::function<void()>> m_waiters;
};

struct CancellableRequest {
  core::url::Url url;
  std::vector<SensitiveHeader> headers;       // sent in order
  core::SecretText body;                      // sent as a POST
  std::chrono::milliseconds timeout{0};       // the whole exchange; 0 means none
  std::chrono::milliseconds idle_timeout{0};  // longest wait without a byte; 0 means none
};

enum class CancellableCallStop : std::uint8_t {
  Cancelled,    // the watch moved past the call's generation
  Transport,    // connection, TLS, time or idle limit, broken exchange
  HeadRefused,  // the head check stopped it
  BodyRefused,  // the body sink stopped it
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // the first value, untrimmed
};

// Answers true to read the body.
using HeadCheck = std::function<bool(const ResponseHead& head)>;
// Answers true to go on.
using ChunkSink = std::function<bool(std::string_view chunk)>;

// One exchange bound to `generation`: nothing is sent when the watch is
// already past it.
[[nodiscard]] std::expected<void, CancellableCallStop> run_cancellable_call(const CancellableRequest& request,
                                                                            CancellationWatch& watch,
                                                                            std::uint64_t generation,
                                                                            const HeadCheck& head_check,
                                                                            const ChunkSink& sink);

}  // namespace orvo::desktop::http
