#pragma once
// The public-share commands that reach the sync service: "publish_document_share"
// (arguments "documentId", "expectedUserId"; answers the share state),
// "revoke_document_share" ("documentId", "expectedUserId"; answers null) and
// "revoke_document_shares" ("documentIds", "expectedUserId"; answers
// {"documentIds":[...]}). They wait on the network, so they run on the
// worker pool; each answers only once every store and network call ended.
// The read-only "get_document_share" is a workspace command.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::shares {

[[nodiscard]] std::vector<ipc::CommandDefinition> share_commands();

}  // namespace orvo::desktop::commands::shares
