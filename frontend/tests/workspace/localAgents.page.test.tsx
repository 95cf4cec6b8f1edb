// @vitest-environment jsdom
// The local-agent dialog: grants listed with their command lines, created
// with a name and permission, copied ("已复制" for a while), revoked at once.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandBody } from "../../client/transport";
import { installShellTransport } from "../../client/transport";
import { pendingExternalProposals } from "../../workspace/localAgents/externalProposals";
import { kCopiedMs, LocalAgentDialog } from "../../workspace/localAgents/LocalAgentDialog";
import { FakeShell } from "../support/fakeShell";
import { fixtureDocument } from "../support/recordFixtures";
import { inlineRewrite, varied } from "./agent/fixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function agentView(id: string, label: string, permission = "read_only") {
  return {
    id,
    profileId: "guest",
    label,
    permission,
    createdAt: "2026-12-14T08:00:00Z",
    updatedAt: "2026-12-14T08:00:00Z",
    command: `'/opt/orvo-plen' mcp --integration '${id}'`,
    codexCommand: `codex mcp add orvo-plen -- '/opt/orvo-plen' mcp --integration '${id}'`,
  };
}

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;
let copied: string[];
let copyFails: boolean;
let workspaceChanges: number;

function externalDetail(taskId: string, extra: { status?: string; origin?: unknown; proposalStatus?: string } = {}) {
  return varied(inlineRewrite(), (detail) => {
    detail.task.id = taskId;
    detail.task.scope.instruction = `Tidy ${taskId}`;
    detail.task.origin = extra.origin ?? { kind: "externalAgent", integrationId: "i1", label: "Coder" };
    detail.task.status = extra.status ?? "awaitingReview";
    detail.task.currentProposalId = `${taskId}-p`;
    const entry = detail.proposals[0];
    entry.status = extra.proposalStatus ?? "pending";
    entry.proposal.id = `${taskId}-p`;
    entry.proposal.documentId = "d1";
    entry.proposal.diff = [{ blockId: "b1", before: "old", after: "new", beforeKind: "paragraph", afterKind: "paragraph" }];
  });
}

const agentButton = (text: string) => [...container.querySelectorAll("button")].find((entry) => entry.textContent === text)!;
const agentLabels = () => [...container.querySelectorAll(".local-agents-title strong")].map((node) => node.textContent);
const agentAlert = () => container.querySelector('[role="alert"]')?.textContent ?? null;

async function agentClick(target: Element) {
  await act(async () => {
    target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  });
}

