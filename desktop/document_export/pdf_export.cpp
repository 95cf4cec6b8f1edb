/*
 * Carries one PDF export between a waiting thread, a hidden window and the main thread. The
 * waiting side stores an operation under a new id in a shared, locked map, opens the window and
 * blocks on a channel. The window must fetch the snapshot first and then ask for completion, which
 * posts the printing to the main thread. The printed file is cut, claimed and renamed, and
 * finish_pdf_export takes the operation out of the map and sends the outcome. Whoever removes the
 * operation from the map ends it, so later calls with that id find nothing.
 */
#include "desktop/document_export/pdf_export.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/document_assets/base64.h"
#include "desktop/document_export/export_document.h"
#include "desktop/platform/pdf/paginated_pdf.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::document_export {
namespace {

namespace fs = std::filesystem;

constexpr double kPrintColumnWidth = platform::pdf::kPageWidth;
// The printed page is a little taller than A4. The engine lays the page out
// floor(1.25 × paper width) pixels wide and prints it in slices
// floor(that width × paper height ÷ paper width) pixels high; the export
// page, 842 × 1.25 = 1052.5 pixels high, counts as 1053, so a shorter slice
// leaves an empty second printed page, which the cutting refuses. The floor
// of the width loses up to 0.75 pixel (one column loses nothing: the page's
// own 743.75 pixels count as 744), and two columns lose the most height: at
// 842.5 pt their slice was 1052 pixels. From 842.68 pt on every column count
// gets 1053; 842.9 keeps clear of that and of the 843 pt the cutting accepts.
// The cut pages are 842 pt.
constexpr double kPrintHeight = 842.9;

// The reasons this file gives for a failed PDF.
constexpr std::string_view kPrintFailed = "WKWebView direct PDF generation failed";
// These texts are also lookup keys. pdf_failure_event compares them whole, so the place that
// reports a failure and the table below must share one constant, or the log falls back to the
// general file code.
constexpr std::string_view kNoPdfData = "WKWebView returned no PDF data";
constexpr std::string_view kExpiredBeforeInstall = "PDF export operation expired before install";
constexpr std::string_view kOperationsUnavailable = "PDF export operation state is unavailable";
constexpr std::string_view kOperationDisappeared = "PDF export operation disappeared";
constexpr std::string_view kLoopEnded = "the event loop has ended";
constexpr std::string_view kChannelClosed = "the export's channel closed";

// Both views point at string literals, so the table owns nothing and can be constexpr.
struct ReasonEvent {
  std::string_view reason;
  std::string_view event;
};

// Each reason with the event code the log keeps for it.
constexpr ReasonEvent kReasonEvents[] = {
    {kNoPdfData, "pdf_print_empty"},
    {"WKWebView returned malformed PDF data", "pdf_print_malformed"},
    {"WKWebView returned an unexpected PDF page count", "pdf_print_page_count_unexpected"},
    {"WKWebView PDF has no source page", "pdf_print_page_missing"},
    {"WKWebView returned invalid PDF dimensions", "pdf_print_size_invalid"},
    {"PDF renderer exceeded the A4 page height", "pdf_print_too_high"},
    {"PDF page count is outside the supported range", "pdf_page_count_out_of_range"},
    {"PDF temporary path is not UTF-8", "pdf_temp_path_not_utf8"},
    {"PDFKit could not serialize the paginated PDF", "pdf_serialize_failed"},
    {"PDFKit could not write the PDF file", "pdf_write_failed"},
    {"PDFKit did not create a PDF file", "pdf_file_missing"},
    {kExpiredBeforeInstall, "pdf_install_expired"},
    {kOperationsUnavailable, "pdf_operations_unavailable"},
    {kOperationDisappeared, "pdf_operation_disappeared"},
    {kLoopEnded, "pdf_print_not_started"},
    {kChannelClosed, "pdf_outcome_lost"},
};
// Kept out of the table because its reason is matched by its beginning, not as a whole.
constexpr std::string_view kPrintFailedEvent = "pdf_print_failed";
constexpr std::string_view kFileErrorEvent = "pdf_file_error";

// The result is ignored on purpose: callers also pass paths where a file may not have been created
// yet, and a missing file is the wanted state.
void remove_file(const fs::path& path) { (void)::unlink(path.c_str()); }

// The label is built here for opening, printing and closing the window and for checking who calls.
// The id "abc" gives "document-export-abc", so a window can prove which operation it belongs to.
std::string export_window_label(std::string_view operation_id) {
  return std::string(kExportWindowPrefix) + std::string(operation_id);
}

// The failure the person sees; its reason goes to the log only (the error
// itself carries no diagnostic identifier).
CommandError pdf_failed(std::string_view reason) {
  // Equal reasons hash alike, so repeated faults can be matched in the log. Print failures share
  // one event code but differ in fingerprint when the engine's text differs.
  DiagnosticFacts facts;
  facts.user_facing_code = "PDF_EXPORT_FAILED";
  facts.fault_fingerprint = "sha256:" + core::hash::sha256_hex(reason);
  (void)record_diagnostic(DiagnosticReport{kPdfExportDiagnosticCategory, pdf_failure_event(reason),
                                           kSourceNativeBackground, kSeverityError, std::move(facts)});
  return export_error("PDF_EXPORT_FAILED", "PDF 文件生成失败。", reason);
}

// A failed outcome is logged on the way through, so pass each outcome here once.
CommandResult<void> outcome_result(PdfOutcome outcome) {
  if (!outcome) return std::unexpected(pdf_failed(outcome.error()));
  return {};
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty string. The
// caller has to test for both.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// The first value wins. Dropping m_shared at the end turns a later send, and the close in the
// destructor, into a no-op.
void PdfOutcomeChannel::Sender::send(PdfOutcome outcome) {
  if (!m_shared) return;
  {
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->value && !m_shared->closed) m_shared->value = std::move(outcome);
  }
  // Notified after the mutex is released, so the woken waiter does not run straight into a held
  // lock. m_shared is reset last because the condition variable lives inside it.
  m_shared->ready.notify_all();
  m_shared.reset();
}

// Runs from the destructor. A sender that has sent or was moved from holds no state and closes
// nothing, so the waiter sees Closed when the live sender is destroyed without an outcome, for
// example by erasing its operation.
void PdfOutcomeChannel::Sender::close() {
  if (!m_shared) return;
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
  }
  m_shared->ready.notify_all();
  m_shared.reset();
}

