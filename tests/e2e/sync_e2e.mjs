// Two instances of the real orvo-plen (two data directories) signed in to one
// account keep each other in step through the sync service double, driven by
// WebKitWebDriver under the Xvfb display this process was started in, with
// a private gnome-keyring on a private session bus (this script starts itself
// again inside one). The background loop's regular interval is shortened
// through its test setting; every other rule is the application's own.
// Scenarios: signed out, nothing reaches the sync service; the first sign-in
// keeps the guest's content; an edit on one instance appears on the other
// and the page hears "workspace-sync-updated"; one block edited on both
// leaves a conflict copy on each; a share of a document trashed and purged
// on the other instance is revoked; one instance killed again and again in
// the middle of delayed rounds loses nothing and its store stays sound.
// Usage: node sync_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { launch, pause, privateEnvironment, startDriver, storeQuery, until, waitForExit } from "./webdriver.mjs";
import { inKeyringSession, signInThroughBridge, startServiceDoubles } from "./services.mjs";

const [executable, doublesProgram] = process.argv.slice(2);
assert.ok(executable && doublesProgram, "usage: node sync_e2e.mjs ORVO_PLEN SERVICE_DOUBLES");
const root = inKeyringSession("orvo-e2e-sync-", fileURLToPath(import.meta.url), [executable, doublesProgram]);

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const accountFolder = `account-${createHash("sha256").update("u-e2e").digest("hex")}`;

// One instance: its own data directory, driver and store paths.
function instance(name, base) {
  const env = { ...base, ...doubles.env, ORVO_PLEN_TEST_SYNC_INTERVAL_SECONDS: "2" };
  const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
  const accountStore = join(dataDir, "profiles", accountFolder, "workspace.sqlite3");
  return {
    name,
    env,
    dataDir,
    accountStore,
    driver: undefined,
    session: undefined,
    async start() {
      this.driver ??= await startDriver(env);
      this.session = await launch(this.driver, executable);
      await until(`${name}'s page`, async () =>
        (await this.session.run("return !!document.querySelector('.workspace-shell');")) ? true : undefined,
      );
      // Counts the sync events the page receives from now on.
      await this.session.run(
        `window.__orvoSyncEvents = 0;
         window.__orvoIpc.listen("workspace-sync-updated", () => { window.__orvoSyncEvents += 1; });`,
      );
    },
    async stop() {
      await this.session?.close().catch(() => {});
      this.session = undefined;
      await waitForExit(dataDir, 30000);
    },
    call(command, args) {
      return this.session.call(command, args);
    },
    async ok(command, args) {
      const answer = await this.session.call(command, args);
      assert.equal(answer.ok, true, `${name} ${command}: ${JSON.stringify(answer)}`);
      return answer.value;
    },
    syncEvents() {
      return this.session.run("return window.__orvoSyncEvents;");
    },
    // The account store's active documents as {title: [block texts]}.
    documents() {
      const rows = storeQuery(
        accountStore,
        `SELECT d.title AS title, b.content AS content FROM documents d JOIN blocks b ON b.document_id = d.id
         WHERE json_extract(d.status_json, '$') = 'active' OR json_extract(d.status_json, '$.kind') = 'active'
         ORDER BY d.title, b.position`,
      );
      const out = {};
      for (const { title, content } of rows) (out[title] ??= []).push(content);
      return out;
    },
  };
}

const a = instance("A", process.env);
const b = instance("B", privateEnvironment("orvo-e2e-sync-b-").env);

// The document titled `title` in `who`'s account store, as the application answers it.
async function documentNamed(who, title) {
  const rows = storeQuery(who.accountStore, `SELECT id FROM documents WHERE title = '${title.replaceAll("'", "''")}'`);
  assert.equal(rows.length, 1, `${who.name}'s “${title}”`);
  return who.ok("get_document", { documentId: rows[0].id });
}
const seen = (who, title, text, ms = 60000) =>
  until(`${who.name} holding “${text}” in “${title}”`, async () => ((who.documents()[title] ?? []).includes(text) ? true : undefined), ms);

