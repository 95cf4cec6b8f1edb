import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  createRendererFaultReporter,
  faultFingerprint,
  faultText,
  isBenignBrowserNotice,
  kReportWindowMs,
} from "../../boot/rendererDiagnostics";

describe("renderer fault fingerprints", () => {
  it.each([
    ["an error", Object.assign(new TypeError("坏了"), { stack: "at x" }), "TypeError\n坏了\nat x"],
    ["an error without stack", Object.assign(new Error("m"), { stack: undefined }), "Error\nm\n"],
    ["a text", "失败", "失败"],
    ["a record", { name: "E", message: "m", componentStack: "\n at Page" }, '{"name":"E","message":"m","componentStack":"\\n at Page"}'],
    ["undefined", undefined, "[object Undefined]"],
  ])("fault text of %s", (_name, fault, text) => {
    expect(faultText(fault)).toBe(text);
  });

  it("matches an independent SHA-256 of the UTF-8 text", async () => {
    const text = "TypeError\n无法读取属性\nat render";
    const expected = "sha256:" + createHash("sha256").update(text, "utf8").digest("hex");
    await expect(faultFingerprint(text)).resolves.toBe(expected);
  });
});

describe("renderer fault reporting", () => {
  function reporter(insideShell = true) {
    let clock = 1_000;
    const sent: Array<[string, string]> = [];
    const report = createRendererFaultReporter({
      insideShell: () => insideShell,
      send: (eventCode, fingerprint) => {
        sent.push([eventCode, fingerprint]);
        return Promise.resolve("diag-" + sent.length);
      },
      now: () => clock,
    });
    return { report, sent, advance: (ms: number) => (clock += ms) };
  }

  it("reports the same fault once a minute", async () => {
    const { report, sent, advance } = reporter();
    await expect(report("window_error", "boom")).resolves.toBe("diag-1");
    advance(kReportWindowMs - 1);
    await expect(report("window_error", "boom")).resolves.toBeNull();
    await expect(report("unhandled_rejection", "boom")).resolves.toBe("diag-2");
    advance(1);
    await expect(report("window_error", "boom")).resolves.toBe("diag-3");
    expect(sent.map(([code]) => code)).toEqual(["window_error", "unhandled_rejection", "window_error"]);
    expect(sent[0]![1]).toMatch(/^sha256:[0-9a-f]{64}$/);
  });

  it("answers nothing outside the shell or when the call fails", async () => {
    await expect(reporter(false).report("window_error", "boom")).resolves.toBeNull();
    const failing = createRendererFaultReporter({
      insideShell: () => true,
      send: () => Promise.reject({ code: "CLIENT_DIAGNOSTIC_INVALID", message: "客户端诊断信息格式无效" }),
      now: () => 0,
    });
    await expect(failing("react_render_error", { name: "E" })).resolves.toBeNull();
  });
});

describe("benign browser notices", () => {
  it.each([
    ["ResizeObserver loop completed with undelivered notifications.", null, true],
    ["ResizeObserver loop limit exceeded", undefined, true],
    ["Uncaught ResizeObserver loop completed with undelivered notifications.", null, true],
    // A fault that merely mentions the observer, or any event carrying an error object, is a fault.
    ["TypeError: ResizeObserver loop completed with undelivered notifications.", null, false],
    ["ResizeObserver loop completed with undelivered notifications.", new Error("x"), false],
    ["Script error.", null, false],
    [undefined, null, false],
  ])("%s with %s is benign: %s", (message, error, benign) => {
    expect(isBenignBrowserNotice(message, error)).toBe(benign);
  });
});
