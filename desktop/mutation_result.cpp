/*
 * Turns the outcome of applied changes into the result values and JSON text given as answers.
 * mutation_result() moves the document and change set id out of a store outcome, and the batch
 * form applies it to a list in order. write_mutation_result() writes the object for both the
 * single and the batch answer, so a field added there appears in both.
 */
#include "desktop/mutation_result.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "storage/change_log/change_log.h"

namespace orvo::desktop {
namespace {

void write_mutation_result(core::json::JsonWriter& out, const MutationResult& result) {
  out.begin_object();
  out.key("document");
  core::model::write_document(out, result.document);
  out.key("changeId").string(result.change_id);
  if (result.focus_block_id) out.key("focusBlockId").string(*result.focus_block_id);
  out.end_object();
}

}  // namespace

MutationResult mutation_result(storage::ApplyOutcome outcome) {
  return MutationResult{std::move(outcome.document), std::move(outcome.change_set.id), std::nullopt};
}

BatchMutationResult batch_mutation_result(std::vector<storage::ApplyOutcome> outcomes) {
  BatchMutationResult batch;
  batch.results.reserve(outcomes.size());
  // The reference is not const so that each document can be moved out; the vector was passed by
  // value and belongs to this function.
  for (storage::ApplyOutcome& outcome : outcomes)
    batch.results.push_back(mutation_result(std::move(outcome)));
  return batch;
}

std::string mutation_result_json(const MutationResult& result) {
  core::json::JsonWriter out;
  write_mutation_result(out, result);
  return out.take();
}

core::json::JsonResult<std::string> task_mutation_result_json(const TaskMutationResult& result) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("document");
  core::model::write_document(out, result.document);
  out.key("changeId").string(result.change_id);
  out.key("task");
  // On failure TRY returns the error, and the half-written object is dropped with `out`.
  TRY(core::task::write_agent_task_detail(out, result.task));
  out.end_object();
  return out.take();
}

std::string batch_mutation_result_json(const BatchMutationResult& result) {
  core::json::JsonWriter out;
  out.begin_object().key("results").begin_array();
  for (const MutationResult& each : result.results) write_mutation_result(out, each);
  out.end_array().end_object();
  return out.take();
}

}  // namespace orvo::desktop
