/*
 * Turns the page's task calls into task_runtime operations and answers their results as JSON or as
 * a CommandFailure. Handlers decode their arguments first and then follow one of three paths. Some
 * call the runtime directly; some run a whole start as a blocking job under a run permit, with the
 * account's gateway context; the rest store a task as a blocking job, announce it as queued and
 * hand its attempt to the scheduler. The state and shell they share come from task_context, and
 * the table at the end binds each handler to its command name.
 */
#include "desktop/commands/agent_tasks/agent_tasks_commands.h"

#include <functional>

#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/result.h"
#include "desktop/commands/agent_tasks/agent_task_arguments.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/ipc/read_mode_argument.h"
#include "desktop/mutation_result.h"
#include "desktop/task_runtime/answer_insertion.h"
#include "desktop/task_runtime/conversation_attempts.h"
#include "desktop/task_runtime/result_documents.h"
#include "desktop/task_runtime/scheduled_attempts.h"
#include "desktop/task_runtime/scope_requests.h"
#include "desktop/task_runtime/task_events.h"
#include "desktop/task_runtime/task_jobs.h"
#include "desktop/task_runtime/task_lifecycle.h"
#include "desktop/task_runtime/task_starts.h"
#include "desktop/task_runtime/workspace_tasks.h"
#include "storage/search/workspace_search_result.h"

