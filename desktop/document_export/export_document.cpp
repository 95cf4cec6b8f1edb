/*
 * Carries one document export from the request to a file on disk. export_document takes the single
 * export slot, reads a snapshot of the document, announces it, asks for a destination, and has the
 * output written to a temporary name beside that destination. A DOCX is written and moved into
 * place here, while run_pdf_export receives both paths for a PDF. The snapshot comes before the
 * dialog, so the profile transition lock is already released while the person chooses. Failures
 * travel up as CommandError through TRY; a cancelled dialog is an ordinary result.
 */
#include "desktop/document_export/export_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"
#include "desktop/document_export/docx_export.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/file_creation_mask.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::document_export {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathInvalid = "EXPORT_PATH_INVALID";
constexpr std::string_view kPathInvalidMessage = "无法使用所选保存位置。";
constexpr std::size_t kMaxStemCharacters = 100;

// C0 controls first, then DEL together with the C1 range up to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// The slash matters most here: left in a title, it would split the suggested name into a folder
// and a file.
bool is_reserved(char32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
         c == '|';
}

// The file name as UTF-8 text, or nullopt when absent or not UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  // A path ending in a slash has an empty filename, and a POSIX name may hold arbitrary bytes, so
  // both cases are ruled out before the name is used as text.
  std::string name = path.filename().native();
  if (name.empty() || !core::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The outer result carries a failed lock and an empty optional means that no profile is active.
// The id is copied out under the guard, so callers can compare it after the lock is released.
CommandResult<std::optional<std::string>> active_profile_id(state::AppState& state) {
  auto guard = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
  const std::optional<workspace_profiles::WorkspaceProfile>& profile = *guard;
  if (!profile) return std::optional<std::string>();
  return std::optional<std::string>(profile->profile_id);
}

}  // namespace

// Test and set happen in one atomic step, so of two simultaneous requests just one gets a guard.
// The other gets nullopt at once instead of waiting.
std::optional<ExportGuard> ExportGuard::acquire(PdfExportState& state) {
  bool expected = false;
  if (!state.export_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
  return ExportGuard(state);
}

ExportGuard::~ExportGuard() {
  if (m_state != nullptr) m_state->export_in_progress.store(false);
}

// The fileName key appears only after a save; a cancelled export yields the status alone.
std::string export_result_json(const ExportResult& result) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("status");
  out.string(result.saved ? "saved" : "cancelled");
  if (result.saved) {
    out.key("fileName");
    out.string(result.file_name);
  }
  out.end_object();
  return out.take();
}

// The match is exact and case-sensitive: "PDF" gives nullopt.
std::optional<ExportFormat> read_export_format(std::string_view text) {
  if (text == "pdf") return ExportFormat::Pdf;
  if (text == "docx") return ExportFormat::Docx;
  return std::nullopt;
}

// Returned without the dot, which the callers add or skip themselves.
std::string_view format_extension(ExportFormat format) {
  return format == ExportFormat::Pdf ? "pdf" : "docx";
}

CommandError export_error(std::string_view code, std::string_view message, std::string_view /*detail*/) {
  // The detail is for the developer reading the code path; it reaches no one.
  return CommandError::make(code, message);
}

