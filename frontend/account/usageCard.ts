// The Agent usage card's view: the state label, its tone, the detail text and
// the usage figures, from the gateway overview state and the own-key view.

import type { ByokSettingsView } from "../client/byokSettings";
import type { GatewayOverview } from "../client/gatewayOverview";

const kGrouping = new Intl.NumberFormat("zh-CN");
const kOneDecimal = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 1 });
const kNoDecimal = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0 });

/** A count grouped for "zh-CN" ("1,234,567"). */
export function groupedCount(value: number): string {
  return kGrouping.format(value);
}

/** A token amount: from 10^8 up in " 亿", from 10^4 up in " 万", else grouped. */
export function tokenAmount(value: number): string {
  const scaled = (by: number, unit: string) => {
    const amount = value / by;
    return (amount >= 100 ? kNoDecimal : kOneDecimal).format(amount) + unit;
  };
  if (value >= 100_000_000) return scaled(100_000_000, " 亿");
  if (value >= 10_000) return scaled(10_000, " 万");
  return groupedCount(value);
}

export type OverviewState =
  | { readonly kind: "idle" }
  | { readonly kind: "loading" }
  | { readonly kind: "ready"; readonly overview: GatewayOverview }
  | { readonly kind: "error"; readonly code: string | undefined };

export type UsageTone = "muted" | "warning" | "ready";

export interface UsageProgress {
  readonly label: string;
  readonly max: number;
  readonly value: number;
  /** Width of the bar in per cent, 0 to 100. */
  readonly widthPercent: number;
}

export interface PersonalUsageView {
  readonly kind: "personal";
  readonly plan: string;
  readonly model: string;
  readonly usedLine: string;
  readonly progress: UsageProgress;
  readonly remaining: string;
  readonly ownKey: string;
}

export interface OrganizationUsageView {
  readonly kind: "organization";
  readonly plan: string;
  readonly model: string;
  readonly usedLine: string;
  readonly progress: UsageProgress;
  readonly requests: string;
  readonly rate: string;
  readonly ownKey: string;
}

export interface UsageCardView {
  readonly label: string;
  readonly detail: string;
  readonly tone: UsageTone;
  readonly usage: PersonalUsageView | OrganizationUsageView | null;
}

function personalOwnKeyLine(view: ByokSettingsView | null): string {
  if (view === null) return "正在读取 BYOK 状态…";
  if (view.status === "ready") return "BYOK 已就绪 · " + view.endpointHost + " · " + view.model;
  if (view.status === "credentialUnavailable") return "BYOK 凭据不可用，请在设置中重新保存";
  return "BYOK 未配置；免费额度用完后任务会安全停止";
}

function card(label: string, detail: string, tone: UsageTone, usage: UsageCardView["usage"] = null): UsageCardView {
  return { label, detail, tone, usage };
}

export function usageCardView(state: OverviewState, ownKey: ByokSettingsView | null): UsageCardView {
  if (state.kind === "idle" || state.kind === "loading") return card("正在读取", "正在确认当前账号的 Agent 权益。", "muted");
  if (state.kind === "error") {
    if (state.code === "ACCOUNT_LOGIN_REQUIRED") return card("需重新登录", "登录状态已失效；本地编辑不受影响。", "warning");
    if (state.code === "AGENT_ACCESS_DENIED") return card("无使用权限", "当前账号暂不能使用 Agent。", "warning");
    return card("暂时无法读取", "额度服务暂时不可用；本地编辑不受影响。", "muted");
  }
  const overview = state.overview;
  if (overview.mode === "personal" && overview.personal) {
    const { entitlements, usage } = overview.personal;
    const used = usage.requestCount;
    const limit = usage.dailyRequestLimit;
    const view: PersonalUsageView = {
      kind: "personal",
      plan: entitlements.planCode === "free" ? "免费版" : entitlements.planCode,
      model: entitlements.model,
      usedLine: groupedCount(used) + " / " + groupedCount(limit) + " 次",
      progress: {
        label: "今日 Agent 调用次数",
        max: limit,
        value: Math.min(used, limit),
        widthPercent: limit > 0 ? Math.min(100, (used / limit) * 100) : 0,
      },
      remaining: "剩余 " + groupedCount(Math.max(0, limit - used)) + " 次",
      ownKey: personalOwnKeyLine(ownKey),
    };
    if (used >= limit) return card("今日额度已用完", "今日免费调用次数已用完，北京时间次日恢复。", "warning", view);
    return card("可用", "登录账号可直接使用 Agent。", "ready", view);
  }
  const organization = overview.organization;
  if (!organization) return card("请选择组织", "请选择可使用 Agent 的组织。", "muted");
  if (organization.productStatus === "not_provisioned") return card("未开通", "当前组织尚未开通 Orvo Plen Agent。", "muted");
  if (organization.productStatus === "suspended" || organization.productStatus === "closed")
    return card("产品已暂停", "当前组织的 Orvo Plen Agent 已暂停。", "warning");
  if (organization.accessStatus === "active") {
    let view: OrganizationUsageView | null = null;
    if (organization.usage && organization.entitlements) {
      const usage = organization.usage;
      const used = usage.inputTokens + usage.outputTokens + usage.reservedTokens;
      const limit = usage.monthlyTokenLimit;
      view = {
        kind: "organization",
        plan: organization.entitlements.planCode,
        model: organization.entitlements.model,
        usedLine: tokenAmount(used) + " / " + tokenAmount(limit) + " tokens",
        progress: {
          label: "本月 Agent token 用量",
          max: limit,
          value: Math.min(used, limit),
          widthPercent: limit > 0 ? Math.min(100, (used / limit) * 100) : 0,
        },
        requests: groupedCount(usage.requestCount) + " 次请求",
        rate: groupedCount(organization.entitlements.requestsPerMinute) + " 次/分钟",
        ownKey: ownKey?.status === "ready" ? "个人 BYOK 已就绪，但组织模式不会使用" : "组织模式不会使用个人 BYOK",
      };
    }
    return card("可用", "权益与用量由当前组织独立管理。", "ready", view);
  }
  if (organization.accessStatus === "suspended") return card("权限已暂停", "当前账户不能使用此组织的 Agent。", "warning");
  return card("无使用权限", "当前账户不能使用此组织的 Agent。", "warning");
}