async function agentType(text: string) {
  const input = container.querySelector<HTMLInputElement>(".local-agents-create input")!;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function agentShow() {
  await act(async () =>
    root.render(
      <LocalAgentDialog
        onClose={() => undefined}
        onWorkspaceChanged={() => {
          workspaceChanges += 1;
        }}
        copy={async (text: string) => {
          if (copyFails) throw new Error("denied");
          copied.push(text);
        }}
      />,
    ),
  );
}

beforeEach(() => {
  copied = [];
  copyFails = false;
  workspaceChanges = 0;
  shell = new FakeShell()
    .answer("list_local_agent_integrations", () => [agentView("i1", "Older")])
    .answer("create_local_agent_integration", (body: CommandBody) => {
      const argument = body as { label: string; permission: string };
      return agentView("i2", argument.label, argument.permission);
    })
    .answer("revoke_local_agent_integration", () => null);
  installShellTransport(shell);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

describe("local-agent grants", () => {
  it("lists, creates with a trimmed name and the default permission, and copies the command lines", async () => {
    await agentShow();
    expect(agentLabels()).toEqual(["Older"]);
    await agentType("   ");
    expect(agentButton("创建授权").disabled).toBe(true);

    await agentType("  Coder  ");
    await agentClick(agentButton("创建授权"));
    expect(shell.lastBody("create_local_agent_integration")).toEqual({ label: "Coder", permission: "read_review_write" });
    expect(agentLabels()).toEqual(["Coder", "Older"]);
    expect(container.querySelector('[data-integration="i2"] .local-agents-title span')?.textContent).toBe("读取并提交审阅变更");
    expect(agentAlert()).toBeNull();

    vi.useFakeTimers();
    try {
      const row = container.querySelector('[data-integration="i2"]')!;
      const buttonOf = (text: string) => [...row.querySelectorAll("button")].find((entry) => entry.textContent === text)!;
      await agentClick(buttonOf("复制 Codex 配置命令"));
      expect(copied).toEqual(["codex mcp add orvo-plen -- '/opt/orvo-plen' mcp --integration 'i2'"]);
      expect([...row.querySelectorAll("button")].map((entry) => entry.textContent)).toEqual(["撤销", "复制通用命令", "已复制"]);
      await act(async () => vi.advanceTimersByTime(kCopiedMs));
      expect(buttonOf("复制 Codex 配置命令")).toBeTruthy();
      copyFails = true;
      await agentClick(buttonOf("复制通用命令"));
      expect(agentAlert()).toBe("无法复制，请手动选择命令。");
    } finally {
      vi.useRealTimers();
    }
  });

  it("revokes at once and shows a refusal as sent", async () => {
    await agentShow();
    await agentClick(agentButton("撤销"));
    expect(shell.lastBody("revoke_local_agent_integration")).toEqual({ integrationId: "i1" });
    expect(agentLabels()).toEqual([]);
    expect(container.textContent).toContain("还没有本地 Agent 授权。");

    shell.answer("create_local_agent_integration", () => {
      throw { code: "LOCAL_AGENT_KEYCHAIN_ERROR", message: "无法访问系统钥匙串。" };
    });
    await agentType("Agent");
    await agentClick(agentButton("创建授权"));
    expect(agentAlert()).toBe("无法访问系统钥匙串。");
  });

  it("accepts and rejects the agents' waiting proposals and lists them again when one arrives", async () => {
    let listed = [externalDetail("t1"), externalDetail("t2")];
    shell
      .answer("list_external_agent_tasks", () => listed)
      .answer("accept_external_agent_proposal", () => ({
        document: fixtureDocument({ id: "d1" }),
        changeId: "c1",
        task: externalDetail("t1"),
      }))
      .answer("reject_external_agent_proposal", () => externalDetail("t2", { proposalStatus: "rejected" }));
    await agentShow();
    const taskIds = () => [...container.querySelectorAll("[data-task]")].map((node) => node.getAttribute("data-task"));
    expect(taskIds()).toEqual(["t1", "t2"]);
    expect(container.querySelector('[data-task="t1"] del')?.textContent).toBe("old");
    expect(container.querySelector('[data-task="t1"] ins')?.textContent).toBe("new");

    await agentClick([...container.querySelector('[data-task="t1"]')!.querySelectorAll("button")].find((b) => b.textContent === "接受")!);
    expect(shell.lastBody("accept_external_agent_proposal")).toEqual({ taskId: "t1", proposalId: "t1-p" });
    expect(workspaceChanges).toBe(1);
    await agentClick([...container.querySelector('[data-task="t2"]')!.querySelectorAll("button")].find((b) => b.textContent === "拒绝")!);
    expect(shell.lastBody("reject_external_agent_proposal")).toEqual({ taskId: "t2", proposalId: "t2-p" });
    expect(workspaceChanges).toBe(1);
    expect(taskIds()).toEqual([]);

    listed = [externalDetail("t3")];
    await act(async () => shell.emit("local-agent-task-created", { taskId: "t3" }));
    expect(taskIds()).toEqual(["t3"]);
  });
});

describe("waiting proposals read from the task details", () => {
  const cases: { name: string; detail: unknown; kept: boolean }[] = [
    { name: "an external agent's waiting proposal", detail: externalDetail("t"), kept: true },
    { name: "a person's task", detail: externalDetail("t", { origin: { kind: "gateway" } }), kept: false },
    { name: "an accepted task", detail: externalDetail("t", { status: "completed" }), kept: false },
    { name: "a proposal no longer pending", detail: externalDetail("t", { proposalStatus: "rejected" }), kept: false },
    { name: "not an object", detail: "t", kept: false },
  ];
  for (const c of cases) it(c.name, () => expect(pendingExternalProposals([c.detail]).length).toBe(c.kept ? 1 : 0));
  it("answers nothing for a reply that is no list", () => expect(pendingExternalProposals(null)).toEqual([]));
});