// For example, "../Q1: plan?" becomes ".._Q1_ plan_" after replacement, and stripping dots and
// underscores from both ends leaves "Q1_ plan".
std::string sanitize_file_stem(std::string_view title) {
  std::string replaced;
  std::size_t at = 0;
  while (at < title.size()) {
    auto decoded = core::text::decode_utf8_at(title, at);
    if (!decoded) {  // not UTF-8: stand in with the replacement character
      replaced += "\xEF\xBF\xBD";
      // Advancing a single byte lets decoding resume at the next valid sequence; two stray 0xFF
      // bytes give two replacement characters.
      ++at;
      continue;
    }
    char32_t c = decoded->code_point;
    if (is_control(c) || is_reserved(c))
      replaced += '_';
    else
      replaced.append(title.substr(at, decoded->length));
    at += decoded->length;
  }
  std::string_view trimmed = core::text::trim_unicode_whitespace(replaced);
  while (!trimmed.empty() && (trimmed.front() == '_' || trimmed.front() == '.')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '_' || trimmed.back() == '.')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return "未命名文档";
  // The limit counts code points, not bytes, so the cut can't split a character. Dereferencing the
  // decode result is sound because the loop above put only valid UTF-8 into the string.
  std::size_t end = 0;
  for (std::size_t count = 0; count < kMaxStemCharacters && end < trimmed.size(); ++count)
    end += core::text::decode_utf8_at(trimmed, end)->length;
  return std::string(trimmed.substr(0, end));
}

// The temporary file shares the destination's folder because rename can't cross file systems.
// "a.docx" gives ".a.docx.orvo-export-", a new id and ".tmp", so separate exports don't share a
// temporary name.
CommandResult<fs::path> temp_path_for(const fs::path& destination) {
  if (!destination.has_parent_path())
    return std::unexpected(export_error(kPathInvalid, kPathInvalidMessage, "no parent"));
  std::string name = utf8_file_name(destination).value_or("document");
  return destination.parent_path() / ("." + name + ".orvo-export-" + core::new_id() + ".tmp");
}

// The comparison is case-sensitive: for "docx", "a.docx" is kept, while "a.DOCX", "a.txt" and "a"
// all become "a.docx".
fs::path with_export_extension(fs::path path, std::string_view extension) {
  std::string current = path.extension().native();  // ".docx" or ""
  if (current.size() > 1 && core::text::is_valid_utf8(current) &&
      std::string_view(current).substr(1) == extension)
    return path;
  path.replace_extension(std::string(extension));
  return path;
}

