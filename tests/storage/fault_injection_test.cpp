// Fault injection over the store's write operations: for each operation the
// loop fails the 1st, 2nd, ... write, sync or lock (or cuts the power at the
// Nth write or sync) until the operation runs without reaching the fault.
// At every point the operation must either succeed or fail with a classified
// SQLite error, the file must pass PRAGMA integrity_check once reopened, and
// the tables must hold exactly the state before or exactly the state after
// the operation, never a mix. Identifiers and times the operation made fresh
// are compared as placeholders, since a rerun makes new ones.
//
// An operation making more calls of a kind than its budget is probed at
// evenly spread points, so the whole file stays within seconds (a plain
// operation is probed at nearly every point; the migrations at a few).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "storage/attachments/attachment_store.h"
#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/migrations/migration_runner.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

namespace fs = std::filesystem;
using orvo::testing::FaultKind;
using orvo::testing::FaultVfs;

constexpr std::string_view kStoreFile = "workspace.sqlite3";
constexpr std::int64_t kFixedSecond = 1'740'816'930;

// Every row of every ordinary table as text, sorted, plus the schema version.
// Fails (nullopt, with `problem`) when the file does not pass the integrity
// check.
std::optional<std::vector<std::string>> dump_store(const fs::path& file, std::string& problem) {
  auto opened = Database::open(file, OpenMode::ReadWrite);
  if (!opened) {
    problem = "reopen failed: " + opened.error().message();
    return std::nullopt;
  }
  Database& db = *opened;
  std::vector<std::string> lines;
  {
    auto check = db.prepare("PRAGMA integrity_check");
    if (!check) return problem = check.error().message(), std::nullopt;
    std::string verdict;
    while (true) {
      auto row = check->step();
      if (!row) return problem = row.error().message(), std::nullopt;
      if (!*row) break;
      verdict += check->column_text(0).value_or("?");
    }
    if (verdict != "ok") return problem = "integrity_check: " + verdict, std::nullopt;
  }
  lines.push_back("user_version " + first_value(db, "PRAGMA user_version"));
  std::vector<std::string> tables;
  {
    auto list = db.prepare(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
        "AND name NOT LIKE 'sqlite_%' ORDER BY name");
    if (!list) return problem = list.error().message(), std::nullopt;
    while (list->step().value_or(false)) tables.push_back(list->column_text(0).value_or(""));
  }
  for (const std::string& table : tables) {
    std::string select;
    auto columns = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!columns || !columns->bind_all(table)) return problem = "table_info " + table, std::nullopt;
    while (columns->step().value_or(false)) {
      if (!select.empty()) select += " || '|' || ";
      select += "quote(\"" + columns->column_text(0).value_or("") + "\")";
    }
    auto rows = db.prepare("SELECT " + select + " FROM \"" + table + "\"");
    if (!rows) return problem = rows.error().message(), std::nullopt;
    while (true) {
      auto row = rows->step();
      if (!row) return problem = row.error().message(), std::nullopt;
      if (!*row) break;
      lines.push_back(table + ": " + rows->column_text(0).value_or("NULL"));
    }
  }
  return lines;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the identifier (lower-case UUID) or RFC 3339 time starting at
// `at`, or 0.
std::size_t token_length(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.size() >= 36) {
    bool uuid = true;
    for (std::size_t i = 0; i < 36 && uuid; ++i)
      uuid = (i == 8 || i == 13 || i == 18 || i == 23) ? rest[i] == '-' : is_hex(rest[i]);
    if (uuid) return 36;
  }
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (rest.size() < kShape.size() + 1) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !is_digit(rest[i]) : rest[i] != kShape[i]) return 0;
  std::size_t end = kShape.size();
  if (end < rest.size() && rest[end] == '.') {
    ++end;
    while (end < rest.size() && is_digit(rest[end])) ++end;
  }
  if (end < rest.size() && rest[end] == 'Z') return end + 1;
  if (end + 6 <= rest.size() && (rest[end] == '+' || rest[end] == '-')) return end + 6;
  return 0;
}

template <class Visit>
void for_each_token(const std::string& line, Visit visit) {
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t length = token_length(line, at);
    if (length == 0) {
      ++at;
      continue;
    }
    visit(at, length);
    at += length;
  }
}

