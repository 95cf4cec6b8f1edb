// A document-agent proposal task in the real orvo-plen, driven by
// WebKitWebDriver under the Xvfb display this process was started in, its
// commands called through the page's bridge, signed in against the account,
// gateway and sync doubles (orvo-service-doubles) with a private gnome-keyring
// on a private session bus (this script starts itself again inside one). On a
// three-block document the preflight and the start run the task's first step
// against the gateway double's script (read the anchor, insert one paragraph
// after it, submit the proposal); the store then holds one pending proposal
// of that one insertion, and its acceptance changes the document by exactly
// that paragraph, checked with the sqlite3 CLI.
// Usage: node document_agent_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES
import { createHash } from "node:crypto";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { launch, startDriver, storeQuery, until, waitForExit } from "./webdriver.mjs";
import {
  confirmedResourceTask,
  inKeyringSession,
  insertAfterAnchorScript,
  signInThroughBridge,
  startServiceDoubles,
} from "./services.mjs";

const [executable, doublesProgram] = process.argv.slice(2);
assert.ok(executable && doublesProgram, "usage: node document_agent_e2e.mjs ORVO_PLEN SERVICE_DOUBLES");
const root = inKeyringSession("orvo-e2e-doc-agent-", fileURLToPath(import.meta.url), [executable, doublesProgram]);

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const env = { ...process.env, ...doubles.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const accountFolder = `account-${createHash("sha256").update("u-e2e").digest("hex")}`;
const store = join(dataDir, "profiles", accountFolder, "workspace.sqlite3");
const quoted = (text) => `'${text.replaceAll("'", "''")}'`;

let driver;
let session;
const ok = async (command, args) => {
  const answer = await session.call(command, args);
  assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
  return answer.value;
};
// A block as its content stands (moving a block touches only its position and updated_at).
const blocksOf = (documentId) =>
  storeQuery(
    store,
    `SELECT id, kind_json, content, properties_json, content_hash, version, original_markdown, created_at
     FROM blocks WHERE document_id = ${quoted(documentId)} ORDER BY position`,
  );

try {
  driver = await startDriver(env);
  session = await launch(driver, executable);
  await until("the page", async () =>
    (await session.run("return !!document.querySelector('.workspace-shell');")) ? true : undefined,
  );
  await doubles.setOverviewVariant({});
  await signInThroughBridge(session);

  const document = await ok("import_markdown", { title: "Plan", markdown: "First.\n\nSecond.\n\nThird." });
  const before = blocksOf(document.id);
  assert.equal(before.length, 3, JSON.stringify(before));
  const anchor = before[0];
  const request = {
    documentId: document.id,
    instruction: "Add a line after the first paragraph",
    preferredAnchorBlockId: anchor.id,
    sourceFileIds: [],
    retrievalPolicy: "searchFirst",
    deliveryMode: "proposal",
  };
  const preflight = await ok("preflight_document_agent_task", request);
  assert.equal(preflight.strategy, "search_first");
  assert.equal(preflight.anchor.blockId, anchor.id);

  await doubles.setGatewayReplies(insertAfterAnchorScript(preflight.anchor, "Inserted by the agent.", "One line."));
  const started = await ok("start_document_agent_resource_task", confirmedResourceTask(request, preflight));
  assert.equal(started.outcome, "proposalReady", JSON.stringify(started));
  assert.equal(started.runState, "awaitingReview");
  assert.equal(started.modelCalls, 3);
  const taskId = preflight.proposedTaskId;
  const pending = storeQuery(
    store,
    `SELECT proposal_id, json_extract(proposal_json, '$.operations') AS operations FROM task_proposals
     WHERE task_id = ${quoted(taskId)} AND status = 'pending'`,
  );
  assert.equal(pending.length, 1, JSON.stringify(pending));
  const operations = JSON.parse(pending[0].operations);
  assert.deepEqual(
    operations.map((operation) => operation.operation),
    ["insert_block"],
  );

  const accepted = await ok("accept_task_proposal", { taskId, proposalId: pending[0].proposal_id });
  const after = blocksOf(document.id);
  assert.equal(after.length, 4, JSON.stringify(after));
  assert.deepEqual(after[0], before[0]);
  assert.equal(after[1].content, "Inserted by the agent.");
  assert.deepEqual(after.slice(2), before.slice(1));
  assert.deepEqual(
    accepted.document.blocks.map((block) => block.id),
    after.map((block) => block.id),
  );
  const [task] = storeQuery(store, `SELECT status FROM tasks WHERE task_id = ${quoted(taskId)}`);
  assert.equal(task.status, "completed");
  const [run] = storeQuery(store, `SELECT state FROM task_runs WHERE task_id = ${quoted(taskId)}`);
  assert.equal(run.state, "completed_accepted");
  const changes = storeQuery(
    store,
    `SELECT change_id, json_extract(actor, '$') AS actor FROM changesets WHERE task_id = ${quoted(taskId)}`,
  );
  assert.deepEqual(changes, [{ change_id: accepted.changeId, actor: "agent" }]);
  const keys = (await doubles.gatewayRequests()).map((entry) => entry.answer);
  assert.deepEqual(keys, ["body", "body", "body"]);

  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  console.log("document agent e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  doubles.stop();
}
process.exit(0);
