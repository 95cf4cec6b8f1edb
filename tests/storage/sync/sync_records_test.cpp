/*
 * Pins down the JSON text of pulled purges and document snapshots, and the rules for reading them
 * back. Writing has one exact form, with named keys in a fixed order; reading also takes a plain
 * array of the values in that order, but refuses missing, repeated, unknown or extra members.
 * Parsing checks only shape and types: whether a purge's schema version and ids are acceptable is
 * left to the separate validation. No database is involved, and the samples are built around one
 * fixed instant.
 */
#include "storage/sync/sync_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/blocks_hash.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

// This is 2025-03-01T08:30:00Z, the time spelled out in the expected texts.
const core::Timestamp kRecordsWhole = core::Timestamp::from_unix(1740817800);

PurgeDocument sample_purge(core::Timestamp at = kRecordsWhole) { return PurgeDocument{1, "p1", "d1", at}; }

// The id and both times are overwritten after creation so that two calls give comparable records.
PulledDocumentSnapshot sample_snapshot() {
  core::model::BlockContent content;
  content.content = "hello";
  core::model::Blocks blocks;
  blocks.push_back(*core::model::Block::with_id("b1", std::move(content)));
  core::model::Document document = core::model::Document::create("w1", "Title", std::move(blocks));
  document.id = "d1";
  document.created_at = kRecordsWhole;
  document.updated_at = kRecordsWhole;
  PulledDocumentSnapshot record;
  // The hash is taken from the finished document, after its id and times were set, so the record
  // is consistent in itself.
  record.snapshot = DocumentSnapshot{"s1", "d1", 0, document, *blocks_hash(document), "dev1", kRecordsWhole};
  record.is_inbox = true;
  return record;
}

TEST(PurgeDocumentJson, WritesTheKeysInOrderWithTheFractionTheValueNeeds) {
  EXPECT_EQ(
      purge_document_json(sample_purge()),
      "{\"schemaVersion\":1,\"purgeId\":\"p1\",\"documentId\":\"d1\",\"purgedAt\":\"2025-03-01T08:30:00Z\"}");
  // 120'000'000 ns appears as ".120", while the whole second above has no fraction at all.
  EXPECT_EQ(purge_document_json(sample_purge(core::Timestamp::from_unix(1740817800, 120'000'000))),
            "{\"schemaVersion\":1,\"purgeId\":\"p1\",\"documentId\":\"d1\",\"purgedAt\":\"2025-03-01T08:30:"
            "00.120Z\"}");
  // An empty list is still a JSON array, not null or empty text.
  EXPECT_EQ(purge_documents_json({}), "[]");
  EXPECT_EQ(purge_documents_json({sample_purge(), sample_purge()}),
            "[" + purge_document_json(sample_purge()) + "," + purge_document_json(sample_purge()) + "]");
  // An offset reads as the same instant and is written back with "Z".
  const auto read = VALUE_OR_FAIL(parse_purge_document(
      R"({"schemaVersion":1,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T16:30:00+08:00"})"));
  // 16:30 at +08:00 is 08:30 UTC, so the offset is used up in reading and the value equals the
  // sample.
  EXPECT_EQ(read, sample_purge());
  EXPECT_EQ(purge_document_json(read), purge_document_json(sample_purge()));
}

TEST(PurgeDocumentJson, ReadsStrictly) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Keys are matched by exact spelling, and text after the closing brace spoils the whole input.
  // Version 2 reads, because the parser does not judge versions. The version must fit an unsigned
  // 32-bit number: 4294967295 is the last that does, and 4294967296 is refused instead of wrapping
  // to 0. A time must be text, so a number of seconds does not read.
  const std::vector<Case> cases = {
      {R"([1,"p1","d1","2025-03-01T08:30:00Z"])", true},
      {R"([1,"p1","d1"])", false},
      {R"([1,"p1","d1","2025-03-01T08:30:00Z",5])", false},
      {R"({"schemaVersion":2,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})", true},
      {R"({"schemaVersion":1,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z","x":1})",
       false},
      {R"({"schemaVersion":1,"purgeId":"p1","documentId":"d1"})", false},
      {R"({"schemaVersion":1,"purgeId":"p1","purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})",
       false},
      {R"({"schemaVersion":-1,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})", false},
      {R"({"schemaVersion":4294967296,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})",
       false},
      {R"({"schemaVersion":4294967295,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})",
       true},
      {R"({"schemaVersion":1,"purgeId":"p1","documentId":"d1","purgedAt":1740817800})", false},
      {R"({"SchemaVersion":1,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})", false},
      {R"({"schemaVersion":1,"purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_purge_document(c.text).has_value(), c.reads);
  }
}

TEST(ValidatePurge, RulesInOrder) {
  const struct {
    PurgeDocument purge;
    std::string expected;
  } cases[] = {
      {{1, "p1", "d1", kRecordsWhole}, ""},
      {{2, "", "", kRecordsWhole}, "invalid local content: unsupported purge schema"},
      {{1, "  ", "", kRecordsWhole}, "invalid local content: purge ID cannot be empty"},
      {{1, "p1", "\t", kRecordsWhole}, "invalid local content: document ID cannot be empty"},
  };
  for (const auto& c : cases) {
    const auto result = validate_purge(c.purge);
    // Success is mapped to an empty string so that one column can hold both outcomes.
    EXPECT_EQ(result.has_value() ? "" : result.error().message(), c.expected);
  }
}

TEST(PulledDocumentSnapshotJson, RoundTripsAndReadsStrictly) {
  const PulledDocumentSnapshot record = sample_snapshot();
  const std::string text = pulled_document_snapshot_json(record);
  // The nested snapshot is written by its own function; this test fixes only the wrapper around
  // it.
  const std::string inner = document_snapshot_json(record.snapshot);
  EXPECT_EQ(text, "{\"snapshot\":" + inner + ",\"isInbox\":true}");
  EXPECT_EQ(VALUE_OR_FAIL(parse_pulled_document_snapshot(text)), record);
  // In array form the position replaces the key: the snapshot first, the flag second.
  EXPECT_EQ(VALUE_OR_FAIL(parse_pulled_document_snapshot("[" + inner + ",true]")), record);
  // Each text departs from a readable one in a single point, so a failure names the rule that was
  // loosened. The number 0 is not taken for false, and a missing flag does not fall back to a
  // default.
  const struct {
    std::string text;
    std::string_view why;
  } refused[] = {
      {"{\"snapshot\":" + inner + ",\"isInbox\":true,\"extra\":1}", "a member of no field"},
      {"{\"snapshot\":" + inner + "}", "isInbox missing"},
      {"{\"snapshot\":" + inner + ",\"isInbox\":true,\"isInbox\":true}", "isInbox twice"},
      {"{\"snapshot\":" + inner + ",\"isInbox\":0}", "isInbox not a boolean"},
      {"[" + inner + "]", "one element"},
      {"null", "not a record"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(parse_pulled_document_snapshot(c.text).has_value());
  }
}

}  // namespace
}  // namespace orvo::storage
