// @vitest-environment jsdom
// The agent's store as the main window holds it: the task list is loaded once
// per account, and an account transition that ends where it began (a sign-in
// refused while a quick capture holds text) loads nothing, so the banner that
// says why stays.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountController } from "../../../account/accountController";
import { checkGatewayOverview } from "../../../client/gatewayOverview";
import { installShellTransport } from "../../../client/transport";
import { useAgentStore } from "../../../workspace/agent/AgentLayer";
import { SourceLibraryStore } from "../../../workspace/sources/sourceLibrary";
import { WorkspaceStore } from "../../../workspace/workspaceStore";
import {
  accountEnvironmentFixture,
  guestSessionFixture,
  personalOverviewFixture,
  ScriptedAccountClient,
} from "../../support/accountFixtures";
import { FakeShell } from "../../support/fakeShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  shell = new FakeShell().install();
  shell.answer("list_external_agent_tasks", () => []);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

describe("the agent's task list in the window", () => {
  it("is not loaded again when a refused sign-in ends the transition, and the refusal stays in the banner", async () => {
    const workspace = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
    workspace.ready = true;
    const client = new ScriptedAccountClient({ getGatewayOverview: () => checkGatewayOverview(personalOverviewFixture()) });
    // The quick capture's answer comes later, as the native side's does: the window shows the transition meanwhile.
    let answerStatus: (status: unknown) => void = () => undefined;
    const { env } = accountEnvironmentFixture(client, {
      quickCaptureStatus: () => new Promise((resolve) => (answerStatus = resolve)),
      showBanner: (message) => workspace.showError(message),
    });
    const account = new AccountController(env);
    account.session = guestSessionFixture();
    const library = new SourceLibraryStore({
      addPendingSourceWork: () => undefined,
      showError: () => undefined,
      closeSearch: () => undefined,
    });
    function Window() {
      useAgentStore(workspace, account, library);
      return null;
    }
    const render = () => root.render(<Window />);
    account.subscribe(render);
    await act(async () => render());
    const listings = () => shell.commands().filter((command) => command === "list_external_agent_tasks").length;
    // The load, and the refresh once the listener of external agents' tasks is in place.
    expect(listings()).toBe(2);

    let opening: Promise<void> = Promise.resolve();
    await act(async () => {
      opening = account.openSignIn("login");
    });
    expect(account.transition).toBe(true);
    await act(async () => {
      answerStatus({ sessionActive: true });
      await opening;
    });
    expect(account.transition).toBe(false);
    expect(workspace.errorBanner).toBe("快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。");
    expect(listings()).toBe(2);
  });
});
