/*
 * Adapts the page's export and picture calls to the document export and document asset functions.
 * A context builder first looks up the managed objects a command needs, and the handler then gets
 * that context together with the arguments. The handler parses the arguments, calls the function
 * that does the work and turns its result into JSON, null or a command failure. PDF exports span
 * several commands: the export and the two export window commands share one PdfExportState, in
 * which the latter name their operation by id.
 */
#include "desktop/commands/document_export/document_export_commands.h"

#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/document_assets/document_images.h"
#include "desktop/document_export/export_document.h"
#include "desktop/ipc/command_table.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::commands::document_export {
namespace {

namespace exports = desktop::document_export;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;

// Owns nothing: the managed objects and the window label have to outlive the handler that uses
// this context.
struct ImageContext {
  std::string_view window;
  state::AppState& state;
  platform::Dialogs* dialogs;  // insertion only
};

// The widest of the three contexts, since one export can ask for a path, emit events, use the PDF
// state and be told to stop. Like the others it only borrows, apart from the stop token, which is
// held by value.
struct ExportContext {
  platform::shell::Shell& shell;
  std::string_view window;
  state::AppState& state;
  exports::PdfExportState& exports;
  platform::Dialogs& dialogs;
  std::stop_token stop;
};

// Carries no AppState: the export window's commands work from the PDF state, with the shell added
// for completing an export.
struct PdfContext {
  platform::shell::Shell& shell;
  std::string_view window;
  exports::PdfExportState& exports;
};

// The PDF state is asked for as "state" here and as "pdfState" in export_context, so the string is
// not tied to the type being looked up.
ArgumentResult<PdfContext> pdf_context(const CommandCall& call) {
  auto pdf_state = TRY(ipc::managed<exports::PdfExportState>(call.shell, call.arguments, "state"));
  return PdfContext{call.shell, call.call.window_label, *pdf_state};
}

// The dialogs are looked up before the state, so when both are absent the failure is the one for
// "app".
ArgumentResult<ImageContext> insert_context(const CommandCall& call) {
  auto dialogs = TRY(ipc::managed<platform::Dialogs>(call.shell, call.arguments, "app"));
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return ImageContext{call.call.window_label, *state, dialogs.get()};
}

// Reading opens no file dialog, so dialogs stays null. A handler that dereferences it, as
// insert_document_image does, needs insert_context.
ArgumentResult<ImageContext> state_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return ImageContext{call.call.window_label, *state, nullptr};
}

// Three lookups in a fixed order; the first that fails ends the call before any of the export's
// own arguments are read.
ArgumentResult<ExportContext> export_context(const CommandCall& call) {
  auto dialogs = TRY(ipc::managed<platform::Dialogs>(call.shell, call.arguments, "app"));
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  auto pdf_state = TRY(ipc::managed<exports::PdfExportState>(call.shell, call.arguments, "pdfState"));
  return ExportContext{call.shell, call.call.window_label, *state, *pdf_state, *dialogs, call.stop};
}

