#include "storage/repository/kept_copy_notices.h"

#include "core/model/document.h"
#include "core/text/utf8.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/persisted_json.h"

namespace orvo::storage {
namespace {

// The suffix a copy's title ends with, taken off to name a purged document.
constexpr std::string_view kCopySuffix = "（同步冲突副本）";

std::string named_after(std::string_view copy_title) {
  std::string_view title = core::text::trim_unicode_whitespace(copy_title);
  if (title.ends_with(kCopySuffix)) title.remove_suffix(kCopySuffix.size());
  return std::string(core::text::trim_unicode_whitespace(title));
}

}  // namespace

StorageResult<std::vector<KeptCopyNotice>> list_kept_copy_notices(Database& db,
                                                                  std::string_view workspace_id) {
  TRY(validate_id("workspace", workspace_id));
  Statement query = TRY(db.prepare(
      "SELECT c.document_id,json_extract(c.remote_payload_json,'$.documentId'),copy.title,gone.title,"
      "gone.status_json FROM sync_conflicts c JOIN documents copy ON copy.id=c.document_id LEFT JOIN "
      "documents gone ON gone.id=json_extract(c.remote_payload_json,'$.documentId') WHERE c.resolved_at IS "
      "NULL AND c.status='resolved_copy' AND c.reason IN (?2,?3) AND copy.workspace_id=?1 ORDER BY "
      "c.created_at,c.document_id"));
  TRY(query.bind_all(workspace_id, kPurgeKeptWorkReason, kChangeKeptWorkReason));
  std::vector<KeptCopyNotice> notices;
  while (TRY(query.step())) {
    KeptCopyNotice notice;
    notice.copy_id = TRY(query.column_text(0));
    notice.document_id = TRY(query.column_optional_text(1)).value_or("");
    const std::optional<std::string> title = TRY(query.column_optional_text(3));
    if (title) {
      notice.title = *title;
      const core::model::DocumentStatus status =
          TRY(from_json_result(core::model::parse_document_status(TRY(query.column_text(4)))));
      notice.status = std::string(core::model::document_status_text(status));
    } else {
      notice.title = named_after(TRY(query.column_text(2)));
      notice.status = "purged";
    }
    notices.push_back(std::move(notice));
  }
  return notices;
}

StorageResult<void> mark_kept_copies_told(Database& db, const std::vector<std::string>& copy_ids,
                                          std::string_view told_at) {
  for (const std::string& copy_id : copy_ids) {
    Statement told = TRY(db.prepare(
        "UPDATE sync_conflicts SET resolved_at=?2 WHERE document_id=?1 AND resolved_at IS NULL AND reason IN "
        "(?3,?4)"));
    TRY(told.bind_all(copy_id, told_at, kPurgeKeptWorkReason, kChangeKeptWorkReason));
    TRY(told.run());
  }
  return {};
}

}  // namespace orvo::storage
