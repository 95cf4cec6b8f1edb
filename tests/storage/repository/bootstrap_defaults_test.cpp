#include "storage/repository/bootstrap_defaults.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/profile_store/profile_database.h"
#include "tests/storage/first_value.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

std::string defaults_text_of(Database& db, std::string_view sql) { return testing::first_value(db, sql); }

// What every store holds once a handle exists, checked against the state the
// opening answered.
void expect_defaults_settled(Database& db, const BootstrapState& state) {
  EXPECT_EQ(defaults_text_of(db, "SELECT group_concat(id) FROM workspaces WHERE is_default = 1"),
            state.workspace_id);
  EXPECT_EQ(defaults_text_of(db, "SELECT group_concat(id) FROM devices WHERE is_default = 1"),
            state.device_id);
  EXPECT_EQ(defaults_text_of(db, "SELECT workspace_id || '/' || is_inbox FROM documents WHERE id = '" +
                                     state.inbox_document_id + "'"),
            state.workspace_id + "/1");
}

struct Damage {
  const char* name;
  const char* sql;  // run on a store that holds its defaults
};

// Each leaves something for the defaults step to write; an empty one leaves
// nothing.
const Damage kDamages[] = {
    {"nothing missing", ""},
    {"no workspace marked default", "UPDATE workspaces SET is_default = 0"},
    {"no device", "DELETE FROM devices"},
    {"no device marked default", "UPDATE devices SET is_default = 0"},
    {"no inbox", "DELETE FROM blocks; DELETE FROM documents"},
    {"inbox only in another workspace",
     "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
     "VALUES ('w-late', 'Late', 0, '2999-01-01T00:00:00.000000000Z', 'x');"
     "UPDATE documents SET workspace_id = 'w-late'"},
    {"no workspace at all", "DELETE FROM blocks; DELETE FROM documents; DELETE FROM workspaces"},
};

// Opening writes only what is missing; afterwards an open finds everything in
// place by reading alone, so it succeeds while another connection holds the
// write lock (were it to write, it would wait out the busy timeout and fail).
TEST(BootstrapDefaults, RepairsWhatIsMissingThenSettlesByReadingAlone) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    TempDirectory dir;
    const auto path = dir.file("workspace.sqlite3");
    OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(path));
    Database& db = opened.database;
    const BootstrapState seeded = VALUE_OR_FAIL(bootstrap_defaults(db, system_change_clock()));
    ASSERT_OK(db.execute(damage.sql));

    const BootstrapState repaired = VALUE_OR_FAIL(bootstrap_defaults(db, system_change_clock()));
    expect_defaults_settled(db, repaired);
    if (std::string_view(damage.sql).empty()) {
      EXPECT_EQ(repaired, seeded);
    }

    Database writer = VALUE_OR_FAIL(Database::open(path));
    Transaction lock = VALUE_OR_FAIL(writer.begin_immediate());
    EXPECT_EQ(VALUE_OR_FAIL(bootstrap_defaults(db, system_change_clock())), repaired);
    EXPECT_FALSE(db.in_transaction());
    ASSERT_OK(lock.rollback());
  }
}

TEST(BootstrapDefaults, MarkedWorkspaceIsKeptEvenWhenAnOlderOneExists) {
  TempDirectory dir;
  OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(dir.file("workspace.sqlite3")));
  Database& db = opened.database;
  const BootstrapState seeded = VALUE_OR_FAIL(bootstrap_defaults(db, system_change_clock()));
  ASSERT_OK(
      db.execute("INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
                 "VALUES ('w-old', 'Old', 0, '1999-01-01T00:00:00.000000000Z', 'x')"));
  const BootstrapState state = VALUE_OR_FAIL(bootstrap_defaults(db, system_change_clock()));
  EXPECT_EQ(state, seeded);
  expect_defaults_settled(db, state);
}

}  // namespace
}  // namespace orvo::storage
