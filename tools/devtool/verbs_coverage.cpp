// Coverage verbs. A ledger travels as {"hash","payload"} (the payload in its
// stored form); a workspace as resource-workspace writes it.
//  - `coverage-ledger`: {"workspace","selection","question","ledgerVersion"?}
//    in; the new ledger out (version 2, or version 1 without a question).
//  - `coverage-step`: {"workspace","selection","ledger","transitions"} in,
//    each transition {"op","resourceId","unitId","fragmentId"?,"digestId"?,
//    "digestPayloadHash"?} with op start_fragment, observe_fragment,
//    cover_fragment or cover_unit; the stored ledger is validated first; the
//    new ledger out, or the first error.
//  - `coverage-next`: {"ledger","work","limits"} in; the action's JSON out.
//  - `coverage-estimate`: {"manifest","work","limits"} in; the five counts out.
//  - `question-hash`: the question's bytes in; its normalized hash out.
// Limits are {"maxWireBytes","maxFragmentsPerBatch","maxUnitsPerFinalize",
// "remainingModelCalls","version"}.

#include <fmt/format.h>

#include "core/coverage/coverage_ledger.h"
#include "core/coverage_scheduler/coverage_scheduler.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/result.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/resource_workspace_dump.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace json = core::json;
namespace rw = core::resource_workspace;
namespace cov = core::coverage;
namespace sched = core::coverage_scheduler;
using json::Node;
using json::ObjectReader;
using rw::read_required;

// The hash is carried as it was given and is not compared with the payload here. coverage-step
// later hands both to from_payload, while coverage-next uses the pair as read.
json::JsonResult<cov::CoverageLedger> read_ledger(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct CoverageLedger", json::UnknownKeys::Refuse));
  cov::CoverageLedger ledger;
  ledger.hash = TRY(r.required_string("hash"));
  ledger.payload = TRY(read_required(r, "payload", cov::read_coverage_ledger_payload));
  TRY(r.finish());
  return ledger;
}

// The object has the two keys read_ledger takes, so the output of coverage-ledger or coverage-step
// can go back in as the "ledger" of a later coverage-step or coverage-next.
std::string ledger_json(const cov::CoverageLedger& ledger) {
  json::JsonWriter out;
  out.begin_object().key("hash").string(ledger.hash).key("payload");
  // The payload is already JSON text, so it goes in raw; written with string() it would become one
  // quoted string and no longer read back as an object.
  out.raw(cov::coverage_ledger_payload_json(ledger.payload)).end_object();
  return out.take() + "\n";
}

// All five limits are required, so none falls back to the struct's own default, unlike the run
// driver, which sets two and keeps the rest. The first three are read as 64-bit numbers, the call
// count and the version as 32-bit ones.
json::JsonResult<sched::CoverageSchedulerLimits> read_limits(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct CoverageSchedulerLimits", json::UnknownKeys::Refuse));
  sched::CoverageSchedulerLimits limits;
  limits.max_wire_bytes = TRY(read_required(r, "maxWireBytes", json::read_u64));
  limits.max_fragments_per_batch = TRY(read_required(r, "maxFragmentsPerBatch", json::read_u64));
  limits.max_units_per_finalize = TRY(read_required(r, "maxUnitsPerFinalize", json::read_u64));
  limits.remaining_model_calls = TRY(read_required(r, "remainingModelCalls", rw::read_u32));
  limits.version = TRY(read_required(r, "version", rw::read_u32));
  TRY(r.finish());
  return limits;
}

// Takes the reader of the whole input, not a node, so that coverage-next and coverage-estimate
// share both the key and the element parser. The caller still has to call finish() on that reader
// after its other keys.
json::JsonResult<std::vector<sched::CoverageFragmentWork>> read_work(ObjectReader& r) {
  return read_required(r, "work",
                       [](const Node& n) { return json::read_list(n, sched::read_fragment_work); });
}

