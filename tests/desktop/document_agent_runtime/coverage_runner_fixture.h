#pragma once
// Full-coverage runs over the run loop's store file: full-coverage questions
// over "d1" (and source files as further references), a scripted model that
// plays the coverage oracle, mistakes spent one by one where a phase can show
// them, the ledger's rows before every model call, and a way to rewrite the
// stored checkpoint as another program would.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/resource_workspace/resource_selection.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "tests/desktop/document_agent_runtime/runner_fixture.h"
#include "tests/support/coverage_oracle.h"

namespace orvo::desktop::document_agent_runtime::testing {

using ::orvo::testing::CoverageOracleFault;

struct CoverageReference {
  core::source::SourceFile file;
  core::resource_workspace::ResourceRequirement requirement =
      core::resource_workspace::ResourceRequirement::Required;
};

class CoverageRunnerTest : public RunnerTest {
 protected:
  // Task `task_id`: a question over "d1" and `references`, with its frozen
  // selection (full coverage unless `policy` says otherwise).
  void add_question(std::string question, std::string task_id = "q",
                    const std::vector<CoverageReference>& references = {},
                    core::resource_workspace::ResourceRetrievalPolicy policy =
                        core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst) {
    namespace rws = core::resource_workspace;
    const core::model::Document d1 = MUST(store->get_document("d1"));
    auto scope =
        MUST(core::scope::TaskScope::for_document_read(task_id, std::move(question), d1, clock.clock()));
    std::vector<rws::ResourceSelectionReference> selected;
    for (const auto& reference : references) {
      scope.read_scope.source_file_ids.push_back(reference.file.id);
      scope.read_scope.frozen_source_files.push_back(
          core::scope::FrozenSourceFile::from_source(reference.file));
      selected.push_back({rws::ResourceObjectRef::source_file(reference.file.id), reference.requirement});
    }
    const auto task = add_task(task_id, scope, core::task::TaskPurpose::Conversation, std::string("d1"),
                               core::task::TaskExecutionMode::DocumentLoopV1);
    const std::optional<rws::CoverageSchemaRef> schema = policy == rws::ResourceRetrievalPolicy::CoverageFirst
                                                             ? std::optional(rws::CoverageSchemaRef{})
                                                             : std::nullopt;
    const auto selection = MUST(
        rws::ResourceSelection::create(task.scope, "d1", policy, schema, std::move(selected), clock.clock()));
    storage::Transaction tx = MUST(db().begin_immediate());
    MUST(storage::agent_run_repository::insert_resource_selection(db(), task, selection,
                                                                  "2027-01-01T00:00:00Z", clock.clock()));
    MUST(tx.commit());
  }

  void begin_question(
      core::agent_run::DocumentAgentBudget budget = core::agent_run::DocumentAgentBudget::hard_limits(),
      const std::string& task_id = "q") {
    auto begun = runner().begin(*store, task_id, budget);
    ASSERT_TRUE(begun) << runner_error_name(begun.error());
    run_id = *begun;
    seen_events.clear();
    check_invariants();
  }

  // The oracle answers every call; `faults` are spent one by one where the
  // phase can show them (the call's index kept in `spent_at`), and with
  // `keep_rows` the ledger's rows are kept in `rows_at_call` before each answer.
  ScriptedDocumentAgentModel oracle() {
    ScriptedDocumentAgentModel model;
    model.responder =
        [this](const core::agent_protocol::DocumentAgentModelRequest& request) -> std::optional<std::string> {
      rows_at_call.push_back(keep_rows ? coverage_rows() : std::string());
      const std::string id = "oracle-" + std::to_string(++calls);
      const CoverageOracleFault fault = faults.empty() ? CoverageOracleFault::None : faults.front();
      auto reply = ::orvo::testing::coverage_oracle_calls(request, fault, id);
      if (reply) {
        if (!faults.empty()) {
          faults.pop_front();
          spent_at.push_back(rows_at_call.size() - 1);
        }
      } else {
        reply = ::orvo::testing::coverage_oracle_calls(request, CoverageOracleFault::None, id);
      }
      if (!reply) return std::nullopt;
      return ::orvo::testing::gateway_reply_body(*reply);
    };
    return model;
  }

  std::string coverage_rows() {
    return sqlite(
        "SELECT unit_id || ':' || state || ':' || ifnull(digest_id, '-') FROM task_coverage_units WHERE "
        "run_id = '" +
        run_id +
        "' UNION ALL SELECT fragment_id || ':' || state || ':' || ifnull(digest_id, '-') FROM "
        "task_coverage_fragments WHERE run_id = '" +
        run_id + "'");
  }
  std::string run_state() { return sqlite("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'"); }

  // The stored checkpoint's payload changed by `change`, written back with a
  // matching row hash, as another program holding the file could.
  void rewrite_checkpoint(const std::function<void(nlohmann::json&)>& change) {
    auto checkpoint = stored().checkpoint;
    nlohmann::json payload = checkpoint.payload.value();
    change(payload);
    checkpoint.payload = core::agent_run::JsonPayload(std::move(payload));
    storage::Transaction tx = MUST(db().begin_immediate());
    MUST(storage::agent_run_repository::upsert_checkpoint(db(), checkpoint));
    MUST(tx.commit());
  }

  // A copy of the store file as it is now (by the sqlite3 CLI's backup), and
  // the store file put back from it, opened again.
  void save_store(const std::string& name) {
    sqlite(".backup " + ::orvo::testing::shell_quote((dir.path() / name).string()));
  }
  void restore_store(const std::string& name) {
    reader.reset();
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(dir.path() / (std::string("profile.sqlite") + suffix));
    }
    std::filesystem::copy_file(dir.path() / name, dir.path() / "profile.sqlite");
    reopen_store();
    seen_events.clear();
  }

  std::deque<CoverageOracleFault> faults;
  std::vector<std::size_t> spent_at;
  std::vector<std::string> rows_at_call;
  bool keep_rows = false;
  int calls = 0;
};

}  // namespace orvo::desktop::document_agent_runtime::testing