PdfOutcomeChannel::Wait PdfOutcomeChannel::wait(std::optional<std::chrono::steady_clock::time_point> until,
                                                std::stop_token stop) {
  std::unique_lock lock(m_shared->mutex);
  auto arrived = [&] { return m_shared->value.has_value() || m_shared->closed; };
  // The predicate is tested before sleeping and after each wake-up, so an outcome sent before the
  // wait began is not missed and a spurious wake-up does not end it. The result is the
  // predicate's, so a value that is there wins over a limit or stop at the same moment.
  bool done = until ? m_shared->ready.wait_until(lock, stop, *until, arrived)
                    : m_shared->ready.wait(lock, stop, arrived);
  if (done) return m_shared->value ? Wait::Value : Wait::Closed;
  return stop.stop_requested() ? Wait::Stopped : Wait::TimedOut;
}

// Moves the value out but leaves the optional engaged, so call it once. Without a value it answers
// with the closed-channel reason instead of blocking.
PdfOutcome PdfOutcomeChannel::take() {
  std::lock_guard lock(m_shared->mutex);
  if (!m_shared->value) return std::unexpected(std::string(kChannelClosed));
  return *std::move(m_shared->value);
}

// Whole matches are tried first, then the print prefix, then the fallback. "WKWebView returned no
// PDF data" gives pdf_print_empty, while a rename error from the operating system matches nothing
// and gives pdf_file_error.
std::string_view pdf_failure_event(std::string_view reason) {
  for (const ReasonEvent& known : kReasonEvents) {
    if (reason == known.reason) return known.event;
  }
  // The engine's own text follows this reason.
  if (reason.starts_with(kPrintFailed)) return kPrintFailedEvent;
  return kFileErrorEvent;
}

// Uses the original bytes, not the DOCX PNG. An asset of type image/png holding the three bytes
// "Man" becomes "data:image/png;base64,TWFu".
std::map<std::string, std::string, std::less<>> image_data_urls(const DocumentImageAssets& images) {
  std::map<std::string, std::string, std::less<>> urls;
  for (const auto& [block_id, asset] : images)
    urls.emplace(block_id,
                 "data:" + asset.media_type + ";base64," + document_assets::base64_encode(asset.bytes));
  return urls;
}

