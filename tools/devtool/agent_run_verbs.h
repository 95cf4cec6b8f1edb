#pragma once
// The `store` sub-verbs over document-agent run journals
// (verbs_store_agent_runs.cpp). They open the database file themselves, the
// way the store does, and drive the journal's primitives on it.

#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::devtool {

using StorePathVerb = VerbResult (*)(std::string_view path, std::span<const std::string_view> args,
                                     std::string_view input, std::string& out);

// run-detail RUN_ID: the loaded journal's summary, or the load's error text.
// begin-run (a contract on stdin): the run, its "run_created" event and its
// first checkpoint in one transaction; answers the run id.
// run-step RUN_ID enter-model-waiting|checkpoint|fail|cancel: one checked
// step in one transaction; answers the new state.
// Null for any other name.
[[nodiscard]] StorePathVerb agent_run_store_verb(std::string_view name);

// agent-run OP (arguments as one JSON object on stdin): one durable run
// operation on the opened store (verbs_store_agent_run_ops.cpp).
[[nodiscard]] VerbResult store_agent_run_verb(storage::ProfileStore& store,
                                              std::span<const std::string_view> args, std::string_view input,
                                              std::string& out);

// agent-run PATH drive SEND_LOG: the kill test's driver
// (verbs_agent_run_drive.cpp); it opens the store itself, with the run and
// task recovery of the application.
[[nodiscard]] VerbResult drive_agent_run(std::string_view path, std::span<const std::string_view> args,
                                         std::string& out);

}  // namespace orvo::devtool
