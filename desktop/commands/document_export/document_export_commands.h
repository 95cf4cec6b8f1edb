#pragma once
// The document export and image commands of the main window:
// "export_document" (asynchronous: the snapshot, the save dialog and the
// writing run on a worker), "insert_document_image" (through the file
// dialog), "insert_document_image_data" (a picture the page pasted or had
// dropped), "read_document_image", and "list_dropped_files", "read_dropped_file" and
// "read_clipboard_image" (what another application dropped or put on the
// clipboard; external_files.h) (synchronous).

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::document_export {

[[nodiscard]] std::vector<ipc::CommandDefinition> document_export_commands();

}  // namespace orvo::desktop::commands::document_export
