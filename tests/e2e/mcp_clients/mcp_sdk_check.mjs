// The MCP server mode against the SDK's own client (`Client` over
// `StdioClientTransport`) and the inspector's command line, with the broker
// harness (`orvo-devtool local-agent-broker`) standing in for the running
// application. Runs inside keyring_session.sh; the integration's secret is
// put into the private keyring with secret-tool. Then the schemas are
// checked with python3-jsonschema's Draft202012Validator.check_schema.
//
// Usage: node mcp_sdk_check.mjs ORVO_PLEN DEVTOOL
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import { connectAgent, proposeFirstBlockEdit } from "./agent_client.mjs";

const [exe, devtool] = process.argv.slice(2).map((file) => path.resolve(file));
const here = path.dirname(fileURLToPath(import.meta.url));
const secret = "fedcba9876543210".repeat(4);
const instructions =
  "Orvo Plen is a local-first document workspace. Read documents first; edits to existing documents are review-only proposals.";

function run(program, args, input) {
  const result = spawnSync(program, args, { input, encoding: "utf8" });
  assert.equal(result.status, 0, `${program} ${args.join(" ")}: ${result.stderr}`);
  return result.stdout;
}

// The broker harness on the data directory the server derives; its output
// lines arrive in order.
function startBroker(dataDir, store) {
  const child = spawn(devtool, ["local-agent-broker", dataDir, store], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const waiter = waiters.shift();
    if (waiter) waiter(line);
    else lines.push(line);
  });
  const nextLine = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  return { child, nextLine };
}

// The whole environment of this process unless `env` is given (the SDK's
// default passes only a few variables).
const connect = (env = process.env) => connectAgent(exe, "agent-1", env);

async function sessionChecks(client, documentId, broker) {
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getInstructions(), instructions);
  assert.deepEqual(client.getServerVersion(), { name: "orvo-plen-mcp", version: "0.1.64" });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["create_draft", "get_change_request", "list_documents", "propose_document_patch", "read_document",
      "search_documents", "workspace_status"],
  );
  for (const tool of tools) {
    assert.deepEqual(Object.keys(tool).sort(), ["annotations", "description", "inputSchema", "name"]);
    assert.equal(tool.annotations.openWorldHint, false);
  }
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.deepEqual(byName.workspace_status.inputSchema, { type: "object", properties: {} });
  assert.deepEqual(byName.propose_document_patch.annotations, {
    title: "Propose Orvo Plen edit", readOnlyHint: false, destructiveHint: false, idempotentHint: true,
    openWorldHint: false,
  });
  assert.deepEqual(byName.read_document.annotations, {
    title: "Read Orvo Plen document", readOnlyHint: true, openWorldHint: false,
  });

  await assert.rejects(client.callTool({ name: "search_documents", arguments: {} }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /failed to deserialize parameters: /);
    return true;
  });
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /tool not found/);
    return true;
  });

  const status = await client.callTool({ name: "workspace_status", arguments: {} });
  assert.equal(status.isError, false);
  assert.equal(status.structuredContent.protocolVersion, 1);
  assert.equal(status.structuredContent.ready, true);
  assert.deepEqual(JSON.parse(status.content[0].text), status.structuredContent);

  const proposal = await proposeFirstBlockEdit(client, documentId, "Tidied");
  assert.equal(proposal.status, "pending");
  assert.equal(await broker.nextLine(),
    `event local-agent-task-created ${JSON.stringify({ taskId: proposal.taskId })}`);

  const search = await client.callTool({ name: "search_documents", arguments: { query: "Ledger" } });
  assert.equal(search.isError, false);
  assert.ok(Array.isArray(search.structuredContent.result));
  assert.deepEqual(JSON.parse(search.content[0].text), search.structuredContent);
  return tools;
}

async function main() {
  const root = mkdtempSync(path.join(tmpdir(), "orvo-mcp-sdk-"));
  const store = path.join(root, "workspace.sqlite3");
  const documentId = JSON.parse(run(devtool, ["invoke", store, "create_document", '{"title":"Ledger"}'])).id;
  const digest = createHash("sha256").update(secret).digest("hex");
  run(devtool, ["store", "agent-create", store, "agent-1", "broker", "SDK", "read_review_write", digest]);
  run("secret-tool", ["store", "--label=Orvo Plen local agent", "service", "com.orvo.plen.local-agent",
    "account", "agent-1"], secret);

  // No application yet: the call answers an error result, not a protocol error.
  const early = await connect();
  const unavailable = await early.callTool({ name: "workspace_status", arguments: {} });
  assert.equal(unavailable.isError, true);
  assert.equal(unavailable.structuredContent.code, "APP_UNAVAILABLE");
  await early.close();

  const dataDir = path.join(process.env.XDG_CONFIG_HOME, "com.orvo.plen");
  const broker = startBroker(dataDir, store);
  assert.match(await broker.nextLine(), /^listening /);
  broker.child.stdin.write("ready\n");
  assert.equal(await broker.nextLine(), "ok");

  const client = await connect();
  const tools = await sessionChecks(client, documentId, broker);
  await client.close();

  // The SDK's default environment: only HOME, LOGNAME, PATH, SHELL, TERM and
  // USER pass; the server finds the bus and the socket from the user id.
  const defaults = getDefaultEnvironment();
  const busPath = `/run/user/${process.getuid()}/bus`;
  // (HOME is shared, and the data directory under it is the harness's.)
  if ((process.env.DBUS_SESSION_BUS_ADDRESS ?? "").split(",")[0] === `unix:path=${busPath}`) {
    const stripped = await connect(defaults);
    await sessionChecks(stripped, documentId, broker);
    await stripped.close();
  } else {
    console.log("skip the default-environment run: the session bus is not at " + busPath);
  }

  // The inspector's command line lists the same seven tools. It finds its
  // own package.json relative to the working directory, so it runs in its
  // build folder.
  const inspectorBuild = path.join(here, "node_modules/@modelcontextprotocol/inspector-cli/build");
  const inspector = spawnSync("node", [
    path.join(inspectorBuild, "index.js"), exe, "--method", "tools/list", "--", "mcp", "--integration", "agent-1",
  ], { encoding: "utf8", env: process.env, cwd: inspectorBuild });
  assert.equal(inspector.status, 0, inspector.stderr);
  const listed = JSON.parse(inspector.stdout.slice(inspector.stdout.indexOf("{")));
  assert.deepEqual(listed.tools.map((tool) => tool.name), tools.map((tool) => tool.name));

  // Every schema is a valid JSON Schema 2020-12.
  const schemas = JSON.stringify(tools.map((tool) => tool.inputSchema));
  run("python3", ["-c",
    "import json,sys\nfrom jsonschema import Draft202012Validator\n" +
    "for s in json.load(sys.stdin): Draft202012Validator.check_schema(s)\n"], schemas);

  broker.child.stdin.end();
  await new Promise((resolve) => broker.child.on("exit", resolve));
  rmSync(root, { recursive: true, force: true });
  console.log("MCP SDK and inspector: all checks passed");
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