// Replaces the identifiers and times in `lines` that `known` does not hold
// with placeholders, then sorts the lines.
std::vector<std::string> normalized(std::vector<std::string> lines, const std::set<std::string>& known) {
  for (std::string& line : lines) {
    std::string out;
    std::size_t last = 0;
    for_each_token(line, [&](std::size_t at, std::size_t length) {
      const std::string token = line.substr(at, length);
      out.append(line, last, at - last);
      out += known.contains(token) ? token : "<fresh>";
      last = at + length;
    });
    out.append(line, last);
    line = std::move(out);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::set<std::string> tokens_of(const std::vector<std::string>& lines) {
  std::set<std::string> found;
  for (const std::string& line : lines)
    for_each_token(line, [&](std::size_t at, std::size_t length) { found.insert(line.substr(at, length)); });
  return found;
}

// Whether a failure is one the store classifies for its callers.
bool classified(const StorageError& error) {
  return error.code() == StorageErrc::Sqlite && error.failure_kind() != StorageFailureKind::None &&
         error.failure_kind() != StorageFailureKind::Other;
}

template <class T>
std::optional<StorageError> error_of(const StorageResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// One operation under test. `seed` makes the starting store at the path it is
// given (the fault VFS passes everything through then). `run` performs the
// operation on a copy of it, calling `arm` right before the step that may
// fail; it returns the operation's error, if any.
struct Scenario {
  std::string name;
  std::function<void(const fs::path& file)> seed;
  std::function<std::optional<StorageError>(const fs::path& file, const std::function<void()>& arm)> run;
  // At most this many points per kind of fault: when the operation makes more
  // calls of a kind, the points are spread evenly over them.
  std::int64_t budget = 25;
  // States besides "before" and "after" a failure may leave, made by these
  // functions on a copy of the seed (for an open: migrated, no records yet).
  std::vector<std::function<void(const fs::path& file)>> intermediate = {};
};

class FaultInjection : public ::testing::Test {
 protected:
  FaultInjection() : m_vfs(/*make_default=*/true) {}

  fs::path fresh_copy(const fs::path& seed_dir) {
    const fs::path dir = m_dir.path() / ("run-" + std::to_string(m_runs++));
    fs::copy(seed_dir, dir, fs::copy_options::recursive);
    return dir / kStoreFile;
  }

  // Runs the whole loop for one scenario; prints the failure points per kind.
  void exercise(const Scenario& scenario) {
    const fs::path seed_dir = m_dir.path() / ("seed-" + std::to_string(m_runs++));
    fs::create_directories(seed_dir);
    scenario.seed(seed_dir / kStoreFile);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    std::string problem;
    const auto before_raw = dump_store(fresh_copy(seed_dir), problem);
    ASSERT_TRUE(before_raw) << scenario.name << ": seed: " << problem;
    const std::set<std::string> known = tokens_of(*before_raw);
    const auto before = normalized(*before_raw, known);

    std::vector<std::vector<std::string>> accepted = {before};
    for (const auto& make : scenario.intermediate) {
      const fs::path file = fresh_copy(seed_dir);
      make(file);
      const auto state = dump_store(file, problem);
      ASSERT_TRUE(state) << scenario.name << ": intermediate: " << problem;
      accepted.push_back(normalized(*state, known));
    }
    const fs::path reference = fresh_copy(seed_dir);
    const auto reference_error = scenario.run(
        reference, [&] { m_vfs.arm(FaultKind::Write, std::numeric_limits<std::int64_t>::max()); });
    m_vfs.disarm();
    std::map<FaultKind, std::int64_t> totals;
    for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Lock, FaultKind::PowerCut})
      totals[kind] = m_vfs.calls(kind);
    ASSERT_FALSE(reference_error) << scenario.name << ": " << reference_error->message();
    const auto after_raw = dump_store(reference, problem);
    ASSERT_TRUE(after_raw) << scenario.name << ": after: " << problem;
    const auto after = normalized(*after_raw, known);
    ASSERT_NE(before, after) << scenario.name << " changes nothing";
    accepted.push_back(after);

    std::string summary;
    for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Lock, FaultKind::PowerCut}) {
      const std::int64_t total = totals[kind];
      std::int64_t points = 0;
      bool finished = false;
      // Every point up to the budget, else the budget spread from the first
      // call to the last; then on past the last until the fault no longer
      // fires (the operation may make more calls when a fault made it retry).
      std::vector<std::int64_t> probes;
      for (std::int64_t k = 0; k < std::min(total, scenario.budget); ++k)
        probes.push_back(total <= scenario.budget ? k + 1 : 1 + k * (total - 1) / (scenario.budget - 1));
      for (std::int64_t n = total + 1; n <= total + 100; ++n) probes.push_back(n);
      for (std::int64_t n : probes) {
        if (finished) break;
        const fs::path file = fresh_copy(seed_dir);
        const auto error = scenario.run(file, [&] { m_vfs.arm(kind, n); });
        const bool fired = m_vfs.fired();
        if (kind == FaultKind::PowerCut && fired)
          m_vfs.restore_after_power_cut();
        else
          m_vfs.disarm();
        const std::string where = fmt::format("{}: {} #{}", scenario.name, fault_kind_name(kind), n);
        if (!fired) {
          finished = true;
          ASSERT_FALSE(error) << where << ": failed without a fault: " << error->debug_string();
        } else {
          ++points;
          if (error) {
            EXPECT_TRUE(classified(*error)) << where << ": " << error->debug_string();
          }
        }
        const auto state = dump_store(file, problem);
        ASSERT_TRUE(state) << where << ": " << problem;
        const auto observed = normalized(*state, known);
        if (!fired || (!error && kind != FaultKind::PowerCut)) {
          EXPECT_EQ(observed, after) << where << ": succeeded but the store does not hold its result";
        } else {
          EXPECT_TRUE(std::find(accepted.begin(), accepted.end(), observed) != accepted.end())
              << where << ": the store holds a state that is neither before nor after";
        }
        if (::testing::Test::HasFailure()) return;
        std::error_code ec;
        fs::remove_all(file.parent_path(), ec);
      }
      EXPECT_TRUE(finished) << scenario.name << ": " << fault_kind_name(kind) << " loop did not end";
      summary += fmt::format(" {}={}/{}", fault_kind_name(kind), points, totals[kind]);
      RecordProperty(fmt::format("{} {}", scenario.name, fault_kind_name(kind)), static_cast<int>(points));
    }
    std::cout << "[ fault points ] " << scenario.name << ":" << summary << "\n";
  }

  TempDirectory m_dir;
  FaultVfs m_vfs;
  int m_runs = 0;
};

