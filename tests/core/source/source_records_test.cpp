/*
 * Exercises the validation, construction and JSON output of source files, chunks, citations and
 * task entries. Small builders return a record that passes its rules, and each table case then
 * changes it, so an expected message can be traced to that change. Files and chunks are checked
 * rule by rule with the first broken rule reported, while citations answer with one message for
 * any fault. The later tests go through the creating functions, which validate what they build,
 * and compare the JSON text literally, so field order counts.
 */
#include "core/source/source_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/id/new_id.h"
#include "core/source/source_hash.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::source {
namespace {

// Has the shape of a content hash, 64 lower-case hex digits, which is what a source file is
// checked for. A chunk compares its hash with its content, so there the same value serves as a
// wrong hash.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

// Leaves parse_status, lifecycle, format and the counts at their defaults, which the JSON test
// below shows as pending, temporary, text and 0.
SourceFile pending_file() {
  SourceFile file;
  file.id = "file-1";
  file.workspace_id = "ws-1";
  file.file_name = "notes.txt";
  file.media_type = "text/plain";
  file.content_hash = kHash;
  file.local_path = "/tmp/sources/x.source";
  return file;
}

// Sets what a ready source must have together: a positive chunk count, a chunk-set hash and an
// extraction strategy. Dropping any one of them makes the file invalid.
SourceFile ready_file() {
  SourceFile file = pending_file();
  file.parse_status = SourceParseStatus::Ready;
  file.chunk_count = 2;
  file.chunk_set_hash = kOtherHash;
  file.extraction_strategy = SourceExtractionStrategy::ChunkedRetrieval;
  return file;
}

SourceFile failed_file() {
  SourceFile file = pending_file();
  file.parse_status = SourceParseStatus::Failed;
  file.parse_error = "broken";
  return file;
}

// One change to a base record and the message expected from it. The base is a function rather than
// a record, so each case starts from a fresh file.
struct FileCase {
  std::string name;
  std::function<void(SourceFile&)> change;
  SourceFile (*base)() = pending_file;
  std::string error;  // empty: valid
};

TEST(SourceFileValidate, EachRuleInOrder) {
  const std::string ids =
      "source file schema is invalid: IDs, file name, media type, and local path are required";
  const std::string sizes =
      "source file schema is invalid: byte size, chunk count, or content Hash is invalid";
  const std::string tombstone =
      "source file schema is invalid: a library-removal tombstone must use the temporary lifecycle";
  const std::string set_hash = "source file schema is invalid: chunk-set Hash is invalid";
  const std::string unparsed =
      "source file schema is invalid: an unparsed source cannot expose chunks, a strategy, or an error";
  const std::string ready =
      "source file schema is invalid: a ready source requires chunks, their Hash, and an extraction strategy";
  const std::string failed =
      "source file schema is invalid: a failed source requires an error and cannot expose chunks";
  const std::string stale = "source file schema is invalid: a stale-source error cannot be empty";
  // The rules run in this order: required texts, then sizes and content hash, tombstone, chunk-set
  // hash, and last the rules of the parse status. Cases with two faults pin that order; an
  // upper-case set hash on a pending file, for example, breaks both the hash rule and the pending
  // rule, and the hash rule answers. Blank means Unicode blank, as U+3000 in an id counts too.
  const FileCase cases[] = {
      {"pending", [](SourceFile&) {}, pending_file, ""},
      {"blank id", [](SourceFile& f) { f.id = " \u3000"; }, pending_file, ids},
      {"empty workspace", [](SourceFile& f) { f.workspace_id.clear(); }, pending_file, ids},
      {"blank file name", [](SourceFile& f) { f.file_name = "\t"; }, pending_file, ids},
      {"blank media type", [](SourceFile& f) { f.media_type = "\n"; }, pending_file, ids},
      {"blank local path", [](SourceFile& f) { f.local_path = " "; }, pending_file, ids},
      {"blank id and bad hash (first rule wins)",
       [](SourceFile& f) {
         f.id = "";
         f.content_hash = "x";
       },
       pending_file, ids},
      {"negative size", [](SourceFile& f) { f.byte_size = -1; }, pending_file, sizes},
      {"negative chunk count", [](SourceFile& f) { f.chunk_count = -1; }, pending_file, sizes},
      {"upper-case hash", [](SourceFile& f) { f.content_hash = std::string(64, 'A'); }, pending_file, sizes},
      {"63-character hash", [](SourceFile& f) { f.content_hash = std::string(63, 'a'); }, pending_file,
       sizes},
      {"65-character hash", [](SourceFile& f) { f.content_hash = std::string(65, 'a'); }, pending_file,
       sizes},
      {"bad hash and knowledge tombstone",
       [](SourceFile& f) {
         // Two faults at once: an empty content hash, and a removal time on a file that is not
         // temporary. The sizes message shows that the hash is checked before the tombstone.
         f.content_hash = "";
         f.lifecycle = SourceLifecycle::WorkspaceKnowledge;
         f.removed_from_library_at = Timestamp::from_unix(1);
       },
       pending_file, sizes},
      {"tombstone in the library with a bad set hash",
       [](SourceFile& f) {
         // The removal time conflicts with the knowledge lifecycle and the set hash is malformed;
         // the tombstone rule answers first. With the temporary lifecycle a removal time is
         // accepted, as the next case shows.
         f.lifecycle = SourceLifecycle::WorkspaceKnowledge;
         f.removed_from_library_at = Timestamp::from_unix(1);
         f.chunk_set_hash = "bad";
       },
       ready_file, tombstone},
      {"temporary tombstone", [](SourceFile& f) { f.removed_from_library_at = Timestamp::from_unix(1); },
       pending_file, ""},
      {"short set hash", [](SourceFile& f) { f.chunk_set_hash = std::string(63, 'a'); }, ready_file,
       set_hash},
      {"upper-case set hash on a pending source",
       [](SourceFile& f) { f.chunk_set_hash = std::string(64, 'F'); }, pending_file, set_hash},
      {"pending with chunks", [](SourceFile& f) { f.chunk_count = 1; }, pending_file, unparsed},
      {"pending with a set hash", [](SourceFile& f) { f.chunk_set_hash = kHash; }, pending_file, unparsed},
      {"parsing with a strategy",
       [](SourceFile& f) {
         // Parsing falls under the same rule as pending: no chunks, set hash, strategy or error
         // may be present yet.
         f.parse_status = SourceParseStatus::Parsing;
         f.extraction_strategy = SourceExtractionStrategy::DirectContext;
       },
       pending_file, unparsed},
      {"parsing with an error",
       [](SourceFile& f) {
         f.parse_status = SourceParseStatus::Parsing;
         f.parse_error = "x";
       },
       pending_file, unparsed},
      {"ready", [](SourceFile&) {}, ready_file, ""},
      {"ready without chunks", [](SourceFile& f) { f.chunk_count = 0; }, ready_file, ready},
      {"ready without a set hash", [](SourceFile& f) { f.chunk_set_hash.reset(); }, ready_file, ready},
      {"ready without a strategy", [](SourceFile& f) { f.extraction_strategy.reset(); }, ready_file, ready},
      {"ready with an error", [](SourceFile& f) { f.parse_error = "oops"; }, ready_file, ready},
      {"failed", [](SourceFile&) {}, failed_file, ""},
      {"failed with a blank error", [](SourceFile& f) { f.parse_error = " \n"; }, failed_file, failed},
      {"failed without an error", [](SourceFile& f) { f.parse_error.reset(); }, failed_file, failed},
      {"failed with chunks", [](SourceFile& f) { f.chunk_count = 3; }, failed_file, failed},
      {"failed with a strategy",
       [](SourceFile& f) { f.extraction_strategy = SourceExtractionStrategy::PerFileSummary; }, failed_file,
       failed},
      {"stale with chunks and no error", [](SourceFile& f) { f.parse_status = SourceParseStatus::Stale; },
       ready_file, ""},
      {"stale with a blank error",
       [](SourceFile& f) {
         // An error is optional for a stale file, but if present it must hold more than blanks,
         // and the no-break space counts as a blank. A file that was ready may turn stale with its
         // chunks, set hash and strategy in place.
         f.parse_status = SourceParseStatus::Stale;
         f.parse_error = "\u00a0";
       },
       pending_file, stale},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFile file = c.base();
    c.change(file);
    // Copied after the change, so the comparison shows that validate leaves the record as it was,
    // without trimming or normalising fields, whether it accepts or refuses.
    const SourceFile before = file;
    const auto result = file.validate();
    EXPECT_EQ(file, before);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // ASSERT leaves the test here, because the lines below read error(), which exists only on a
      // refused result.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code(), DomainErrc::InvalidSourceFile);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

SourceChunk chunk_of(std::string text, std::optional<std::string> heading = std::nullopt,
                     std::optional<std::int64_t> page = std::nullopt, std::int64_t ordinal = 0) {
  SourceChunk chunk;
  chunk.id = "chunk-1";
  chunk.source_file_id = "file-1";
  chunk.ordinal = ordinal;
  chunk.heading = std::move(heading);
  chunk.page_number = page;
  chunk.text = std::move(text);
  // Computed last, from the fields as stored, so even a chunk with a blank heading or page 0 has a
  // matching hash. Its refusal therefore comes from the text or locator rule and not from the
  // hash.
  chunk.content_hash =
      canonical_source_chunk_hash(chunk.ordinal, chunk.heading, chunk.page_number, chunk.text);
  return chunk;
}

struct ChunkCase {
  std::string name;
  SourceChunk chunk;
  std::string error;
};

// Changes a chunk after chunk_of has hashed it and does not hash again. That suits ids, which are
// not part of the hash, and it is how the wrong-hash cases arise: ordinal 1 with the hash for
// ordinal 0 is refused.
SourceChunk with(SourceChunk chunk, const std::function<void(SourceChunk&)>& change) {
  change(chunk);
  return chunk;
}

TEST(SourceChunkValidate, EachRuleInOrder) {
  const std::string ids = "source chunk schema is invalid: IDs and a non-negative ordinal are required";
  const std::string text =
      "source chunk schema is invalid: chunk text must be non-empty, contain no NUL, and be at most four MiB";
  const std::string locator = "source chunk schema is invalid: chunk heading or page number is invalid";
  const std::string hash =
      "source chunk schema is invalid: chunk content Hash does not match its canonical content";
  // The order is ids and ordinal, text, heading and page, then hash. Limits are inclusive and
  // count raw bytes: a heading of 4096 bytes passes, while one blank, 4095 letters and one blank
  // make 4097 bytes and fail, although trimming would leave 4095. The text with a NUL is built
  // with an explicit length, since a plain C string would end at the NUL.
  const ChunkCase cases[] = {
      {"plain", chunk_of("abc"), ""},
      {"blank id", with(chunk_of("abc"), [](SourceChunk& c) { c.id = " "; }), ids},
      {"blank source", with(chunk_of("abc"), [](SourceChunk& c) { c.source_file_id = ""; }), ids},
      {"negative ordinal and blank text (first rule wins)",
       with(chunk_of("abc"),
            [](SourceChunk& c) {
              // Ordinal -1 breaks the first rule and the blank text the second, so the ids message
              // is expected. The hash is out of date as well but is not reached.
              c.ordinal = -1;
              c.text = " ";
            }),
       ids},
      {"blank text", chunk_of(" \n\t"), text},
      {"NUL in text", chunk_of(std::string("a\0b", 3)), text},
      {"four MiB", chunk_of(std::string(kMaxSourceChunkTextBytes, 'x')), ""},
      {"four MiB and one byte", chunk_of(std::string(kMaxSourceChunkTextBytes + 1, 'x')), text},
      {"text too long and page 0 (text first)",
       chunk_of(std::string(kMaxSourceChunkTextBytes + 1, 'x'), std::nullopt, 0), text},
      {"heading of 4096 bytes", chunk_of("abc", std::string(4096, 'h')), ""},
      {"heading of 4097 bytes", chunk_of("abc", std::string(4097, 'h')), locator},
      {"heading of 4096 bytes with blanks counted before trimming",
       chunk_of("abc", " " + std::string(4095, 'h') + " "), locator},
      {"blank heading", chunk_of("abc", "  "), locator},
      {"empty heading", chunk_of("abc", ""), locator},
      {"page 0", chunk_of("abc", std::nullopt, 0), locator},
      {"page 1", chunk_of("abc", std::nullopt, 1), ""},
      {"page 0 and wrong hash (locator first)",
       with(chunk_of("abc", std::nullopt, 0), [](SourceChunk& c) { c.content_hash = kHash; }), locator},
      {"wrong hash", with(chunk_of("abc"), [](SourceChunk& c) { c.content_hash = kHash; }), hash},
      {"hash of another ordinal", with(chunk_of("abc"), [](SourceChunk& c) { c.ordinal = 1; }), hash},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.chunk.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code(), DomainErrc::InvalidSourceChunk);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Leaves message id and attempt both absent, which is a valid pair, and sequence at its default of
// 0, the lowest value accepted.
SourceCitation valid_citation() {
  SourceCitation c;
  c.id = "cit-1";
  c.task_id = "task-1";
  c.source_file_id = "file-1";
  c.chunk_id = "chunk-1";
  c.file_name = "notes.txt";
  c.excerpt = "quoted";
  return c;
}

TEST(SourceCitationValidate, OneMessageForEveryRule) {
  using Change = std::function<void(SourceCitation&)>;
  // Message id and attempt go together: both absent or both present, with the attempt at least 1.
  // An excerpt may have up to 32768 bytes.
  const std::pair<std::string, Change> valid[] = {
      {"plain", [](SourceCitation&) {}},
      {"message with attempt 1",
       [](SourceCitation& c) {
         // Blanks around a message id are accepted; the id is refused when it is empty.
         c.message_id = " m ";
         c.task_attempt = 1;
       }},
      {"excerpt of 32768 bytes", [](SourceCitation& c) { c.excerpt = std::string(32'768, 'e'); }},
      {"blank proposal, target and heading are not checked",
       [](SourceCitation& c) {
         // Unlike a chunk, a citation accepts an empty heading, so a heading that validates here
         // need not validate on a chunk.
         c.proposal_id = " ";
         c.target_block_id = "";
         c.heading = "";
       }},
  };
  // All refusals share one message, which cannot tell the rules apart. Each case must therefore
  // contain a single fault, or it could pass through a rule other than the one it names.
  const std::pair<std::string, Change> refused[] = {
      {"blank id", [](SourceCitation& c) { c.id = " "; }},
      {"blank task", [](SourceCitation& c) { c.task_id = ""; }},
      {"blank source", [](SourceCitation& c) { c.source_file_id = "\t"; }},
      {"blank chunk", [](SourceCitation& c) { c.chunk_id = ""; }},
      {"blank file name", [](SourceCitation& c) { c.file_name = " "; }},
      {"negative sequence", [](SourceCitation& c) { c.sequence = -1; }},
      {"blank excerpt", [](SourceCitation& c) { c.excerpt = "\n"; }},
      {"excerpt of 32769 bytes", [](SourceCitation& c) { c.excerpt = std::string(32'769, 'e'); }},
      {"page 0", [](SourceCitation& c) { c.page_number = 0; }},
      {"empty message id",
       [](SourceCitation& c) {
         // The attempt is set to a valid 1 so that the empty id is the fault, not a missing
         // partner.
         c.message_id = "";
         c.task_attempt = 1;
       }},
      {"message without attempt", [](SourceCitation& c) { c.message_id = "m"; }},
      {"attempt without message", [](SourceCitation& c) { c.task_attempt = 1; }},
      {"attempt 0",
       [](SourceCitation& c) {
         c.message_id = "m";
         c.task_attempt = 0;
       }},
  };
  for (const auto& [name, change] : valid) {
    SCOPED_TRACE(name);
    SourceCitation c = valid_citation();
    change(c);
    const auto result = c.validate();
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    SourceCitation c = valid_citation();
    change(c);
    const auto result = c.validate();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().message(),
        "source citation schema is invalid: citation identity, sequence, locator, or excerpt is invalid");
  }
}

TEST(SourceRecords, ConstructorsFillTheRecordAndValidate) {
  // The nanoseconds make the comparisons with created_at and updated_at fail if the time is cut to
  // whole seconds.
  const Timestamp now = Timestamp::from_unix(1'700'000'000, 123'456'789);
  // The values are matched to fields by position, so they must follow the order in which Import
  // declares its fields.
  SourceFile::Import import{
      "ws-1",       "a.pdf", "application/pdf",       SourceFileFormat::Pdf,
      10,           kHash,   Timestamp::from_unix(5), SourceLifecycle::WorkspaceKnowledge,
      "/p/a.source"};
  const SourceFile file = VALUE_OR_FAIL(SourceFile::new_pending(import, now));
  // The import carries no id; new_pending generates one, and it starts the file as pending with
  // both times set to now.
  EXPECT_TRUE(is_uuid_text(file.id));
  EXPECT_EQ(file.parse_status, SourceParseStatus::Pending);
  EXPECT_EQ(file.created_at, now);
  EXPECT_EQ(file.updated_at, now);
  EXPECT_EQ(file.chunk_count, 0);

  import.content_hash = "nope";
  const auto refused = SourceFile::new_pending(import, now);
  // new_pending hands back the validation error instead of a file when the imported hash is
  // malformed.
  ASSERT_ERROR(refused);
  EXPECT_EQ(refused.error().code(), DomainErrc::InvalidSourceFile);

  const SourceChunk chunk = VALUE_OR_FAIL(SourceChunk::create(file.id, 0, "Intro", 2, "a\r\nb"));
  EXPECT_TRUE(is_uuid_text(chunk.id));
  EXPECT_EQ(chunk.text, "a\r\nb");  // the stored text keeps its line endings
  // The digest is that of the text with "\n", because line endings are normalised for hashing
  // only. Text that differs just in line endings thus gets the same hash but is stored as given.
  EXPECT_EQ(chunk.content_hash, canonical_source_chunk_hash(0, "Intro", 2, "a\nb"));
  // The page reaches validation unchanged: page 0 is refused, not turned into an absent page,
  // although both hash alike.
  ASSERT_ERROR(SourceChunk::create(file.id, 0, std::nullopt, 0, "abc"));

  const SourceCitation citation =
      VALUE_OR_FAIL(SourceCitation::create("task-1", std::nullopt, file, chunk, "block-1", 0, "a", now));
  // The file name is taken from the file, and the chunk id, heading and page from the chunk; the
  // caller passes none of them separately. Comparing an optional with a plain value also fails
  // when the optional is empty.
  EXPECT_EQ(citation.file_name, "a.pdf");
  EXPECT_EQ(citation.chunk_id, chunk.id);
  EXPECT_EQ(citation.heading, "Intro");
  EXPECT_EQ(citation.page_number, 2);
  EXPECT_FALSE(citation.message_id.has_value());
  EXPECT_EQ(citation.created_at, now);
}

TEST(SourceRecords, JsonWritesDeclaredOrderAndOmitsAbsentFields) {
  SourceFile file = pending_file();
  // Half a second is written as ".500Z", while the whole seconds used for the other two times are
  // written without a fraction.
  file.modified_at = Timestamp::from_unix(1'700'000'000, 500'000'000);
  file.created_at = Timestamp::from_unix(1'700'000'001);
  file.updated_at = file.created_at;
  // Absent fields such as the parse error, strategy and set hash leave no key behind, not even
  // null, whereas zero counts are still written.
  EXPECT_EQ(source_file_json(file),
            R"({"id":"file-1","workspaceId":"ws-1","fileName":"notes.txt","mediaType":"text/plain",)"
            R"("format":"text","byteSize":0,"contentHash":")" +
                kHash +
                R"(","modifiedAt":"2023-11-14T22:13:20.500Z","lifecycle":"temporary",)"
                R"("parseStatus":"pending","localPath":"/tmp/sources/x.source","chunkCount":0,)"
                R"("createdAt":"2023-11-14T22:13:21Z","updatedAt":"2023-11-14T22:13:21Z"})");

  file = ready_file();
  file.lifecycle = SourceLifecycle::WorkspaceKnowledge;
  file.format = SourceFileFormat::Pptx;
  file.parse_error.reset();
  const std::string ready = source_file_json(file);
  // The search text spans neighbouring keys, so it also proves that the strategy, once present,
  // stands between the parse status and the local path.
  EXPECT_NE(ready.find(R"("lifecycle":"workspace-knowledge","parseStatus":"ready",)"
                       R"("extractionStrategy":"chunked-retrieval","localPath")"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find(R"("chunkCount":2,"chunkSetHash":")" + kOtherHash + "\""), std::string::npos);

  // The missing heading leaves no gap: pageNumber follows ordinal directly.
  EXPECT_EQ(
      source_chunk_json(chunk_of("t", std::nullopt, 3)),
      R"({"id":"chunk-1","sourceFileId":"file-1","ordinal":0,"pageNumber":3,"text":"t","contentHash":")" +
          canonical_source_chunk_hash(0, std::nullopt, 3, "t") + "\"}");

  SourceCitation citation = valid_citation();
  citation.message_id = "m";
  citation.task_attempt = 2;
  citation.heading = "H";
  // Proposal, target block and page are unset and have no key. The creation time was never set and
  // appears as the Unix epoch.
  EXPECT_EQ(source_citation_json(citation),
            R"({"id":"cit-1","taskId":"task-1","messageId":"m","taskAttempt":2,"sourceFileId":"file-1",)"
            R"("chunkId":"chunk-1","sequence":0,"fileName":"notes.txt","heading":"H","excerpt":"quoted",)"
            R"("createdAt":"1970-01-01T00:00:00Z"})");

  TaskSourceFile entry{"task-1", 4, pending_file(), SourceUsageStatus::Used, 2};
  const std::string entry_json = task_source_file_json(entry);
  // The file is nested as a whole object, with the same text that source_file_json gives for it
  // alone.
  EXPECT_EQ(entry_json, R"({"taskId":"task-1","ordinal":4,"source":)" + source_file_json(pending_file()) +
                            R"(,"usageStatus":"used","usedChunkCount":2})");
}

}  // namespace
}  // namespace orvo::core::source
