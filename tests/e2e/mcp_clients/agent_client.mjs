// An external agent as an MCP host runs one: the SDK's own `Client` over
// `StdioClientTransport`, which starts `orvo-plen mcp --integration ID`, and
// the read-then-propose exchange the checks share.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// Connects a client to a new server process; `env` is its whole environment.
export async function connectAgent(executable, integrationId, env) {
  const transport = new StdioClientTransport({
    command: executable,
    args: ["mcp", "--integration", integrationId],
    env,
    stderr: "inherit",
  });
  const client = new Client({ name: "orvo-plen-check", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// Reads the document and proposes replacing its first block with `markdown`,
// guarded by the revision and hash just read; answers the proposal's
// structured content once the call succeeded.
export async function proposeFirstBlockEdit(client, documentId, markdown) {
  const page = await client.callTool({ name: "read_document", arguments: { documentId } });
  assert.equal(page.isError, false, JSON.stringify(page));
  const block = page.structuredContent.blocks[0];
  const proposal = await client.callTool({
    name: "propose_document_patch",
    arguments: {
      requestId: `r-${Date.now()}`,
      instruction: "Tidy",
      documentId,
      expectedRevision: page.structuredContent.document.revision,
      contextBlocks: [{ documentId, blockId: block.id, expectedHash: block.contentHash }],
      operations: [{ operation: "replaceBlock", blockId: block.id, expectedHash: block.contentHash, markdown }],
    },
  });
  assert.equal(proposal.isError, false, JSON.stringify(proposal));
  return proposal.structuredContent;
}

// Connects a client the way a person's agent host does with the command line
// copied from the application: the whole line run by the shell.
export async function connectCommandLine(commandLine, env) {
  const transport = new StdioClientTransport({ command: "/bin/sh", args: ["-c", `exec ${commandLine}`], env, stderr: "inherit" });
  const client = new Client({ name: "orvo-plen-check", version: "1.0.0" });
  await client.connect(transport);
  return client;
}
