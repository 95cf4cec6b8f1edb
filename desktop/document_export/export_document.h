#pragma once
// export_document: the main window's one way to export the document it
// shows, as DOCX or PDF. It admits one export at a time in the whole
// application, takes a consistent snapshot under the profile-transition read
// lock and the store mutex, announces it to every window, asks where to save
// it, writes a temporary sibling of the destination and renames it into
// place, so an existing file is replaced whole or not at all.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/document.h"
#include "desktop/command_error.h"
#include "desktop/document_export/diagram_assets.h"
#include "desktop/document_export/export_images.h"
#include "desktop/document_export/pdf_export.h"

namespace orvo::desktop::state {
class AppState;
}
namespace orvo::desktop::platform {
class Dialogs;
}
namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::document_export {

inline constexpr std::string_view kSnapshotReadyEvent = "document-export-snapshot-ready";

// Holds the single-export guard; releases it exactly once when destroyed.
class ExportGuard {
 public:
  // nullopt when another export holds the guard.
  [[nodiscard]] static std::optional<ExportGuard> acquire(PdfExportState& state);
  ExportGuard(ExportGuard&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
  ExportGuard& operator=(ExportGuard&&) = delete;
  ~ExportGuard();

 private:
  explicit ExportGuard(PdfExportState& state) : m_state(&state) {}
  PdfExportState* m_state;
};

struct ExportResult {
  bool saved = false;
  std::string file_name;  // with saved only
};

// {"status":"saved","fileName":...} or {"status":"cancelled"}.
[[nodiscard]] std::string export_result_json(const ExportResult& result);

// "ExportFormat": "pdf" or "docx".
[[nodiscard]] std::optional<ExportFormat> read_export_format(std::string_view text);
[[nodiscard]] std::string_view format_extension(ExportFormat format);

[[nodiscard]] CommandError export_error(std::string_view code, std::string_view message,
                                        std::string_view detail);

// The default file stem of a title: control characters and \"*/:<>?\\| become
// "_", white space then "_" and "." trimmed at both ends, "未命名文档" when
// nothing is left, at most 100 characters.
[[nodiscard]] std::string sanitize_file_stem(std::string_view title);

// "<dir>/.<name>.orvo-export-<uuid>.tmp"; "EXPORT_PATH_INVALID" without a parent.
[[nodiscard]] CommandResult<std::filesystem::path> temp_path_for(const std::filesystem::path& destination);

// The path with its extension set to `extension` unless it already is
// exactly that (an upper-case one is replaced).
[[nodiscard]] std::filesystem::path with_export_extension(std::filesystem::path path,
                                                          std::string_view extension);

// Gives the finished temporary file the mode of a file the person made
// (0666 less their starting file-creation mask), then renames it over the
// destination; the error's text is the operating system's.
[[nodiscard]] std::expected<void, std::string> atomic_replace(const std::filesystem::path& temp,
                                                              const std::filesystem::path& destination);

[[nodiscard]] CommandResult<core::model::Document> snapshot_document(state::AppState& state,
                                                                     std::string_view document_id,
                                                                     std::int64_t expected_revision);

// The path the export will write: the save dialog's answer with the
// format's extension. When a file already has that name the person is asked
// whether to replace it; a no shows the dialog again. nullopt when the person
// cancels the save dialog.
[[nodiscard]] CommandResult<std::optional<std::filesystem::path>> export_destination(
    platform::Dialogs& dialogs, std::string_view title, ExportFormat format);

struct ExportRequest {
  std::string document_id;
  std::int64_t expected_revision = 0;
  ExportFormat format = ExportFormat::Docx;
  std::vector<DiagramAssetInput> diagram_assets;
};

// What the export needs from the shell: the save dialog, the broadcast and,
// for PDF, the shell itself (its export window and printing).
struct ExportEnvironment {
  std::string_view window_label;
  state::AppState& state;
  PdfExportState& exports;
  platform::Dialogs& dialogs;
  std::function<void(std::string_view event, std::string_view payload)> broadcast;
  platform::shell::Shell* shell = nullptr;
  std::stop_token stop;
};

[[nodiscard]] CommandResult<ExportResult> export_document(const ExportEnvironment& environment,
                                                          ExportRequest request);

}  // namespace orvo::desktop::document_export
