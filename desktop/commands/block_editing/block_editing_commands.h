#pragma once
// The block editor's commands: split, merge, insert (a kind or the Mermaid
// flowchart), move, delete, cut with a replacement, paste Markdown, the
// formatting commands on a selection and the to-do checkbox. Each handler
// decodes its named arguments in a fixed order (the first that fails is the
// one answered) and hands them to its body in desktop/document_mutations/.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::block_editing {

[[nodiscard]] std::vector<ipc::CommandDefinition> block_editing_commands();

}  // namespace orvo::desktop::commands::block_editing