// A store with two documents of three paragraphs ("doc-a", "doc-b"), its
// defaults, and one notebook; closed cleanly.
ProfileStore open_store(const fs::path& file) {
  auto store = ProfileStore::open_durable(file, RecoverInterruptedWork::No);
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

core::model::Document make_doc(ProfileStore& store, std::string id) {
  core::model::Blocks blocks;
  for (int i = 0; i < 3; ++i) {
    core::model::BlockContent content;
    content.content = "paragraph " + std::to_string(i) + " of " + id;
    blocks.push_back(*core::model::Block::with_id(id + "-b" + std::to_string(i), std::move(content)));
  }
  auto document = core::model::Document::create(store.bootstrap_state().workspace_id, "Doc " + id, blocks);
  document.id = std::move(id);
  document.created_at = core::Timestamp::from_unix(kFixedSecond);
  document.updated_at = document.created_at;
  return document;
}

void seed_documents(const fs::path& file) {
  ProfileStore store = open_store(file);
  auto written = store_write_transaction(store, [&](Database& db) -> StorageResult<void> {
    for (const char* id : {"doc-a", "doc-b"}) {
      const core::model::Document document = make_doc(store, id);
      TRY(insert_document(db, document, DocumentRole::Ordinary));
      TRY(persist_blocks(db, document, document.updated_at));
    }
    return {};
  });
  if (!written) ADD_FAILURE() << written.error().message();
}

core::patch::ChangeSet edit_of(const ProfileStore& store, const core::model::Document& document,
                               std::string change_id) {
  core::model::BlockContent replacement;
  replacement.content = "edited paragraph";
  core::patch::ChangeSet change;
  change.id = std::move(change_id);
  change.workspace_id = document.workspace_id;
  change.document_id = document.id;
  change.device_id = store.bootstrap_state().device_id;
  change.base_revision = document.revision;
  change.operations = {
      core::patch::ReplaceBlock{document.blocks[1].id, document.blocks[1].content_hash, replacement}};
  change.created_at = core::Timestamp::from_unix(kFixedSecond, 5);
  return change;
}

const ChangeClock& fixed_clock() {
  static const ChangeClock clock = [] { return core::Timestamp::from_unix(kFixedSecond + 60); };
  return clock;
}

// Opens the copy, arms, runs `op` on the store, closes.
template <class Op>
std::optional<StorageError> on_store(const fs::path& file, const std::function<void()>& arm, Op op) {
  ProfileStore store = open_store(file);
  arm();
  return op(store);
}

TEST_F(FaultInjection, ApplyingAChange) {
  exercise({"apply change", seed_documents, [](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [](ProfileStore& store) {
                const core::model::Document document = *store.get_document("doc-a");
                return error_of(store.change_log().apply_change(
                    edit_of(store, document, "11111111-1111-4111-8111-111111111111"), fixed_clock()));
              });
            }});
}

