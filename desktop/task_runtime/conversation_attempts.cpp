/*
 * Stores new conversation and intent tasks and later runs their attempts in three phases. The
 * first works under the store mutex: it begins the attempt and copies out what the model needs.
 * The second runs without the mutex, collects source excerpts and calls the model, first to route
 * when that applies and then to answer. The third takes the mutex again, checks the documents once
 * more and stores either an answer with citations or a scope request. The stop token and the time
 * budget span both model calls.
 */
#include "desktop/task_runtime/conversation_attempts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <variant>

#include "core/id/new_id.h"
#include "core/quick_task/intent_reply.h"
#include "core/quick_task/requests.h"
#include "core/result.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "core/text/unicode_case.h"
#include "core/text/utf8.h"
#include "desktop/client_debug/client_debug.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/agent_error_mapping.h"
#include "desktop/task_runtime/intent_routing_context.h"
#include "desktop/task_runtime/scope_documents.h"
#include "desktop/task_runtime/source_contexts.h"
#include "desktop/task_runtime/task_citations.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

namespace qt = core::quick_task;
using core::model::Block;
using core::model::Document;
using core::scope::TaskScope;
using core::source::SourceFile;
using core::source::SourceParseStatus;
using core::task::AgentTaskDetail;
using core::task::TaskMessage;
using core::task::TaskMessageRole;
using workspace_commands::with_repository;

// A step either goes on with its value or ends the attempt with this answer.
template <class T>
using AttemptStep = std::variant<T, CommandResult<AgentTaskDetail>>;

// What the preparation under the store mutex hands on.
struct PreparedConversation {
  AgentTaskDetail task;  // as the attempt began
  // A copy, so the model phase can read it while the mutex is released.
  Document primary;
  // Only the sources that were Ready when the attempt began.
  std::vector<SourceFile> usable_sources;
};

// Both ways of ending early travel in the variant's second alternative: a plain error up to
// begin_task_attempt, and after it the result of writing the failure onto the task. The caller
// returns either one unchanged.
AttemptStep<PreparedConversation> prepare_conversation(storage::ProfileStore& store, TaskEventSink& events,
                                                       std::string_view task_id) {
  auto read = TRY(store.tasks().get_task(task_id));
  // Checked before the attempt begins, so a refused task keeps its status and attempt number.
  if (!read.task.origin.is_gateway()) {
    return std::unexpected(CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused));
  }
  // From here on the store holds a begun attempt. Later refusals must go through `failed` instead
  // of TRY, or the task would stay begun with no error recorded on it.
  auto begun = TRY(store.tasks().begin_task_attempt(task_id));
  PreparedConversation run;
  run.task = std::move(begun);
  const core::task::AgentTask& task = run.task.task;
  emit_task_progress(events, task_id, task.entry_point, task.attempt, TaskProgressStage::Preparing);
  const auto failed = [&](std::string_view message) -> AttemptStep<PreparedConversation> {
    return fail_task_with_text(store, task_id, message);
  };

  auto documents = load_and_revalidate_scope_documents(store, task);
  if (!documents) return failed(texts::kConversationDocumentsChanged);
  // A task without a primary document and one whose primary is not among the loaded documents both
  // end up at end(), so a single check covers the two cases.
  const auto primary =
      task.primary_document_id
          ? std::find_if(documents->begin(), documents->end(),
                         [&](const Document& document) { return document.id == *task.primary_document_id; })
          : documents->end();
  if (primary == documents->end()) return failed(texts::kConversationWithoutDocument);
  run.primary = *primary;
  // A source that failed to parse is left out and the attempt goes on without it. One that is
  // pending, parsing or stale ends the attempt. Ready, Failed, Ready thus gives two usable
  // sources, while Ready, Stale gives a failed task.
  for (const core::source::TaskSourceFile& entry : run.task.source_files) {
    switch (entry.source.parse_status) {
      case SourceParseStatus::Ready: run.usable_sources.push_back(entry.source); break;
      case SourceParseStatus::Failed: break;
      case SourceParseStatus::Pending:
      case SourceParseStatus::Parsing:
      case SourceParseStatus::Stale: return failed(texts::kConversationSourcesChanged);
    }
  }
  // Full coverage is measured by its chunk and character totals here, so a set beyond the limits
  // fails before any source text is collected or any model is called.
  if (task.scope.read_scope.mode == core::scope::ReadMode::FullCoverage) {
    auto stats = store.tasks().task_source_chunk_stats(task_id);
    if (!stats) return failed(CommandError::from(stats.error()).message());
    if (auto within = validate_full_source_stats(stats->chunks, stats->characters); !within)
      return failed(within.error().message());
  }
  return run;
}

