// The own-key settings view and the checks every reply of the own-key
// commands must pass. Each violation has its own message.

import { hasKey, isPlainObject } from "./replyChecks";

export type ByokStatus = "notConfigured" | "ready" | "credentialUnavailable";

export type ByokSettingsView =
  | { status: "notConfigured" }
  | {
      status: "ready" | "credentialUnavailable";
      baseUrl: string;
      endpointHost: string;
      model: string;
      validatedAt: string;
    };

const kFields = ["baseUrl", "endpointHost", "model", "validatedAt"] as const;
const kAllowedKeys: readonly string[] = ["status", ...kFields];

export function checkByokSettings(reply: unknown): ByokSettingsView {
  if (!isPlainObject(reply)) throw new Error("BYOK 设置响应无效");
  if (Object.keys(reply).some((key) => !kAllowedKeys.includes(key))) throw new Error("BYOK 设置响应包含未授权字段");
  const status = reply.status;
  if (status !== "notConfigured" && status !== "ready" && status !== "credentialUnavailable") {
    throw new Error("BYOK 设置状态无效");
  }
  if (status === "notConfigured") return { status };
  for (const key of kFields) {
    if (hasKey(reply, key)) {
      const value = reply[key];
      if (typeof value !== "string" || value === "") throw new Error("BYOK 设置字段 " + key + " 无效");
    }
  }
  if (!kFields.every((key) => hasKey(reply, key))) throw new Error("BYOK 设置响应缺少必要字段");
  return {
    status,
    baseUrl: reply.baseUrl as string,
    endpointHost: reply.endpointHost as string,
    model: reply.model as string,
    validatedAt: reply.validatedAt as string,
  };
}
