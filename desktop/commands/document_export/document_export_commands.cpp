#include "desktop/commands/document_export/document_export_commands.h"

#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/commands/document_export/external_files.h"
#include "desktop/document_assets/document_images.h"
#include "desktop/document_export/export_document.h"
#include "desktop/ipc/command_table.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/transfer/clipboard_image.h"
#include "desktop/platform/transfer/offered_files.h"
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

struct ImageContext {
  std::string_view window;
  state::AppState& state;
  platform::Dialogs* dialogs;  // insertion only
};

struct ExportContext {
  platform::shell::Shell& shell;
  std::string_view window;
  state::AppState& state;
  exports::PdfExportState& exports;
  platform::Dialogs& dialogs;
  std::stop_token stop;
};

struct PdfContext {
  platform::shell::Shell& shell;
  std::string_view window;
  exports::PdfExportState& exports;
};

ArgumentResult<PdfContext> pdf_context(const CommandCall& call) {
  auto pdf_state = TRY(ipc::managed<exports::PdfExportState>(call.shell, call.arguments, "state"));
  return PdfContext{call.shell, call.call.window_label, *pdf_state};
}

ArgumentResult<ImageContext> insert_context(const CommandCall& call) {
  auto dialogs = TRY(ipc::managed<platform::Dialogs>(call.shell, call.arguments, "app"));
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return ImageContext{call.call.window_label, *state, dialogs.get()};
}

ArgumentResult<ImageContext> state_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return ImageContext{call.call.window_label, *state, nullptr};
}

struct DroppedContext {
  std::string_view window;
  const platform::transfer::OfferedFiles& offered;
};

ArgumentResult<DroppedContext> dropped_context(const CommandCall& call) {
  auto offered = TRY(ipc::managed<platform::transfer::OfferedFiles>(call.shell, call.arguments, "offered"));
  return DroppedContext{call.call.window_label, *offered};
}

struct DroppedImageContext {
  std::string_view window;
  state::AppState& state;
  const platform::transfer::OfferedFiles& offered;
};

ArgumentResult<DroppedImageContext> dropped_image_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  auto offered = TRY(ipc::managed<platform::transfer::OfferedFiles>(call.shell, call.arguments, "offered"));
  return DroppedImageContext{call.call.window_label, *state, *offered};
}

struct ClipboardImageContext {
  std::string_view window;
  state::AppState& state;
  platform::transfer::ClipboardImages& clipboard;
};

ArgumentResult<ClipboardImageContext> clipboard_image_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  auto clipboard =
      TRY(ipc::managed<platform::transfer::ClipboardImages>(call.shell, call.arguments, "clipboard"));
  return ClipboardImageContext{call.call.window_label, *state, *clipboard};
}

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
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  if (!*result) return ipc::null_answer();
  return mutation_result_json(**result);
}

CommandOutcome insert_document_image_data(const ImageContext& context, const CommandArguments& arguments) {
  document_assets::InsertImageDataRequest request;
  request.target = TRY(image_target(arguments));
  request.file_name = TRY(arguments.text("fileName"));
  request.data_base64 = TRY(arguments.text("dataBase64"));
  auto result = document_assets::insert_document_image_data(context.state, context.window, request);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return mutation_result_json(*result);
}

CommandOutcome insert_dropped_image(const DroppedImageContext& context, const CommandArguments& arguments) {
  document_assets::InsertImageRequest request = TRY(image_target(arguments));
  std::string uri = TRY(arguments.text("uri"));
  auto path = document_export::offered_file_path(context.offered, context.window, uri);
  if (!path) return std::unexpected(CommandFailure(std::move(path).error()));
  auto result = document_assets::insert_document_image_file(context.state, context.window, request, *path);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return mutation_result_json(*result);
}

CommandOutcome insert_clipboard_image(const ClipboardImageContext& context,
                                      const CommandArguments& arguments) {
  document_assets::InsertImageRequest request = TRY(image_target(arguments));
  auto picture = document_export::clipboard_picture(context.clipboard);
  if (!picture) return std::unexpected(CommandFailure(std::move(picture).error()));
  if (!*picture) return ipc::null_answer();
  auto result = document_assets::insert_document_image_bytes(
      context.state, context.window, request, document_export::clipboard_picture_name(**picture),
      (*picture)->bytes);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return mutation_result_json(*result);
}

CommandOutcome read_document_image(const ImageContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string attachment_id = TRY(arguments.text("attachmentId"));
  auto result =
      document_assets::read_document_image(context.state, context.window, document_id, attachment_id);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return document_assets::document_image_data_json(*result);
}

CommandOutcome list_dropped_files_command(const DroppedContext& context, const CommandArguments&) {
  return dropped_file_entries_json(document_export::list_dropped_files(context.offered, context.window));
}

CommandOutcome read_dropped_file_command(const DroppedContext& context, const CommandArguments& arguments) {
  std::string uri = TRY(arguments.text("uri"));
  auto result = document_export::read_dropped_file(context.offered, context.window, uri);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return external_file_json(*result);
}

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
  auto parsed = exports::read_export_format(format);
  if (!parsed)
    return std::unexpected(
        arguments.invalid_value("format", "unknown variant `" + format + "`, expected `pdf` or `docx`"));
  request.format = *parsed;
  request.diagram_assets = TRY(diagram_assets_argument(arguments));
  platform::shell::Shell& shell = context.shell;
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
  return *std::move(result);
}

CommandOutcome complete_pdf_export(const PdfContext& context, const CommandArguments& arguments) {
  std::string operation_id = TRY(arguments.text("operationId"));
  auto result = exports::complete_pdf_export(context.shell, context.exports, context.window, operation_id);
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return ipc::null_answer();
}

}  // namespace

std::vector<ipc::CommandDefinition> document_export_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  return {
      {"export_document", CommandKind::Asynchronous, kMainWindow,
       with_context(export_context, export_document), kDocumentExportBodyLimit},
      {"insert_document_image", CommandKind::Ordered, kMainWindow,
       with_context(insert_context, insert_document_image), kDocumentImageBodyLimit},
      {"insert_document_image_data", CommandKind::Ordered, kMainWindow,
       with_context(state_context, insert_document_image_data), kDocumentImageDataBodyLimit},
      {"insert_dropped_image", CommandKind::Ordered, kMainWindow,
       with_context(dropped_image_context, insert_dropped_image), kDocumentImageBodyLimit},
      {"insert_clipboard_image", CommandKind::Ordered, kMainWindow,
       with_context(clipboard_image_context, insert_clipboard_image), kDocumentImageBodyLimit},
      {"read_document_image", CommandKind::Synchronous, kMainWindow,
       with_context(state_context, read_document_image), kDocumentImageBodyLimit},
      {"list_dropped_files", CommandKind::Synchronous, kMainWindow,
       with_context(dropped_context, list_dropped_files_command), kDocumentImageBodyLimit},
      {"read_dropped_file", CommandKind::Synchronous, kMainWindow,
       with_context(dropped_context, read_dropped_file_command), kDocumentImageBodyLimit},
      {"get_document_export_snapshot", CommandKind::Synchronous, ipc::kDocumentExportWindows,
       with_context(pdf_context, get_document_export_snapshot), kExportWindowBodyLimit},
      {"complete_pdf_export", CommandKind::Synchronous, ipc::kDocumentExportWindows,
       with_context(pdf_context, complete_pdf_export), kExportWindowBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::document_export