// The routing call: the bounded context, then one model call without
// streaming in the time left; its reply is offered to the client debug log,
// read into a decision and wiped.
qt::AgentResult<qt::AgentIntentDecision> route_instruction(
    agent_model::AgentModelContext& model, std::string_view instruction, std::span<const TaskMessage> history,
    std::span<const qt::AgentDocumentBlockContext> index_blocks, const qt::AgentDocumentContext& context,
    bool exact_selection, const ConversationGatewayBudget& budget, const ModelTimeBudget& time) {
  // The request below takes its history and document context from this result, not from the
  // arguments; the block index goes in unchanged.
  const RoutingContext routing =
      TRY(bounded_routing_context(instruction, history, index_blocks, context, exact_selection, budget));
  // Read after the context is bounded, so that work counts against the budget too, and a spent
  // budget ends the call before it is made.
  const std::chrono::nanoseconds remaining = TRY(time.remaining());
  const std::string_view trimmed = core::text::trim_unicode_whitespace(instruction);
  if (trimmed.empty())
    return std::unexpected(qt::AgentClientError::of(qt::AgentClientErrorKind::EmptyInstruction));
  const nlohmann::json request =
      TRY(qt::intent_request(trimmed, routing.history, index_blocks, routing.context, exact_selection,
                             routing_output_tokens(budget.capability_output_limit)));
  // One id ties together the model call, the debug record and the errors reported for this call.
  const std::string call_id = core::new_id();
  agent_model::ModelCallResult result = model.invoke_with_timeout(call_id, request, remaining);
  if (!result) {
    return std::unexpected(qt::map_gateway_request_error(account::code(result.error().error),
                                                         result.error().request_id, call_id));
  }
  core::gateway::GatewayResponse response = *std::move(result);
  // Recorded before parsing, so a reply that cannot be parsed is offered to the log as well and
  // its error can carry the record.
  const std::optional<std::string> record = client_debug::record_model_response(
      texts::kRouteIntentOperation, call_id, response.request_id, response.body.view());
  // Takes the same block index and selection flag as the request, so the reply is read against
  // what the model was shown.
  auto decision = qt::parse_gateway_intent_decision(response.body.view(), index_blocks, exact_selection);
  // Cleared before the decision is examined, so a rejected reply is wiped as well. Nothing below
  // may read the body.
  response.body.clear();
  if (!decision) {
    return std::unexpected(qt::AgentClientError::with_debug_context(std::move(decision).error(), call_id,
                                                                    response.request_id, record));
  }
  return decision;
}

// The stored outcome, under the store mutex after the second revalidation.
CommandResult<AgentTaskDetail> store_outcome(
    storage::ProfileStore& store, const PreparedConversation& run,
    const std::optional<agent_model::AgentConversationAnswer>& answer,
    const std::optional<qt::AgentIntentScopeRequest>& request,
    std::span<const qt::AgentSourceContext> sources) {
  const core::task::AgentTask& task = run.task.task;
  const std::string& task_id = task.id;
  // The caller sets exactly one of `answer` and `request`. That is why `request` is dereferenced
  // without a check once this branch is passed.
  if (answer) {
    // Built before the answer is saved, so a citation failure fails the task with no answer
    // stored.
    auto citations = build_answer_citations(task_id, sources, answer->cited_chunk_ids, store.clock()());
    if (!citations) return fail_task_with_text(store, task_id, citations.error().message());
    auto saved = store.tasks().save_conversation_answer(task_id, answer->answer, *citations);
    if (!saved) return fail_task_with_text(store, task_id, CommandError::from(saved.error()).message());
    return *std::move(saved);
  }
  std::vector<std::string> block_ids;
  // For a selection edit the blocks come from the frozen snapshot and the request's own list is
  // ignored: a snapshot of b2 and b3 yields b2, b3 whatever the model named. The other kinds use
  // the list in the request.
  if (request->kind == core::task::AgentScopeRequestKind::EditSelection) {
    if (task.scope.selection_snapshot) {
      for (const auto& block : task.scope.selection_snapshot->blocks) block_ids.push_back(block.block_id);
    }
  } else {
    block_ids = request->block_ids;
  }
  // The target document is the attempt's primary one; the decision only supplies the kind, blocks,
  // anchor and reason.
  auto created =
      core::task::AgentScopeRequest::create(task_id, request->kind, run.primary.id, std::move(block_ids),
                                            request->anchor_block_id, request->reason);
  if (!created) return fail_task_with_text(store, task_id, invalid_task_scope().message());
  auto saved = store.tasks().save_scope_request(*created);
  if (!saved) return fail_task_with_text(store, task_id, CommandError::from(saved.error()).message());
  return *std::move(saved);
}

