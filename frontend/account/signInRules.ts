// The sign-in dialog's rules without a screen: the fields' filters, the
// enabled states, the masked number, the resend countdown, the titles, the
// disclosure and the error texts.

import { commandErrorCode, commandErrorMessage, kLoginFallback } from "../client/commandError";

export type SignInContext = "login" | "signup" | "reauthentication" | "switch";

export const kResendSeconds = 60;
export const kPhoneDigits = 11;
export const kMaxCodeDigits = 8;

/** Keeps only digits, at most `limit` of them. */
export function digitsOnly(text: string, limit: number): string {
  return text.replace(/[^0-9]/g, "").slice(0, limit);
}

/** A mainland number: 1 followed by ten digits. */
export function isPhoneNumber(phone: string): boolean {
  return /^1[0-9]{10}$/.test(phone);
}

export function isCodeComplete(code: string): boolean {
  return /^[0-9]{4,8}$/.test(code);
}

/** "验证码已发送至 138****0000". */
export function codeSentLine(phone: string): string {
  return "验证码已发送至 " + phone.slice(0, 3) + "****" + phone.slice(-4);
}

/** The resend button's text at `now` for a deadline in milliseconds. */
export function resendLabel(deadline: number, now: number): string {
  const left = Math.ceil((deadline - now) / 1000);
  return left > 0 ? left + " 秒后重发" : "重新发送";
}

export function signInTitle(context: SignInContext): string {
  switch (context) {
    case "reauthentication":
      return "确认登录状态";
    case "switch":
      return "切换 Orvo 账号";
    case "signup":
      return "创建 Orvo 账号";
    case "login":
      return "登录 Orvo Plen";
  }
}

export const kDisclosureTitle = "登录后 Orvo Plen 将获得以下权限";
export const kDisclosureScope = "读取你的基础账户与组织信息，并代表你使用 Plen 的 Agent、同步和控制面能力。";
export const kDisclosureLocal = "本地文档保存在这台电脑；远程登录过期不会删除或隐藏本地内容。";

/** The line about the guest's documents; null when it is not shown or the count is not a count. */
export function guestDocumentsLine(count: unknown): string | null {
  if (typeof count !== "number" || !Number.isSafeInteger(count) || count < 0) return null;
  return (
    "当前匿名工作区有 " +
    count +
    " 个本地文档条目（包含快速记录、归档和废纸篓）。验证后，当前匿名工作区内容将归属这个账号，并由客户端加密上传到个人同步服务。"
  );
}

const kErrorTexts: Readonly<Record<string, string>> = {
  ACCOUNT_UNAVAILABLE: "账户服务暂不可用，本地文档仍可正常使用。",
  ACCOUNT_CODE_INVALID: "验证码不正确或已失效，请重新输入。",
  ACCOUNT_RATE_LIMITED: "操作过于频繁，请稍后再试。",
  ACCOUNT_SIGNUP_NOT_ALLOWED: "当前暂未开放注册，请使用已有账号或联系管理员。",
  ACCOUNT_MISMATCH: "该手机号属于其他账号，请从账户菜单执行切换账号。",
  ACCOUNT_LOGIN_FLOW_EXPIRED: "登录流程已过期，请重新开始。",
  ACCOUNT_LOGIN_REQUIRED: "登录状态需要重新确认。",
};

/** The dialog's alert line for a failure: the code's own text, else the message, else the fallback. */
export function signInErrorText(error: unknown): string {
  const code = commandErrorCode(error);
  if (code !== undefined && Object.prototype.hasOwnProperty.call(kErrorTexts, code)) return kErrorTexts[code]!;
  return commandErrorMessage(error, kLoginFallback);
}
