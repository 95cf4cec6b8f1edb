// Two instances of the real orvo-plen (two data directories) signed in to one
// account keep each other in step through the sync service double, driven by
// WebKitWebDriver under the Xvfb display this process was started in, with
// a private gnome-keyring on a private session bus (this script starts itself
// again inside one). The background loop's regular interval is shortened
// through its test setting; every other rule is the application's own.
// Scenarios: signed out, nothing reaches the sync service while an external
// agent (the MCP SDK's client over the MCP server mode) reads a guest
// document and proposes an edit that the page hears of; the first sign-in
// keeps the guest's content and takes the agent's access away; an edit on
// one instance appears on the other and the page hears
// "workspace-sync-updated", quiet rounds send no event; one block edited on
// both leaves a conflict copy on each; a share of a document trashed and
// purged on the other instance is revoked; text typed into A's window (real
// keys, on and on) while B archives, bins or purges its document is kept in
// one draft copy that A's window shows in its place and names, the caret going
// on there, every key in it once, and that reaches B; a purge over text A
// stored but could not sync yet keeps that text in a copy that reaches B too,
// and A's window names both copies; a purge B made while it could not push,
// emptied before its move to the bin went out, brings nothing back on either;
// text A stored but could not push under B's move to the bin, archive and
// rename ends once, in the same place on both (the document where B put it,
// the text in a copy A's window names, or kept in the renamed document); a
// title typed on A while B renamed the document keeps both titles on both (the
// other shown, the typed one the first paragraph); one instance killed again
// and again in the middle of
// delayed rounds loses nothing and its store stays sound (the sqlite3 shell's
// integrity check). Screenshots of A's window land in ARTIFACT_DIR.
// Usage: node sync_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { connectAgent, proposeFirstBlockEdit } from "./mcp_clients/agent_client.mjs";
import {
  applicationPid,
  blockTextBox,
  Keys,
  launch,
  pause,
  privateEnvironment,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";
import { run, windowGeometry } from "./x11.mjs";
import { inKeyringSession, signInThroughBridge, startKeyringSession, startServiceDoubles } from "./services.mjs";

const [executable, doublesProgram, artifacts] = process.argv.slice(2);
assert.ok(executable && doublesProgram && artifacts, "usage: node sync_e2e.mjs ORVO_PLEN SERVICE_DOUBLES ARTIFACT_DIR");
mkdirSync(artifacts, { recursive: true });
const root = inKeyringSession("orvo-e2e-sync-", fileURLToPath(import.meta.url), [executable, doublesProgram, artifacts]);
const started = Date.now();
const lap = (what) => console.log(`sync e2e: ${what} (${((Date.now() - started) / 1000).toFixed(1)} s)`);

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const accountFolder = `account-${createHash("sha256").update("u-e2e").digest("hex")}`;
const intervalSeconds = 2;
const conflictSuffix = "（同步冲突副本）";
const draftSuffix = "（草稿副本）";
const keptTitleNotice = "文档标题已被其他操作更新，已显示新标题；本地输入的标题已另存为正文开头的新段落";
const mergeNotice = "此远端修改无法自动合并。已保留可恢复内容，原文稿未被覆盖。";

// One instance: its own data directory, driver and store paths.
function instance(name, base) {
  const env = { ...base, ...doubles.env, ORVO_PLEN_TEST_SYNC_INTERVAL_SECONDS: String(intervalSeconds) };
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
    // The running application's process: the one whose environment names this data directory.
    pid() {
      return applicationPid(executable, env.XDG_CONFIG_HOME);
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
// B stands for another device: folders and a keyring of its own. They sit next
// to A's, since the nested temporary directory of the keyring session would
// make the activation socket's path too long.
const bFolders = privateEnvironment("b-", root);
mkdirSync(join(bFolders.root, "data"));
const bKeyring = startKeyringSession({ ...bFolders.env, XDG_DATA_HOME: join(bFolders.root, "data") });
const b = instance("B", bKeyring.env);

// The document titled `title` in `who`'s account store, as the application answers it.
async function documentNamed(who, title) {
  const rows = storeQuery(who.accountStore, `SELECT id FROM documents WHERE title = '${title.replaceAll("'", "''")}'`);
  assert.equal(rows.length, 1, `${who.name}'s “${title}”`);
  return who.ok("get_document", { documentId: rows[0].id });
}
async function editFirstBlock(who, title, content) {
  const document = await documentNamed(who, title);
  const block = document.blocks[0];
  await who.ok("update_block", { documentId: document.id, blockId: block.id, content, expectedHash: block.contentHash });
}
const seen = (who, title, text, ms = 60000) =>
  until(`${who.name} holding “${text}” in “${title}”`, async () => ((who.documents()[title] ?? []).includes(text) ? true : undefined), ms);
// The device ids of the requests to `path` the double logged, from the `from`th on.
const devicesOf = (path, from = 0) =>
  doubles.syncLog()
    .slice(from)
    .filter((entry) => entry.target.startsWith(path))
    .map((entry) => entry.headers["x-orvo-device-id"]);
// Every round registers its device first.
const registrations = () => devicesOf("/v1/devices/register");
const pushFault = (on) =>
  doubles.setSyncFaults(on ? { path: "/v1/sync/changes:push", status: 503, body: "" } : { path: "/v1/sync/changes:push", clear: true });

let agent;
try {
  // --- signed out: an external agent works on the guest; nothing reaches the sync service ---
  await a.start();
  // A round would come every interval: five of them pass before the log is read.
  const quietUntil = Date.now() + 5 * intervalSeconds * 1000;
  const agentNotes = await a.ok("import_markdown", { title: "Agent notes", markdown: "agent draft" });
  const integration = await a.ok("create_local_agent_integration", { label: "Check", permission: "read_review_write" });
  await a.session.run(
    `window.__orvoAgentTasks = [];
     window.__orvoIpc.listen("local-agent-task-created", (event) => window.__orvoAgentTasks.push(event.payload));`,
  );
  agent = await connectAgent(executable, integration.id, a.env);
  const proposal = await proposeFirstBlockEdit(agent, agentNotes.id, "agent tidied");
  assert.equal(proposal.status, "pending");
  const heard = await until("the page's local-agent-task-created", async () => {
    const tasks = await a.session.run("return window.__orvoAgentTasks;");
    return tasks.length ? tasks : undefined;
  });
  assert.deepEqual(heard, [{ taskId: proposal.taskId }]);
  const status = await agent.callTool({ name: "workspace_status", arguments: {} });
  assert.equal(status.structuredContent.ready, true, JSON.stringify(status));
  // A list result arrives as {"result": [...]}, the text item carrying the same object.
  const found = await agent.callTool({ name: "search_documents", arguments: { query: "agent" } });
  assert.equal(found.isError, false, JSON.stringify(found));
  assert.ok(found.structuredContent.result.some((hit) => hit.documentId === agentNotes.id), JSON.stringify(found));
  assert.deepEqual(JSON.parse(found.content[0].text), found.structuredContent);
  await pause(Math.max(0, quietUntil - Date.now()));
  assert.deepEqual(doubles.syncLog(), [], "a guest's ticks sent nothing");
  lap("signed out, the agent's proposal reached the page");

  // --- the first sign-in keeps the guest's content; the agent's grant goes with the claim ---
  await a.ok("import_markdown", { title: "Shared notes", markdown: "first line" });
  await signInThroughBridge(a.session);
  assert.deepEqual(a.documents()["Shared notes"], ["first line"]);
  assert.ok(doubles.syncLog().length > 0, "the sign-in synced");
  const after = await agent.callTool({ name: "workspace_status", arguments: {} });
  assert.equal(after.isError, true, JSON.stringify(after));
  assert.equal(after.structuredContent.code, "INTEGRATION_REVOKED");
  await agent.close();
  agent = undefined;
  const aDevice = registrations().at(-1);
  assert.ok(aDevice, "A registered its device");

  // --- a second instance signs in with a pristine guest and receives the workspace ---
  await b.start();
  await signInThroughBridge(b.session);
  await seen(b, "Shared notes", "first line");
  lap("both signed in");

  // --- an edit on A appears on B, and B's page hears of it ---
  const before = await b.syncEvents();
  await editFirstBlock(a, "Shared notes", "edited on A");
  await seen(b, "Shared notes", "edited on A");
  await until("B's sync event", async () => ((await b.syncEvents()) > before ? true : undefined));
  // Rounds that change nothing send nothing: three more of them start (so two
  // ended, each with its event sent if it had one) and the count stays.
  const settled = await b.syncEvents();
  const bRounds = () => registrations().filter((device) => device !== aDevice).length;
  const counted = bRounds();
  await until("three more of B's rounds", async () => (bRounds() >= counted + 3 ? true : undefined), 60000);
  assert.equal(await b.syncEvents(), settled, "quiet rounds send no event");
  lap("an edit crossed over");

  // --- one block edited on both: each keeps the other's edit in one conflict copy ---
  // While the service refuses pushes both edits are made, and both instances
  // try to push theirs (so neither reaches the other first); then it takes them.
  await pushFault(true);
  const refusedFrom = doubles.syncLog().length;
  await editFirstBlock(b, "Shared notes", "B's version");
  await editFirstBlock(a, "Shared notes", "A's version");
  await until("both instances' pushes refused", async () =>
    new Set(devicesOf("/v1/sync/changes:push", refusedFrom)).size === 2 ? true : undefined,
  );
  await pushFault(false);
  // Each keeps its own edit and holds the other's in the copy, after the notice
  // that the remote change could not be merged.
  for (const [who, own, other] of [[a, "A's version", "B's version"], [b, "B's version", "A's version"]]) {
    await until(
      `${who.name} keeping its edit and the other's in one copy`,
      async () => {
        const docs = who.documents();
        const copies = Object.keys(docs).filter((title) => title.endsWith(conflictSuffix));
        return JSON.stringify(copies) === JSON.stringify([`Shared notes${conflictSuffix}`]) &&
          JSON.stringify(docs["Shared notes"]) === JSON.stringify([own]) &&
          JSON.stringify(docs[copies[0]]) === JSON.stringify([mergeNotice, other])
          ? true
          : undefined;
      },
      90000,
    );
  }
  lap("the conflict left one copy on each");

  // --- text typed on A while B archives, bins or purges its document ---
  // A's window as a person uses it: real keys, the caret left in the paragraph, nothing saved.
  const page = withElements(a.session, { env: a.env, artifacts });
  // The largest of A's visible windows (B's window lies on the same display).
  const aWindow = () =>
    until("A's window", async () => {
      const found = spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(a.pid())], { encoding: "utf8" });
      const area = (id) => {
        const { width, height } = windowGeometry(id);
        return width * height;
      };
      const ids = found.stderr ? [] : found.stdout.split(/\s+/).filter(Boolean);
      return ids.sort((x, y) => area(y) - area(x))[0];
    });
  const sized = async (width, height) => {
    const id = await aWindow();
    run("xdotool", ["windowsize", id, String(width), String(height)]);
    run("xdotool", ["windowraise", id]);
    await until(`A's page at ${width}×${height}`, async () =>
      (await page.run("return [window.innerWidth, window.innerHeight];")).join("x") === `${width}x${height}` ? true : undefined,
    );
  };
  const shot = async (name) => {
    run("xdotool", ["windowraise", await aWindow()]);
    await page.runAsync("document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
    const saved = spawnSync("/usr/bin/python3", [join(fileURLToPath(new URL(".", import.meta.url)), "window_screenshot.py"), "--pid", String(a.pid()), join(artifacts, name)], {
      env: a.env,
      encoding: "utf8",
    });
    assert.equal(saved.status, 0, saved.stderr);
  };
  const titleShown = () => page.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
  const sidebarTitles = () => page.texts("#workspace-navigation .sidebar-row-main .overflowing-label-text");
  const storedTitle = (who, id) => storeQuery(who.accountStore, `SELECT title FROM documents WHERE id = '${id}'`)[0]?.title ?? null;
  // Types `text` at the end of the document's first paragraph with real keys and leaves the caret there.
  const typeInto = async (document, text) => {
    const block = document.blocks[0].id;
    await page.caretAtEnd(blockTextBox(block));
    await page.press(text);
    const shown = `${document.blocks[0].content}${text}`;
    await until(`“${shown}” shown`, async () => ((await page.blockText(block)) === shown ? true : undefined));
    return shown;
  };
  // A document imported through A's bridge shows in its sidebar once the window refreshes (its focus).
  const openOnA = async (title) => {
    await page.run("window.dispatchEvent(new Event('focus')); return true;");
    await page.openDocument(title);
  };
  await sized(1400, 900);
  const goneCases = [
    ["archived", "归档", (id) => b.ok("archive_document", { documentId: id })],
    ["binned", "移到废纸篓", (id) => b.ok("delete_document", { documentId: id })],
    [
      "purged",
      "永久删除",
      async (id) => {
        await b.ok("delete_document", { documentId: id });
        await b.ok("purge_documents", { documentIds: [id] });
      },
    ],
  ];
  // The text of the block the caret is in, or null when the caret is in none.
  const focusedText = () =>
    page.run(`const node = document.activeElement; return node?.closest("[data-block-id]") ? node.textContent : null;`);
  const titledCount = (who, title) => storeQuery(who.accountStore, `SELECT count(*) AS n FROM documents WHERE title = '${title.replaceAll("'", "''")}'`)[0].n;
  for (const [name, done, go] of goneCases) {
    const title = `Gone ${name}`;
    const document = await a.ok("import_markdown", { title, markdown: `${name} line` });
    await seen(b, title, `${name} line`);
    await openOnA(title);
    const before = await typeInto(document, ` ${name}0`);
    assert.deepEqual(a.documents()[title], [`${name} line`], "the word is not stored yet");
    // A key every 120 ms while B acts and A's window swaps in the copy, and on after it.
    const words = (from) => Array.from({ length: 6 }, (_, i) => ` w${from + i}`).join("");
    const during = words(1);
    const typing = page.press(during, 120);
    await go(document.id);
    await typing;
    const copy = `${title}${draftSuffix}`;
    await until(`A's window showing “${copy}”`, async () => ((await titleShown()) === copy ? true : undefined), 60000);
    const told = `“${title}”已被${done}，本地草稿已另存为新文档“${copy}”`;
    await until("A's window telling where the words went", async () => ((await page.bannerText()) === told ? true : undefined));
    assert.ok((await sidebarTitles()).includes(copy), "the copy in A's sidebar");
    const after = words(7);
    await page.press(after, 120);
    const typed = `${before}${during}${after}`;
    await until(`every key once, the caret going on in “${copy}”`, async () => ((await focusedText()) === typed ? true : undefined));
    if (name === "binned") await shot("sync-gone-binned-1400.png");
    if (name === "purged") {
      await sized(920, 640);
      await shot("sync-gone-purged-920.png");
      await sized(1400, 900);
    }
    await page.leaveBlock();
    for (const who of [a, b]) await seen(who, copy, typed, 90000);
    for (const who of [a, b]) {
      assert.deepEqual(who.documents()[copy], [typed], `${who.name}'s “${copy}”`);
      assert.equal(titledCount(who, copy), 1, `one “${copy}” on ${who.name}`);
      // Nothing A had stored was unsynced: no copy of the document itself anywhere.
      assert.equal(titledCount(who, `${title}${conflictSuffix}`), 0, `no copy of “${title}” on ${who.name}`);
    }
  }
  lap("words typed on while the document was archived, binned and purged elsewhere reached both stores once, in one draft copy each");

  // --- a purge over text A stored but has not synced: the store's copy reaches B too ---
  // A's network fails for its pushes only: its rounds still pull, but what A stores stays A's alone.
  const keptDoc = await a.ok("import_markdown", { title: "Purged keep", markdown: "kept line" });
  await seen(b, "Purged keep", "kept line");
  await openOnA("Purged keep");
  await doubles.setSyncFaults({ path: "/v1/sync/changes:push", device: aDevice, status: 503 });
  const stored = await typeInto(keptDoc, " stored");
  await page.leaveBlock();
  await until("A storing the word", async () => (JSON.stringify(a.documents()["Purged keep"]) === JSON.stringify([stored]) ? true : undefined));
  const pushes = () => devicesOf("/v1/sync/changes:push").filter((device) => device === aDevice).length;
  const refusedPushes = pushes();
  await until("A's push of it refused", async () => (pushes() > refusedPushes ? true : undefined), 30000);
  const typedToo = await typeInto({ blocks: [{ id: keptDoc.blocks[0].id, content: stored }] }, " typed");
  await b.ok("delete_document", { documentId: keptDoc.id });
  await b.ok("purge_documents", { documentIds: [keptDoc.id] });
  await until(
    "B's purge synced",
    async () =>
      storeQuery(b.accountStore, `SELECT sync_status FROM purged_documents WHERE document_id = '${keptDoc.id}'`)[0]?.sync_status === "synced"
        ? true
        : undefined,
    60000,
  );
  await until("A's purge of it", async () => (storeQuery(a.accountStore, `SELECT count(*) AS n FROM purged_documents WHERE document_id = '${keptDoc.id}'`)[0].n === 1 ? true : undefined), 60000);
  assert.equal(storeQuery(b.accountStore, "SELECT count(*) AS n FROM documents WHERE title LIKE 'Purged keep（%'")[0].n, 0, "nothing of A's reached B while A could not push");
  await doubles.setSyncFaults({ path: "/v1/sync/changes:push", device: aDevice, clear: true });
  const syncCopy = `Purged keep${conflictSuffix}`;
  const draftCopy = `Purged keep${draftSuffix}`;
  for (const who of [a, b]) {
    await until(`${who.name} holding the stored word in “${syncCopy}” and the typed one in “${draftCopy}”`, async () => {
      const docs = who.documents();
      return (docs[syncCopy] ?? []).includes(stored) && JSON.stringify(docs[draftCopy]) === JSON.stringify([typedToo]) ? true : undefined;
    }, 90000);
  }
  const toldBoth = `“Purged keep”已被永久删除，本机已保存的内容已另存为“${syncCopy}”，本地草稿已另存为新文档“${draftCopy}”`;
  await until("A's window naming both copies", async () => ((await page.bannerText()) === toldBoth ? true : undefined));
  assert.equal(await titleShown(), draftCopy);
  await shot("sync-purge-both-copies-1400.png");
  lap("a purge over stored and typed words kept both, on both instances");

  // --- text A stored but could not push, under B's move to the bin, archive and rename ---
  // Each ends in one place on both: the document where B put it, the text in a copy (that A's
  // window names) or, renamed, in the document as B named it.
  const storedCases = [
    ["renamed", "active", "Stored renamed by B", false],
    ["archived", "archived", "Stored archived", true],
    ["binned", "deleted", "Stored binned", true],
  ];
  const storedDocs = [];
  for (const [name] of storedCases) storedDocs.push(await a.ok("import_markdown", { title: `Stored ${name}`, markdown: `${name} base` }));
  for (const stored of storedDocs) await seen(b, stored.title, stored.blocks[0].content);
  await doubles.setSyncFaults({ path: "/v1/sync/changes:push", device: aDevice, status: 503 });
  const storedTexts = [];
  for (const [index, [name]] of storedCases.entries()) {
    const stored = storedDocs[index];
    await openOnA(stored.title);
    storedTexts.push(await typeInto(stored, ` mine${name}`));
    await page.leaveBlock();
    await until(`A storing “${storedTexts[index]}”`, async () =>
      JSON.stringify(a.documents()[stored.title]) === JSON.stringify([storedTexts[index]]) ? true : undefined,
    );
  }
  const refusedStored = pushes();
  await until("A's pushes of them refused", async () => (pushes() > refusedStored ? true : undefined), 30000);
  await b.ok("rename_document", { documentId: storedDocs[0].id, title: storedCases[0][2] });
  await b.ok("archive_document", { documentId: storedDocs[1].id });
  await b.ok("delete_document", { documentId: storedDocs[2].id });
  const storedState = (who, id) =>
    storeQuery(who.accountStore, `SELECT title, json_extract(status_json, '$') AS status FROM documents WHERE id = '${id}'`)[0];
  await until("A pulling B's three changes", async () =>
    storedCases.every(([, status, title], index) => {
      const now = storedState(a, storedDocs[index].id);
      return now?.status === status && now.title === title;
    })
      ? true
      : undefined,
  60000);
  await doubles.setSyncFaults({ path: "/v1/sync/changes:push", device: aDevice, clear: true });
  // The blocks of every document of `who` that holds `text`, by title and status.
  const holding = (who, text) =>
    storeQuery(
      who.accountStore,
      `SELECT d.title AS title, json_extract(d.status_json, '$') AS status, group_concat(b.content, '|') AS blocks FROM documents d
       JOIN blocks b ON b.document_id = d.id GROUP BY d.id HAVING sum(b.content LIKE '%${text}%') > 0 ORDER BY d.title`,
    );
  for (const [index, [name, status, title, copied]] of storedCases.entries()) {
    const base = `${name} base`;
    const expected = copied
      ? [{ title: `${title}${conflictSuffix}`, status: "active", blocks: storedTexts[index] }]
      : [{ title, status, blocks: storedTexts[index] }];
    for (const who of [a, b]) {
      await until(`${who.name} holding “${storedTexts[index]}” once, where B put it`, async () =>
        JSON.stringify(holding(who, `mine${name}`)) === JSON.stringify(expected) ? true : undefined,
      90000);
      const document = storedState(who, storedDocs[index].id);
      assert.deepEqual({ ...document }, { title, status }, `${who.name}'s “${title}”`);
      const blocks = storeQuery(who.accountStore, `SELECT content FROM blocks WHERE document_id = '${storedDocs[index].id}' ORDER BY position`);
      assert.deepEqual(blocks.map((row) => row.content), [copied ? base : storedTexts[index]], `${who.name}'s “${title}” as B left it`);
    }
  }
  // The binned one was shown: its copy takes its place, and the window says where the text went.
  const binnedCopy = `Stored binned${conflictSuffix}`;
  await until(`A's window showing “${binnedCopy}”`, async () => ((await titleShown()) === binnedCopy ? true : undefined));
  await until("A's window naming the document and the copy", async () =>
    (await page.bannerText()) === `“Stored binned”已被移到废纸篓，本机已保存的内容已另存为“${binnedCopy}”` ? true : undefined,
  );
  await shot("sync-stored-binned-1400.png");
  lap("text A stored and could not push under B's bin, archive and rename ended once, in the same place on both");

  // --- a purge B made while it could not push, emptied before its move to the bin went out ---
  const offline = await a.ok("import_markdown", { title: "Purged offline", markdown: "offline line" });
  await seen(b, "Purged offline", "offline line");
  await openOnA("Purged offline");
  const bDevice = registrations().find((device) => device !== aDevice);
  const bPushes = () => devicesOf("/v1/sync/changes:push").filter((device) => device === bDevice).length;
  await doubles.setSyncFaults({ path: "/v1/sync/changes:push", device: bDevice, status: 503 });
  await b.ok("delete_document", { documentId: offline.id });
  await b.ok("purge_documents", { documentIds: [offline.id] });
  const refusedB = bPushes();
  await until("B's push of the purge refused", async () => (bPushes() > refusedB ? true : undefined), 30000);
  await doubles.setSyncFaults({ path: "/v1/sync/changes:push", device: bDevice, clear: true });
  const purgedOn = (who) =>
    storeQuery(who.accountStore, `SELECT sync_status FROM purged_documents WHERE document_id = '${offline.id}'`)[0]?.sync_status;
  await until("the purge applied on both", async () => (purgedOn(a) === "synced" && purgedOn(b) === "synced" ? true : undefined), 60000);
  // Two more rounds of each, in which anything kept would have crossed.
  const roundsOf = (device) => registrations().filter((registered) => registered === device).length;
  const [aRounds, bRoundsNow] = [roundsOf(aDevice), roundsOf(bDevice)];
  await until("two more rounds of each", async () => (roundsOf(aDevice) >= aRounds + 2 && roundsOf(bDevice) >= bRoundsNow + 2 ? true : undefined), 60000);
  for (const who of [a, b]) {
    assert.deepEqual(storeQuery(who.accountStore, "SELECT title FROM documents WHERE title LIKE 'Purged offline%'"), [], `nothing of it on ${who.name}`);
  }
  assert.ok(!((await page.bannerText()) ?? "").includes("本机已保存的内容"), "A's window tells of no copy");
  lap("a purge made offline and emptied before its move to the bin went out brought nothing back");

  // --- a title typed on A while B gives the document another: both titles kept on both ---
  const clash = await a.ok("import_markdown", { title: "Title clash", markdown: "clash line" });
  await seen(b, "Title clash", "clash line");
  await openOnA("Title clash");
  await page.click(await page.find('textarea[aria-label="文档标题"]'));
  await page.press(`${Keys.End} mine`);
  await until("the title typed", async () => ((await titleShown()) === "Title clash mine" ? true : undefined));
  await b.ok("rename_document", { documentId: clash.id, title: "Theirs" });
  await until("B's title pulled by A", async () => (storedTitle(a, clash.id) === "Theirs" ? true : undefined), 60000);
  assert.equal(await titleShown(), "Title clash mine", "the typed title still shown");
  // The title field is left, as a click into the paragraph leaves it.
  await page.caretAtEnd(blockTextBox(clash.blocks[0].id));
  for (const who of [a, b]) {
    await until(`${who.name} holding both titles`, async () =>
      storedTitle(who, clash.id) === "Theirs" && JSON.stringify(who.documents().Theirs) === JSON.stringify(["Title clash mine", "clash line"])
        ? true
        : undefined,
    90000);
  }
  await until("A's window telling where the typed title went", async () => ((await page.bannerText()) === keptTitleNotice ? true : undefined));
  assert.equal(await titleShown(), "Theirs");
  await shot("sync-title-clash-1400.png");
  lap("a title typed on A while B renamed the document left both titles on both");

  // --- a share of a document trashed and purged elsewhere is revoked ---
  const shared = await a.ok("import_markdown", { title: "Public page", markdown: "for everyone" });
  await a.ok("publish_document_share", { documentId: shared.id, expectedUserId: "u-e2e" });
  assert.equal(doubles.syncState().shares[shared.id]?.status, "active");
  await seen(b, "Public page", "for everyone");
  await b.ok("delete_document", { documentId: shared.id });
  await b.ok("purge_documents", { documentIds: [shared.id] });
  await until("the share revoked", async () => (doubles.syncState().shares[shared.id]?.status === "revoked" ? true : undefined), 90000);
  lap("the share of the purged document was revoked");

  // --- A killed again and again in the middle of delayed rounds ---
  // With B stopped every request the double logs is A's; it logs one once its
  // delay has passed, before it answers. Each time A dies at another step of
  // the round that pushes its new document: as its push is answered (the
  // service keeps the change, A never reads the receipts), or one or two
  // requests later.
  await b.stop();
  await doubles.setSyncFaults({ delayMs: 700 });
  const committed = [];
  for (let round = 0; round < 3; round++) {
    const text = `kill round ${round}`;
    const logged = doubles.syncLog().length;
    await a.ok("import_markdown", { title: `Kill ${round}`, markdown: text });
    committed.push(text);
    const pushed = await until(`A's push after “Kill ${round}”`, async () => {
      const at = doubles.syncLog().findIndex((entry, index) => index >= logged && entry.target.startsWith("/v1/sync/changes:push"));
      return at >= 0 ? at : undefined;
    }, 60000);
    await until(`${round} more of A's requests`, async () => (doubles.syncLog().length > pushed + round ? true : undefined), 60000);
    const pid = a.pid();
    assert.ok(pid, "A's process");
    process.kill(pid, "SIGKILL");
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
  lap("three kills lost nothing");
  console.log("sync e2e: ok");
} catch (error) {
  // What tells a failure apart: the double's last requests and each instance's diagnostics.
  const lines = (text, count) => text.trim().split("\n").slice(-count).join("\n");
  console.error(`the sync double's last requests:\n${doubles.syncLog().slice(-40).map((entry) => `${entry.method} ${entry.target} ${entry.headers["x-orvo-device-id"] ?? ""}`).join("\n")}`);
  console.error(`the account double's requests:\n${(await doubles.accountRequests().catch(() => [])).map((entry) => `${entry.method} ${entry.path}`).join("\n")}`);
  for (const who of [a, b]) {
    let diagnostics = "";
    try {
      diagnostics = readFileSync(join(who.dataDir, "diagnostics.jsonl"), "utf8");
    } catch {}
    console.error(`${who.name}'s diagnostics:\n${lines(diagnostics, 30)}`);
  }
  throw error;
} finally {
  await agent?.close().catch(() => {});
  for (const who of [a, b]) {
    await who.session?.close().catch(() => {});
    who.driver?.stop();
  }
  bKeyring.stop();
  doubles.stop();
}
process.exit(0);