TEST_F(FaultInjection, Undo) {
  const auto seed = [](const fs::path& file) {
    seed_documents(file);
    ProfileStore store = open_store(file);
    const core::model::Document document = *store.get_document("doc-a");
    auto applied = store.change_log().apply_change(
        edit_of(store, document, "22222222-2222-4222-8222-222222222222"), fixed_clock());
    if (!applied) ADD_FAILURE() << applied.error().message();
  };
  exercise({"undo", seed, [](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [](ProfileStore& store) {
                return error_of(store.change_log().undo_change(
                    "doc-a", "22222222-2222-4222-8222-222222222222", fixed_clock()));
              });
            }});
}

TEST_F(FaultInjection, ABatch) {
  exercise({"archive batch", seed_documents, [](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [](ProfileStore& store) {
                return error_of(store.documents().archive_documents({"doc-a", "doc-b"}));
              });
            }});
}

TEST_F(FaultInjection, QuickCapture) {
  exercise({"quick capture", seed_documents, [](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [](ProfileStore& store) {
                QuickCapture capture;
                capture.capture_id = "33333333-3333-4333-8333-333333333333";
                capture.content = "a captured **note**";
                capture.captured_at = core::Timestamp::from_unix(kFixedSecond);
                capture.source_application = "tests";
                return error_of(store.quick_capture().append_quick_capture_to_inbox(capture));
              });
            }});
}

TEST_F(FaultInjection, InsertingAnAttachment) {
  exercise(
      {"attachment", seed_documents, [](const fs::path& file, const std::function<void()>& arm) {
         return on_store(file, arm, [](ProfileStore& store) {
           const core::model::Document document = *store.get_document("doc-a");
           DocumentAttachment attachment;
           attachment.id = "44444444-4444-4444-8444-444444444444";
           core::model::BlockContent content;
           content.kind = core::model::BlockKind::Image;
           content.properties.mutable_value() = {{"attachmentId", attachment.id}, {"mediaType", "image/png"}};
           core::model::Block block = *core::model::Block::with_id("image-block", content);
           core::patch::ChangeSet change = edit_of(store, document, "55555555-5555-4555-8555-555555555555");
           change.operations = {
               core::patch::InsertBlock{document.blocks[0].id, document.blocks[0].content_hash, block}};
           attachment.workspace_id = document.workspace_id;
           attachment.document_id = document.id;
           attachment.block_id = block.id;
           attachment.local_path = "66666666-6666-4666-8666-666666666666.attachment";
           attachment.content_hash = std::string(64, 'a');
           attachment.byte_size = 1024;
           attachment.media_type = "image/png";
           return error_of(store.attachments().apply_change_with_attachment(change, attachment));
         });
       }});
}

TEST_F(FaultInjection, NotebookOperations) {
  const auto seed = [](const fs::path& file) {
    seed_documents(file);
    ProfileStore store = open_store(file);
    auto created = store.notebooks().create_notebook(store.bootstrap_state().workspace_id, "Projects");
    if (!created) ADD_FAILURE() << created.error().message();
  };
  const auto notebook_id = [](ProfileStore& store) {
    return store.notebooks().list_notebooks(store.bootstrap_state().workspace_id)->at(0).id;
  };
  exercise({"notebook create", seed_documents, [](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [](ProfileStore& store) {
                return error_of(
                    store.notebooks().create_notebook(store.bootstrap_state().workspace_id, "Ideas"));
              });
            }});
  exercise({"notebook move", seed, [&](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [&](ProfileStore& store) {
                const std::string id = notebook_id(store);
                return error_of(store.notebooks().move_documents_to_notebook(
                    store.bootstrap_state().workspace_id, {"doc-a", "doc-b"}, id));
              });
            }});
  exercise({"notebook delete", seed, [&](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [&](ProfileStore& store) {
                const std::string id = notebook_id(store);
                return error_of(store.notebooks().delete_notebook(store.bootstrap_state().workspace_id, id));
              });
            }});
}

// The migration from each older version to the current one is one
// transaction: a database at version v (as release v left it) either stays at
// v or reaches the current version.
class MigrationFaults : public FaultInjection, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(MigrationFaults, MigrationFromAnOlderVersion) {
  const std::uint32_t version = GetParam();
  const auto seed = [version](const fs::path& file) {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_OK(db->execute("PRAGMA journal_mode = WAL"));
    ASSERT_OK(migrate_to(*db, version));
  };
  exercise({fmt::format("migration from v{}", version), seed,
            [](const fs::path& file, const std::function<void()>& arm) -> std::optional<StorageError> {
              auto db = Database::open(file, OpenMode::ReadWrite, OpenOptions{FaultVfs::kName});
              if (!db) return db.error();
              if (auto settings = db->execute("PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 5000;");
                  !settings)
                return settings.error();
              arm();
              return error_of(migrate(*db));
            },
            /*budget=*/3});
}

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang through
// __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIGRATION_FAULTS_CLANG_ASAN 1
#endif
#endif
#ifndef MIGRATION_FAULTS_CLANG_ASAN
#define MIGRATION_FAULTS_CLANG_ASAN 0
#endif

