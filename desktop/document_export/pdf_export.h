#pragma once
// The PDF branch of an export. The export registers an operation, opens a
// hidden (off-screen) export window whose page reads the snapshot once
// ("get_document_export_snapshot"), lays the document out as a row of A4
// columns and asks for the PDF ("complete_pdf_export"); the window's page is
// then printed on the main thread, cut into A4 pages and moved onto the
// destination. The outcome reaches the waiting export through a one-shot
// channel. The wait is limited (45 s); when the limit and the finished PDF
// meet, an atomic claim decides which of the two ends the operation:
// 0 unclaimed, 1 the limit, 2 the installation.
//
// A failed PDF shows the person only "PDF 文件生成失败。"; why it failed goes
// to the application's log (the diagnostic sink), as an event code of its
// own per reason and the reason's fingerprint, since the log keeps no free
// text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/model/document.h"
#include "desktop/command_error.h"
#include "desktop/document_export/export_images.h"
#include "desktop/state/state_lock.h"

namespace orvo::desktop::platform::shell {
class Shell;
struct WindowSpec;
}  // namespace orvo::desktop::platform::shell

namespace orvo::desktop::document_export {

inline constexpr std::string_view kExportWindowPrefix = "document-export-";
inline constexpr std::string_view kPdfOperationsLockName = "PDF export operations";
inline constexpr std::chrono::milliseconds kPdfExportTimeLimit{45'000};
inline constexpr std::string_view kPdfExportDiagnosticCategory = "document_export";

// Success, or the error text of what went wrong (never shown to anyone).
using PdfOutcome = std::expected<void, std::string>;

// A one-shot channel: one value at most; dropping the sender without a value
// closes it.
class PdfOutcomeChannel {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<PdfOutcome> value;
    bool closed = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }
    void send(PdfOutcome outcome);

   private:
    void close();
    std::shared_ptr<Shared> m_shared;
  };

  enum class Wait : std::uint8_t { Value, Closed, TimedOut, Stopped };

  PdfOutcomeChannel() : m_shared(std::make_shared<Shared>()) {}
  [[nodiscard]] Sender sender() const { return Sender(m_shared); }
  // Waits until a value or the close arrives, the limit passes (nullopt:
  // none) or `stop` is requested.
  [[nodiscard]] Wait wait(std::optional<std::chrono::steady_clock::time_point> until, std::stop_token stop);
  // The value once wait() answered Value.
  [[nodiscard]] PdfOutcome take();

 private:
  std::shared_ptr<Shared> m_shared;
};

using InstallClaim = std::shared_ptr<std::atomic<std::uint8_t>>;
inline constexpr std::uint8_t kClaimFree = 0;
inline constexpr std::uint8_t kClaimedByTimeLimit = 1;
inline constexpr std::uint8_t kClaimedByInstall = 2;

struct PdfExportOperation {
  std::optional<PdfOutcomeChannel::Sender> result_sender;
  core::model::Document document;
  std::filesystem::path temp_path;
  std::filesystem::path destination;
  std::map<std::string, std::string, std::less<>> image_data_urls;
  InstallClaim install_claim = std::make_shared<std::atomic<std::uint8_t>>(kClaimFree);
  bool snapshot_delivered = false;
  bool completion_started = false;
};

using PdfOperations = std::map<std::string, PdfExportOperation, std::less<>>;

// The shared state of document exports (managed by the shell).
struct PdfExportState {
  state::StateMutex<PdfOperations> operations;
  // The single-export guard: only one export, of any format, at a time.
  std::atomic<bool> export_in_progress{false};
  // The PDF wait's limit; tests shorten it.
  std::chrono::milliseconds time_limit = kPdfExportTimeLimit;
};

// The event code the log keeps for a failed PDF's reason: one for each
// reason the export and the cutting give; the operating system's error texts
// of the file steps share "pdf_file_error".
[[nodiscard]] std::string_view pdf_failure_event(std::string_view reason);

// "data:<type>;base64,<standard base64>" for each image asset.
[[nodiscard]] std::map<std::string, std::string, std::less<>> image_data_urls(
    const DocumentImageAssets& images);

// The hidden export window of an operation.
[[nodiscard]] platform::shell::WindowSpec export_window_spec(std::string_view operation_id);

// The PDF branch of export_document: registers the operation, opens its
// window and waits for the outcome within the state's time limit (a stop
// request counts as the limit). The guard stays with the caller.
[[nodiscard]] CommandResult<void> run_pdf_export(platform::shell::Shell& shell, PdfExportState& state,
                                                 const core::model::Document& snapshot,
                                                 const DocumentImageAssets& images,
                                                 const std::filesystem::path& temp_path,
                                                 const std::filesystem::path& destination,
                                                 std::stop_token stop = {});

// The export window reads its snapshot, once: the answer's JSON text.
[[nodiscard]] CommandResult<std::string> get_document_export_snapshot(PdfExportState& state,
                                                                      std::string_view window_label,
                                                                      std::string_view operation_id);

// The export window's layout is final: the PDF creation is posted to the main
// thread and the call answers at once.
[[nodiscard]] CommandResult<void> complete_pdf_export(platform::shell::Shell& shell, PdfExportState& state,
                                                      std::string_view window_label,
                                                      std::string_view operation_id);

// Main thread: prints the export window's page and installs the PDF.
void start_direct_pdf_generation(platform::shell::Shell& shell, PdfExportState& state,
                                 std::string_view operation_id);

// Main thread: what happens to the printed page — cut into pages on the
// temporary path, then installed by rename if the claim is won.
[[nodiscard]] PdfOutcome install_printed_pdf(std::string_view printed_pdf,
                                             const std::filesystem::path& temp_path,
                                             const std::filesystem::path& destination,
                                             const InstallClaim& claim);

// Ends the operation with `outcome`: removes it, deletes its temporary file
// on an error, sends the outcome, and closes its window.
void finish_pdf_export(platform::shell::Shell& shell, PdfExportState& state, std::string_view operation_id,
                       PdfOutcome outcome);

}  // namespace orvo::desktop::document_export
