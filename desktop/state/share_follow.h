#pragma once
// What a run of the application keeps to follow public shares beside the
// records in each account's store: how long an upload whose answer never
// came may still reach the service, which documents' share states the
// window asked for, and the order in which the rounds last read each
// followed document (so that a bounded round reads the ones it read least
// lately). Everything a share is, or was asked to be, lives in the store;
// this only steers the reads, and a new run starts it afresh. Keyed by the
// store's workspace, so that one account's documents are never read for
// another's. Shared by the share commands, "get_document_share" and the sync
// rounds; thread-safe.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::desktop::state {

class ShareFollow {
 public:
  // The transport's time-out for one service request: a request still held
  // somewhere is given as long again after its client gave up.
  static constexpr std::chrono::seconds kLandingTimeout{120};
  // An end-to-end run may shorten the wait through this variable (1 to 300
  // whole seconds; anything else is ignored), as it shortens the rounds'.
  static constexpr std::string_view kLandingTestVariable = "ORVO_PLEN_TEST_SHARE_LANDING_SECONDS";
  // The documents whose share states the window asked for last, per store.
  static constexpr std::size_t kShownDocuments = 4;

  [[nodiscard]] static std::chrono::seconds landing_timeout_from_environment() {
    const char* text = std::getenv(std::string(kLandingTestVariable).c_str());
    const std::string_view value = text == nullptr ? std::string_view() : std::string_view(text);
    if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string_view::npos)
      return kLandingTimeout;
    const int seconds = std::stoi(std::string(value));
    return seconds < 1 || seconds > 300 ? kLandingTimeout : std::chrono::seconds(seconds);
  }

  ShareFollow() : m_landing_timeout(landing_timeout_from_environment()) {}

  // How long after its request ended an upload never answered may still
  // land.
  [[nodiscard]] std::chrono::seconds landing_timeout() const { return m_landing_timeout; }

  // The window asked for the share state of `document_id` in the store of
  // `workspace_id`: the rounds read it from the service too.
  void shown(std::string_view workspace_id, std::string_view document_id) {
    std::lock_guard lock(m_mutex);
    std::deque<std::string>& shown = m_shown[std::string(workspace_id)];
    std::erase(shown, document_id);
    shown.emplace_front(document_id);
    if (shown.size() > kShownDocuments) shown.pop_back();
  }
  // Most recently asked first.
  [[nodiscard]] std::vector<std::string> shown_documents(std::string_view workspace_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_shown.find(workspace_id);
    if (it == m_shown.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  // A round read the service's share of `document_id`.
  void read(std::string_view workspace_id, std::string_view document_id) {
    std::lock_guard lock(m_mutex);
    m_reads.insert_or_assign(key(workspace_id, document_id), ++m_read_count);
  }
  // When a round last read it, as a count of reads: 0 when none did in this run.
  [[nodiscard]] std::uint64_t last_read(std::string_view workspace_id, std::string_view document_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_reads.find(key(workspace_id, document_id));
    return it == m_reads.end() ? 0 : it->second;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view workspace_id,
                                                 std::string_view document_id) {
    return {std::string(workspace_id), std::string(document_id)};
  }

  mutable std::mutex m_mutex;
  std::chrono::seconds m_landing_timeout;
  std::map<std::string, std::deque<std::string>, std::less<>> m_shown;
  std::map<std::pair<std::string, std::string>, std::uint64_t> m_reads;
  std::uint64_t m_read_count = 0;
};

}  // namespace orvo::desktop::state
