// `agent-run contract` (a contract built from its arguments and the frozen
// scope, written as its compact JSON without a line feed, so that piping it
// through sha256sum gives its hash) and `agent-run hash contract|checkpoint`
// (the record on stdin, read back and hashed).

#include <fmt/format.h>

#include "core/agent_run/run_checkpoint.h"
#include "core/agent_run/run_contract.h"
#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using Args = std::span<const std::string_view>;
using namespace core::agent_run;

// Builds a run contract from JSON, or reads a contract or checkpoint back and prints its hash. For
// a contract, read_contract_input fills a ContractInput, contract_verb hands its members to
// DocumentAgentRunContract with a fixed clock, and the result is written as text. For a hash,
// hash_verb parses the record named by the second argument and asks it for its hash. Nothing is
// kept between calls, and out is assigned only when the step before it succeeded.
struct ContractInput {
  std::string protocol_version;
  std::string run_id;
  std::string task_id;
  std::int64_t attempt = 0;
  core::scope::TaskScope scope;
  DocumentAgentTarget target;
  std::vector<std::string> tools;
  DocumentAgentBudget budget;
  DocumentAgentDeliveryMode delivery = DocumentAgentDeliveryMode::Proposal;
  std::optional<core::Timestamp> now;
};

// {"protocolVersion","runId","taskId","attempt","scope","target",
// "availableTools","budget","deliveryMode"?,"now"?}; now defaults to the
// scope's frozenAt.
core::json::JsonResult<ContractInput> read_contract_input(std::string_view text) {
  // The errors stay JSON errors throughout this function, so TRY needs no or_message here;
  // contract_verb converts them once and puts "input: " in front.
  const core::json::Node root = TRY(core::json::parse(text));
  auto r = TRY(core::json::ObjectReader::open(root, "struct ContractInput", core::json::UnknownKeys::Refuse));
  ContractInput in;
  in.protocol_version = TRY(r.required_string("protocolVersion"));
  in.run_id = TRY(r.required_string("runId"));
  in.task_id = TRY(r.required_string("taskId"));
  in.attempt = TRY(r.required_i64("attempt"));
  const core::json::Node* scope = TRY(r.required("scope"));
  in.scope = TRY(core::scope::read_task_scope(*scope));
  const core::json::Node* target = TRY(r.required("target"));
  in.target = TRY(read_target(*target));
  const core::json::Node* tools = TRY(r.required("availableTools"));
  in.tools = TRY(core::json::read_list(*tools, core::json::read_string));
  const core::json::Node* budget = TRY(r.required("budget"));
  in.budget = TRY(read_budget(*budget));
  // An absent deliveryMode leaves the Proposal default of the struct in place.
  if (const core::json::Node* mode = TRY(r.optional("deliveryMode")))
    in.delivery = TRY(read_delivery_mode(*mode));
  in.now = TRY(r.optional_timestamp("now"));
  // Comes after the optional keys too, since a key not yet asked for would count as unknown.
  TRY(r.finish());
  return in;
}

VerbResult contract_verb(std::string_view input, std::string& out) {
  ContractInput in = TRY(or_message(read_contract_input(input), "input"));
  // Falling back to the scope's frozen time instead of the system clock keeps the contract's time
  // a function of the input, so a repeated run does not differ by the moment it was made.
  const core::Timestamp now = in.now.value_or(in.scope.read_scope.frozen_at);
  // The factory wants a clock, so the chosen time is wrapped in a lambda that answers the same
  // value however often it is called. The scope is passed without a move, unlike the strings,
  // target and tools, which are not needed afterwards.
  const auto contract = TRY(or_message(DocumentAgentRunContract::new_for_protocol(
      std::move(in.protocol_version), std::move(in.run_id), std::move(in.task_id), in.attempt, in.scope,
      std::move(in.target), std::move(in.tools), in.budget, in.delivery, [now] { return now; })));
  out = TRY(or_message(contract_text(contract)));
  return {};
}

// The hash comes from the parsed record, not from the raw input text, so a record that does not
// parse gives an error prefixed with its kind instead of a hash.
VerbResult hash_verb(std::string_view kind, std::string_view input, std::string& out) {
  if (kind == "contract") {
    const auto contract = TRY(or_message(parse_contract(input), "contract"));
    out = TRY(or_message(contract.contract_hash())) + "\n";
    return {};
  }
  if (kind == "checkpoint") {
    const auto checkpoint = TRY(or_message(parse_checkpoint(input), "checkpoint"));
    out = TRY(or_message(checkpoint.checkpoint_hash())) + "\n";
    return {};
  }
  // Reached without looking at the input, so a wrong kind is reported even when the record is
  // malformed as well.
  return std::unexpected(fmt::format("unknown record {}: hash takes contract or checkpoint", kind));
}

const VerbRegistration kAgentRun{
    {"agent-run", "contract | hash contract|checkpoint",
     "document-agent run records: contract (arguments and scope as JSON on stdin; the compact contract "
     "without a line feed), hash contract|checkpoint (the record on stdin; its hash)",
     [](Args args, std::string_view input, std::string& out) -> VerbResult {
       // The exact counts guard the indexing: hash without a kind, or contract with an extra
       // argument, falls through to the usage error, while a hash of an unknown kind gets its
       // message from hash_verb.
       if (args.size() == 1 && args[0] == "contract") return contract_verb(input, out);
       if (args.size() == 2 && args[0] == "hash") return hash_verb(args[1], input, out);
       return std::unexpected(std::string("agent-run takes contract or hash contract|checkpoint"));
     }}};

}  // namespace
}  // namespace orvo::devtool
