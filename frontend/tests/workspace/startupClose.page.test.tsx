// @vitest-environment jsdom
// The main window while it starts: a quick-capture draft open then holds the
// start-up back ("快速记录中仍有未保存内容…"), and closing the window from the
// window manager asks about it first, as the workspace does; without a draft
// the window closes at once, and the application's end closes it too.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { kWindowCloseRequested, kWindowExitRequested } from "../../client/windowClient";
import { WorkspaceShell } from "../../workspace/WorkspaceShell";
import { kCloseConfirmation } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const kDraftPending = {
  code: "QUICK_CAPTURE_DRAFT_PENDING",
  message: "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。",
};

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;
let sessionActive = true;

beforeEach(async () => {
  sessionActive = true;
  shell = new FakeShell().install();
  shell
    .answer("get_account_session", () => {
      throw kDraftPending;
    })
    .answer("quick_capture_status", () => ({
      shortcut: "CommandOrControl+Shift+Space",
      shortcutLabel: "Ctrl+Shift+Space",
      shortcutRegistered: true,
      sessionActive,
    }));
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<WorkspaceShell />));
  await until(() => container.textContent?.includes(kDraftPending.message) && shell.commands().includes("plugin:event|listen"));
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
  vi.restoreAllMocks();
});

async function until(probe: () => unknown): Promise<void> {
  await act(async () => {
    await vi.waitFor(() => expect(probe()).toBeTruthy(), { timeout: 10_000 });
  });
}

describe("closing the window while it starts", () => {
  it.each([
    ["holds a draft, the question answered 取消", true, false, false],
    ["holds a draft, the question answered 关闭并放弃", true, true, true],
    ["holds none", false, false, true],
  ])("the quick-capture panel %s: closed = %s", async (_name, active, confirmed, closes) => {
    sessionActive = active;
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(confirmed);
    await act(async () => shell.emit(kWindowCloseRequested, null));
    await until(() => shell.commands().filter((name) => name === "quick_capture_status").length > 0);
    if (closes) await until(() => shell.commands().includes("plugin:window|destroy"));
    else await until(() => confirm.mock.calls.length > 0);
    expect(confirm.mock.calls).toEqual(active ? [[kCloseConfirmation]] : []);
    expect(shell.commands().includes("plugin:window|destroy")).toBe(closes);
  });

  it("the application's end closes it at once", async () => {
    const confirm = vi.spyOn(window, "confirm");
    await act(async () => shell.emit(kWindowExitRequested, null));
    await until(() => shell.commands().includes("plugin:window|destroy"));
    expect(confirm).not.toHaveBeenCalled();
  });
});
