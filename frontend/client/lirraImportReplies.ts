// Replies of the companion-import commands and the checks they must pass.
// Fields are read under their camelCase key, else under their snake_case key.

import { hasKey, isPlainObject, isSafeCount, type JsonObject } from "./replyChecks";

export const kLirraReplyInvalidMessage = "Orvo·Lirra云端导入返回了无法识别的数据，请稍后重试。";
export const kLirraDisclaimer = "导入的是 Orvo·Lirra云端版本，可能不包含手机上的发言人改名和本地校对。";
/** The earlier wording of the disclaimer, still accepted from the native side. */
export const kLirraLegacyDisclaimer = "导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。";
export const kLirraNotFoundGuide = "未找到使用相同手机号的 Orvo·Lirra账号。";

export interface LirraImportStatusBase {
  linked: boolean;
  status: string;
  syncEnabled: boolean;
  preferenceSupported: boolean;
  automaticSyncAvailable: boolean;
  lastSyncedAt: string | null;
  disclaimer: string;
}
export interface LirraImportStatus extends LirraImportStatusBase {
  importedTasks: number;
}
export interface LirraLinkResult extends LirraImportStatusBase {
  workspaceId?: string;
  guide?: string;
}
export interface LirraSyncResult extends LirraImportStatusBase {
  imported: number;
  unchanged: number;
  unavailable: number;
  skipped: number;
  hasMore: boolean;
}
export interface LirraRevokeResult extends LirraImportStatusBase {
  revoked: boolean;
}
export interface LirraPhoneChallenge {
  phoneMasked: string;
  expiresAt: string;
}
export interface LirraPhoneGrant {
  grant: string;
  purpose: string;
  audience: string;
  expiresAt: string;
  expiresIn: number;
}

class LirraReplyRejected extends Error {}

function check(condition: boolean): asserts condition {
  if (!condition) throw new LirraReplyRejected(kLirraReplyInvalidMessage);
}

function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (letter) => "_" + letter.toLowerCase());
}

/** The field under its camelCase key, else its snake_case key; undefined when neither is there. */
function field(reply: JsonObject, key: string): unknown {
  if (hasKey(reply, key)) return reply[key];
  const snake = snakeCase(key);
  if (snake !== key && hasKey(reply, snake)) return reply[snake];
  return undefined;
}

function replyObject(reply: unknown): JsonObject {
  check(isPlainObject(reply));
  return reply;
}

function requiredText(reply: JsonObject, key: string): string {
  const value = field(reply, key);
  check(typeof value === "string" && value.trim() !== "");
  return value;
}

/** Absent, null and empty count as absent. */
function optionalText(reply: JsonObject, key: string): string | undefined {
  const value = field(reply, key);
  if (value === undefined || value === null || value === "") return undefined;
  check(typeof value === "string");
  return value;
}

/** Absent means 0. */
function countField(reply: JsonObject, key: string): number {
  const value = field(reply, key);
  if (value === undefined) return 0;
  check(isSafeCount(value));
  return value;
}

function requiredBoolean(reply: JsonObject, key: string): boolean {
  const value = field(reply, key);
  check(typeof value === "boolean");
  return value;
}

const kDateTime = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

function lastSyncedAt(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  check(typeof value === "string" && kDateTime.test(value) && !Number.isNaN(Date.parse(value)));
  return value;
}

function statusBase(reply: JsonObject): LirraImportStatusBase {
  const linked = requiredBoolean(reply, "linked");
  const status = requiredText(reply, "status");

  const disclaimer = field(reply, "disclaimer");
  check(disclaimer === undefined || disclaimer === kLirraDisclaimer || disclaimer === kLirraLegacyDisclaimer);

  const preference = field(reply, "preferenceSupported");
  const syncEnabledValue = field(reply, "syncEnabled");
  const automaticValue = field(reply, "automaticSyncAvailable");
  const lastSyncedValue = field(reply, "lastSyncedAt");
  let syncEnabled: boolean;
  let automaticSyncAvailable: boolean;
  let lastSynced: string | null;
  if (preference !== undefined) {
    // A native side that knows the preference must say it supports it.
    check(preference === true);
    check(typeof syncEnabledValue === "boolean");
    check(automaticValue === undefined || typeof automaticValue === "boolean");
    syncEnabled = syncEnabledValue;
    automaticSyncAvailable = automaticValue === true;
    lastSynced = lastSyncedAt(lastSyncedValue);
  } else {
    check(syncEnabledValue === undefined && automaticValue === undefined);
    check(lastSyncedValue === undefined || lastSyncedValue === null);
    syncEnabled = linked;
    automaticSyncAvailable = false;
    lastSynced = null;
  }
  check(linked || !syncEnabled);
  return {
    linked,
    status,
    syncEnabled,
    preferenceSupported: preference === true,
    automaticSyncAvailable,
    lastSyncedAt: lastSynced,
    disclaimer: kLirraDisclaimer,
  };
}

/** Reply of "get_lirra_import_status" and "set_lirra_import_enabled". */
export function checkLirraImportStatus(reply: unknown): LirraImportStatus {
  const object = replyObject(reply);
  return { ...statusBase(object), importedTasks: countField(object, "importedTasks") };
}

/** Reply of "link_lirra_import"; a guide, when present, is replaced by the fixed text. */
export function checkLirraLinkResult(reply: unknown): LirraLinkResult {
  const object = replyObject(reply);
  const result: LirraLinkResult = statusBase(object);
  const workspaceId = optionalText(object, "workspaceId");
  if (workspaceId !== undefined) result.workspaceId = workspaceId;
  if (optionalText(object, "guide") !== undefined) result.guide = kLirraNotFoundGuide;
  return result;
}

/** Reply of "sync_lirra_import". */
export function checkLirraSyncResult(reply: unknown): LirraSyncResult {
  const object = replyObject(reply);
  const hasMore = field(object, "hasMore");
  check(hasMore === undefined || typeof hasMore === "boolean");
  return {
    ...statusBase(object),
    imported: countField(object, "imported"),
    unchanged: countField(object, "unchanged"),
    unavailable: countField(object, "unavailable"),
    skipped: countField(object, "skipped"),
    hasMore: hasMore === true,
  };
}

/** Reply of "revoke_lirra_import". */
export function checkLirraRevokeResult(reply: unknown): LirraRevokeResult {
  const object = replyObject(reply);
  return { ...statusBase(object), revoked: requiredBoolean(object, "revoked") };
}

/** Reply of "request_lirra_phone_verification". */
export function checkLirraPhoneChallenge(reply: unknown): LirraPhoneChallenge {
  const object = replyObject(reply);
  return { phoneMasked: requiredText(object, "phoneMasked"), expiresAt: requiredText(object, "expiresAt") };
}

/** Reply of "verify_lirra_phone_verification". */
export function checkLirraPhoneGrant(reply: unknown): LirraPhoneGrant {
  const object = replyObject(reply);
  return {
    grant: requiredText(object, "grant"),
    purpose: requiredText(object, "purpose"),
    audience: requiredText(object, "audience"),
    expiresAt: requiredText(object, "expiresAt"),
    expiresIn: countField(object, "expiresIn"),
  };
}