namespace orvo::desktop::commands::agent_tasks {
namespace {

using core::task::AgentTaskDetail;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;

// Holds references and owns nothing: the AppState and the shell must stay alive until the handler
// has answered, because task_context keeps no handle of its own.
struct TaskContext {
  AppState& state;
  platform::shell::Shell& shell;
};

// The handlers take a finished TaskContext, so this runs before any of them reads its own keys.
// When the managed AppState cannot be had, the call ends here with an argument error for "state".
ipc::ArgumentResult<TaskContext> task_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return TaskContext{*state, call.shell};
}

// Two failures are told apart. An error of the operation keeps its own code and text, while a
// detail that cannot be written as JSON becomes the general agent runtime error. In the second
// case the operation itself had already succeeded, so that error says nothing about what was
// stored.
CommandOutcome detail_answer(const CommandResult<AgentTaskDetail>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  auto body = result->body();
  if (!body) {
    return std::unexpected(CommandFailure(CommandError::make(
        task_runtime::texts::kAgentRuntimeErrorCode, task_runtime::texts::kAgentRuntimeErrorMessage)));
  }
  return *std::move(body);
}

// One blocking job: a run permit, the account's task access, then `start`;
// an exception ends it without a result ("AGENT_RUNTIME_ERROR").
CommandOutcome run_start(
    const TaskContext& context,
    const std::function<CommandResult<AgentTaskDetail>(const account_runtime::GatewayContext&,
                                                       const task_runtime::QuickRunEnvironment&)>& start) {
  // The lambdas capture by reference, which holds because the job's result is needed, and so the
  // job is over, before this function goes on.
  const CommandResult<AgentTaskDetail> result =
      task_runtime::run_blocking_task_body<AgentTaskDetail>([&]() -> CommandResult<AgentTaskDetail> {
        // `start` is reached only from inside the permit callback, since the gateway context it
        // needs is handed out there. A new start command should go through here rather than fetch
        // a gateway by another way.
        return task_runtime::with_run_permit(context.state, [&](account_runtime::GatewayContext& gateway) {
          // Local to the callback: `start` borrows what environment() gives and must not keep a
          // reference to it after returning.
          task_runtime::ShellRunEnvironment environment(context.shell);
          return start(gateway, environment.environment());
        });
      });
  return detail_answer(result);
}

// Arguments: "documentId" (text), "selection" (BlockTaskSelectionInput),
// "instruction" (text), "sourceFileIds" (texts), "readMode".
CommandOutcome start_block_task(const TaskContext& context, const CommandArguments& arguments) {
  // All arguments are decoded before run_start is entered, so a bad one is answered without taking
  // a run permit or starting a task. The first bad argument in this order is the one reported.
  task_runtime::BlockTaskStart input;
  input.document_id = TRY(arguments.text("documentId"));
  input.selection = TRY(selection_argument(arguments));
  input.instruction = TRY(arguments.text("instruction"));
  input.source_file_ids = TRY(arguments.text_list("sourceFileIds"));
  input.read_mode = TRY(ipc::read_mode_argument(arguments));
  // `input` is captured by reference and moved on inside, so this body can run once only; a second
  // run would pass on a moved-from input. run_start calls it at most once.
  return run_start(context, [&](const account_runtime::GatewayContext& gateway,
                                const task_runtime::QuickRunEnvironment& env) {
    return task_runtime::start_block_task(context.state, gateway, env, std::move(input));
  });
}

// Arguments: "documentId", "instruction", "expectedRevision" (integer),
// "anchorBlockId", "expectedAnchorHash", "sourceFileIds", "readMode".
CommandOutcome start_document_task(const TaskContext& context, const CommandArguments& arguments) {
  task_runtime::DocumentTaskStart input;
  input.document_id = TRY(arguments.text("documentId"));
  input.instruction = TRY(arguments.text("instruction"));
  // Only the type is checked at this point. The handler passes the revision and the anchor hash on
  // as read and compares neither with the stored document.
  input.expected_revision = TRY(arguments.integer("expectedRevision"));
  input.anchor_block_id = TRY(arguments.text("anchorBlockId"));
  input.expected_anchor_hash = TRY(arguments.text("expectedAnchorHash"));
  input.source_file_ids = TRY(arguments.text_list("sourceFileIds"));
  input.read_mode = TRY(ipc::read_mode_argument(arguments));
  return run_start(context, [&](const account_runtime::GatewayContext& gateway,
                                const task_runtime::QuickRunEnvironment& env) {
    return task_runtime::start_document_task(context.state, gateway, env, std::move(input));
  });
}

// Arguments: "documentId", "instruction", "preferredAnchorBlockId" (text,
// absent or null: none).
CommandOutcome plan_document_task(const TaskContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string instruction = TRY(arguments.text("instruction"));
  std::optional<std::string> preferred = TRY(arguments.optional_text("preferredAnchorBlockId"));
  // Planning receives just the application state, neither gateway nor run environment, so no run
  // permit is taken and no blocking job is set up. The two texts are moved because nothing below
  // reads them again.
  auto plan = task_runtime::plan_document_task(context.state, std::move(document_id), std::move(instruction),
                                               preferred);
  if (!plan) return std::unexpected(CommandFailure(std::move(plan).error()));
  return task_runtime::document_task_plan_json(*plan);
}

// Arguments: "query" (text). Needs no signed-in account.
CommandOutcome discover_workspace_task_candidates(const TaskContext& context,
                                                  const CommandArguments& arguments) {
  std::string query = TRY(arguments.text("query"));
  auto hits = task_runtime::discover_workspace_task_candidates(context.state, query);
  if (!hits) return std::unexpected(CommandFailure(std::move(hits).error()));
  return storage::workspace_search_results_json(*hits);
}

// Arguments: "instruction", "sourceDocumentIds" (texts), "outputTitle",
// "discovery" (WorkspaceTaskDiscoveryInput).
CommandOutcome start_workspace_task(const TaskContext& context, const CommandArguments& arguments) {
  task_runtime::WorkspaceTaskStart input;
  input.instruction = TRY(arguments.text("instruction"));
  input.source_document_ids = TRY(arguments.text_list("sourceDocumentIds"));
  input.output_title = TRY(arguments.text("outputTitle"));
  input.discovery = TRY(discovery_argument(arguments));
  using Result = task_runtime::WorkspaceTaskStartResult;
  // The same frame as run_start, written out because the result is a WorkspaceTaskStartResult and
  // not an AgentTaskDetail. A change to how the permit or the environment is handled there has to
  // be repeated here.
  const CommandResult<Result> result =
      task_runtime::run_blocking_task_body<Result>([&]() -> CommandResult<Result> {
        return task_runtime::with_run_permit(context.state, [&](account_runtime::GatewayContext& gateway) {
          task_runtime::ShellRunEnvironment environment(context.shell);
          return task_runtime::start_workspace_task(context.state, gateway, environment.environment(),
                                                    std::move(input));
        });
      });
  if (!result) return std::unexpected(CommandFailure(result.error()));
  // This writer returns an error of its own, which is passed on as it is; detail_answer has to
  // make one up for a detail that cannot be written.
  auto body = task_runtime::workspace_task_start_result_json(*result);
  if (!body) return std::unexpected(CommandFailure(std::move(body).error()));
  return *std::move(body);
}

// The frame of a command that only stores or re-queues a task: its body as
// one blocking job, then the "queued" event of the next attempt, then the
// attempt handed to the scheduler, then the detail as it was queued. A body
// that answers no kind ran its attempt itself: its detail is answered alone.
CommandOutcome schedule_queued(const TaskContext& context,
                               const std::function<CommandResult<task_runtime::QueuedTaskAttempt>()>& body) {
  // Storing comes first because the event and the scheduler both need the stored task's id, and
  // the event its entry point. When the body fails, nothing is announced and nothing is scheduled.
  const CommandResult<task_runtime::QueuedTaskAttempt> queued =
      task_runtime::run_blocking_task_body<task_runtime::QueuedTaskAttempt>(body);
  if (!queued) return std::unexpected(CommandFailure(queued.error()));
  // Bodies wrapped by with_kind always carry a kind. Only continue_task and retry_task, which pass
  // on the runtime's own QueuedTaskAttempt, can take this exit.
  if (!queued->kind) return detail_answer(queued->detail);
  // Refers into `queued`, which therefore must not be moved from before the last line has built
  // the answer.
  const core::task::AgentTask& task = queued->detail.task;
  task_runtime::ShellTaskEventSink events(context.shell);
  // The event carries the number from next_attempt, while the answer below carries the task's
  // attempt as stored, so the two can differ within one call. Emitting before scheduling keeps
  // "queued" ahead of any progress the attempt itself reports; in the other order a quick attempt
  // could be announced as queued after it had begun.
  task_runtime::emit_task_progress(events, task.id, task.entry_point,
                                   task_runtime::next_attempt(task.attempt),
                                   task_runtime::TaskProgressStage::Queued);
  task_runtime::schedule_agent_task(context.shell, task.id, *queued->kind);
  // Built from the detail in hand rather than read again, so progress the scheduled attempt has
  // made in the meantime does not show in the answer.
  return detail_answer(queued->detail);
}

// A body answering the task alone, with the kind the command schedules.
std::function<CommandResult<task_runtime::QueuedTaskAttempt>()> with_kind(
    std::function<CommandResult<AgentTaskDetail>()> body, task_runtime::ScheduledAgentTaskKind kind) {
  // The wrapper owns `body`, but not what `body` captured by reference: those are locals of the
  // handler. The result must therefore be run before the handler returns, as schedule_queued does,
  // and must not be stored for later.
  return [body = std::move(body), kind]() -> CommandResult<task_runtime::QueuedTaskAttempt> {
    // An error leaves here before a kind is attached, and schedule_queued then answers it without
    // an event.
    AgentTaskDetail detail = TRY(body());
    return task_runtime::QueuedTaskAttempt{std::move(detail), kind};
  };
}

// Arguments: "documentId", "selection" (BlockTaskSelectionInput, optional),
// "instruction", "sourceFileIds", "readMode".
ipc::ArgumentResult<task_runtime::ConversationTaskStart> conversation_start_arguments(
    const CommandArguments& arguments) {
  // Shared by start_intent_task and start_conversation_task, so the two accept the same arguments
  // and a key added here reaches both. They differ in the runtime function they call and the kind
  // they schedule.
  task_runtime::ConversationTaskStart input;
  input.document_id = TRY(arguments.text("documentId"));
  // Unlike in start_block_task, a missing or null selection is accepted and stays empty; the task
  // then has a document but no chosen blocks.
  input.selection = TRY(optional_selection_argument(arguments));
  input.instruction = TRY(arguments.text("instruction"));
  input.source_file_ids = TRY(arguments.text_list("sourceFileIds"));
  input.read_mode = TRY(ipc::read_mode_argument(arguments));
  return input;
}

// Stores an intent task and schedules it with a kind fixed here, not one chosen by the runtime.
CommandOutcome start_intent_task(const TaskContext& context, const CommandArguments& arguments) {
  task_runtime::ConversationTaskStart input = TRY(conversation_start_arguments(arguments));
  // Capturing `input` by reference works because schedule_queued runs the body before it returns.
  // The move inside makes the body good for one run only.
  return schedule_queued(
      context, with_kind([&] { return task_runtime::start_intent_task(context.state, std::move(input)); },
                         task_runtime::ScheduledAgentTaskKind::Intent));
}

// The same path as start_intent_task, but the attempt is scheduled as Answer, the kind
// answer_agent_scope_request uses too.
CommandOutcome start_conversation_task(const TaskContext& context, const CommandArguments& arguments) {
  task_runtime::ConversationTaskStart input = TRY(conversation_start_arguments(arguments));
  return schedule_queued(
      context,
      with_kind([&] { return task_runtime::start_conversation_task(context.state, std::move(input)); },
                task_runtime::ScheduledAgentTaskKind::Answer));
}

// Arguments: "taskId", "instruction".
CommandOutcome continue_task(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  std::string instruction = TRY(arguments.text("instruction"));
  // No with_kind here: the runtime's result says which kind to schedule, or leaves it empty when
  // the attempt was already run inside the body. Wrapping this body with a fixed kind would lose
  // that second case and schedule an attempt that has already run.
  return schedule_queued(
      context, [&] { return task_runtime::continue_task(context.state, task_id, std::move(instruction)); });
}

// Arguments: "taskId".
CommandOutcome retry_task(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // As with continue_task, the kind comes from the runtime. This handler knows only the task's id,
  // which does not tell what sort of attempt is to be repeated.
  return schedule_queued(context, [&] { return task_runtime::retry_task(context.state, task_id); });
}

// Arguments: "taskId".
CommandOutcome answer_agent_scope_request(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // Answering the request schedules an Answer attempt, whereas approve_agent_scope_request
  // schedules a Run. The kind is the only thing here that tells the scheduler which way the
  // request was settled.
  return schedule_queued(
      context, with_kind([&] { return task_runtime::answer_agent_scope_request(context.state, task_id); },
                         task_runtime::ScheduledAgentTaskKind::Answer));
}

// Arguments: "taskId", "anchorBlockId" (text, absent or null: none).
CommandOutcome approve_agent_scope_request(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  std::optional<std::string> anchor = TRY(arguments.optional_text("anchorBlockId"));
  // The runtime call returns the task alone, so the Run kind is added here. An anchor the page
  // left out is passed on as none and not as an empty text.
  return schedule_queued(
      context,
      with_kind([&] { return task_runtime::approve_agent_scope_request(context.state, task_id, anchor); },
                task_runtime::ScheduledAgentTaskKind::Run));
}

// Arguments: "taskId". Tasks of external agents can be read.
CommandOutcome get_task(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // A direct read: no blocking job, no permit and no event. An error of the lookup reaches the
  // page with its own code through detail_answer.
  return detail_answer(task_runtime::get_task(context.state, task_id));
}

// Arguments: "taskId", "result" (TaskResultDocumentInput). Answers the new document.
CommandOutcome create_task_result_document(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // Decoded before the runtime is called, so a refused `result` creates no document. For example,
  // {"kind":"answer","messageId":"m1"} arrives as an AnswerResult holding "m1", and
  // {"kind":"proposal","proposalId":"p1"} as a ProposalResult holding "p1".
  task_runtime::TaskResultDocumentInput result = TRY(task_result_argument(arguments));
  auto document = task_runtime::create_task_result_document(context.state, task_id, result);
  if (!document) return std::unexpected(CommandFailure(std::move(document).error()));
  return core::model::document_json(*document);
}

// Arguments: "conversationTaskId", "messageId", "documentId",
// "expectedRevision" (integer), "anchorBlockId", "expectedAnchorHash".
CommandOutcome create_answer_insert_task(const TaskContext& context, const CommandArguments& arguments) {
  task_runtime::AnswerInsertInput input;
  input.conversation_task_id = TRY(arguments.text("conversationTaskId"));
  input.message_id = TRY(arguments.text("messageId"));
  input.document_id = TRY(arguments.text("documentId"));
  input.expected_revision = TRY(arguments.integer("expectedRevision"));
  input.anchor_block_id = TRY(arguments.text("anchorBlockId"));
  input.expected_anchor_hash = TRY(arguments.text("expectedAnchorHash"));
  // Although this creates a task, it does not go through schedule_queued: the handler emits no
  // queued event and schedules no attempt, and simply answers the detail it gets back.
  return detail_answer(task_runtime::create_answer_insert_task(context.state, input));
}

// Arguments: "taskId". Answers {"taskIds"}.
CommandOutcome delete_agent_session(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // Takes one task id but answers a list, so the page should drop every id in the answer and not
  // just the one it sent.
  auto deleted = task_runtime::delete_agent_session(context.state, task_id);
  if (!deleted) return std::unexpected(CommandFailure(std::move(deleted).error()));
  return task_runtime::deleted_agent_session_json(*deleted);
}

// Arguments: "documentId" (text, absent or null: the whole workspace).
CommandOutcome list_tasks(const TaskContext& context, const CommandArguments& arguments) {
  std::optional<std::string> document_id = TRY(arguments.optional_text("documentId"));
  auto tasks = task_runtime::list_tasks(context.state, document_id);
  if (!tasks) return std::unexpected(CommandFailure(std::move(tasks).error()));
  core::json::JsonWriter out;
  // All details go into one writer as elements of a single array; with no tasks the loop is
  // skipped and the answer is [].
  out.begin_array();
  for (const AgentTaskDetail& detail : *tasks) {
    // One detail that cannot be written fails the whole list. The half-written array is dropped
    // with `out`, so the page gets either all the tasks or an error, never a shortened list.
    if (auto written = core::task::write_agent_task_detail(out, detail); !written) {
      return std::unexpected(CommandFailure(CommandError::make(
          task_runtime::texts::kAgentRuntimeErrorCode, task_runtime::texts::kAgentRuntimeErrorMessage)));
    }
  }
  out.end_array();
  return out.take();
}

// Arguments: "taskId", "proposalId".
CommandOutcome reject_task_proposal(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  std::string proposal_id = TRY(arguments.text("proposalId"));
  // Rejecting answers the task's detail alone; accepting, below, has its own result type because
  // it also answers a document and a change id.
  return detail_answer(task_runtime::reject_task_proposal(context.state, task_id, proposal_id));
}

// Arguments: "taskId", "proposalId". Answers {"document","changeId","task"}.
CommandOutcome accept_task_proposal(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  std::string proposal_id = TRY(arguments.text("proposalId"));
  auto accepted = task_runtime::accept_task_proposal(context.state, task_id, proposal_id);
  if (!accepted) return std::unexpected(CommandFailure(std::move(accepted).error()));
  auto body = task_mutation_result_json(*accepted);
  // The proposal has already been accepted at this point, so this error concerns the JSON of the
  // answer only. It does not mean that the document was left unchanged.
  if (!body) {
    return std::unexpected(CommandFailure(CommandError::make(
        task_runtime::texts::kAgentRuntimeErrorCode, task_runtime::texts::kAgentRuntimeErrorMessage)));
  }
  return *std::move(body);
}

// Arguments: "taskId".
CommandOutcome finish_conversation_task(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  return detail_answer(task_runtime::finish_conversation_task(context.state, task_id));
}

// Arguments: "taskId".
CommandOutcome cancel_agent_scope_request(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // Calls the runtime directly, unlike the two other ways to settle a scope request, since
  // cancelling leaves no attempt to schedule.
  return detail_answer(task_runtime::cancel_agent_scope_request(context.state, task_id));
}

// Arguments: "taskId". A running attempt of the task is asked to stop once
// the store says cancelled.
CommandOutcome cancel_task(const TaskContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  // Looked up in the shell here and not in task_context, because only this command uses it and its
  // absence is no argument error: the stops pointer is then null. The local stays in scope for the
  // whole call, which borrows that pointer.
  const auto runtime = context.shell.state<task_runtime::TaskRuntimeState>();
  return detail_answer(
      task_runtime::cancel_task(context.state, runtime ? &runtime->stops() : nullptr, task_id));
}

}  // namespace