platform::shell::WindowSpec export_window_spec(std::string_view operation_id) {
  platform::shell::WindowSpec spec;
  spec.label = export_window_label(operation_id);
  // The page learns its operation id from this query and has to hand it back in its calls, where
  // it is compared with the window's label.
  spec.url = "index.html?window=document-export&operationId=" + std::string(operation_id);
  spec.title = "Orvo Plen 文档导出";
  // One A4 page in points, rounded to whole numbers.
  spec.size = {595, 842};
  spec.visible = false;
  spec.focus = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.offscreen = true;
  return spec;
}

// The operation is registered before the window opens, because the page may ask for its snapshot
// as soon as it loads. Both paths are copied into the operation, and the snapshot and image
// addresses are too, so the window's calls do not depend on this function's arguments.
CommandResult<void> run_pdf_export(platform::shell::Shell& shell, PdfExportState& state,
                                   const core::model::Document& snapshot, const DocumentImageAssets& images,
                                   const fs::path& temp_path, const fs::path& destination,
                                   std::stop_token stop) {
  std::string operation_id = core::new_id();
  PdfOutcomeChannel channel;
  {
    auto operations = TRY(state::lock(state.operations, kPdfOperationsLockName));
    PdfExportOperation operation;
    // The sender lives in the map from here on, so erasing the operation also closes the channel.
    operation.result_sender.emplace(channel.sender());
    operation.document = snapshot;
    operation.temp_path = temp_path;
    operation.destination = destination;
    operation.image_data_urls = image_data_urls(images);
    operations->insert_or_assign(operation_id, std::move(operation));
  }
  if (auto created = shell.create_window(export_window_spec(operation_id)); !created) {
    // A failure to lock is passed over here, so that the caller gets the window's error and not
    // the lock's.
    if (auto operations = state::lock(state.operations, kPdfOperationsLockName))
      (*operations)->erase(operation_id);
    return std::unexpected(
        export_error("PDF_EXPORT_WINDOW_FAILED", "PDF 导出视图创建失败。", created.error().message));
  }

  // The limit starts once the window exists, and the steady clock keeps it unaffected by changes
  // to the system time.
  auto deadline = std::chrono::steady_clock::now() + state.time_limit;
  switch (channel.wait(deadline, stop)) {
    case PdfOutcomeChannel::Wait::Value: return outcome_result(channel.take());
    case PdfOutcomeChannel::Wait::Closed: return std::unexpected(pdf_failed(kChannelClosed));
    case PdfOutcomeChannel::Wait::TimedOut:
    case PdfOutcomeChannel::Wait::Stopped: break;
  }

  // The limit: whoever moves the claim from 0 first decides.
  InstallClaim claim;
  {
    // The claim is a shared pointer, so this copy stays valid if the main thread erases the
    // operation right after the lock is released. It stays null when the operation is already
    // gone.
    auto operations = TRY(state::lock(state.operations, kPdfOperationsLockName));
    if (auto it = operations->find(operation_id); it != operations->end()) claim = it->second.install_claim;
  }
  std::uint8_t expected = kClaimFree;
  // If the limit comes first, the claim goes from 0 to 1 and the installer's own exchange fails.
  // If the installer came first, the claim is 2, this exchange fails, and the export must wait for
  // the real result, since the destination may already be replaced. A null claim means
  // finish_pdf_export has taken the operation and is about to send.
  if (!claim || !claim->compare_exchange_strong(expected, kClaimedByTimeLimit)) {
    // The PDF is being installed or has been: its outcome is on its way.
    switch (channel.wait(std::nullopt, {})) {
      case PdfOutcomeChannel::Wait::Value: return outcome_result(channel.take());
      default: return std::unexpected(pdf_failed(kChannelClosed));
    }
  }
  {
    // Erased before the window is destroyed, so a late call from the page finds no operation and
    // is told that it has expired.
    auto operations = TRY(state::lock(state.operations, kPdfOperationsLockName));
    operations->erase(operation_id);
  }
  std::string label = export_window_label(operation_id);
  if (shell.has_window(label)) (void)shell.destroy_window(label);
  // The main thread may still be cutting pages and write this file again. It then fails to get the
  // claim and deletes the file itself.
  remove_file(temp_path);
  return std::unexpected(export_error("PDF_EXPORT_TIMEOUT", "PDF 导出超时，请重试。", "time limit"));
}