std::expected<void, std::string> atomic_replace(const fs::path& temp, const fs::path& destination) {
  // The temporary file was created private (the process's mask); the export
  // is made to be handed on, so it takes the person's own mask before it
  // appears under its name.
  if (::chmod(temp.c_str(), platform::shared_file_mode()) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  // The rename swaps the name in one step, so the destination shows either the old file or the
  // complete new one. On failure the temporary file remains for the caller to remove.
  if (::rename(temp.c_str(), destination.c_str()) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

CommandResult<core::model::Document> snapshot_document(state::AppState& state, std::string_view document_id,
                                                       std::int64_t expected_revision) {
  // Held until the function returns, so it spans both reads of the profile id and the document
  // read between them.
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  std::optional<std::string> profile_before = TRY(active_profile_id(state));
  return workspace_commands::with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<core::model::Document> {
        auto loaded = TRY(store.get_document(document_id));
        if (loaded.workspace_id != store.bootstrap_state().workspace_id)
          return std::unexpected(export_error("EXPORT_DOCUMENT_OUT_OF_SCOPE", "文档不属于当前工作区。", ""));
        if (loaded.revision != expected_revision)
          return std::unexpected(export_error("REVISION_CONFLICT", "文档已发生变化，请重试导出。", ""));
        // The id is read again after the document was loaded. Two empty ids count as equal; any
        // other difference discards the snapshot.
        std::optional<std::string> profile_after = TRY(active_profile_id(state));
        if (profile_after != profile_before)
          return std::unexpected(
              export_error("ACCOUNT_SESSION_CHANGED", "工作区已发生变化，请重试导出。", ""));
        return loaded;
      });
}

// An empty optional means the dialog was cancelled; an error means the answer can't be mapped to a
// local path.
CommandResult<std::optional<fs::path>> export_destination(platform::Dialogs& dialogs, std::string_view title,
                                                          ExportFormat format) {
  std::string extension(format_extension(format));
  platform::DialogRequest request{{{format == ExportFormat::Pdf ? "PDF 文档" : "Word 文档", {extension}}},
                                  sanitize_file_stem(title) + "." + extension,
                                  {}};
  for (;;) {
    auto answer = dialogs.save_file(request);
    if (!answer) return std::optional<fs::path>();
    fs::path path;
    if (const auto* chosen = std::get_if<fs::path>(&*answer)) {
      path = *chosen;
    } else {
      auto local = platform::local_path_of_url(std::get<platform::DialogUrl>(*answer).url);
      if (!local)
        return std::unexpected(export_error(kPathInvalid, kPathInvalidMessage, "not a local file URL"));
      path = *local;
    }
    // The extension is settled before the existence check, so that the question concerns the real
    // target: choosing "a" beside an existing "a.docx" asks about "a.docx".
    path = with_export_extension(std::move(path), extension);
    // Whatever stands under the name that will be written (a link, too) is
    // replaced only on the person's yes. A no goes back to the dialog, in
    // that folder with that name, as a save dialog's own question does.
    struct stat existing {};
    // lstat doesn't follow links, so even a dangling link counts as existing. The question is put
    // only when lstat finds something.
    if (::lstat(path.c_str(), &existing) != 0 || dialogs.confirm_replace(path))
      return std::optional<fs::path>(std::move(path));
    request.folder = path.parent_path();
    request.default_name = path.filename().string();
  }
}

CommandResult<ExportResult> export_document(const ExportEnvironment& environment, ExportRequest request) {
  if (environment.window_label != "main")
    return std::unexpected(export_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能导出文档。", ""));
  // The guard lives until this function returns, so the slot stays taken while the dialog is open
  // and is released on every return path.
  auto guard = ExportGuard::acquire(environment.exports);
  if (!guard)
    return std::unexpected(export_error("EXPORT_ALREADY_RUNNING", "已有文档正在导出，请稍候。", ""));

  core::model::Document snapshot =
      TRY(snapshot_document(environment.state, request.document_id, request.expected_revision));
  DocumentImageAssets images = load_document_image_assets(environment.state, snapshot, request.format);
  {
    // Sent before the dialog opens, so listeners hear of the snapshot even if the person then
    // cancels.
    core::json::JsonWriter payload;
    payload.begin_object();
    payload.key("documentId");
    payload.string(snapshot.id);
    payload.key("revision");
    payload.integer(snapshot.revision);
    payload.end_object();
    if (environment.broadcast) environment.broadcast(kSnapshotReadyEvent, payload.text());
  }
  std::optional<fs::path> destination =
      TRY(export_destination(environment.dialogs, snapshot.title, request.format));
  // No temporary path has been made yet, so cancelling leaves nothing to clean up.
  if (!destination) return ExportResult{};
  fs::path temp = TRY(temp_path_for(*destination));

  if (request.format == ExportFormat::Pdf) {
    // The diagram assets are the page's business in a PDF: they are dropped.
    if (environment.shell == nullptr)
      return std::unexpected(export_error("PDF_EXPORT_WINDOW_FAILED", "PDF 导出视图创建失败。", "no shell"));
    // The temporary file and the destination are both handed over; the replace and unlink steps
    // below are reached only for DOCX.
    TRY(run_pdf_export(*environment.shell, environment.exports, snapshot, images, temp, *destination,
                       environment.stop));
    return ExportResult{true, utf8_file_name(*destination).value_or("document.pdf")};
  }

  DiagramAssets diagrams = validate_diagram_assets(snapshot, std::move(request.diagram_assets));
  // A failed replace is stored in the same variable as a failed write, so both end in the one
  // clean-up branch below.
  auto written = write_docx(snapshot, temp, diagrams, images);
  if (written) {
    if (auto replaced = atomic_replace(temp, *destination); !replaced)
      written = std::unexpected(export_error("EXPORT_WRITE_FAILED", "Word 文件保存失败。", replaced.error()));
  }
  if (!written) {
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(written).error());
  }
  return ExportResult{true, utf8_file_name(*destination).value_or("document.docx")};
}

}  // namespace orvo::desktop::document_export
