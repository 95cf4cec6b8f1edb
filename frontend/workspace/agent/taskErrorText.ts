// How a task's last error is shown: the native side's internal wording and
// codes mapped to the person's words.

const kErrorTexts: Readonly<Record<string, string>> = {
  "任务没有可写 Block": "任务没有可写段落",
  "当前执行器一次只支持一个 Block": "当前执行器一次只支持一个段落",
  "目标 Block 不存在": "目标段落不存在",
  文档任务缺少当前页面: "文档任务缺少当前文档",
  文档任务必须且只能读取当前一篇页面: "文档任务必须且只能读取当前一篇文档",
  文档任务页面不能为空: "文档任务的文档不能为空",
  "工作区输出文档缺少目标 Block": "工作区输出文档缺少目标段落",
  "工作区任务必须冻结每篇来源文档的全部 Block": "工作区任务必须冻结每篇来源文档的全部段落",
  "Agent proposal does not identify a target Block": "Agent 提案未指定目标段落",
  "当前页面没有可供 Agent 定位的 Block": "当前文档没有可供 Agent 定位的段落",
  "这类操作需要先选择要修改的 Block": "这类操作需要先选择要修改的段落",
  "当前页面不存在、不可用或没有可供 Agent 读取的 Block": "当前文档不存在、不可用或没有可供 Agent 读取的段落",
  "当前页面不存在、不可用、为空或包含损坏内容": "当前文档不存在、不可用、为空或包含损坏内容",
  "当前页面 ID 无效": "当前文档 ID 无效",
  "页面或末尾 Block 已在计划后发生变化，请重新确认插入位置": "文档或末尾段落已在计划后发生变化，请重新确认插入位置",
  "来源文档包含版本或 Hash 损坏的 Block": "来源文档包含版本或 Hash 损坏的段落",
  BYOK_NOT_CONFIGURED: "今日免费额度已用完，请前往账户设置配置并验证 BYOK 后重试",
  BYOK_CREDENTIAL_UNAVAILABLE: "BYOK 凭据当前不可用，请前往账户设置重新保存后重试",
  BYOK_REQUEST_REJECTED: "BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点",
  BYOK_RATE_LIMITED: "BYOK 服务请求过于频繁，请稍后重试",
  BYOK_MODEL_INCOMPATIBLE: "BYOK 响应不符合 Agent 协议，请前往账户设置重新验证配置",
  BYOK_CONTEXT_TOO_LARGE: "当前内容超过 BYOK 模型兼容上限，请缩小范围或更换模型后重新验证",
  DOCUMENT_AGENT_RESOURCE_STALE: "文档或资料已发生变化，请基于最新内容重新检查",
  DOCUMENT_AGENT_COVERAGE_INCOMPLETE: "全文覆盖尚未闭合，请基于最新内容重新检查",
};

export const kErrorTextRowCount = Object.keys(kErrorTexts).length;

const kFrozenBlock = /^冻结 Block ([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}) 当前不存在$/u;

export function taskErrorText(lastError: string): string {
  if (Object.hasOwn(kErrorTexts, lastError)) return kErrorTexts[lastError]!;
  const frozen = kFrozenBlock.exec(lastError);
  if (frozen) return "冻结段落 " + frozen[1] + " 当前不存在";
  return lastError;
}

const kSettingsCodes = [
  "BYOK_NOT_CONFIGURED",
  "BYOK_CREDENTIAL_UNAVAILABLE",
  "BYOK_REQUEST_REJECTED",
  "BYOK_MODEL_INCOMPATIBLE",
  "BYOK_CONTEXT_TOO_LARGE",
] as const;
const kSettingsErrors: ReadonlySet<string> = new Set([...kSettingsCodes, ...kSettingsCodes.map((code) => kErrorTexts[code]!)]);

/** The failure's own text before the diagnostic number a recorded failure ends with ("（诊断编号：…）"). */
const kDiagnosticSuffix = /（诊断编号：[^）]+）.*$/su;

/**
 * Whether the error is mended in the account settings (the drawer offers "打开 BYOK 设置"): one of
 * the settings codes or their texts, also when the text carries the number of its diagnostic.
 */
export function isSettingsError(lastError: string | undefined): boolean {
  if (lastError === undefined) return false;
  return kSettingsErrors.has(lastError) || kSettingsErrors.has(lastError.replace(kDiagnosticSuffix, ""));
}