// A plain substring search with no regard for word borders: "polish" is also found in "polished".
// It is case-sensitive, so callers pass lowercased text and the lists below must stay lowercase.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// One hit vetoes the whole instruction, even if another part of it asks for a rewrite.
constexpr std::array<std::string_view, 14> kRewriteNegations = {
    "不要改写",     "不要重写",       "不要润色",      "无需改写",         "无需重写",
    "不必改写",     "不必重写",       "别改写",        "别重写",           "不要修改全文",
    "不要修改整篇", "do not rewrite", "don't rewrite", "without rewriting"};
// These count only at the start of the instruction, after leading whitespace.
constexpr std::array<std::string_view, 5> kHowQuestions = {"如何", "怎么", "怎样", "how should", "how can"};
// A whole rewrite needs a hit here and another in kChangeWords; neither list is enough alone.
constexpr std::array<std::string_view, 13> kWholeDocument = {
    "整篇",          "全文",           "整篇文章",       "整个文档",        "整份文档",
    "所有段落",      "全部内容",       "whole document", "entire document", "full document",
    "whole article", "entire article", "all paragraphs"};
constexpr std::array<std::string_view, 11> kChangeWords = {
    "改写", "重写", "润色", "精简", "扩写", "优化", "rewrite", "rephrase", "polish", "shorten", "expand"};

// Both starts store the same kind of task and differ only in the label handed to the instruction
// check. Whether the task is routed is decided later, by which begin function is called. Storing
// is the last step, so any earlier refusal leaves no task behind.
CommandResult<AgentTaskDetail> start_task(state::AppState& state, ConversationTaskStart input,
                                          std::string_view label) {
  return with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> CommandResult<AgentTaskDetail> {
        const std::string instruction = TRY(normalize_task_instruction(std::move(input.instruction), label));
        // The count can be refused before the store is opened; the limits checked further down
        // need the loaded sources.
        if (input.source_file_ids.size() > kMaxTaskSourceFiles)
          return std::unexpected(too_many_source_files());
        // Made ahead of the task because the scope is built with this id first.
        const std::string task_id = core::new_id();
        return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
          const Document document = TRY(store.get_document(input.document_id));
          std::vector<SourceFile> sources;
          for (const std::string& id : input.source_file_ids)
            sources.push_back(TRY(store.sources().get_source_file(id)));
          TRY(validate_task_source_limits(sources));
          TaskScope scope;
          if (input.selection) {
            scope = TRY(
                build_selection_read_scope(task_id, instruction, document, *input.selection, store.clock()));
          } else {
            auto read = TaskScope::for_document_read(task_id, instruction, document);
            if (!read) return std::unexpected(invalid_task_scope());
            scope = *std::move(read);
          }
          scope.read_scope.mode = input.read_mode;
          auto with_sources = std::move(scope).with_source_files(sources);
          if (!with_sources) return std::unexpected(invalid_task_scope());
          // Set again on the scope that comes back, so the caller's read mode holds whatever
          // with_source_files does to it.
          with_sources->read_scope.mode = input.read_mode;
          // Built with the purpose Edit and then passed through as_conversation. That step must
          // stay, because begin_conversation_attempt refuses a task whose purpose is not
          // Conversation.
          auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
              document.workspace_id, document.id, *std::move(with_sources),
              core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit);
          if (!task) return std::unexpected(invalid_task());
          auto conversation = core::task::AgentTask::as_conversation(*std::move(task));
          if (!conversation) return std::unexpected(invalid_task());
          // The normalized instruction becomes the first user message. The attempt reads its
          // question back from the messages, not from the scope.
          auto message = TaskMessage::create(conversation->id, 0, TaskMessageRole::User, instruction);
          if (!message) return std::unexpected(invalid_task());
          return store.tasks().create_task(*conversation, *message);
        });
      });
}

