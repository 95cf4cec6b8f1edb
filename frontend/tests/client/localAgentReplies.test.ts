import { afterEach, describe, expect, it } from "vitest";
import {
  checkLocalAgentIntegrationView,
  checkLocalAgentIntegrationViews,
  kLocalAgentLabelEmptyMessage,
  kLocalAgentLabelTooLongMessage,
  kLocalAgentReplyInvalidMessage,
  localAgentLabel,
} from "../../client/localAgentReplies";
import { localAgentIntegrationsClient } from "../../client/settingsClients";
import { installShellTransport } from "../../client/transport";
import { FakeShell } from "../support/fakeShell";

afterEach(() => installShellTransport(undefined));

function integrationView(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: "0190a2b4-0000-7000-8000-000000000001",
    profileId: "guest-profile",
    label: "Agent",
    permission: "read_review_write",
    createdAt: "2026-12-14T08:00:00.000000000Z",
    updatedAt: "2026-12-14T08:00:00.000000000Z",
    command: "'/opt/It'\\''s Mine/orvo-plen' mcp --integration '0190a2b4-0000-7000-8000-000000000001'",
    codexCommand: "codex mcp add orvo-plen -- '/opt/It'\\''s Mine/orvo-plen' mcp --integration '0190a2b4-0000-7000-8000-000000000001'",
    ...extra,
  };
}

describe("integration views", () => {
  const cases: { name: string; reply: unknown; ok: boolean }[] = [
    { name: "a new view", reply: integrationView(), ok: true },
    { name: "a used view", reply: integrationView({ lastUsedAt: "2026-12-14T09:00:00Z" }), ok: true },
    { name: "a read-only view", reply: integrationView({ permission: "read_only" }), ok: true },
    { name: "another permission", reply: integrationView({ permission: "write" }), ok: false },
    { name: "a secret among the members", reply: integrationView({ secret: "ab".repeat(32) }), ok: false },
    { name: "the secret's hash", reply: integrationView({ secretHash: "ab".repeat(32) }), ok: false },
    { name: "no command line", reply: { ...integrationView(), command: undefined }, ok: false },
    { name: "a number as the label", reply: integrationView({ label: 7 }), ok: false },
    { name: "a null use time", reply: integrationView({ lastUsedAt: null }), ok: false },
    { name: "an array", reply: [integrationView()], ok: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      if (c.ok) expect(checkLocalAgentIntegrationView(c.reply)).toEqual(c.reply);
      else expect(() => checkLocalAgentIntegrationView(c.reply)).toThrow(kLocalAgentReplyInvalidMessage);
    });
  }

  it("lists are checked element by element", () => {
    expect(checkLocalAgentIntegrationViews([])).toEqual([]);
    expect(checkLocalAgentIntegrationViews([integrationView(), integrationView({ id: "b" })])).toHaveLength(2);
    expect(() => checkLocalAgentIntegrationViews([integrationView(), { id: "b" }])).toThrow(kLocalAgentReplyInvalidMessage);
    expect(() => checkLocalAgentIntegrationViews(integrationView())).toThrow(kLocalAgentReplyInvalidMessage);
  });
});

describe("labels checked before anything is sent", () => {
  const cases: { input: string; expected: { label: string } | { error: string } }[] = [
    { input: "  Agent  ", expected: { label: "Agent" } },
    { input: "   ", expected: { error: kLocalAgentLabelEmptyMessage } },
    { input: "a".repeat(80), expected: { label: "a".repeat(80) } },
    { input: "a".repeat(81), expected: { error: kLocalAgentLabelTooLongMessage } },
    { input: "代".repeat(80), expected: { label: "代".repeat(80) } },
    { input: "😀".repeat(81), expected: { error: kLocalAgentLabelTooLongMessage } },
  ];
  for (const c of cases) it(JSON.stringify(c.input.slice(0, 12)), () => expect(localAgentLabel(c.input)).toEqual(c.expected));
});

describe("the integrations client", () => {
  it("sends the commands with their keys and checks the replies", async () => {
    const shell = new FakeShell()
      .answer("list_local_agent_integrations", () => [integrationView()])
      .answer("create_local_agent_integration", () => integrationView({ permission: "read_only" }))
      .answer("revoke_local_agent_integration", () => null);
    installShellTransport(shell);
    expect(await localAgentIntegrationsClient.list()).toHaveLength(1);
    expect((await localAgentIntegrationsClient.create("Agent", "read_only")).permission).toBe("read_only");
    await localAgentIntegrationsClient.revoke("i1");
    expect(shell.commands()).toEqual(["list_local_agent_integrations", "create_local_agent_integration", "revoke_local_agent_integration"]);
    expect(shell.lastBody("create_local_agent_integration")).toEqual({ label: "Agent", permission: "read_only" });
    expect(shell.lastBody("revoke_local_agent_integration")).toEqual({ integrationId: "i1" });
  });

  it("refuses a reply that carries more than the view", async () => {
    installShellTransport(new FakeShell().answer("list_local_agent_integrations", () => [integrationView({ secret: "x" })]));
    await expect(localAgentIntegrationsClient.list()).rejects.toThrow(kLocalAgentReplyInvalidMessage);
  });
});