// Which optional fields count depends on op: start_fragment and observe_fragment use fragment_id,
// cover_fragment uses all three, and cover_unit uses the two digest fields and ignores
// fragment_id.
struct Transition {
  std::string op;
  std::string resource_id;
  std::string unit_id;
  std::optional<std::string> fragment_id;
  std::optional<std::string> digest_id;
  std::optional<std::string> digest_payload_hash;
};

// Checks the shape only. The op is accepted as any string here and is matched in apply, so an
// unknown op in the third transition is reported only after the first two were applied.
json::JsonResult<Transition> read_transition(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct Transition", json::UnknownKeys::Refuse));
  Transition t;
  t.op = TRY(r.required_string("op"));
  t.resource_id = TRY(r.required_string("resourceId"));
  t.unit_id = TRY(r.required_string("unitId"));
  t.fragment_id = TRY(r.optional_string("fragmentId"));
  t.digest_id = TRY(r.optional_string("digestId"));
  t.digest_payload_hash = TRY(r.optional_string("digestPayloadHash"));
  TRY(r.finish());
  return t;
}

// Changes the ledger in place through the ledger's own transition methods, which decide whether a
// step is allowed; their error comes back as text.
std::expected<void, std::string> apply(cov::CoverageLedger& ledger, const Transition& t) {
  // An absent field and an empty one look the same from here on: both reach the ledger as an empty
  // string, and no separate error is raised here for a missing field.
  const std::string fragment = t.fragment_id.value_or("");
  const std::string digest = t.digest_id.value_or("");
  const std::string hash = t.digest_payload_hash.value_or("");
  if (t.op == "start_fragment") return or_message(ledger.start_fragment(t.resource_id, t.unit_id, fragment));
  if (t.op == "observe_fragment")
    return or_message(ledger.observe_fragment(t.resource_id, t.unit_id, fragment));
  if (t.op == "cover_fragment") {
    return or_message(ledger.cover_fragment(t.resource_id, t.unit_id, fragment, digest, hash));
  }
  if (t.op == "cover_unit") return or_message(ledger.cover_unit(t.resource_id, t.unit_id, digest, hash));
  // Reached when op equals none of the four names exactly; "cover", for example, gives "unknown
  // transition `cover`".
  return std::unexpected(fmt::format("unknown transition `{}`", t.op));
}

const VerbRegistration kCoverageLedger{
    {"coverage-ledger", "",
     "{workspace, selection, question, ledgerVersion?} in; {hash, payload} of the new ledger out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r = TRY(or_message(ObjectReader::open(node, "the ledger's inputs", json::UnknownKeys::Refuse)));
       auto workspace = TRY(or_message(read_required(r, "workspace", read_dump), "workspace"));
       auto selection =
           TRY(or_message(read_required(r, "selection", rw::read_resource_selection), "selection"));
       // The question is read whatever the version, so a version 1 input may carry one; it is then
       // not passed on.
       auto question = TRY(or_message(r.optional_string("question")));
       const Node* version_node = TRY(or_message(r.optional("ledgerVersion")));
       // An absent ledgerVersion means 2. A key that is present must read as a 32-bit number, or
       // the verb ends with that error.
       const std::uint32_t version = version_node ? TRY(or_message(rw::read_u32(*version_node))) : 2;
       TRY(or_message(r.finish()));
       // Only version 2 takes the question, with an absent one passed as empty. Any other number,
       // 1 or 3 alike, goes to new_with_identity, which gets nullopt in place of a question and
       // decides whether the version is acceptable.
       auto ledger = TRY(or_message(
           version == 2
               ? cov::CoverageLedger::new_v2(workspace, selection, question.value_or(""))
               : cov::CoverageLedger::new_with_identity(workspace, selection, version, std::nullopt)));
       out = ledger_json(ledger);
       return {};
     }}};

