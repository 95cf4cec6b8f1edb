#pragma once
// The checks an image's attachment record passes before it is stored with
// the change set that inserts its image block, and the row insert itself.
//
// The record's file lies in the profile's attachment store, and purging a
// document deletes the files its attachments name, so `local_path` must be a
// bare "<uuid>.attachment" file name (a lower-case hyphenated UUID): no
// directory part, nothing that could point outside the store. The content
// hash is compared later with a lower-case SHA-256 digest, so an upper-case
// one is stored in lower case.

#include <cstdint>
#include <string_view>

#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/attachments/document_attachment.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::int64_t kMaxAttachmentBytes = 20'971'520;

// True for "<uuid>.attachment" with a 36-character lower-case hyphenated UUID.
[[nodiscard]] bool is_attachment_file_name(std::string_view name);

// The attachment as it is stored (content hash in lower case) when it fits
// the image block that `change_set` inserts: same workspace and document,
// non-blank ids, a bare attachment file name, a 64-digit hexadecimal hash,
// 1 to 20,971,520 bytes, "image/png" or "image/jpeg", and an image block
// whose "attachmentId" and "mediaType" properties name it. Every failure is
// InvalidData "document attachment metadata is invalid".
[[nodiscard]] StorageResult<DocumentAttachment> checked_attachment(const core::patch::ChangeSet& change_set,
                                                                   const DocumentAttachment& attachment);

// Inserts the row with created_at = updated_at = `now`. Errors: Sqlite.
[[nodiscard]] StorageResult<void> insert_attachment(Database& db, const DocumentAttachment& attachment,
                                                    core::Timestamp now);

}  // namespace orvo::storage
