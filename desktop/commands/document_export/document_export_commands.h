#pragma once
// The document export and image commands of the main window:
// "export_document" (asynchronous: the snapshot, the save dialog and the
// writing run on a worker), "insert_document_image" (through the file
// dialog), "insert_document_image_data" (a picture the page pasted or had
// dropped), "insert_dropped_image" and "insert_clipboard_image" (a picture
// another application dropped or put on the clipboard, read here and never
// sent through the page; external_files.h), the pictures' commands ordered
// on the worker pool; "read_document_image", and "list_dropped_files" and
// "read_dropped_file" (the files another application dropped, a Markdown
// file's text) (synchronous).

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::document_export {

[[nodiscard]] std::vector<ipc::CommandDefinition> document_export_commands();

}  // namespace orvo::desktop::commands::document_export