// The command kind follows the handler's path. Handlers that run a blocking job, through
// run_start, schedule_queued or their own frame, are Asynchronous; those that call the runtime
// directly are Synchronous. Moving a handler from one path to the other means changing its kind
// here as well.
std::vector<ipc::CommandDefinition> agent_tasks_commands() {
  // The text in each row is the name the command is called by, independent of the C++ function
  // beside it: renaming the function changes nothing for the page, while changing the text does. A
  // handler without a row cannot be reached, as the functions above are private to this unit.
  // Every row is bound to the main window and shares one body limit.
  return {
      {"start_block_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, start_block_task), kAgentTaskBodyLimit},
      {"start_document_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, start_document_task), kAgentTaskBodyLimit},
      {"plan_document_task", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, plan_document_task), kAgentTaskBodyLimit},
      {"start_workspace_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, start_workspace_task), kAgentTaskBodyLimit},
      {"discover_workspace_task_candidates", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, discover_workspace_task_candidates), kAgentTaskBodyLimit},
      {"start_intent_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, start_intent_task), kAgentTaskBodyLimit},
      {"start_conversation_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, start_conversation_task), kAgentTaskBodyLimit},
      {"continue_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, continue_task), kAgentTaskBodyLimit},
      {"retry_task", CommandKind::Asynchronous, ipc::kMainWindow, ipc::with_context(task_context, retry_task),
       kAgentTaskBodyLimit},
      {"answer_agent_scope_request", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, answer_agent_scope_request), kAgentTaskBodyLimit},
      {"approve_agent_scope_request", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(task_context, approve_agent_scope_request), kAgentTaskBodyLimit},
      {"get_task", CommandKind::Synchronous, ipc::kMainWindow, ipc::with_context(task_context, get_task),
       kAgentTaskBodyLimit},
      {"create_task_result_document", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, create_task_result_document), kAgentTaskBodyLimit},
      {"create_answer_insert_task", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, create_answer_insert_task), kAgentTaskBodyLimit},
      {"delete_agent_session", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, delete_agent_session), kAgentTaskBodyLimit},
      {"list_tasks", CommandKind::Synchronous, ipc::kMainWindow, ipc::with_context(task_context, list_tasks),
       kAgentTaskBodyLimit},
      {"reject_task_proposal", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, reject_task_proposal), kAgentTaskBodyLimit},
      {"accept_task_proposal", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, accept_task_proposal), kAgentTaskBodyLimit},
      {"finish_conversation_task", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, finish_conversation_task), kAgentTaskBodyLimit},
      {"cancel_agent_scope_request", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, cancel_agent_scope_request), kAgentTaskBodyLimit},
      {"cancel_task", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(task_context, cancel_task), kAgentTaskBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::agent_tasks