// Answers {"document":{...},"imageDataUrls":{"<block id>":"data:..."}}. The map stays locked while
// the text is written, so the operation cannot be erased under the iterator.
CommandResult<std::string> get_document_export_snapshot(PdfExportState& state, std::string_view window_label,
                                                        std::string_view operation_id) {
  if (window_label != export_window_label(operation_id))
    return std::unexpected(export_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能读取导出内容。", ""));
  auto operations = TRY(state::lock(state.operations, kPdfOperationsLockName));
  auto it = operations->find(operation_id);
  if (it == operations->end())
    return std::unexpected(export_error("PDF_EXPORT_EXPIRED", "PDF 导出任务已失效。", ""));
  if (it->second.snapshot_delivered)
    return std::unexpected(export_error("PDF_EXPORT_EXPIRED", "PDF 导出内容已读取。", ""));
  // Set under the same lock as the test above, so two calls at once cannot both get the content.
  // complete_pdf_export also requires this flag.
  it->second.snapshot_delivered = true;
  core::json::JsonWriter out;
  out.begin_object();
  out.key("document");
  core::model::write_document(out, it->second.document);
  out.key("imageDataUrls");
  out.begin_object();
  for (const auto& [block_id, url] : it->second.image_data_urls) {
    out.key(block_id);
    out.string(url);
  }
  out.end_object();
  out.end_object();
  return out.take();
}

CommandResult<void> complete_pdf_export(platform::shell::Shell& shell, PdfExportState& state,
                                        std::string_view window_label, std::string_view operation_id) {
  if (window_label != export_window_label(operation_id))
    return std::unexpected(export_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能完成导出。", ""));
  {
    auto operations = TRY(state::lock(state.operations, kPdfOperationsLockName));
    auto it = operations->find(operation_id);
    if (it == operations->end())
      return std::unexpected(export_error("PDF_EXPORT_EXPIRED", "PDF 导出任务已失效。", ""));
    // Completion needs a delivered snapshot and is accepted once. Test and flag share one lock, so
    // two quick calls cannot both start a print.
    if (!it->second.snapshot_delivered || it->second.completion_started)
      return std::unexpected(export_error("PDF_EXPORT_HANDSHAKE_INVALID", "PDF 导出握手无效。", ""));
    it->second.completion_started = true;
  }
  // The posted task may run after this call has returned, when the caller's view could dangle, so
  // it gets its own string. The shell and the state are captured by reference and must outlive the
  // task.
  std::string id(operation_id);
  bool posted = shell.post([&shell, &state, id] { start_direct_pdf_generation(shell, state, id); });
  if (!posted) {
    // Ending the operation here wakes the waiting export at once with the reason, instead of
    // letting it run to the time limit.
    finish_pdf_export(shell, state, operation_id, std::unexpected(std::string(kLoopEnded)));
    return std::unexpected(export_error("PDF_EXPORT_FAILED", "PDF 生成任务启动失败。", ""));
  }
  return {};
}

// The slow cutting comes first, the claim second and the rename last. Until the claim is made the
// time limit can still win, and after it the waiting side knows that a result will follow.
PdfOutcome install_printed_pdf(std::string_view printed_pdf, const fs::path& temp_path,
                               const fs::path& destination, const InstallClaim& claim) {
  if (auto written = platform::pdf::write_paginated_pdf(printed_pdf, temp_path); !written)
    return std::unexpected(written.error());
  std::uint8_t expected = kClaimFree;
  // Moves the claim from 0 to 2. If the limit has already set it to 1, the export was reported as
  // timed out, so the destination must stay untouched and the cut file is deleted.
  if (!claim->compare_exchange_strong(expected, kClaimedByInstall)) {
    remove_file(temp_path);
    return std::unexpected(std::string(kExpiredBeforeInstall));
  }
  // A failed rename leaves the temporary file in place, and finish_pdf_export removes it when it
  // sees the error.
  return atomic_replace(temp_path, destination);
}

void start_direct_pdf_generation(platform::shell::Shell& shell, PdfExportState& state,
                                 std::string_view operation_id) {
  // What the print needs is copied out under the lock, so the map is not locked while the page is
  // printed and installed.
  struct Target {
    fs::path temp_path;
    fs::path destination;
    InstallClaim claim;
  };
  // A poisoned lock here is no command's error (and records nothing): the
  // operation just ends.
  auto found = [&]() -> std::expected<Target, std::string> {
    if (state.operations.poisoned()) return std::unexpected(std::string(kOperationsUnavailable));
    auto operations = state::lock(state.operations, kPdfOperationsLockName);
    if (!operations) return std::unexpected(std::string(kOperationsUnavailable));
    auto it = (*operations)->find(operation_id);
    if (it == (*operations)->end()) return std::unexpected(std::string(kOperationDisappeared));
    return Target{it->second.temp_path, it->second.destination, it->second.install_claim};
  }();
  // Ending it through finish_pdf_export also closes the window, even when the operation is no
  // longer in the map.
  if (!found) {
    finish_pdf_export(shell, state, operation_id, std::unexpected(found.error()));
    return;
  }
  fs::path temp_path = found->temp_path;
  fs::path destination = found->destination;
  InstallClaim claim = found->claim;
  // The web view prints to a staging file beside the temporary one.
  fs::path staging = temp_path;
  // Appends to the whole name and does not replace the extension, so "a.tmp" becomes "a.tmp.print"
  // in the same folder.
  staging += ".print";
  std::string id(operation_id);
  // The callback holds copies of the id, the paths and the claim, so it does not depend on this
  // function's locals still existing.
  auto printed = shell.print_to_pdf(
      export_window_label(operation_id),
      platform::shell::PdfPrintRequest{staging, kPrintColumnWidth, kPrintHeight},
      [&shell, &state, id, staging, temp_path, destination, claim](std::expected<void, std::string> done) {
        PdfOutcome outcome;
        if (!done) {
          // The engine's text goes after the fixed reason, because pdf_failure_event recognises
          // this failure by how it begins.
          outcome = std::unexpected(std::string(kPrintFailed) + ": " + done.error());
        } else if (auto data = read_whole_file(staging); !data || data->empty()) {
          outcome = std::unexpected(std::string(kNoPdfData));
        } else {
          outcome = install_printed_pdf(*data, temp_path, destination, claim);
        }
        // Removed whether printing worked or not, and before the outcome is sent, so the staging
        // file is dealt with by the time the waiting export wakes.
        remove_file(staging);
        finish_pdf_export(shell, state, id, std::move(outcome));
      });
  // Printing was refused at the start. The staging file may not exist yet, which remove_file
  // tolerates.
  if (!printed) {
    remove_file(staging);
    finish_pdf_export(shell, state, operation_id,
                      std::unexpected(std::string(kPrintFailed) + ": " + printed.error().message));
  }
}

void finish_pdf_export(platform::shell::Shell& shell, PdfExportState& state, std::string_view operation_id,
                       PdfOutcome outcome) {
  // The operation is moved out of the map so that the window is closed and the outcome sent with
  // the map unlocked. If the time limit has already removed it, this stays empty and the outcome
  // is dropped, so a second call for the same id sends nothing.
  std::optional<PdfExportOperation> ended;
  if (state.operations.poisoned()) {
    // The outcome is dropped; the window still goes.
  } else if (auto operations = state::lock(state.operations, kPdfOperationsLockName)) {
    if (auto it = (*operations)->find(operation_id); it != (*operations)->end()) {
      // Moved before the erase, because erasing an operation that still holds its sender would
      // close the channel without an outcome.
      ended = std::move(it->second);
      (*operations)->erase(it);
    }
  }
  // The window goes before the outcome is sent: whoever receives it finds
  // the operation wholly ended.
  std::string label = export_window_label(operation_id);
  if (shell.has_window(label)) (void)shell.destroy_window(label);
  if (ended) {
    // After a success the temporary file has become the destination, so there is something to
    // delete on an error only.
    if (!outcome) remove_file(ended->temp_path);
    // The sender is taken out of the operation and used up by this one send. The temporary is then
    // destroyed, and its close does nothing because the value has gone out.
    if (ended->result_sender) std::exchange(ended->result_sender, std::nullopt)->send(std::move(outcome));
  }
}

}  // namespace orvo::desktop::document_export
