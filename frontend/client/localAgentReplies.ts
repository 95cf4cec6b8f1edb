// The local-agent integrations as the page receives them, checked against
// their exact shape before any page sees them, and the label rule the page
// applies before it asks for a new integration. A view never carries the
// integration's secret or its hash: a reply with any member beyond the ten
// listed is refused rather than shown.

import type { LocalAgentIntegrationView } from "./generated/commandContract";
import { codePointLength, hasKey, isPlainObject, type JsonObject } from "./replyChecks";

export const kLocalAgentReplyInvalidMessage = "本地 Agent 授权返回了无法识别的数据，请稍后重试。";
export const kLocalAgentLabelEmptyMessage = "请填写授权名称。";
export const kLocalAgentLabelTooLongMessage = "授权名称不能超过 80 个字符。";
export const kLocalAgentLabelMaxCodePoints = 80;

// The view as the command schema declares it: `command` starts the MCP server
// of the integration, `codexCommand` registers that server with the `codex`
// command-line tool.
export type { LocalAgentIntegrationView };

export type LocalAgentPermission = LocalAgentIntegrationView["permission"];

export const kLocalAgentPermissions: readonly LocalAgentPermission[] = ["read_only", "read_review_write"];

class LocalAgentReplyRejected extends Error {}

function check(condition: boolean): asserts condition {
  if (!condition) throw new LocalAgentReplyRejected(kLocalAgentReplyInvalidMessage);
}

const kRequiredTexts = ["id", "profileId", "label", "createdAt", "updatedAt", "command", "codexCommand"] as const;
const kOptionalTexts = ["lastUsedAt", "revokedAt"] as const;
const kKnownKeys = new Set<string>([...kRequiredTexts, ...kOptionalTexts, "permission"]);

function isPermission(value: unknown): value is LocalAgentPermission {
  return typeof value === "string" && (kLocalAgentPermissions as readonly string[]).includes(value);
}

function view(reply: unknown): LocalAgentIntegrationView {
  check(isPlainObject(reply));
  const object: JsonObject = reply;
  for (const key of Object.keys(object)) check(kKnownKeys.has(key));
  for (const key of kRequiredTexts) check(typeof object[key] === "string" && object[key] !== "");
  for (const key of kOptionalTexts) check(!hasKey(object, key) || typeof object[key] === "string");
  check(isPermission(object.permission));
  return object as unknown as LocalAgentIntegrationView;
}

/** One integration view; throws with kLocalAgentReplyInvalidMessage otherwise. */
export function checkLocalAgentIntegrationView(reply: unknown): LocalAgentIntegrationView {
  return view(reply);
}

/** A list of integration views, in the order received (newest first). */
export function checkLocalAgentIntegrationViews(reply: unknown): LocalAgentIntegrationView[] {
  check(Array.isArray(reply));
  return reply.map(view);
}

/**
 * The label as it will be stored (trimmed), or the message that keeps the
 * page from sending it. The store applies the same rule.
 */
export function localAgentLabel(input: string): { label: string } | { error: string } {
  const label = input.trim();
  if (label === "" || label.includes("\u0000")) return { error: kLocalAgentLabelEmptyMessage };
  if (codePointLength(label) > kLocalAgentLabelMaxCodePoints) return { error: kLocalAgentLabelTooLongMessage };
  return { label };
}
