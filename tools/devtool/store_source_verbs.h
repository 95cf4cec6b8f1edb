#pragma once
// Sub-verbs of `store` over source files and the cloud-mirror queue, defined
// in verbs_store_sources.cpp and listed in the `store` verb table, so that the
// source tables can be driven from a shell and read back with the sqlite3 CLI.

#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}  // namespace orvo::storage

namespace orvo::devtool {

// source OPERATION ...: create NAME temporary|workspace-knowledge (the file's
// bytes on stdin), get ID, list [temporary|workspace-knowledge], begin ID,
// store-chunks ID (the text on stdin, chunked as one section), fail ID
// MESSAGE, chunks ID, recover. Prints the SourceFile (or list, or count) as
// JSON.
[[nodiscard]] VerbResult store_source_verb(storage::ProfileStore& store,
                                           std::span<const std::string_view> args, std::string_view input,
                                           std::string& out);

// mirror OPERATION ...: queue ID TENANT, claim, complete-upload OUTBOX_ID ID
// DOCUMENT_ID VERSION, fail-claimed CODE MESSAGE (claims the next item and
// reports its failure), get ID, list. Prints SourceCloudMirror JSON (the
// claim: {"outboxId","operation","sourceFile"?,"mirror"} or null).
[[nodiscard]] VerbResult store_mirror_verb(storage::ProfileStore& store,
                                           std::span<const std::string_view> args, std::string_view input,
                                           std::string& out);

}  // namespace orvo::devtool
