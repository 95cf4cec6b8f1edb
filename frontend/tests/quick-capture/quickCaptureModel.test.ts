import { describe, expect, it } from "vitest";

import {
  canSave,
  counterText,
  initialQuickCaptureState,
  keyAction,
  keyHint,
  liveStatus,
  QuickCaptureController,
  utf8ByteLength,
  type QuickCaptureCommands,
} from "../../quick-capture/quickCaptureModel";

interface Sent {
  readonly command: string;
  readonly args: readonly unknown[];
}

// The native side as a script: each save answers from the queue (an Error
// rejects with its message as a command error).
function fakeCommands(saveAnswers: Array<unknown | Error> = [], status: unknown = null) {
  const sent: Sent[] = [];
  const commands: QuickCaptureCommands = {
    quickCaptureStatus: () => {
      sent.push({ command: "quick_capture_status", args: [] });
      return status instanceof Error ? Promise.reject(status) : Promise.resolve(status);
    },
    saveQuickCapture: (...args) => {
      sent.push({ command: "save_quick_capture", args });
      const answer = saveAnswers.shift() ?? null;
      return answer instanceof Error
        ? Promise.reject({ code: "QUICK_CAPTURE_PROFILE_CHANGED", message: answer.message })
        : Promise.resolve(answer);
    },
    dismissQuickCapture: (preserveSession) => {
      sent.push({ command: "dismiss_quick_capture", args: [preserveSession] });
      return Promise.resolve(null);
    },
    keepUnsavedTexts: (texts) => {
      sent.push({ command: "keep_unsaved_texts", args: [texts] });
      return Promise.resolve(null);
    },
  };
  return { sent, commands };
}

function controllerWith(commands: QuickCaptureCommands) {
  let ids = 0;
  let clock = Date.UTC(2026, 11, 13, 21, 0, 0, 123);
  const controller = new QuickCaptureController(commands, {
    newId: () => `id-${++ids}`,
    now: () => new Date((clock += 1000)),
  });
  return controller;
}

describe("the draft's size", () => {
  it.each([
    ["65,536 ASCII bytes", "a".repeat(65_536), true],
    ["65,537 ASCII bytes", "a".repeat(65_537), false],
    ["21,845 CJK characters and one byte (65,536)", "编".repeat(21_845) + "a", true],
    ["21,846 CJK characters (65,538)", "编".repeat(21_846), false],
    ["blank", " \n\t ", false],
    ["empty", "", false],
  ])("%s: saveable %s", (_name, text, saveable) => {
    const state = { ...initialQuickCaptureState("x"), text };
    expect(canSave(state)).toBe(saveable);
  });

  it.each([
    ["", "0 / 64 KB"],
    ["a", "1 / 64 KB"],
    ["编".repeat(20_000), "59 / 64 KB"],
    ["a".repeat(65_536), "64 / 64 KB"],
    ["a".repeat(65_537), "65 / 64 KB"],
  ])("counter for %#", (text, counter) => {
    expect(counterText(utf8ByteLength(text))).toBe(counter);
  });

  it("announces the overflow", () => {
    const over = { ...initialQuickCaptureState("x"), text: "a".repeat(65_537) };
    expect(liveStatus(over)).toBe("记录内容为 65 KB，超过 64 KB 上限，请删减后保存。");
    expect(liveStatus({ ...over, text: "a" })).toBe("");
    expect(liveStatus({ ...over, saving: true })).toBe("正在保存快速记录");
  });
});

describe("keys", () => {
  it.each([
    [{ key: "Enter", ctrlKey: true }, "save"],
    [{ key: "Enter", metaKey: true }, "save"],
    [{ key: "Enter" }, null],
    [{ key: "Escape" }, "hide"],
    [{ key: "Enter", ctrlKey: true, isComposing: true }, null],
    [{ key: "Enter", ctrlKey: true, keyCode: 229 }, null],
    [{ key: "Escape", isComposing: true }, null],
  ])("%o → %s", (event, action) => {
    expect(keyAction(event)).toBe(action);
  });

  it.each([
    ["Ctrl+Shift+Space", "Ctrl+Enter"],
    ["⇧⌘ Space", "⌘ ↵"],
  ])("hint for %s", (label, hint) => {
    expect(keyHint(label)).toBe(hint);
  });

  it("starts with the Linux label, so the hint reads Ctrl", () => {
    expect(keyHint(initialQuickCaptureState("x").shortcutLabel)).toBe("Ctrl+Enter");
  });
});

describe("hiding", () => {
  it.each([
    ["", false],
    ["   ", false],
    ["note", true],
  ])("Escape with %j sends preserveSession %s and keeps the draft", async (text, preserve) => {
    const { sent, commands } = fakeCommands();
    const controller = controllerWith(commands);
    controller.type(text);
    await controller.hide();
    expect(sent).toEqual([{ command: "dismiss_quick_capture", args: [preserve] }]);
    expect(controller.state.text).toBe(text);
  });
});

