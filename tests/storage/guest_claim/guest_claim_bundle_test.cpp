// The guest claim bundle: the validation rules one small bundle each, the
// pinned manifest and what its hash depends on, the export's bounds on a real
// store file, the descends check over a real change history, and the merge
// of a real guest store into a real account store.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/patch/patch_operation.h"
#include "storage/attachments/attachment_store.h"
#include "storage/change_log/change_log_store.h"
#include "storage/guest_claim/guest_claim_repository.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/repository/document_rows.h"
#include "storage/sources/source_store.h"
#include "tests/storage/guest_claim/guest_claim_fixture.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"
#include "tests/support/test_paths.h"

namespace orvo::storage::testing {
namespace {

using core::model::Document;

struct RuleCase {
  std::string name;
  std::function<void(GuestClaimBundle&)> change;
  std::string message;  // empty: the bundle passes
};

void add_bundle_documents(GuestClaimBundle& bundle, std::size_t total) {
  for (std::size_t i = bundle.snapshot.documents.size(); i < total; ++i) {
    bundle.snapshot.documents.push_back(claim_document("doc-extra-" + std::to_string(i), "ws-guest", {}));
  }
}

std::string chinese(std::size_t characters) {
  std::string name;
  for (std::size_t i = 0; i < characters; ++i) name += "笔";
  return name;
}

TEST(GuestClaimValidationTest, RulesInOrder) {
  const std::vector<RuleCase> cases = {
      {"sample", [](GuestClaimBundle&) {}, ""},
      {"bundle v0", [](GuestClaimBundle& b) { b.schema_version = 0; },
       "unsupported guest claim bundle schema"},
      {"bundle v4", [](GuestClaimBundle& b) { b.schema_version = 4; },
       "unsupported guest claim bundle schema"},
      {"v1 with v2 snapshot", [](GuestClaimBundle& b) { b.schema_version = 1; },
       "guest claim bundle v1 requires a v1 workspace snapshot"},
      {"v2 with attachment", [](GuestClaimBundle& b) { b.schema_version = 2; },
       "guest claim attachments require a v3 bundle"},
      {"snapshot v3", [](GuestClaimBundle& b) { b.snapshot.schema_version = 3; },
       "unsupported workspace sync snapshot schema"},
      {"v1 snapshot names a notebook",
       [](GuestClaimBundle& b) {
         b.snapshot.schema_version = 1;
         b.snapshot.notebooks.clear();
       },
       "workspace sync snapshot v1 cannot contain notebooks"},
      {"blank inbox id", [](GuestClaimBundle& b) { b.snapshot.inbox_document_id = " "; },
       "inbox document ID cannot be empty"},
      {"no documents", [](GuestClaimBundle& b) { b.snapshot.documents.clear(); },
       "workspace sync snapshot document count is invalid"},
      {"10,000 documents", [](GuestClaimBundle& b) { add_bundle_documents(b, 10'000); }, ""},
      {"10,001 documents", [](GuestClaimBundle& b) { add_bundle_documents(b, 10'001); },
       "workspace sync snapshot document count is invalid"},
      {"200-character notebook name",
       [](GuestClaimBundle& b) { b.snapshot.notebooks[0].name = chinese(200); }, ""},
      {"201-character notebook name",
       [](GuestClaimBundle& b) { b.snapshot.notebooks[0].name = chinese(201); },
       "workspace sync snapshot notebook metadata is invalid"},
      {"repeated notebook",
       [](GuestClaimBundle& b) { b.snapshot.notebooks.push_back(b.snapshot.notebooks[0]); },
       "workspace sync snapshot notebook metadata is invalid"},
      {"revision -1", [](GuestClaimBundle& b) { b.snapshot.documents[2].revision = -1; },
       "workspace sync snapshot document metadata is invalid"},
      {"revision 0", [](GuestClaimBundle& b) { b.snapshot.documents[2].revision = 0; }, ""},
      {"own parent", [](GuestClaimBundle& b) { b.snapshot.documents[2].parent_document_id = "doc-a"; },
       "workspace sync snapshot contains a hierarchy cycle"},
      {"two-document cycle",
       [](GuestClaimBundle& b) { b.snapshot.documents[1].parent_document_id = "doc-a"; },
       "workspace sync snapshot contains a hierarchy cycle"},
      {"missing parent", [](GuestClaimBundle& b) { b.snapshot.documents[2].parent_document_id = "doc-gone"; },
       "workspace sync snapshot references a missing parent"},
      {"deleted notebook", [](GuestClaimBundle& b) { b.snapshot.notebooks[0].deleted_at = claim_time(20); },
       "workspace sync snapshot references an unavailable notebook"},
      {"unlisted notebook", [](GuestClaimBundle& b) { b.snapshot.documents[1].notebook_id = "nb-2"; },
       "workspace sync snapshot references an unavailable notebook"},
      {"block id in two documents",
       [](GuestClaimBundle& b) { b.snapshot.documents[2].blocks[0] = claim_paragraph("blk-b1", "copy"); },
       "workspace sync snapshot Block IDs or count are invalid"},
      {"no Inbox", [](GuestClaimBundle& b) { b.snapshot.inbox_document_id = "doc-nowhere"; },
       "workspace sync snapshot is missing its Inbox"},
      {"Inbox after a bad document",
       [](GuestClaimBundle& b) {
         b.snapshot.inbox_document_id = "doc-nowhere";
         b.snapshot.documents[2].revision = -1;
       },
       "workspace sync snapshot document metadata is invalid"},
      {"chunk count differs", [](GuestClaimBundle& b) { b.sources[0].source.chunk_count = 3; },
       "guest claim source chunk count does not match its metadata"},
      {"chunk-set hash differs",
       [](GuestClaimBundle& b) { std::swap(b.sources[0].chunks[0].id, b.sources[0].chunks[1].id); }, ""},
      {"repeated chunk id",
       [](GuestClaimBundle& b) {
         GuestClaimSource other = claim_source("src-2", "ws-guest", 1);
         other.chunks[0].id = b.sources[0].chunks[0].id;
         b.sources.push_back(other);
       },
       "guest claim repeats a source chunk ID"},
      {"chunks without set hash",
       [](GuestClaimBundle& b) {
         b.sources[0].source.parse_status = core::source::SourceParseStatus::Stale;
         b.sources[0].source.chunk_set_hash.reset();
       },
       "guest claim source chunks require a canonical set Hash"},
      {"attachment in two image blocks",
       [](GuestClaimBundle& b) {
         b.snapshot.documents[2].blocks.push_back(claim_image("blk-img-2", "att-1"));
       },
       "guest claim attachment att-1 is referenced by multiple active image blocks"},
      {"attachment of another media type",
       [](GuestClaimBundle& b) { b.attachments[0].media_type = "image/jpeg"; },
       "guest claim attachment att-1 has an inconsistent active image reference"},
      {"upper-case content hash",
       [](GuestClaimBundle& b) { b.attachments[0].content_hash = std::string(64, 'D'); }, ""},
      {"0 bytes", [](GuestClaimBundle& b) { b.attachments[0].byte_size = 0; },
       "guest claim attachment metadata is invalid"},
      {"20 MiB + 1", [](GuestClaimBundle& b) { b.attachments[0].byte_size = 20'971'521; },
       "guest claim attachment metadata is invalid"},
      {"another block id", [](GuestClaimBundle& b) { b.attachments[0].block_id = "blk-b1"; },
       "guest claim attachment metadata is invalid"},
      {"unreferenced attachment", [](GuestClaimBundle& b) { b.attachments[0].id = "att-9"; },
       "guest claim attachment metadata is invalid"},
  };
  for (const RuleCase& rule : cases) {
    GuestClaimBundle bundle = sample_claim_bundle();
    rule.change(bundle);
    auto checked = validate_guest_claim_bundle(bundle);
    if (rule.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << rule.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << rule.name;
      EXPECT_EQ(checked.error().code(), StorageErrc::InvalidData) << rule.name;
      EXPECT_EQ(checked.error().message(), "invalid local content: " + rule.message) << rule.name;
    }
  }
}

// The manifest text of the sample is pinned: an earlier claim is found
// again only by recomputing this hash.
TEST(GuestClaimManifestTest, GoldenManifest) {
  const GuestClaimBundle bundle = sample_claim_bundle();
  const std::string text = VALUE_OR_FAIL(bundle.manifest_text());
  const std::string hash = VALUE_OR_FAIL(bundle.manifest_hash());
  EXPECT_EQ(hash, core::hash::sha256_hex(text));
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tests/storage/golden/guest_claim_manifest.txt");
  std::string golden_text;
  std::string golden_hash;
  std::getline(in, golden_text);
  std::getline(in, golden_hash);
  EXPECT_EQ(text, golden_text);
  EXPECT_EQ(hash, golden_hash);
  EXPECT_EQ(text.find("localPath"), std::string::npos);
}

TEST(GuestClaimManifestTest, WhatTheHashDependsOn) {
  const GuestClaimBundle base = sample_claim_bundle();
  const std::string hash = VALUE_OR_FAIL(base.manifest_hash());
  struct HashCase {
    std::string name;
    std::function<void(GuestClaimBundle&)> change;
    bool same;
  };
  const std::vector<HashCase> cases = {
      {"documents reversed", [](GuestClaimBundle& b) { std::ranges::reverse(b.snapshot.documents); }, true},
      {"one more source",
       [](GuestClaimBundle& b) {
         b.sources.insert(b.sources.begin(), claim_source("src-0", "ws-guest", 0));
         std::ranges::reverse(b.sources);
       },
       false},
      {"local paths",
       [](GuestClaimBundle& b) {
         b.sources[0].source.local_path = "/elsewhere/x";
         b.attachments[0].local_path = "/elsewhere/y";
       },
       true},
      {"blocks swapped",
       [](GuestClaimBundle& b) {
         std::swap(b.snapshot.documents[1].blocks[0], b.snapshot.documents[1].blocks[1]);
       },
       false},
      {"source updatedAt + 1 s",
       [](GuestClaimBundle& b) {
         b.sources[0].source.updated_at =
             core::Timestamp::from_unix(b.sources[0].source.updated_at.unix_seconds() + 1, 250'000'000);
       },
       false},
  };
  for (const HashCase& test : cases) {
    GuestClaimBundle bundle = base;
    test.change(bundle);
    const std::string changed = VALUE_OR_FAIL(bundle.manifest_hash());
    EXPECT_EQ(changed == hash, test.same) << test.name;
  }
  // Shuffled lists give the hash of the sorted ones.
  GuestClaimBundle two = base;
  two.sources.push_back(claim_source("src-0", "ws-guest", 1));
  GuestClaimBundle shuffled = two;
  std::ranges::reverse(shuffled.sources);
  std::ranges::reverse(shuffled.snapshot.documents);
  EXPECT_EQ(VALUE_OR_FAIL(shuffled.manifest_hash()), VALUE_OR_FAIL(two.manifest_hash()));
}

std::string dump_hash(const std::filesystem::path& database) {
  const std::string command = "sqlite3 '" + database.string() + "' .dump";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return core::hash::sha256_hex(out);
}

// A real guest store beside a real account store.
class GuestClaimStoreTest : public ChangeLogTest {
 protected:
  GuestClaimStoreTest()
      : m_account_path(m_account_dir.file("account.sqlite3")),
        m_account(*ProfileStore::open_durable(m_account_path, RecoverInterruptedWork::Yes)) {}

  // An image block with its attachment, through the store's own insertion.
  DocumentAttachment add_image(const Document& document) {
    DocumentAttachment attachment;
    attachment.id = core::new_id();
    core::model::Block image = claim_image(core::new_id(), attachment.id);
    auto change = change_of(
        document, {core::patch::InsertBlock{document.blocks[0].id, document.blocks[0].content_hash, image}});
    attachment.workspace_id = workspace_id();
    attachment.document_id = document.id;
    attachment.block_id = image.id;
    attachment.local_path = attachment.id + ".attachment";
    attachment.content_hash = std::string(64, 'e');
    attachment.byte_size = 10;
    attachment.media_type = "image/png";
    auto applied = store().attachments().apply_change_with_attachment(change, attachment);
    if (!applied) ADD_FAILURE() << applied.error().message();
    return attachment;
  }

  core::source::SourceFile add_source(std::string name) {
    core::source::SourceFile::Import import{workspace_id(),
                                            name,
                                            "text/plain",
                                            core::source::SourceFileFormat::Text,
                                            3,
                                            core::hash::sha256_hex(name),
                                            core::Timestamp::from_unix(1'700'000'000),
                                            core::source::SourceLifecycle::WorkspaceKnowledge,
                                            "/guest/sources/" + name};
    auto file = *core::source::SourceFile::new_pending(std::move(import));
    if (auto created = store().sources().create_source_file(file); !created)
      ADD_FAILURE() << created.error().message();
    std::vector<core::source::SourceChunk> chunks;
    for (int i = 0; i < 2; ++i)
      chunks.push_back(*core::source::SourceChunk::create(file.id, i, std::nullopt, std::nullopt,
                                                          name + " text " + std::to_string(i)));
    auto ready = store().sources().replace_source_chunks(
        file.id, chunks, core::source::SourceExtractionStrategy::DirectContext);
    if (!ready) ADD_FAILURE() << ready.error().message();
    return *ready;
  }

  ClaimPathMap staged_sources(const GuestClaimBundle& bundle) {
    ClaimPathMap paths;
    for (const GuestClaimSource& source : bundle.sources)
      paths[source.source.id] = "/account/sources/" + source.source.id;
    return paths;
  }
  ClaimPathMap staged_attachments(const GuestClaimBundle& bundle) {
    ClaimPathMap paths;
    for (const DocumentAttachment& attachment : bundle.attachments)
      paths[attachment.id] = attachment.id + ".attachment";
    return paths;
  }
  StorageResult<void> merge(const GuestClaimBundle& bundle) {
    return m_account.guest_claims().merge_guest_claim_bundle_with_assets(bundle, staged_sources(bundle),
                                                                         staged_attachments(bundle));
  }
  std::string account_value(std::string_view sql) { return first_value(store_database(m_account), sql); }
  std::string account_counts() {
    return account_value(
        "SELECT (SELECT count(*) FROM documents)||' '||(SELECT count(*) FROM blocks)||' '||"
        "(SELECT count(*) FROM source_files)||' '||(SELECT count(*) FROM source_chunks)||' '||"
        "(SELECT count(*) FROM attachments)||' '||(SELECT count(*) FROM notebooks)||' '||"
        "(SELECT count(*) FROM notebook_mutations)");
  }

  orvo::testing::TempDirectory m_account_dir;
  std::filesystem::path m_account_path;
  ProfileStore m_account;
};

TEST_F(GuestClaimStoreTest, ExportIsStableAndValid) {
  ASSERT_OK(store().notebooks().create_notebook(workspace_id(), "Reading"));
  const Document document = add_document("Pictures");
  const DocumentAttachment attachment = add_image(document);
  add_source("a.txt");
  const GuestClaimBundle first = VALUE_OR_FAIL(store().guest_claims().export_guest_claim_bundle());
  const GuestClaimBundle second = VALUE_OR_FAIL(store().guest_claims().export_guest_claim_bundle());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.schema_version, 3u);
  ASSERT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.attachments[0], attachment);
  ASSERT_EQ(first.sources.size(), 1u);
  EXPECT_EQ(first.sources[0].chunks.size(), 2u);
  EXPECT_EQ(VALUE_OR_FAIL(first.manifest_hash()), VALUE_OR_FAIL(second.manifest_hash()));
}

// The counts run before the rows they bound are read: at the bound the
// export goes on to load (and here fails on the rows' content), above it
// fails with the bound's text.
TEST_F(GuestClaimStoreTest, ExportBounds) {
  const std::string ws = workspace_id();
  struct BoundCase {
    std::string table_sql;  // {n} and {ws}
    std::string cleanup;
    std::string message;
  };
  const std::vector<BoundCase> cases = {
      {"INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
       "content_hash, modified_at, lifecycle, parse_status, local_path, chunk_count, created_at, updated_at) "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{n}) "
       "SELECT 'bulk-'||i, '{ws}', 'f', 'text/plain', 'text', 1, printf('%064d', i), 'x', 'temporary', "
       "'pending', 'p', 0, 'x', 'x' FROM n",
       "DELETE FROM source_files", "guest claim source count exceeds its local bound"},
      {"INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, media_type, "
       "created_at, "
       "updated_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{n}) "
       "SELECT 'bulk-'||i, '{ws}', 'p', printf('%064d', i), 1, 'image/png', 'x', 'x' FROM n",
       "DELETE FROM attachments", "guest claim attachment count exceeds its local bound"},
  };
  for (const BoundCase& test : cases) {
    for (int n : {100'000, 100'001}) {
      std::string sql = test.table_sql;
      sql.replace(sql.find("{n}"), 3, std::to_string(n));
      sql.replace(sql.find("{ws}"), 4, ws);
      auto inserted = db().execute(sql);
      ASSERT_TRUE(inserted) << inserted.error().message();
      auto exported = store().guest_claims().export_guest_claim_bundle();
      if (n == 100'000) {
        // At the bound the rows are read: the sources' made-up times fail
        // them, the attachments no image block names are left out.
        if (!exported) {
          EXPECT_NE(exported.error(), StorageError::invalid_data(test.message));
        }
      } else {
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error(), StorageError::invalid_data(test.message));
      }
      ASSERT_TRUE(db().execute(test.cleanup));
    }
  }
}

TEST_F(GuestClaimStoreTest, DescendsOverTheStoredHistory) {
  const Document claim = add_document("Chain", 3);
  Document current = claim;
  for (int i = 0; i < 3; ++i) {
    auto applied = store().change_log().apply_change(edit(current, 0, "edit " + std::to_string(i)));
    ASSERT_OK(applied);
    current = applied->document;
  }
  EXPECT_TRUE(VALUE_OR_FAIL(existing_document_descends_from_claim(db(), claim, current)));
  EXPECT_FALSE(VALUE_OR_FAIL(existing_document_descends_from_claim(db(), claim, claim)));
  Document later = current;
  later.updated_at = core::Timestamp::from_unix(later.updated_at.unix_seconds() + 1);
  EXPECT_FALSE(VALUE_OR_FAIL(existing_document_descends_from_claim(db(), claim, later)));

  ASSERT_TRUE(db().execute("UPDATE changesets SET payload_json='{}' WHERE base_revision=1"));
  auto garbage = existing_document_descends_from_claim(db(), claim, current);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code(), StorageErrc::Serialization);
  ASSERT_TRUE(db().execute("DELETE FROM changesets WHERE base_revision=1"));
  EXPECT_FALSE(VALUE_OR_FAIL(existing_document_descends_from_claim(db(), claim, current)));
}

TEST_F(GuestClaimStoreTest, MergeIsAllOrNothingAndRepeatable) {
  ASSERT_OK(store().notebooks().create_notebook(workspace_id(), "Reading"));
  const Document document = add_document("Pictures");
  add_image(document);
  add_source("a.txt");
  const GuestClaimBundle bundle = VALUE_OR_FAIL(store().guest_claims().export_guest_claim_bundle());

  auto own = store().guest_claims().merge_guest_claim_bundle_with_assets(bundle, staged_sources(bundle),
                                                                         staged_attachments(bundle));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), StorageError::invalid_data("claimed guest bundle must come from another profile"));
  ClaimPathMap extra = staged_sources(bundle);
  extra["other"] = "/x";
  auto incomplete = m_account.guest_claims().merge_guest_claim_bundle_with_assets(bundle, extra,
                                                                                  staged_attachments(bundle));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), StorageError::invalid_data("guest claim source path mapping is incomplete"));

  const std::string before = account_counts();
  ASSERT_OK(merge(bundle));
  // The pristine guest Inbox stays behind; the document with its three
  // blocks, the source with two chunks, the attachment, the notebook and its
  // creation arrive.
  EXPECT_EQ(before, "1 1 0 0 0 0 0");
  EXPECT_EQ(account_counts(), "2 4 1 2 1 1 1");
  EXPECT_EQ(account_value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(account_value("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  EXPECT_EQ(account_value("SELECT group_concat(local_path) FROM source_files"),
            "/account/sources/" + bundle.sources[0].source.id);

  // A block the account holds elsewhere, for the taken-block case below.
  ASSERT_OK(store_write_transaction(m_account, [&](Database& database) -> StorageResult<void> {
    const Document holder = claim_document("doc-holder", m_account.bootstrap_state().workspace_id,
                                           {claim_paragraph("blk-taken", "held")});
    TRY(insert_document(database, holder, DocumentRole::Ordinary));
    return persist_blocks(database, holder, holder.updated_at);
  }));
  const std::string dump = dump_hash(m_account_path);
  ASSERT_OK(merge(bundle));
  EXPECT_EQ(dump_hash(m_account_path), dump);

  struct ConflictCase {
    std::string name;
    std::function<void(GuestClaimBundle&)> change;
    StorageError error;
  };
  const std::string inbox = m_account.bootstrap_state().inbox_document_id;
  const std::vector<ConflictCase> cases = {
      {"renamed notebook", [](GuestClaimBundle& b) { b.snapshot.notebooks[0].name = "Renamed"; },
       StorageError::already_exists("notebook", bundle.snapshot.notebooks[0].id)},
      {"the account's Inbox id",
       [&](GuestClaimBundle& b) {
         Document copy = *store().get_document(b.snapshot.inbox_document_id);
         copy.id = inbox;
         copy.blocks[0] = claim_paragraph(core::new_id(), "typed");
         b.snapshot.documents.push_back(copy);
       },
       StorageError::already_exists("document", inbox)},
      {"taken block id",
       [](GuestClaimBundle& b) {
         b.snapshot.documents.push_back(claim_document("doc-new", b.snapshot.source_workspace_id,
                                                       {claim_paragraph("blk-taken", "new")}));
       },
       StorageError::already_exists("block", "blk-taken")},
      {"taken chunk id",
       [](GuestClaimBundle& b) {
         GuestClaimSource& moved = b.sources[0];
         moved.source.id = "src-new";
         for (auto& chunk : moved.chunks) chunk.source_file_id = "src-new";
       },
       StorageError::already_exists("source chunk", bundle.sources[0].chunks[0].id)},
      {"different attachment",
       [](GuestClaimBundle& b) { b.attachments[0].content_hash = std::string(64, 'f'); },
       StorageError::already_exists("attachment", bundle.attachments[0].id)},
  };
  for (const ConflictCase& test : cases) {
    GuestClaimBundle changed = bundle;
    test.change(changed);
    auto merged = merge(changed);
    ASSERT_FALSE(merged) << test.name;
    EXPECT_EQ(merged.error(), test.error) << test.name << ": " << merged.error().debug_string();
    EXPECT_EQ(dump_hash(m_account_path), dump) << test.name;
  }
}

TEST_F(GuestClaimStoreTest, TypedInboxBecomesAnOrdinaryDocument) {
  const GuestClaimBundle pristine = VALUE_OR_FAIL(store().guest_claims().export_guest_claim_bundle());
  EXPECT_TRUE(remap_claim_documents(pristine, "acc").empty());
  ASSERT_OK(merge(pristine));
  EXPECT_EQ(account_counts(), "1 1 0 0 0 0 0");

  const Document inbox = *store().get_document(store().bootstrap_state().inbox_document_id);
  ASSERT_OK(store().change_log().apply_change(edit(inbox, 0, "x")));
  const GuestClaimBundle typed = VALUE_OR_FAIL(store().guest_claims().export_guest_claim_bundle());
  ASSERT_EQ(remap_claim_documents(typed, "acc").size(), 1u);
  ASSERT_OK(merge(typed));
  EXPECT_EQ(account_counts(), "2 2 0 0 0 0 0");
  EXPECT_EQ(account_value("SELECT count(*) FROM documents WHERE is_inbox=1"), "1");
}

}  // namespace
}  // namespace orvo::storage::testing