const VerbRegistration kCoverageStep{
    {"coverage-step", "",
     "{workspace, selection, ledger, transitions} in; the new ledger or the first error out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r = TRY(or_message(ObjectReader::open(node, "the step's inputs", json::UnknownKeys::Refuse)));
       auto workspace = TRY(or_message(read_required(r, "workspace", read_dump), "workspace"));
       auto selection =
           TRY(or_message(read_required(r, "selection", rw::read_resource_selection), "selection"));
       auto stored = TRY(or_message(read_required(r, "ledger", read_ledger), "ledger"));
       auto transitions = TRY(or_message(
           read_required(r, "transitions", [](const Node& n) { return json::read_list(n, read_transition); }),
           "transitions"));
       TRY(or_message(r.finish()));
       // The ledger is rebuilt against this workspace and selection before any transition touches
       // it. The payload and hash are moved out of stored, so stored must not be read after this.
       auto ledger = TRY(or_message(cov::CoverageLedger::from_payload(
           workspace, selection, std::move(stored.payload), std::move(stored.hash))));
       // Transitions run in list order, each on the result of the one before. The first error
       // leaves the lambda before out is set: if the second of three fails, the first one's change
       // is dropped with the local ledger. An empty list gives back the ledger as from_payload
       // returned it.
       for (const Transition& t : transitions) TRY(apply(ledger, t));
       out = ledger_json(ledger);
       return {};
     }}};

const VerbRegistration kCoverageNext{
    {"coverage-next", "", "{ledger, work, limits} in; the next coverage action as JSON out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r =
           TRY(or_message(ObjectReader::open(node, "the scheduler's inputs", json::UnknownKeys::Refuse)));
       // No workspace or selection is among the inputs, so the ledger goes to the scheduler
       // without the from_payload step that coverage-step makes.
       auto ledger = TRY(or_message(read_required(r, "ledger", read_ledger), "ledger"));
       auto work = TRY(or_message(read_work(r), "work"));
       auto limits = TRY(or_message(read_required(r, "limits", read_limits), "limits"));
       TRY(or_message(r.finish()));
       auto action = TRY(or_message(sched::next_coverage_action(ledger, work, limits)));
       out = sched::coverage_action_json(action) + "\n";
       return {};
     }}};

const VerbRegistration kCoverageEstimate{
    {"coverage-estimate", "", "{manifest, work, limits} in; the five call counts out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r = TRY(or_message(ObjectReader::open(node, "the estimate's inputs", json::UnknownKeys::Refuse)));
       auto manifest = TRY(or_message(read_required(r, "manifest", rw::read_resource_manifest), "manifest"));
       auto work = TRY(or_message(read_work(r), "work"));
       auto limits = TRY(or_message(read_required(r, "limits", read_limits), "limits"));
       TRY(or_message(r.finish()));
       // The counts come from the manifest, work and limits; no ledger is read, so progress
       // already made can show only through the limits passed in.
       auto e = TRY(or_message(sched::coverage_call_estimate(manifest, work, limits)));
       // Doubled braces print as single ones, and the two literals join into one format string,
       // whose end is a placeholder followed by a closing brace. The arguments must stay in the
       // order of the keys: counts 3, 1, 1, 5, 8 print "mapCalls":3 first and "worstCaseCalls":8
       // last.
       out = fmt::format(
           "{{\"mapCalls\":{},\"finalizeCalls\":{},\"answerCalls\":{},\"plannedCalls\":{},\"worstCaseCalls\":"
           "{}}}\n",
           e.map_calls, e.finalize_calls, e.answer_calls, e.planned_calls, e.worst_case_calls);
       return {};
     }}};

const VerbRegistration kQuestionHash{
    {"question-hash", "", "a question's bytes in; its normalized hash out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       // The input is not parsed as JSON: quotes or a final newline in it are handed to the hash
       // function as part of the question.
       out = TRY(or_message(cov::normalized_document_question_hash(input))) + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
