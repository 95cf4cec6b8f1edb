import { describe, expect, it } from "vitest";
import {
  commandErrorMessage,
  hasCommandErrorCode,
  kLirraFallback,
  kMainWindowFallback,
  kQuickCaptureFallback,
} from "../../client/commandError";

describe("commandErrorMessage", () => {
  const cases: Array<[string, unknown, string, string]> = [
    [
      "a shell refusal text is shown unchanged",
      "command save_quick_capture not allowed",
      kMainWindowFallback,
      "command save_quick_capture not allowed",
    ],
    ["a command error object shows its message", { code: "NOT_FOUND", message: "文稿不存在" }, kMainWindowFallback, "文稿不存在"],
    ["an empty message falls back", { code: "INTERNAL", message: "" }, kMainWindowFallback, kMainWindowFallback],
    ["a missing message falls back", { code: "INTERNAL" }, kQuickCaptureFallback, kQuickCaptureFallback],
    ["a page exception shows its message", new Error("回答格式无效"), kMainWindowFallback, "回答格式无效"],
    ["a message that is not text falls back", { message: 42 }, kMainWindowFallback, kMainWindowFallback],
    ["null falls back", null, kMainWindowFallback, kMainWindowFallback],
    ["undefined falls back", undefined, kMainWindowFallback, kMainWindowFallback],
    ["a number falls back", 7, kMainWindowFallback, kMainWindowFallback],
  ];
  it.each(cases)("%s", (_name, error, fallback, expected) => {
    expect(commandErrorMessage(error, fallback)).toBe(expected);
  });

  it("keeps a blank shell text unless blank texts count as missing", () => {
    expect(commandErrorMessage("  ", kMainWindowFallback)).toBe("  ");
    expect(commandErrorMessage("  ", kLirraFallback, { blankTextIsMissing: true })).toBe(kLirraFallback);
    expect(commandErrorMessage({ message: " \n" }, kLirraFallback, { blankTextIsMissing: true })).toBe(kLirraFallback);
  });
});

describe("hasCommandErrorCode", () => {
  const cases: Array<[string, unknown, string[], boolean]> = [
    ["matching code", { code: "NOT_LATEST_CHANGE", message: "x" }, ["NOT_LATEST_CHANGE", "NOTHING_TO_UNDO"], true],
    ["second of several codes", { code: "NOTHING_TO_UNDO", message: "x" }, ["NOT_LATEST_CHANGE", "NOTHING_TO_UNDO"], true],
    ["other code", { code: "REVISION_CONFLICT", message: "x" }, ["STALE_BLOCK_HASH"], false],
    ["a text never matches", "QUICK_CAPTURE_DRAFT_PENDING", ["QUICK_CAPTURE_DRAFT_PENDING"], false],
    ["an object without code", { message: "x" }, ["X"], false],
    ["a code that is not text", { code: 5 }, ["5"], false],
    ["no codes given", { code: "X", message: "x" }, [], false],
  ];
  it.each(cases)("%s", (_name, error, codes, expected) => {
    expect(hasCommandErrorCode(error, ...codes)).toBe(expected);
  });
});