describe("saving", () => {
  it("sends the capture, then resets and hides ending the session", async () => {
    const { sent, commands } = fakeCommands([{}]);
    const controller = controllerWith(commands);
    controller.setKind("todo");
    controller.type("b");
    controller.type("buy milk");
    await controller.save();
    expect(sent).toEqual([
      { command: "save_quick_capture", args: ["id-1", "todo", "buy milk", "2026-12-13T21:00:01.123Z"] },
      { command: "dismiss_quick_capture", args: [false] },
    ]);
    expect(controller.state).toMatchObject({ text: "", kind: "paragraph", captureId: "id-2", capturedAt: null });
  });

  it("after a failure, 重试保存 resends the same captureId and capturedAt", async () => {
    const { sent, commands } = fakeCommands([new Error("账号或工作区已切换；草稿仍保留，请切回原工作区后重试。"), {}]);
    const controller = controllerWith(commands);
    controller.type("note");
    await controller.save();
    expect(controller.state).toMatchObject({
      failed: true,
      error: "账号或工作区已切换；草稿仍保留，请切回原工作区后重试。",
      text: "note",
    });
    controller.type("changed while frozen");
    expect(controller.state.text).toBe("note");
    await controller.save();
    const saves = sent.filter((call) => call.command === "save_quick_capture");
    expect(saves).toHaveLength(2);
    expect(saves[1]?.args).toEqual(saves[0]?.args);
    expect(controller.state.failed).toBe(false);
  });

  it("作为新记录编辑 then saving sends a new captureId", async () => {
    const { sent, commands } = fakeCommands([new Error("x"), {}]);
    const controller = controllerWith(commands);
    controller.type("note");
    await controller.save();
    controller.editAsNew();
    await controller.save();
    const saves = sent.filter((call) => call.command === "save_quick_capture");
    expect(saves[0]?.args[0]).toBe("id-1");
    expect(saves[1]?.args[0]).toBe("id-2");
    expect(saves[1]?.args[3]).not.toBe(saves[0]?.args[3]);
  });

  it("a failure without a message shows the fallback", async () => {
    const { commands } = fakeCommands();
    commands.saveQuickCapture = () => Promise.reject(null);
    const controller = controllerWith(commands);
    controller.type("note");
    await controller.save();
    expect(controller.state.error).toBe("记录未保存，请重试。");
  });

  it("hiding is ignored while saving, and a second save is refused", async () => {
    const { sent, commands } = fakeCommands();
    let release: (value: unknown) => void = () => undefined;
    commands.saveQuickCapture = (...args) => {
      sent.push({ command: "save_quick_capture", args });
      return new Promise((resolve) => (release = resolve));
    };
    const controller = controllerWith(commands);
    controller.type("note");
    const saving = controller.save();
    await controller.hide();
    await controller.save();
    expect(sent.map((call) => call.command)).toEqual(["save_quick_capture"]);
    release({});
    await saving;
  });
});

describe("the application's end", () => {
  const capture = (captureId: string, content: string, capturedAt: string) => ({
    captures: [{ captureId, kind: "paragraph", content, capturedAt }],
  });

  it("hands the draft over, then saves it under that identity and hides", async () => {
    const { sent, commands } = fakeCommands([{}]);
    const controller = controllerWith(commands);
    controller.type("ending word");
    await controller.saveBeforeExit();
    expect(sent).toEqual([
      { command: "keep_unsaved_texts", args: [capture("id-1", "ending word", "2026-12-13T21:00:01.123Z")] },
      { command: "save_quick_capture", args: ["id-1", "paragraph", "ending word", "2026-12-13T21:00:01.123Z"] },
      { command: "dismiss_quick_capture", args: [false] },
    ]);
    expect(controller.state.text).toBe("");
  });

  it("a capture that failed is saved again with the captureId and capturedAt it failed with", async () => {
    const { sent, commands } = fakeCommands([new Error("x"), {}]);
    const controller = controllerWith(commands);
    controller.type("failed word");
    await controller.save();
    await controller.saveBeforeExit();
    const saves = sent.filter((call) => call.command === "save_quick_capture");
    expect(saves).toHaveLength(2);
    expect(saves[1]?.args).toEqual(saves[0]?.args);
    expect(sent.find((call) => call.command === "keep_unsaved_texts")?.args).toEqual([
      capture("id-1", "failed word", saves[0]?.args[3] as string),
    ]);
  });

  it("waits for a save under way, and one that stored the draft leaves nothing to do", async () => {
    const { sent, commands } = fakeCommands();
    let release: (value: unknown) => void = () => undefined;
    commands.saveQuickCapture = (...args) => {
      sent.push({ command: "save_quick_capture", args });
      return new Promise((resolve) => (release = resolve));
    };
    const controller = controllerWith(commands);
    controller.type("saving word");
    const saving = controller.save();
    const ending = controller.saveBeforeExit();
    await Promise.resolve();
    expect(sent.map((call) => call.command)).toEqual(["save_quick_capture"]);
    release({});
    await Promise.all([saving, ending]);
    expect(sent.map((call) => call.command)).toEqual(["save_quick_capture", "dismiss_quick_capture"]);
  });

  it.each([
    ["blank", "  \n "],
    ["over the limit", "a".repeat(65_537)],
  ])("a %s draft sends nothing", async (_name, text) => {
    const { sent, commands } = fakeCommands();
    const controller = controllerWith(commands);
    controller.type(text);
    await controller.saveBeforeExit();
    expect(sent).toEqual([]);
  });
});

describe("status", () => {
  it.each([
    [{ shortcutLabel: "Ctrl+Shift+Space", shortcutRegistered: false }, "Ctrl+Shift+Space", false],
    [{ shortcutLabel: "⇧⌘ Space", shortcutRegistered: true }, "Ctrl+Shift+Space", true],
    [new Error("no"), "Ctrl+Shift+Space", false],
  ])("%# takes the label and flag", async (status, label, registered) => {
    const { commands } = fakeCommands([], status);
    const controller = controllerWith(commands);
    await controller.loadStatus();
    expect(controller.state.shortcutLabel).toBe(label);
    expect(controller.state.shortcutRegistered).toBe(registered);
  });
});
