/*
 * Checks which discovery records a workspace task scope accepts and which message it gives when it
 * refuses one. Each table row edits a fresh valid scope and discovery pair, the test attaches the
 * edited discovery through with_workspace_discovery, and the outcome is compared as text, with
 * "ok" standing for success. Accepted results are also compared with the input and validated a
 * second time. A separate test covers when a scope counts as carrying discovery data at all.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/scope/task_scope.h"
#include "tests/core/scope/scope_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::scope {
namespace {

using namespace testing;

// Several different breaches share each of these texts, so a row that expects one must break a
// single rule or the test could pass for the wrong reason.
const std::string kBounded = "workspace discovery must use one bounded local collection";
const std::string kQueries = "workspace discovery queries must be unique, normalized, and bounded";
const std::string kApprovals = "workspace discovery approvals must refer to discovered candidates";
const std::string kReadSources =
    "workspace read sources must come from the initial candidates, pinned documents, or one-time approvals";

// A workspace scope reading sources a and b and writing the output o.
TaskScope workspace_scope() {
  TaskScope s;
  s.task_id = "t";
  s.instruction = "i";
  s.level = ScopeLevel::Workspace;
  // The output o is readable too but is not a discovery candidate. The base row still passes, so
  // the read source rule does not count the written document.
  s.read_scope.note_ids = {"a", "b", "o"};
  s.write_scope.note_ids = {"o"};
  return s;
}

// Candidates a, b, c; a is an initial candidate, b pinned.
DiscoveryScope discovery() {
  // c is deliberately neither initial, pinned nor approved, which lets rows approve it, read it
  // without approval, or approve it without reading it.
  return DiscoveryScope::for_workspace("w", "query", {}, {"a", "b", "c"}, {"a"}, {"b"}, {});
}

// numbered("c", 3) gives c0, c1 and c2, which never collide with the plain ids a, b and c.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(std::string(prefix) + std::to_string(i));
  return ids;
}

// change edits both objects in place, so a row can break the scope, the discovery or the two
// together.
struct Row {
  std::string name;
  std::function<void(TaskScope&, DiscoveryScope&)> change;
  std::string expected;  // "ok" or the bare message
};

std::vector<Row> rows() {
  return {
      {"base passes", [](TaskScope&, DiscoveryScope&) {}, "ok"},
      {"document level", [](TaskScope& s, DiscoveryScope&) { s.level = ScopeLevel::Document; },
       "workspace discovery is valid only for a workspace task"},
      {"document level before content",
       [](TaskScope& s, DiscoveryScope& d) {
         // An empty discovery breaks the content rules as well; getting the level message shows
         // that the level is checked first.
         s.level = ScopeLevel::Document;
         d = DiscoveryScope{};
       },
       "workspace discovery is valid only for a workspace task"},
      {"two collections", [](TaskScope&, DiscoveryScope& d) { d.collection_ids.push_back("v"); }, kBounded},
      {"blank collection", [](TaskScope&, DiscoveryScope& d) { d.collection_ids = {" "}; }, kBounded},
      {"missing maxResults", [](TaskScope&, DiscoveryScope& d) { d.max_results.reset(); }, kBounded},
      {"maxResults 20", [](TaskScope&, DiscoveryScope& d) { d.max_results = 20; }, kBounded},
      {"five valid queries",
       [](TaskScope&, DiscoveryScope& d) {
         // The base query plus these four makes five. All are distinct and well formed, so only
         // the count is over the limit.
         d.additional_queries = {"q1", "q2", "q3", "q4"};
       },
       kBounded},
      {"four queries without query",
       [](TaskScope&, DiscoveryScope& d) {
         // Without the main query the same four pass, so the limit of four covers the main and
         // additional queries together.
         d.query.reset();
         d.additional_queries = {"q1", "q2", "q3", "q4"};
       },
       "ok"},
      {"no query at all", [](TaskScope&, DiscoveryScope& d) { d.query.reset(); }, "ok"},
      {"trailing whitespace", [](TaskScope&, DiscoveryScope& d) { d.query = "q "; }, kQueries},
      {"blank query", [](TaskScope&, DiscoveryScope& d) { d.query = ""; }, kQueries},
      {"NUL in a query", [](TaskScope&, DiscoveryScope& d) { d.query = std::string("a\0b", 3); }, kQueries},
      {"512-byte query", [](TaskScope&, DiscoveryScope& d) { d.query = std::string(512, 'q'); }, "ok"},
      {"513-byte query", [](TaskScope&, DiscoveryScope& d) { d.query = std::string(513, 'q'); }, kQueries},
      {"a query repeated", [](TaskScope&, DiscoveryScope& d) { d.additional_queries = {"query"}; }, kQueries},
      {"no candidates",
       [](TaskScope&, DiscoveryScope& d) {
         // The initial and pinned lists are emptied too, since their ids would otherwise refer to
         // documents that are no longer candidates.
         d.candidate_note_ids.clear();
         d.initial_candidate_note_ids.clear();
         d.pinned_note_ids.clear();
       },
       "workspace discovery must retain 1 to 64 candidates"},
      {"64 candidates",
       [](TaskScope&, DiscoveryScope& d) {
         // 61 generated ids plus a, b and c make 64, the largest accepted count. Keeping a and b
         // leaves the initial and pinned ids valid.
         d.candidate_note_ids = numbered("c", 61);
         d.candidate_note_ids.insert(d.candidate_note_ids.end(), {"a", "b", "c"});
       },
       "ok"},
      {"65 candidates",
       [](TaskScope&, DiscoveryScope& d) {
         // One more generated id gives 62 + 3 = 65, just over the limit.
         d.candidate_note_ids = numbered("c", 62);
         d.candidate_note_ids.insert(d.candidate_note_ids.end(), {"a", "b", "c"});
       },
       "workspace discovery must retain 1 to 64 candidates"},
      {"duplicate candidate", [](TaskScope&, DiscoveryScope& d) { d.candidate_note_ids.push_back("a"); },
       "candidate document IDs must be non-empty and unique"},
      {"blank initial candidate",
       [](TaskScope&, DiscoveryScope& d) { d.initial_candidate_note_ids.push_back(""); },
       "initial candidate document IDs must be non-empty and unique"},
      {"duplicate pinned before the candidate count",
       [](TaskScope&, DiscoveryScope& d) {
         // This also exceeds 64 candidates and drops a and b from them, yet the repeated pinned id
         // is what gets reported.
         d.candidate_note_ids = numbered("c", 70);
         d.pinned_note_ids = {"b", "b"};
       },
       "pinned document IDs must be non-empty and unique"},
      {"duplicate approved expansion",
       [](TaskScope&, DiscoveryScope& d) {
         d.approved_expansion_note_ids = {"c", "c"};
       },
       "approved expansion document IDs must be non-empty and unique"},
      {"17 initial candidates",
       [](TaskScope&, DiscoveryScope& d) {
         // 16 generated ids plus a make 17 initial candidates. All of them are among the
         // candidates, so the message comes from the size limit and not from a stray id.
         d.candidate_note_ids = numbered("c", 20);
         d.candidate_note_ids.insert(d.candidate_note_ids.end(), {"a", "b"});
         d.initial_candidate_note_ids = numbered("c", 16);
         d.initial_candidate_note_ids.push_back("a");
       },
       kApprovals},
      {"16 initial candidates",
       [](TaskScope&, DiscoveryScope& d) {
         // 15 + 1 = 16 is accepted. c0 to c14 are not in the read scope, so initial candidates may
         // stay unread, unlike pinned and approved ones.
         d.candidate_note_ids = numbered("c", 20);
         d.candidate_note_ids.insert(d.candidate_note_ids.end(), {"a", "b"});
         d.initial_candidate_note_ids = numbered("c", 15);
         d.initial_candidate_note_ids.push_back("a");
       },
       "ok"},
      {"initial candidate not a candidate",
       [](TaskScope&, DiscoveryScope& d) { d.initial_candidate_note_ids = {"x"}; }, kApprovals},
      {"approved expansion also pinned",
       [](TaskScope&, DiscoveryScope& d) { d.approved_expansion_note_ids = {"b"}; }, kApprovals},
      {"approved expansion also initial",
       [](TaskScope&, DiscoveryScope& d) { d.approved_expansion_note_ids = {"a"}; }, kApprovals},
      {"approved expansion read",
       [](TaskScope& s, DiscoveryScope& d) {
         // Approval and reading must go together: the rows below show that either one without the
         // other is refused.
         d.approved_expansion_note_ids = {"c"};
         s.read_scope.note_ids = {"a", "b", "c", "o"};
       },
       "ok"},
      {"only the output is read", [](TaskScope& s, DiscoveryScope&) { s.read_scope.note_ids = {"o"}; },
       kReadSources},
      {"pinned document not read",
       [](TaskScope& s, DiscoveryScope&) {
         s.read_scope.note_ids = {"a", "o"};
       },
       kReadSources},
      {"read source merely a candidate",
       [](TaskScope& s, DiscoveryScope&) {
         s.read_scope.note_ids = {"a", "b", "c", "o"};
       },
       kReadSources},
      {"approved expansion not read",
       [](TaskScope&, DiscoveryScope& d) { d.approved_expansion_note_ids = {"c"}; }, kReadSources},
  };
}

TEST(ScopeDiscovery, BoundsAndMessagesInOrder) {
  for (const Row& row : rows()) {
    // Both objects are rebuilt for each row because the edits are made in place and the scope is
    // then moved from.
    TaskScope scope = workspace_scope();
    DiscoveryScope d = discovery();
    row.change(scope, d);
    auto result = std::move(scope).with_workspace_discovery(d);
    // Rows hold the bare message; the common prefix is added here, except for "ok", which
    // scope_error returns on success.
    const std::string expected = row.expected == "ok" ? "ok" : invalid_text(row.expected);
    EXPECT_EQ(scope_error(result), expected) << row.name;
    if (result) {
      EXPECT_EQ(result->discovery_scope, d) << row.name;
      EXPECT_EQ(scope_error(result->validate_workspace_discovery()), "ok") << row.name;
    }
  }
}

TEST(ScopeDiscovery, AuditIsAnyFieldSet) {
  TaskScope scope = workspace_scope();
  EXPECT_FALSE(scope.has_workspace_discovery_audit());
  // Each entry fills one field of an otherwise empty discovery. An empty query and a max_results
  // of 0 still count, because presence matters and not whether the value is valid.
  const std::vector<std::function<void(DiscoveryScope&)>> single_fields = {
      [](DiscoveryScope& d) { d.collection_ids = {"w"}; },
      [](DiscoveryScope& d) { d.query = ""; },
      [](DiscoveryScope& d) { d.max_results = 0; },
      [](DiscoveryScope& d) { d.additional_queries = {"q"}; },
      [](DiscoveryScope& d) { d.candidate_note_ids = {"a"}; },
      [](DiscoveryScope& d) { d.initial_candidate_note_ids = {"a"}; },
      [](DiscoveryScope& d) { d.pinned_note_ids = {"a"}; },
      [](DiscoveryScope& d) { d.approved_expansion_note_ids = {"a"}; },
  };
  for (std::size_t i = 0; i < single_fields.size(); ++i) {
    // A new copy each time keeps fields from piling up; otherwise the first one set would make
    // every later check pass.
    TaskScope with_field = scope;
    single_fields[i](with_field.discovery_scope);
    EXPECT_TRUE(with_field.has_workspace_discovery_audit()) << i;
  }
}

}  // namespace
}  // namespace orvo::core::scope
