// The gateway overview as the pages may use it, and the checks its reply must
// pass. Any violation is one error without a code.

import { codePointLength, hasKey, isPlainObject, isPositiveCount, isSafeCount, type JsonObject } from "./replyChecks";

export const kGatewayOverviewInvalidMessage = "Agent 权益服务返回了无法识别的数据，请稍后重试。";

export type OverviewMode = "personal" | "organization";
export type ProductStatus = "active" | "suspended" | "closed" | "not_provisioned";
export type AccessStatus = "active" | "suspended" | "revoked" | "inactive";

export interface PersonalEntitlements {
  planCode: string;
  model: string;
  dailyRequestLimit: number;
  requestsPerMinute: number;
  maxOutputTokens: number;
}
export interface PersonalUsage {
  usageDate: string;
  requestCount: number;
  dailyRequestLimit: number;
  resetAt: string;
}
export interface PersonalOverview {
  entitlements: PersonalEntitlements;
  usage: PersonalUsage;
}
export interface OrganizationEntitlements {
  planCode: string;
  model: string;
  monthlyTokenLimit: number;
  requestsPerMinute: number;
  maxOutputTokens: number;
}
export interface OrganizationUsage {
  organizationId: string;
  usageMonth: string;
  requestCount: number;
  inputTokens: number;
  outputTokens: number;
  estimatedCostMicros: number;
  reservedTokens: number;
  monthlyTokenLimit: number;
}
export interface OrganizationOverview {
  organizationId: string;
  organizationName: string;
  productStatus: ProductStatus;
  accessStatus: AccessStatus;
  entitlements: OrganizationEntitlements | null;
  usage: OrganizationUsage | null;
}
export interface CoverageLimits {
  maxResources: number;
  maxUnits: number;
  maxFragments: number;
  maxTextUtf8Bytes: number;
  maxModelCalls: number;
  maxActiveMs: number;
}
export interface AgentCapabilities {
  clientToolLoopVersions: string[];
  resourceWorkspaceVersions: string[];
  coverageExecutionVersions: string[];
  maxTools: number;
  maxToolCallsPerTurn: number;
  maxRequestBytes: number;
  maxMessages: number;
  maxInputTokens: number;
  maxOutputTokens: number;
  supportsToolCallStreaming: boolean;
  inputTokenEstimation: string;
  coverageLimits?: CoverageLimits;
}
export interface GatewayOverview {
  mode: OverviewMode;
  userId: string;
  personal: PersonalOverview | null;
  organization: OrganizationOverview | null;
  agentCapabilities?: AgentCapabilities;
}

class OverviewRejected extends Error {}

function fail(): never {
  throw new OverviewRejected(kGatewayOverviewInvalidMessage);
}

function check(condition: boolean): asserts condition {
  if (!condition) fail();
}

/** Exactly the listed keys; the optional ones may be missing. */
function objectWithKeys(value: unknown, required: readonly string[], optional: readonly string[] = []): JsonObject {
  check(isPlainObject(value));
  for (const key of required) check(hasKey(value, key));
  for (const key of Object.keys(value)) check(required.includes(key) || optional.includes(key));
  return value;
}

// Tab, line feed and carriage return are the only control characters a text may hold.
// eslint-disable-next-line no-control-regex -- finding control characters is what this expression is for
const kForbiddenControl = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/;

function text(value: unknown): string {
  check(typeof value === "string");
  check(value.trim() !== "" && codePointLength(value) <= 256 && !kForbiddenControl.test(value));
  return value;
}

function count(value: unknown): number {
  check(isSafeCount(value));
  return value;
}

function positive(value: unknown): number {
  check(isPositiveCount(value));
  return value;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[]): T {
  check(typeof value === "string" && (allowed as readonly string[]).includes(value));
  return value as T;
}

function versionList(value: unknown): string[] {
  check(Array.isArray(value) && value.length <= 16);
  const seen = new Set<string>();
  for (const entry of value) {
    check(typeof entry === "string" && entry.length >= 1 && entry.length <= 64 && /^[\x20-\x7E]+$/.test(entry));
    check(entry.trim() !== "" && !seen.has(entry));
    seen.add(entry);
  }
  return [...(value as string[])];
}

