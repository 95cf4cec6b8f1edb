#pragma once
// The document export and image commands of the main window:
// "export_document" (asynchronous: the snapshot, the save dialog and the
// writing run on a worker), "insert_document_image" (through the file
// dialog, ordered on the worker pool) and "read_document_image"
// (synchronous).

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::document_export {

[[nodiscard]] std::vector<ipc::CommandDefinition> document_export_commands();

}  // namespace orvo::desktop::commands::document_export