// The arguments naming where a picture goes.
ArgumentResult<document_assets::InsertImageRequest> image_target(const CommandArguments& arguments) {
  document_assets::InsertImageRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.after_block_id = TRY(arguments.text("afterBlockId"));
  request.expected_after_hash = TRY(arguments.text("expectedAfterHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return request;
}

CommandOutcome insert_document_image(const ImageContext& context, const CommandArguments& arguments) {
  document_assets::InsertImageRequest request = TRY(image_target(arguments));
  auto result =
      document_assets::insert_document_image(context.state, *context.dialogs, context.window, request);
  // The result has two layers. The outer one carries an error; the inner one is empty when there
  // is no insertion to report, which is answered with null and not as a failure. Only past both
  // checks may **result be read.
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  if (!*result) return ipc::null_answer();
  return mutation_result_json(**result);
}

CommandOutcome read_document_image(const ImageContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string attachment_id = TRY(arguments.text("attachmentId"));
  auto result =
      document_assets::read_document_image(context.state, context.window, document_id, attachment_id);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return document_assets::document_image_data_json(*result);
}

// Reads the optional list of diagram assets. An absent argument gives an empty vector and a value
// that is not an array is refused. Elements are converted in order, and the first bad one fails
// the whole argument: with three elements and a bad second, the third is never looked at and the
// first is discarded.
ArgumentResult<std::vector<exports::DiagramAssetInput>> diagram_assets_argument(
    const CommandArguments& arguments) {
  const core::json::Node* node = TRY(arguments.optional_value("diagramAssets"));
  std::vector<exports::DiagramAssetInput> assets;
  if (node == nullptr) return assets;
  if (node->type != core::json::NodeType::Array)
    return std::unexpected(arguments.invalid_value("diagramAssets", "expected a sequence"));
  for (const core::json::Node& element : node->elements) {
    auto asset = exports::read_diagram_asset(element);
    if (!asset) return std::unexpected(arguments.invalid_value("diagramAssets", asset.error()));
    assets.push_back(*std::move(asset));
  }
  return assets;
}

CommandOutcome export_document(const ExportContext& context, const CommandArguments& arguments) {
  exports::ExportRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  std::string format = TRY(arguments.text("format"));
  // The format is settled before the diagram assets are read, so "txt" fails as an unknown variant
  // even when the assets are malformed too.
  auto parsed = exports::read_export_format(format);
  if (!parsed)
    return std::unexpected(
        arguments.invalid_value("format", "unknown variant `" + format + "`, expected `pdf` or `docx`"));
  request.format = *parsed;
  request.diagram_assets = TRY(diagram_assets_argument(arguments));
  platform::shell::Shell& shell = context.shell;
  // The callback holds the shell by reference, so the shell must stay valid for as long as the
  // export may emit. The result of emit is dropped: an event that could not be delivered does not
  // fail the export.
  exports::ExportEnvironment environment{
      context.window,
      context.state,
      context.exports,
      context.dialogs,
      [&shell](std::string_view event, std::string_view payload) { (void)shell.emit(event, payload); },
      &shell,
      context.stop};
  auto result = exports::export_document(environment, std::move(request));
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return exports::export_result_json(*result);
}

CommandOutcome get_document_export_snapshot(const PdfContext& context, const CommandArguments& arguments) {
  std::string operation_id = TRY(arguments.text("operationId"));
  auto result = exports::get_document_export_snapshot(context.exports, context.window, operation_id);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  // The snapshot already arrives as answer text, so it is moved out as it is, without a JSON step
  // like those of the other handlers.
  return *std::move(result);
}

CommandOutcome complete_pdf_export(const PdfContext& context, const CommandArguments& arguments) {
  std::string operation_id = TRY(arguments.text("operationId"));
  auto result = exports::complete_pdf_export(context.shell, context.exports, context.window, operation_id);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  // Success carries no data, so the page gets null.
  return ipc::null_answer();
}

}  // namespace

// The builder passed to with_context has to produce the context its handler takes. Both picture
// commands take an ImageContext, so the compiler would not notice insert_context and state_context
// being swapped, and the insertion would then dereference null dialogs. The two PDF commands are
// granted to their own window set, not to kMainWindow.
std::vector<ipc::CommandDefinition> document_export_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  return {
      {"export_document", CommandKind::Asynchronous, kMainWindow,
       with_context(export_context, export_document), kDocumentExportBodyLimit},
      {"insert_document_image", CommandKind::Ordered, kMainWindow,
       with_context(insert_context, insert_document_image), kDocumentImageBodyLimit},
      {"read_document_image", CommandKind::Synchronous, kMainWindow,
       with_context(state_context, read_document_image), kDocumentImageBodyLimit},
      {"get_document_export_snapshot", CommandKind::Synchronous, ipc::kDocumentExportWindows,
       with_context(pdf_context, get_document_export_snapshot), kExportWindowBodyLimit},
      {"complete_pdf_export", CommandKind::Synchronous, ipc::kDocumentExportWindows,
       with_context(pdf_context, complete_pdf_export), kExportWindowBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::document_export