try {
  // --- signed out: the loop never reaches the sync service ---
  await a.start();
  await pause(10000);
  assert.deepEqual(doubles.syncLog(), [], "a guest's ticks sent nothing");

  // --- the first sign-in keeps the guest's content ---
  await a.ok("import_markdown", { title: "Shared notes", markdown: "first line" });
  await signInThroughBridge(a.session);
  assert.deepEqual(a.documents()["Shared notes"], ["first line"]);
  assert.ok(doubles.syncLog().length > 0, "the sign-in synced");

  // --- a second instance signs in with a pristine guest and receives the workspace ---
  await b.start();
  await signInThroughBridge(b.session);
  await seen(b, "Shared notes", "first line");

  // --- an edit on A appears on B, and B's page hears of it ---
  const before = await b.syncEvents();
  let document = await documentNamed(a, "Shared notes");
  let block = document.blocks[0];
  await a.ok("update_block", { documentId: document.id, blockId: block.id, content: "edited on A", expectedHash: block.contentHash });
  await seen(b, "Shared notes", "edited on A");
  await until("B's sync event", async () => ((await b.syncEvents()) > before ? true : undefined));
  // Rounds that change nothing send nothing.
  const settled = await b.syncEvents();
  await pause(8000);
  assert.equal(await b.syncEvents(), settled, "quiet rounds send no event");

  // --- one block edited on both: each keeps the other's edit in one conflict copy ---
  await a.stop();
  document = await documentNamed(b, "Shared notes");
  block = document.blocks[0];
  await b.ok("update_block", { documentId: document.id, blockId: block.id, content: "B's version", expectedHash: block.contentHash });
  await b.stop();
  await a.start();
  document = await documentNamed(a, "Shared notes");
  block = document.blocks[0];
  await a.ok("update_block", { documentId: document.id, blockId: block.id, content: "A's version", expectedHash: block.contentHash });
  await b.start();
  const conflictTitle = "Shared notes（同步冲突副本）";
  for (const who of [a, b]) {
    await until(`${who.name}'s conflict copy`, async () => {
      const docs = who.documents();
      const copies = Object.keys(docs).filter((title) => title.endsWith("（同步冲突副本）"));
      return copies.length === 1 && docs["Shared notes"] && docs[copies[0]] ? true : undefined;
    });
  }
  const texts = (who) => [...(who.documents()["Shared notes"] ?? []), ...(who.documents()[conflictTitle] ?? [])].sort();
  await until("both sides agree", async () => (JSON.stringify(texts(a)) === JSON.stringify(texts(b)) ? true : undefined));
  assert.deepEqual(texts(a), ["A's version", "B's version"]);

  // --- a share of a document trashed and purged elsewhere is revoked ---
  const shared = await a.ok("import_markdown", { title: "Public page", markdown: "for everyone" });
  await a.ok("publish_document_share", { documentId: shared.id, expectedUserId: "u-e2e" });
  assert.equal(doubles.syncState().shares[shared.id]?.status, "active");
  await seen(b, "Public page", "for everyone");
  await b.ok("delete_document", { documentId: shared.id });
  await b.ok("purge_documents", { documentIds: [shared.id] });
  await until("the share revoked", async () => (doubles.syncState().shares[shared.id]?.status === "revoked" ? true : undefined), 90000);

  // --- A killed again and again in the middle of delayed rounds ---
  await b.stop();
  await doubles.setSyncFaults({ delayMs: 700 });
  const committed = [];
  for (let round = 0; round < 5; round++) {
    const text = `kill round ${round}`;
    await a.ok("import_markdown", { title: `Kill ${round}`, markdown: text });
    committed.push(text);
    await pause(1500 + round * 300);
    const pid = Number(spawnSync("pgrep", ["-f", "-n", `${executable} --automation`], { encoding: "utf8" }).stdout.trim());
    if (pid) process.kill(pid, "SIGKILL");
    await a.session.close().catch(() => {});
    a.session = undefined;
    await waitForExit(a.dataDir, 30000);
    await a.start();
  }
  await doubles.setSyncFaults({ delayMs: null });
  await b.start();
  for (const [round, text] of committed.entries()) {
    for (const who of [a, b]) await seen(who, `Kill ${round}`, text, 90000);
  }
  for (const who of [a, b]) {
    const copies = Object.keys(who.documents()).filter((title) => title.startsWith("Kill "));
    assert.equal(copies.length, committed.length, `${who.name} holds every edit once`);
  }
  await a.stop();
  await b.stop();
  for (const who of [a, b]) {
    assert.deepEqual(storeQuery(who.accountStore, "PRAGMA integrity_check"), [{ integrity_check: "ok" }]);
  }
  console.log("sync e2e: ok");
} finally {
  for (const who of [a, b]) {
    await who.session?.close().catch(() => {});
    who.driver?.stop();
  }
  doubles.stop();
}
process.exit(0);
