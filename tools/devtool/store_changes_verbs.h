#pragma once
// The change-log subverbs of `store`: `store apply PATH` (a ChangeSet on
// standard input) and `store undo PATH DOCUMENT_ID CHANGE_ID`. Each prints
// {"status", "changeId", "document", "inverseOperations",
// "latestUndoableChangeId"} as JSON.

#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::devtool {

VerbResult store_apply_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                            std::string_view input, std::string& out);
VerbResult store_undo_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                           std::string_view input, std::string& out);

}  // namespace orvo::devtool
