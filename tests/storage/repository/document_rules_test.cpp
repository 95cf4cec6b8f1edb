#include "storage/repository/document_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::DocumentStatus;
using core::patch::ChangeActor;
using core::patch::MoveDocument;
using core::patch::PatchOperations;
using core::patch::RenameDocument;
using core::patch::SetDocumentStatus;

class DocumentRulesTest : public testing::ChangeLogTest {
 public:
  const std::string& id(const std::string& name) { return m_ids.at(name); }
  const std::map<std::string, std::string>& ids() const { return m_ids; }

 protected:
  DocumentRulesTest() {
    add_workspace("ws-other");
    for (const char* name :
         {"active", "archived", "deleted", "child", "x", "y", "p1", "p2", "gp-archived", "p-below-archived"})
      m_ids[name] = add_document(name, 1).id;
    m_ids["other"] = add_document("other", 1, "ws-other").id;
    m_ids["inbox"] = store().bootstrap_state().inbox_document_id;
    sql("UPDATE documents SET status_json = '\"archived\"' WHERE id IN ('{}', '{}')", id("archived"),
        id("gp-archived"));
    sql("UPDATE documents SET status_json = '\"deleted\"' WHERE id = '{}'", id("deleted"));
    sql("UPDATE documents SET parent_document_id = '{}' WHERE id = '{}'", id("active"), id("child"));
    sql("UPDATE documents SET parent_document_id = '{}' WHERE id = '{}'", id("y"), id("x"));
    sql("UPDATE documents SET parent_document_id = '{}' WHERE id = '{}'", id("x"), id("y"));
    sql("UPDATE documents SET parent_document_id = '{}' WHERE id = '{}'", id("p1"), id("p2"));
    sql("UPDATE documents SET parent_document_id = '{}' WHERE id = '{}'", id("gp-archived"),
        id("p-below-archived"));
  }

  template <class... Args>
  void sql(fmt::format_string<Args...> format, Args&&... args) {
    ASSERT_OK(db().execute(fmt::format(format, std::forward<Args>(args)...)));
  }
  StorageResult<void> check(const std::string& name, PatchOperations operations,
                            ChangeActor actor = ChangeActor::Human) {
    const auto document = load(name);
    auto change = change_of(document, std::move(operations));
    change.actor = actor;
    return validate_document_operations(db(), document, change);
  }

  core::model::Document load(const std::string& name) {
    auto document = store().get_document(id(name));
    EXPECT_TRUE(document.has_value());
    return document ? *document : core::model::Document{};
  }

 private:
  std::map<std::string, std::string> m_ids;
};

MoveDocument move_below(std::optional<std::string> parent) {
  return MoveDocument{std::nullopt, std::move(parent)};
}
SetDocumentStatus status(DocumentStatus from, DocumentStatus to) { return SetDocumentStatus{from, to}; }

struct RuleCase {
  std::string name;
  std::string document;
  std::function<PatchOperations(DocumentRulesTest&)> operations;
  ChangeActor actor;
  std::string refusal;  // empty: admitted; {name} stands for that document's id
};