CommandResult<AgentTaskDetail> begin_with_model(state::AppState& state,
                                                const account_runtime::GatewayContext& gateway,
                                                const QuickRunEnvironment& env, std::string_view task_id,
                                                bool intent) {
  const AgentTaskDetail stored = TRY(stored_task(state, task_id));
  // The number the attempt will have, worked out beforehand because the model access is set up
  // before the attempt begins in the store.
  const std::int64_t next = next_attempt(stored.task.attempt);
  // Declared out here so the registration lasts until the attempt returns. Without a registry the
  // token stays empty and never reports a stop.
  std::optional<TaskStopRegistry::Registration> registration;
  std::stop_token stop;
  if (env.stops != nullptr) {
    registration.emplace(env.stops->register_attempt(std::string(task_id)));
    stop = registration->token();
  }
  return with_attempt_model_runtime(
      state, gateway, env, task_id, next, [&](agent_model::AgentModelContext& model) {
        model.bind_stop(stop);
        std::optional<core::gateway::GatewayOverview> overview;
        // A failed overview does not end the attempt: with none, routing is off and the default
        // budget applies.
        if (auto read = model.overview()) overview = *std::move(read);
        // An intent task whose gateway cannot route is answered like a plain conversation. An
        // empty clock is replaced by the system's when the time budget starts.
        ConversationAttempt attempt{
            .route_intent = intent && can_route_intent(overview),
            .budget = conversation_gateway_budget(overview),
            .stop = stop,
            .clock = env.clock != nullptr ? *env.clock : SteadyNow{},
        };
        return begin_conversation_attempt(state, model, env.events, task_id, attempt);
      });
}

}  // namespace

CommandResult<AgentTaskDetail> start_conversation_task(state::AppState& state, ConversationTaskStart input) {
  return start_task(state, std::move(input), texts::kConversationInstructionLabel);
}

CommandResult<AgentTaskDetail> start_intent_task(state::AppState& state, ConversationTaskStart input) {
  return start_task(state, std::move(input), texts::kIntentInstructionLabel);
}

bool can_route_intent(const std::optional<core::gateway::GatewayOverview>& overview) {
  if (!overview || !overview->agent_capabilities) return false;
  const core::gateway::GatewayAgentCapabilities& c = *overview->agent_capabilities;
  const auto& versions = c.client_tool_loop_versions;
  // The limits are inclusive: 16,384 request bytes pass and 16,383 do not. The version must equal
  // a listed one in full.
  return std::find(versions.begin(), versions.end(), texts::kIntentLoopVersion) != versions.end() &&
         c.max_tools >= 2 && c.max_tool_calls_per_turn >= 1 && c.max_request_bytes >= 16'384 &&
         c.max_messages >= 2 && c.max_input_tokens >= 4'096 && c.max_output_tokens >= 1'024 &&
         c.input_token_estimation == texts::kUtf8UpperBoundEstimation && !c.supports_tool_call_streaming;
}

CommandResult<AgentTaskDetail> begin_and_answer(state::AppState& state,
                                                const account_runtime::GatewayContext& gateway,
                                                const QuickRunEnvironment& env, std::string_view task_id) {
  return begin_with_model(state, gateway, env, task_id, false);
}

CommandResult<AgentTaskDetail> begin_and_route_intent(state::AppState& state,
                                                      const account_runtime::GatewayContext& gateway,
                                                      const QuickRunEnvironment& env,
                                                      std::string_view task_id) {
  return begin_with_model(state, gateway, env, task_id, true);
}

