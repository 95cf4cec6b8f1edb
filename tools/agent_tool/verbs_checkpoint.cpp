// `checkpoint decode|validate [--db F --run R]`: the runtime checkpoint of a
// stored run (or, for decode without --db, a payload given on stdin).
// decode prints the checkpoint re-encoded as compact JSON, validate prints
// "ok"; both print "InvalidCheckpoint" when the checkpoint is refused.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace dar = desktop::document_agent_runtime;

// The single answer to an argument error, whichever rule of read_checkpoint_target was broken.
constexpr std::string_view kCheckpointUsage = "checkpoint takes decode|validate [--db F --run R]";

// What read_checkpoint_target lets through: db and run_id are both set or both empty, and both
// empty only for decode. checkpoint_verb relies on this and tests db alone before it uses run_id.
struct CheckpointTarget {
  std::string op;
  std::optional<std::string> db;
  std::optional<std::string> run_id;
};

std::expected<CheckpointTarget, std::string> read_checkpoint_target(std::span<const std::string_view> args) {
  if (args.empty() || (args[0] != "decode" && args[0] != "validate")) {
    return std::unexpected(std::string(kCheckpointUsage));
  }
  CheckpointTarget target;
  target.op = std::string(args[0]);
  std::size_t at = 1;
  // Takes the words after the op in pairs and stops when no full pair is left. For "decode --db F
  // --run R" at goes 1, 3, 5 and ends on the size, 5.
  for (; at + 1 < args.size(); at += 2) {
    if (args[at] == "--db") {
      target.db = std::string(args[at + 1]);
    } else if (args[at] == "--run") {
      target.run_id = std::string(args[at + 1]);
    } else {
      return std::unexpected(std::string(kCheckpointUsage));
    }
  }
  // A flag without its value leaves at short of the end: "decode --db F --run" has 4 words and at
  // stops at 3. One flag without the other is refused too, and so is validate without a store.
  if (at != args.size() || target.db.has_value() != target.run_id.has_value() ||
      (target.op == "validate" && !target.db)) {
    return std::unexpected(std::string(kCheckpointUsage));
  }
  return target;
}

// A refusal becomes the verb's output, not its error, so a caller comparing output sees the
// refusal's name as an ordinary result. Encoding can be refused as well as decoding.
std::string encoded_or_refusal(const dar::RunnerResult<dar::DocumentAgentRuntimeCheckpoint>& checkpoint) {
  if (!checkpoint) return std::string(dar::runner_error_name(checkpoint.error())) + "\n";
  auto text = dar::checkpoint_text(*checkpoint);
  if (!text) return std::string(dar::runner_error_name(text.error())) + "\n";
  return *text + "\n";
}

VerbResult checkpoint_verb(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  const CheckpointTarget target = TRY(read_checkpoint_target(args));
  if (!target.db) {
    out = encoded_or_refusal(dar::decode_checkpoint_text(input));
    return {};
  }
  // Opening a missing path would create a store there; a reader creates nothing.
  std::error_code missing;
  if (!std::filesystem::is_regular_file(*target.db, missing)) {
    return std::unexpected("no store file at " + *target.db);
  }
  auto store = TRY(or_message(storage::ProfileStore::open_durable(std::filesystem::path(*target.db),
                                                                  storage::RecoverInterruptedWork::No)));
  const auto detail = TRY(or_message(storage::AgentRunStore(store).get_document_agent_run(*target.run_id)));
  // Kept as a result and not unwrapped with TRY, since a refused checkpoint is something to print,
  // while a missing store or run is an error.
  const auto checkpoint = dar::decode_checkpoint(detail);
  if (target.op == "decode") {
    out = encoded_or_refusal(checkpoint);
    return {};
  }
  if (!checkpoint) {
    out = std::string(dar::runner_error_name(checkpoint.error())) + "\n";
    return {};
  }
  // Validation checks the checkpoint against the run it was read from, which is why validate has
  // no stdin form.
  const auto valid = dar::validate_checkpoint(*checkpoint, detail);
  out = valid ? std::string("ok\n") : std::string(dar::runner_error_name(valid.error())) + "\n";
  return {};
}

// Nothing refers to this object by name; constructing it ties the word to the function. The unit
// exports no symbol, so a linker would leave it out of a plain static library: it has to be linked
// in as an object.
const VerbRegistration kCheckpoint{{"checkpoint", "decode|validate [--db F --run R]",
                                    "the runtime checkpoint of a stored run (decode: of the payload on stdin "
                                    "without --db): re-encoded, ok, or InvalidCheckpoint",
                                    checkpoint_verb}};

}  // namespace
}  // namespace orvo::devtool