function isCalendarDay(textValue: string): boolean {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(textValue);
  if (!match) return false;
  const month = Number(match[2]);
  const day = Number(match[3]);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

function isUsageMonth(textValue: string): boolean {
  const match = /^(\d{4})-(\d{2})-01$/.exec(textValue);
  if (!match) return false;
  const month = Number(match[2]);
  return month >= 1 && month <= 12;
}

function personalOverview(value: unknown): PersonalOverview {
  const personal = objectWithKeys(value, ["entitlements", "usage"]);
  const e = objectWithKeys(personal.entitlements, ["planCode", "model", "dailyRequestLimit", "requestsPerMinute", "maxOutputTokens"]);
  const u = objectWithKeys(personal.usage, ["usageDate", "requestCount", "dailyRequestLimit", "resetAt"]);
  const entitlements: PersonalEntitlements = {
    planCode: text(e.planCode),
    model: text(e.model),
    dailyRequestLimit: positive(e.dailyRequestLimit),
    requestsPerMinute: positive(e.requestsPerMinute),
    maxOutputTokens: positive(e.maxOutputTokens),
  };
  const usage: PersonalUsage = {
    usageDate: text(u.usageDate),
    requestCount: count(u.requestCount),
    dailyRequestLimit: count(u.dailyRequestLimit),
    resetAt: text(u.resetAt),
  };
  check(isCalendarDay(usage.usageDate));
  check(!Number.isNaN(Date.parse(usage.resetAt)));
  check(usage.dailyRequestLimit === entitlements.dailyRequestLimit);
  return { entitlements, usage };
}

function organizationOverview(value: unknown): OrganizationOverview {
  const o = objectWithKeys(value, ["organizationId", "organizationName", "productStatus", "accessStatus", "entitlements", "usage"]);
  const organizationId = text(o.organizationId);
  const organizationName = text(o.organizationName);
  const productStatus = oneOf<ProductStatus>(o.productStatus, ["active", "suspended", "closed", "not_provisioned"]);
  const accessStatus = oneOf<AccessStatus>(o.accessStatus, ["active", "suspended", "revoked", "inactive"]);

  check((o.entitlements === null) === (productStatus === "not_provisioned"));
  let entitlements: OrganizationEntitlements | null = null;
  if (o.entitlements !== null) {
    const e = objectWithKeys(o.entitlements, ["planCode", "model", "monthlyTokenLimit", "requestsPerMinute", "maxOutputTokens"]);
    entitlements = {
      planCode: text(e.planCode),
      model: text(e.model),
      monthlyTokenLimit: positive(e.monthlyTokenLimit),
      requestsPerMinute: positive(e.requestsPerMinute),
      maxOutputTokens: positive(e.maxOutputTokens),
    };
  }

  const bothActive = productStatus === "active" && accessStatus === "active";
  check((o.usage !== null) === bothActive);
  let usage: OrganizationUsage | null = null;
  if (o.usage !== null) {
    const u = objectWithKeys(o.usage, [
      "organizationId",
      "usageMonth",
      "requestCount",
      "inputTokens",
      "outputTokens",
      "estimatedCostMicros",
      "reservedTokens",
      "monthlyTokenLimit",
    ]);
    usage = {
      organizationId: text(u.organizationId),
      usageMonth: text(u.usageMonth),
      requestCount: count(u.requestCount),
      inputTokens: count(u.inputTokens),
      outputTokens: count(u.outputTokens),
      estimatedCostMicros: count(u.estimatedCostMicros),
      reservedTokens: count(u.reservedTokens),
      monthlyTokenLimit: count(u.monthlyTokenLimit),
    };
    check(isUsageMonth(usage.usageMonth));
    check(usage.organizationId === organizationId);
    check(entitlements !== null && usage.monthlyTokenLimit === entitlements.monthlyTokenLimit);
  }
  return { organizationId, organizationName, productStatus, accessStatus, entitlements, usage };
}

function agentCapabilities(value: unknown, planOutputLimit: number | null): AgentCapabilities {
  const c = objectWithKeys(
    value,
    [
      "clientToolLoopVersions",
      "resourceWorkspaceVersions",
      "coverageExecutionVersions",
      "maxTools",
      "maxToolCallsPerTurn",
      "maxRequestBytes",
      "maxMessages",
      "maxInputTokens",
      "maxOutputTokens",
      "supportsToolCallStreaming",
      "inputTokenEstimation",
    ],
    ["coverageLimits"],
  );
  check(typeof c.supportsToolCallStreaming === "boolean");
  const capabilities: AgentCapabilities = {
    clientToolLoopVersions: versionList(c.clientToolLoopVersions),
    resourceWorkspaceVersions: versionList(c.resourceWorkspaceVersions),
    coverageExecutionVersions: versionList(c.coverageExecutionVersions),
    maxTools: positive(c.maxTools),
    maxToolCallsPerTurn: positive(c.maxToolCallsPerTurn),
    maxRequestBytes: positive(c.maxRequestBytes),
    maxMessages: positive(c.maxMessages),
    maxInputTokens: positive(c.maxInputTokens),
    maxOutputTokens: positive(c.maxOutputTokens),
    supportsToolCallStreaming: c.supportsToolCallStreaming,
    inputTokenEstimation: text(c.inputTokenEstimation),
  };
  if (hasKey(c, "coverageLimits")) {
    const l = objectWithKeys(c.coverageLimits, [
      "maxResources",
      "maxUnits",
      "maxFragments",
      "maxTextUtf8Bytes",
      "maxModelCalls",
      "maxActiveMs",
    ]);
    capabilities.coverageLimits = {
      maxResources: positive(l.maxResources),
      maxUnits: positive(l.maxUnits),
      maxFragments: positive(l.maxFragments),
      maxTextUtf8Bytes: positive(l.maxTextUtf8Bytes),
      maxModelCalls: positive(l.maxModelCalls),
      maxActiveMs: positive(l.maxActiveMs),
    };
    check(capabilities.coverageExecutionVersions.length >= 1);
  }
  if (capabilities.resourceWorkspaceVersions.includes("resource-workspace-v1")) {
    check(capabilities.clientToolLoopVersions.includes("document-loop-v1.1"));
  }
  if (capabilities.coverageExecutionVersions.includes("coverage-first-v1")) {
    check(capabilities.resourceWorkspaceVersions.includes("resource-workspace-v1"));
    check(capabilities.coverageLimits !== undefined);
  }
  check(planOutputLimit !== null && capabilities.maxOutputTokens <= planOutputLimit);
  return capabilities;
}

/** Checks a "get_gateway_overview" reply; throws an Error with the fixed message on any violation. */
export function checkGatewayOverview(reply: unknown): GatewayOverview {
  const o = objectWithKeys(reply, ["mode", "userId", "personal", "organization"], ["agentCapabilities"]);
  const mode = oneOf<OverviewMode>(o.mode, ["personal", "organization"]);
  const userId = text(o.userId);
  let personal: PersonalOverview | null = null;
  let organization: OrganizationOverview | null = null;
  if (mode === "personal") {
    check(o.personal !== null && o.organization === null);
    personal = personalOverview(o.personal);
  } else {
    check(o.personal === null);
    if (o.organization !== null) organization = organizationOverview(o.organization);
  }
  const overview: GatewayOverview = { mode, userId, personal, organization };
  if (hasKey(o, "agentCapabilities")) {
    // The model output limit of the plan in use bounds what the agent may ask for.
    let planOutputLimit: number | null = null;
    if (personal) planOutputLimit = personal.entitlements.maxOutputTokens;
    else if (organization && organization.productStatus === "active" && organization.accessStatus === "active") {
      planOutputLimit = organization.entitlements?.maxOutputTokens ?? null;
    }
    overview.agentCapabilities = agentCapabilities(o.agentCapabilities, planOutputLimit);
  }
  return overview;
}