CommandResult<AgentTaskDetail> begin_conversation_attempt(state::AppState& state,
                                                          agent_model::AgentModelContext& model,
                                                          TaskEventSink& events, std::string_view task_id,
                                                          const ConversationAttempt& attempt) {
  {
    // Refused before the attempt begins, so a task of another purpose stays as it was. The queued
    // event carries the coming attempt number, since the stored one has not moved yet.
    const AgentTaskDetail stored = TRY(stored_task(state, task_id));
    if (stored.task.task_purpose != core::task::TaskPurpose::Conversation)
      return std::unexpected(CommandError::make(texts::kInvalidTaskCode, texts::kNotConversation));
    emit_task_progress(events, task_id, stored.task.entry_point, next_attempt(stored.task.attempt),
                       TaskProgressStage::Queued);
  }
  // Two layers of result: TRY passes on a failure to reach the store, while the variant inside
  // tells a prepared attempt from one that has already ended.
  AttemptStep<PreparedConversation> prepared = TRY(with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<AttemptStep<PreparedConversation>> {
        return prepare_conversation(store, events, task_id);
      }));
  if (auto* ended = std::get_if<CommandResult<AgentTaskDetail>>(&prepared)) return std::move(*ended);
  // Refers into `prepared`, as do `task` and `scope`, so `prepared` must not be moved from or
  // reassigned below.
  const PreparedConversation& run = std::get<PreparedConversation>(prepared);
  const core::task::AgentTask& task = run.task.task;
  const TaskScope& scope = task.scope;
  const auto progress = [&](TaskProgressStage stage) {
    emit_task_progress(events, task_id, task.entry_point, task.attempt, stage);
  };

  auto turn = conversation_instruction_and_history(run.task.messages);
  if (!turn) return fail_task_locked(state, task_id, turn.error().message());
  // Keeps document order, not the order of the scope's ids: ids b3, b1 over blocks b1, b2, b3 give
  // b1, b3.
  std::vector<Block> scoped;
  for (const Block& block : run.primary.blocks) {
    const auto& ids = scope.read_scope.block_ids;
    if (std::find(ids.begin(), ids.end(), block.id) != ids.end()) scoped.push_back(block);
  }
  const SourceReadMode mode = scope.read_scope.mode == core::scope::ReadMode::FullCoverage
                                  ? SourceReadMode::Full
                                  : SourceReadMode::Relevant;
  auto sources = collect_source_contexts(state, task_id, mode, turn->instruction, scoped, run.usable_sources);
  if (!sources) return fail_task_locked(state, task_id, sources.error().message());
  auto context = conversation_document_context(scope, run.primary);
  if (!context) return fail_task_locked(state, task_id, context.error().message());
  if (attempt.stop.stop_requested()) return stored_task(state, task_id);

  progress(TaskProgressStage::Generating);
  // Starts after sources are collected, so preparation costs nothing. Routing and answering draw
  // on this one budget: 90 seconds spent on routing leave 510 for the answer.
  const ModelTimeBudget time = ModelTimeBudget::starting_now(attempt.clock);
  std::optional<qt::AgentIntentScopeRequest> request;
  // With routing on, this turns true only when the decision is not a scope request, so exactly one
  // of `request` and `answer` is filled by the end.
  bool answer_needed = !attempt.route_intent;
  if (attempt.route_intent) {
    const bool exact = scope.selection_snapshot.has_value();
    // A clear whole-document rewrite is settled from the text alone and costs no model call. An
    // exact selection skips this shortcut, because its wording must not widen the edit beyond the
    // selection.
    if (!exact && document_instruction_requests_whole_rewrite(turn->instruction)) {
      request = qt::AgentIntentScopeRequest{core::task::AgentScopeRequestKind::EditDocument,
                                            {},
                                            std::nullopt,
                                            std::string(texts::kWholeRewriteReason)};
    } else {
      // The index names every block of the document, also when only a
      // selection's excerpt is shown.
      const qt::AgentDocumentContext whole = qt::AgentDocumentContext::from_document(run.primary);
      auto decision = route_instruction(model, turn->instruction, turn->history, whole.blocks, *context,
                                        exact, attempt.budget, time);
      if (!decision) {
        // Tested before the error is handled: a call that fails once a stop was requested must not
        // be recorded as a task failure.
        if (attempt.stop.stop_requested()) return stored_task(state, task_id);
        const CommandError error =
            agent_generation_error_with_context(std::move(decision).error(), std::nullopt);
        return fail_task_locked(state, task_id, error.message());
      }
      if (auto* scope_request = std::get_if<qt::AgentIntentScopeRequest>(&*decision))
        request = std::move(*scope_request);
      else
        answer_needed = true;
    }
  }
  std::optional<agent_model::AgentConversationAnswer> answer;
  if (answer_needed) {
    // The exchange lets only the first progress report announce streaming, even if reports arrive
    // on different threads.
    std::atomic<bool> streaming{false};
    const account::GatewayProgressCallback notify = [&](account::GatewayStreamProgress) {
      if (!streaming.exchange(true)) progress(TaskProgressStage::Streaming);
    };
    auto answered = answer_conversation_with_budget(model, turn->instruction, turn->history, *context,
                                                    *sources, attempt.budget, time, notify);
    if (!answered) {
      // As with routing, a requested stop takes precedence over the error.
      if (attempt.stop.stop_requested()) return stored_task(state, task_id);
      const CommandError error =
          agent_generation_error_with_context(std::move(answered).error(), std::nullopt);
      return fail_task_locked(state, task_id, error.message());
    }
    answer = *std::move(answered);
  }
  if (attempt.stop.stop_requested()) return stored_task(state, task_id);

  progress(TaskProgressStage::Validating);
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    // The document may have changed while the model ran without the mutex. Check and save share
    // one hold of it, so no change can slip in between.
    if (!load_and_revalidate_scope_documents(store, task))
      return fail_task_with_text(store, task_id, texts::kConversationDocumentsChanged);
    auto saved = store_outcome(store, run, answer, request, *sources);
    // A recorded failure also comes back as a value, with the status Failed, so a present value
    // alone does not mean an answer is ready.
    if (saved && saved->task.status != core::task::TaskStatus::Failed)
      progress(TaskProgressStage::AnswerReady);
    return saved;
  });
}

