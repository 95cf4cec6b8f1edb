/*
 * Builds the error both repository helpers answer when the mutex was taken but the state holds no
 * store.
 */
#include "desktop/workspace_commands/repository_access.h"

#include <string>

namespace orvo::desktop::workspace_commands {

CommandError no_store_error() {
  return CommandError::make(state::kLocalStateUnavailable,
                            std::string(state::kDocumentRepositoryLockName) + " is unavailable");
}

}  // namespace orvo::desktop::workspace_commands