TEST_F(DocumentRulesTest, EveryRuleAdmitsOrRefusesWithItsText) {
  using S = DocumentStatus;
  const auto ops = [](PatchOperations list) { return [list](DocumentRulesTest&) { return list; }; };
  const auto with_id = [](std::string name, std::function<PatchOperations(const std::string&)> make) {
    return [name, make](DocumentRulesTest& t) { return make(t.id(name)); };
  };
  const RuleCase cases[] = {
      {"rename of an archived document", "archived", ops({RenameDocument{"archived", "new"}}),
       ChangeActor::Human,
       "invalid local content: inactive document {archived} can only change lifecycle status"},
      {"favourite of a deleted document", "deleted", ops({core::patch::SetDocumentFavorite{false, true}}),
       ChangeActor::Human,
       "invalid local content: inactive document {deleted} can only change lifecycle status"},
      {"deleted to archived by a person", "deleted", ops({status(S::Deleted, S::Archived)}),
       ChangeActor::Human,
       "invalid local content: document {deleted} cannot transition from Deleted to Archived"},
      {"deleted to archived by an undo", "deleted", ops({status(S::Deleted, S::Archived)}), ChangeActor::Undo,
       ""},
      {"deleted to active", "deleted", ops({status(S::Deleted, S::Active)}), ChangeActor::Human, ""},
      {"archived to deleted", "archived", ops({status(S::Archived, S::Deleted)}), ChangeActor::Human, ""},
      {"active to archived", "active", ops({status(S::Active, S::Archived)}), ChangeActor::Human, ""},
      {"stale expected status passes", "deleted", ops({status(S::Active, S::Archived)}), ChangeActor::Human,
       ""},
      {"restore then rename", "archived",
       ops({status(S::Archived, S::Active), RenameDocument{"archived", "back"}}), ChangeActor::Human, ""},
      {"archive then rename", "active",
       ops({status(S::Active, S::Archived), RenameDocument{"active", "late"}}), ChangeActor::Human,
       "invalid local content: inactive document {active} can only change lifecycle status"},
      {"inbox to the top level", "inbox", ops({move_below(std::nullopt)}), ChangeActor::Human,
       "invalid local content: the bootstrap Inbox cannot be moved"},
      {"inbox below a document", "inbox",
       with_id("p1", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human, "invalid local content: the bootstrap Inbox cannot be moved"},
      {"blank parent", "active", ops({move_below(" ")}), ChangeActor::Human,
       "invalid local content: parent document ID cannot be empty"},
      {"below itself", "active",
       with_id("active", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human, "invalid local content: moving document {active} would create a hierarchy cycle"},
      {"below its own child", "active",
       with_id("child", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human, "invalid local content: moving document {active} would create a hierarchy cycle"},
      {"below an existing cycle", "active",
       with_id("x", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human,
       "invalid local content: parent chain for document {active} already contains a cycle"},
      {"below a missing parent", "active", ops({move_below("missing")}), ChangeActor::Human,
       "parent document missing was not found"},
      {"below another workspace", "active",
       with_id("other", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human,
       "invalid local content: parent document {other} does not belong to workspace {ws}"},
      {"below an archived parent", "active",
       with_id("archived", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human, "invalid local content: parent document {archived} is not active"},
      {"below a parent whose ancestor is archived", "active",
       with_id("p-below-archived", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human, "invalid local content: parent document {gp-archived} is not active"},
      {"below an active chain", "active",
       with_id("p2", [](const std::string& p) -> PatchOperations { return {move_below(p)}; }),
       ChangeActor::Human, ""},
      {"to the top level", "child", ops({move_below(std::nullopt)}), ChangeActor::Human, ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(c.document, c.operations(*this), c.actor);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    std::string expected = c.refusal;
    for (const auto& [name, document_id] : ids()) {
      const std::string placeholder = "{" + name + "}";
      for (auto at = expected.find(placeholder); at != std::string::npos; at = expected.find(placeholder))
        expected.replace(at, placeholder.size(), document_id);
    }
    if (auto at = expected.find("{ws}"); at != std::string::npos) expected.replace(at, 4, workspace_id());
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(result.error().code(), expected.starts_with("invalid local content") ? StorageErrc::InvalidData
                                                                                   : StorageErrc::NotFound);
  }
}

TEST_F(DocumentRulesTest, InboxFlagOutsideZeroAndOneIsRefused) {
  sql("PRAGMA ignore_check_constraints = 1");
  sql("UPDATE documents SET is_inbox = 2 WHERE id = '{}'", id("active"));
  sql("PRAGMA ignore_check_constraints = 0");
  const auto result = check("active", {RenameDocument{"active", "new"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "invalid local content: document " + id("active") + " has invalid Inbox state 2");
}

TEST_F(DocumentRulesTest, WritePathRefusesABlockEditOfAnArchivedDocument) {
  const auto archived = VALUE_OR_FAIL(store().get_document(id("archived")));
  const auto result = store().change_log().apply_change(edit(archived, 0, "x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid local content: inactive document " + id("archived") +
                                          " can only change lifecycle status");
  EXPECT_EQ(change_count(), "0");
}

}  // namespace
}  // namespace orvo::storage