CommandResult<ConversationTurn> conversation_instruction_and_history(std::span<const TaskMessage> messages) {
  const auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const TaskMessage& message) {
    return message.role == TaskMessageRole::User;
  });
  if (last_user == messages.rend())
    return std::unexpected(CommandError::make(texts::kInvalidTaskCode, texts::kConversationWithoutQuestion));
  ConversationTurn turn;
  turn.instruction = last_user->content;
  // base() points one past the message found, so stepping back lands on the message itself and
  // leaves it out of the history. For U1, A1, U2, A2 the instruction is U2 and the history U1, A1;
  // A2 is not used.
  const auto end = std::prev(last_user.base());
  for (auto it = messages.begin(); it != end; ++it) {
    if (it->role == TaskMessageRole::User || it->role == TaskMessageRole::Assistant)
      turn.history.push_back(*it);
  }
  return turn;
}

CommandResult<qt::AgentDocumentContext> conversation_document_context(const TaskScope& scope,
                                                                      const Document& document) {
  if (!scope.selection_snapshot) return qt::AgentDocumentContext::from_document(document);
  const auto stale = [] {
    return std::unexpected(CommandError::make(texts::kStaleTaskSelectionCode, texts::kStaleTaskSelection));
  };
  qt::AgentDocumentContext context{document.id, document.title, {}};
  for (const core::scope::FrozenSelectionBlock& frozen : scope.selection_snapshot->blocks) {
    const Block* block = document.block(frozen.block_id);
    if (block == nullptr) return stale();
    // The frozen offsets are byte positions in the Markdown source where the block has one,
    // otherwise in its content.
    const std::string& text = block->markdown_source ? *block->markdown_source : block->content;
    // The range is checked before the boundaries, and substr relies on both. In "改写", six bytes
    // long, 0 to 3 yields "改", while 0 to 4 cuts a character and is stale. An empty range passes
    // and gives an empty excerpt.
    if (frozen.start > frozen.end || frozen.end > text.size() ||
        !core::text::is_char_boundary(text, frozen.start) ||
        !core::text::is_char_boundary(text, frozen.end)) {
      return stale();
    }
    context.blocks.push_back(qt::AgentDocumentBlockContext{
        block->id, text.substr(frozen.start, frozen.end - frozen.start), block->kind});
  }
  return context;
}

// Works on fixed word lists and answers false when unsure, which leaves the decision to the
// routing call. "Polish the whole document" is true; "怎么润色全文" is false for its opening, "不要改写全文"
// for its negation, and "polish the second paragraph" because it names no whole document.
bool document_instruction_requests_whole_rewrite(std::string_view instruction) {
  const std::string lowered = core::text::to_lower_full(instruction);
  if (contains_any(lowered, kRewriteNegations)) return false;
  const std::string_view rest = core::text::trim_start_unicode_whitespace(lowered);
  if (std::any_of(kHowQuestions.begin(), kHowQuestions.end(),
                  [&](std::string_view start) { return rest.starts_with(start); })) {
    return false;
  }
  return contains_any(lowered, kWholeDocument) && contains_any(lowered, kChangeWords);
}

}  // namespace orvo::desktop::task_runtime