// The starting versions: every one in an ordinary build. Under
// AddressSanitizer, where these cases took about a quarter of all the tests'
// time, three: the oldest (its migration runs every step, so each step's
// code and the failure paths run instrumented), the newest (the last step
// alone) and one between.
std::vector<std::uint32_t> migration_fault_start_versions() {
  std::vector<std::uint32_t> versions;
#if defined(__SANITIZE_ADDRESS__) || MIGRATION_FAULTS_CLANG_ASAN
  versions = {1, kSchemaVersion / 2, kSchemaVersion - 1};
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
#else
  for (std::uint32_t version = 1; version < kSchemaVersion; ++version) versions.push_back(version);
#endif
  return versions;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, MigrationFaults, ::testing::ValuesIn(migration_fault_start_versions()));

// Opening a store left by an older release: the backup beside it, the
// migration, the default records. A failure leaves the file at its old
// version, migrated without the records (the next open writes them), or
// complete.
TEST_P(MigrationFaults, OpeningAStoreOfAnOlderVersion) {
  const std::uint32_t version = GetParam();
  const auto seed = [version](const fs::path& file) {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_OK(db->execute("PRAGMA journal_mode = WAL"));
    ASSERT_OK(migrate_to(*db, version));
  };
  const auto migrated_only = [](const fs::path& file) {
    auto db = Database::open(file, OpenMode::ReadWrite);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_OK(migrate(*db));
  };
  exercise({fmt::format("open v{} store", version),
            seed,
            [](const fs::path& file, const std::function<void()>& arm) -> std::optional<StorageError> {
              arm();
              return error_of(ProfileStore::open_durable(file, RecoverInterruptedWork::Yes));
            },
            /*budget=*/2,
            {migrated_only}});
}

// A store with one pending library source that a mirror upload was queued for.
void seed_library_source(const fs::path& file) {
  seed_documents(file);
  ProfileStore store = open_store(file);
  const auto created = store.sources().create_source_file(
      pending_source(store, "library.txt", core::source::SourceLifecycle::WorkspaceKnowledge));
  if (!created) ADD_FAILURE() << created.error().message();
  if (!created) return;
  const auto queued = store.cloud_mirrors().queue_source_cloud_mirror(created->id, "org_1");
  if (!queued) ADD_FAILURE() << queued.error().message();
}

TEST_F(FaultInjection, StoringSourceChunks) {
  exercise({"source chunks", seed_library_source, [](const fs::path& file, const std::function<void()>& arm) {
              return on_store(file, arm, [](ProfileStore& store) {
                const std::string id =
                    store.sources().list_source_files(store.bootstrap_state().workspace_id)->at(0).id;
                return error_of(store.sources().replace_source_chunks(
                    id, chunks_for(id, 3), core::source::SourceExtractionStrategy::ChunkedRetrieval));
              });
            }});
}

TEST_F(FaultInjection, ClaimingCloudMirrorWork) {
  exercise(
      {"cloud mirror claim", seed_library_source, [](const fs::path& file, const std::function<void()>& arm) {
         return on_store(file, arm, [](ProfileStore& store) {
           return error_of(store.cloud_mirrors().claim_next_cloud_mirror_work());
         });
       }});
}

TEST_F(FaultInjection, OpeningANewStore) {
  // Opening commits the migration and the default records in transactions of
  // their own: a failure between them leaves a migrated file without the
  // records, which the next open completes.
  const auto migrated_only = [](const fs::path& file) {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_OK(db->execute("PRAGMA journal_mode = WAL"));
    ASSERT_OK(migrate(*db));
  };
  exercise({"open new store",
            [](const fs::path& file) { ASSERT_TRUE(Database::open(file)); },
            [](const fs::path& file, const std::function<void()>& arm) -> std::optional<StorageError> {
              arm();
              return error_of(ProfileStore::open_durable(file, RecoverInterruptedWork::Yes));
            },
            /*budget=*/10,
            {migrated_only}});
}

}  // namespace
}  // namespace orvo::storage::testing
