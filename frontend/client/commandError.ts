// How a failed call arrives and how every page turns it into text.

/** The failure a command body answers. */
export interface CommandErrorObject {
  readonly code: string;
  readonly message: string;
  /** Present when the native side recorded a diagnostic; never shown. */
  readonly diagnosticId?: string;
}

/** Fallback texts of the pages. */
export const kMainWindowFallback = "操作未完成，请重试。";
export const kQuickCaptureFallback = "记录未保存，请重试。";
export const kLoginFallback = "登录未完成，请重试。";
export const kLirraFallback = "Orvo·Lirra同步暂时不可用，请稍后重试。";
export const kCandidateSearchFallback = "本地候选搜索未完成，请重试。";

export interface CommandErrorMessageOptions {
  /** Treat a text that is blank after trimming as missing (the companion-import actions). */
  readonly blankTextIsMissing?: boolean;
}

/**
 * The one rule by which a failure becomes text: a text (the shell's own
 * refusal) is shown as it is; otherwise the failure's non-empty `message`;
 * otherwise the page's fallback.
 */
export function commandErrorMessage(error: unknown, fallback: string, options: CommandErrorMessageOptions = {}): string {
  if (typeof error === "string") {
    if (options.blankTextIsMissing && error.trim() === "") return fallback;
    return error;
  }
  if (error !== null && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") {
      if (options.blankTextIsMissing && message.trim() === "") return fallback;
      return message;
    }
  }
  return fallback;
}

/** The failure's `code`, when it has one. */
export function commandErrorCode(error: unknown): string | undefined {
  if (error === null || typeof error !== "object") return undefined;
  const code = (error as { code?: unknown }).code;
  return typeof code === "string" ? code : undefined;
}

/** True when the failure carries a `code` equal to one of `codes`; a text never matches. */
export function hasCommandErrorCode(error: unknown, ...codes: readonly string[]): boolean {
  const code = commandErrorCode(error);
  return code !== undefined && codes.includes(code);
}

/** Whether a value has the shape of the command error object. */
export function isCommandErrorObject(value: unknown): value is CommandErrorObject {
  if (value === null || typeof value !== "object") return false;
  const candidate = value as { code?: unknown; message?: unknown; diagnosticId?: unknown };
  return (
    typeof candidate.code === "string" &&
    typeof candidate.message === "string" &&
    (candidate.diagnosticId === undefined || typeof candidate.diagnosticId === "string")
  );
}
