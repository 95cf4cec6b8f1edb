#pragma once
// `store attach-image PATH DOCUMENT_ID FILE`: inserts an image block after
// the document's last block with the attachment record of FILE (its SHA-256,
// size and PNG or JPEG media type, a new "<uuid>.attachment" name), through
// the store's image insertion. Prints the stored attachment as JSON. The
// file itself is only read, never copied.

#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::devtool {

VerbResult store_attach_image_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                                   std::string_view input, std::string& out);

}  // namespace orvo::devtool
