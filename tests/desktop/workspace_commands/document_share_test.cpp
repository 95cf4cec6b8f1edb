// The share state the page is told: the URL only while the share is active,
// unpublished changes when the document has moved past the published revision.

#include "desktop/workspace_commands/document_share.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvo::desktop::workspace_commands {
namespace {

// Checks the JSON built from a stored share record and the document's current revision. The helper
// fills a record in which status and published revision vary, and the table pairs it with a
// current revision. The URL is present in the record each time, so its absence from an answer
// comes from the status.
storage::DocumentShare share(std::string status, std::int64_t published_revision) {
  storage::DocumentShare record;
  record.document_id = "doc";
  record.workspace_id = "ws";
  record.share_id = "share";
  record.share_url = "https://share.example/s/token";
  record.published_revision = published_revision;
  record.published_at = *core::Timestamp::parse_rfc3339("2026-12-01T08:30:00Z");
  record.status = std::move(status);
  record.updated_at = record.published_at;
  return record;
}

TEST(DocumentShareState, UrlOnlyWhileActiveAndUnpublishedChangesByRevision) {
  struct Case {
    std::string status;
    std::int64_t published;
    std::int64_t current;
    std::string json;
  };
  // The two fields are decided separately: revoked at 9 against 4 loses the URL yet still reports
  // unpublished changes. Status is matched by exact case, so "Active" gets no URL.
  const Case cases[] = {
      {"active", 4, 4,
       R"({"documentId":"doc","status":"active","url":"https://share.example/s/token","publishedRevision":4,)"
       R"("publishedAt":"2026-12-01T08:30:00Z","hasUnpublishedChanges":false})"},
      {"active", 4, 5,
       R"({"documentId":"doc","status":"active","url":"https://share.example/s/token","publishedRevision":4,)"
       R"("publishedAt":"2026-12-01T08:30:00Z","hasUnpublishedChanges":true})"},
      {"revoked", 4, 9,
       R"({"documentId":"doc","status":"revoked","publishedRevision":4,)"
       R"("publishedAt":"2026-12-01T08:30:00Z","hasUnpublishedChanges":true})"},
      {"Active", 4, 4,
       R"({"documentId":"doc","status":"Active","publishedRevision":4,)"
       R"("publishedAt":"2026-12-01T08:30:00Z","hasUnpublishedChanges":false})"},
  };
  for (const Case& c : cases) {
    // Comparing the serialized text also pins the key order and that a withheld URL is left out
    // rather than sent as null.
    EXPECT_EQ(document_share_state_json(document_share_state(c.current, share(c.status, c.published))),
              c.json)
        << c.status << " " << c.current;
  }
}

}  // namespace
}  // namespace orvo::desktop::workspace_commands
