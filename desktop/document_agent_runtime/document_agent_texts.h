#pragma once
// The fixed codes and Simplified Chinese messages with which the
// document-agent task commands answer, and the diagnostic names of their
// internal errors. Every text here is a literal the front-end relies on.

#include <string_view>

namespace orvo::desktop::document_agent_runtime::texts {

struct CodedText {
  std::string_view code;
  std::string_view message;
};

inline constexpr std::string_view kInternalCategory = "document_agent_internal";
inline constexpr std::string_view kRuntimeInvariantFailure = "document_agent_runtime_invariant_failure";
inline constexpr std::string_view kRunnerReturnedFailedOutcome = "runner_returned_failed_outcome";

inline constexpr CodedText kInternal{"DOCUMENT_AGENT_INTERNAL",
                                     "文档 Agent 无法继续，请查看并复制诊断编号。"};
inline constexpr CodedText kResourceStale{"DOCUMENT_AGENT_RESOURCE_STALE",
                                          "文档或资料已发生变化，请基于最新内容重新检查。"};
inline constexpr CodedText kCoverageIncomplete{"DOCUMENT_AGENT_COVERAGE_INCOMPLETE",
                                               "全文覆盖尚未闭合，请基于最新内容重新发起检查。"};
// The coverage work budget reported by the run loop as an error.
inline constexpr CodedText kCoverageWorkBudgetExhausted{"DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED",
                                                        "本次全文检查的工作预算已用完，请确认追加预算。"};
// A run that ended with the budget-exhausted outcome.
inline constexpr CodedText kRunBudgetExhausted{"DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED",
                                               "本次检查的工作预算已用完，请确认追加预算。"};
inline constexpr CodedText kQuotaInsufficient{"DOCUMENT_AGENT_QUOTA_INSUFFICIENT",
                                              "当前额度不足；额度可用后可继续原任务。"};
inline constexpr CodedText kNetworkUncertain{"DOCUMENT_AGENT_NETWORK_UNCERTAIN",
                                             "网络结果不确定，请恢复原任务。"};
inline constexpr CodedText kContextTooLarge{"AGENT_CONTEXT_TOO_LARGE",
                                            "当前范围超过 Agent 的单次处理上限，请缩小范围。"};
inline constexpr CodedText kRuntimeFailed{"DOCUMENT_AGENT_RUNTIME_FAILED",
                                          "文档 Agent Loop 无法继续；本地文档未被修改"};
inline constexpr CodedText kCapabilityUnavailable{
    "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE", "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。"};

}  // namespace orvo::desktop::document_agent_runtime::texts
