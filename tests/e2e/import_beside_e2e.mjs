// Drives the real orvo-plen under the Xvfb display this process was started
// in, through WebKitWebDriver: the page imports 8 MB of short Markdown
// paragraphs with "import_markdown" while it keeps calling
// "bootstrap_workspace" beside it, one call after another. The import must
// end, and no start-up read may wait for it: the import's store write runs on
// a connection of its own, so the store stays readable meanwhile. A read held
// up by the import would wait out the rest of its store, most of the time the
// import takes until its answer is handed over; the test compares each read's
// wait with that time, measured in the same run, rather than with a fixed
// time. (Whatever a read waits after the hand-over began is not judged: the
// page is then busy reading that answer itself.) The document is then read
// back with the sqlite3 command-line shell. Beside it, Enter near the top of a
// 10,000-paragraph document opened in the window is stored, and a
// get_document sent right after the key answers, within the waits' deadlines
// (an Enter that indexed every later paragraph again would take many minutes
// beside this index); the times are printed beside an insertion after the
// last paragraph. Times are printed, never judged against a constant; the
// waits' deadlines follow the load (webdriver.mjs).
// Usage: node import_beside_e2e.mjs PATH_TO_ORVO_PLEN
import { rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  Keys,
  launch,
  privateEnvironment,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node import_beside_e2e.mjs PATH_TO_ORVO_PLEN");
const { root, env, dataDir } = privateEnvironment("orvo-e2e-import-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const kParagraphs = 175000; // about 8 MB

let driver;
let session;
try {
  driver = await startDriver(env);
  session = await launch(driver, executable);
  await until("the workspace", async () => {
    const answer = await session.call("bootstrap_workspace", {});
    return answer.ok ? true : undefined;
  });

  // The page makes the text itself (8 MB through the driver would cost more
  // than the import) and records when each call began and ended, and when
  // the hand-over of the import's answer began: the bridge's first message
  // asking the shell for a piece of it.
  await session.runAsync(
    `const paragraphs = arguments[0];
     const parts = [];
     for (let i = 0; i < paragraphs; i++) parts.push("Short paragraph " + i + " with a few *plain* words.\\n\\n");
     const markdown = parts.join("");
     const beside = { bytes: markdown.length, reads: [], imported: null, handOverAt: null };
     window.__importBeside = beside;
     const began = performance.now();
     const handler = window.webkit.messageHandlers.orvoIpc;
     const post = handler.postMessage;
     handler.postMessage = function (message) {
       if (message.command === "plugin:ipc|read_answer" && beside.handOverAt === null) {
         beside.handOverAt = performance.now() - began;
       }
       return post.call(this, message);
     };
     const ended = (imported) => {
       beside.imported = { ...imported, ms: performance.now() - began };
     };
     window.__orvoIpc.invoke("import_markdown", { title: "Big import", markdown }).then(
       (document) => ended({ ok: true, id: document.id, blocks: document.blocks.length }),
       (error) => ended({ ok: false, error: JSON.stringify(error) }),
     );
     (async () => {
       while (!beside.imported) {
         const start = performance.now();
         const answer = await window.__orvoIpc.invoke("bootstrap_workspace", {}).then(
           () => true, () => false);
         const end = performance.now();
         beside.reads.push({ ok: answer, startedAt: start - began, endedAt: end - began });
         await new Promise((resolve) => setTimeout(resolve, 50));
       }
     })();
     done(true);`,
    [kParagraphs],
  );

  // The import takes about 10 s on a quiet machine; the deadline only bounds
  // how long a stuck one takes to show.
  const imported = await until(
    "the import's answer",
    async () => (await session.run("return window.__importBeside.imported;")) ?? undefined,
    120000,
  );
  const beside = await session.run(
    "return { bytes: window.__importBeside.bytes, reads: window.__importBeside.reads, handOverAt: window.__importBeside.handOverAt };",
  );
  assert.ok(imported.ok, `the import failed: ${imported.error}`);
  assert.ok(beside.bytes >= 8_000_000, `the text has ${beside.bytes} bytes`);
  assert.equal(imported.blocks, kParagraphs);
  // The answer is the whole document (about 130 MB of JSON for this text):
  // the page reads it from the shell in pieces, and a call answered meanwhile
  // waits behind the piece in flight or the page's parse of it. So a read is
  // judged by what it waited before the hand-over began: a read held up by
  // the import waits from its start to the end of the store, which is most of
  // that time (the store is more than half of the import's work), and no
  // read may wait a quarter of it. How long the import and its hand-over
  // take is the benchmark's to measure (bench/md_import_bench.sh).
  assert.ok(beside.handOverAt !== null, "the answer came without a hand-over in pieces");
  const handOverAt = beside.handOverAt;
  const before = beside.reads.filter((read) => read.startedAt < handOverAt);
  const waits = before.map((read) => Math.min(read.endedAt, handOverAt) - read.startedAt);
  const longest = Math.max(...waits);
  const overlapping = beside.reads.filter((read) => read.endedAt > handOverAt && read.startedAt < imported.ms);
  const slowestOverlapping = Math.max(0, ...overlapping.map((read) => read.endedAt - read.startedAt));
  console.log(
    `import of ${beside.bytes} bytes answered in ${(imported.ms / 1000).toFixed(1)} s, its hand-over begun at ` +
      `${(handOverAt / 1000).toFixed(1)} s; ${before.length} start-up reads beside it before that, the longest ` +
      `wait ${longest.toFixed(0)} ms; ${overlapping.length} overlapping the hand-over, the slowest ` +
      `${slowestOverlapping.toFixed(0)} ms`,
  );
  const endedBefore = beside.reads.filter((read) => read.endedAt <= handOverAt).length;
  assert.ok(endedBefore >= 5, `only ${endedBefore} start-up reads ended beside the import`);
  assert.ok(
    beside.reads.every((read) => read.ok),
    "a start-up read failed beside the import",
  );
  assert.ok(
    longest < handOverAt / 4,
    `a start-up read beside the import waited ${longest.toFixed(0)} ms of the ${handOverAt.toFixed(0)} ms before the hand-over`,
  );

  const [row] = storeQuery(
    database,
    `SELECT count(*) AS blocks, max(position) AS last FROM blocks WHERE document_id = '${imported.id}'`,
  );
  assert.equal(row.blocks, kParagraphs);
  assert.equal(row.last, kParagraphs - 1);

  // Enter near the top of a 10,000-paragraph document beside this index of
  // 175,000 rows: every later paragraph moves, and none of them may be
  // indexed again (nor its old row looked for by reading the whole index).
  // A get_document of another document sent right after the key waits for
  // the store at most as long as the Enter's own write.
  withElements(session);
  const kLong = 10000;
  const longMarkdown = Array.from({ length: kLong }, (_, i) => `Long paragraph ${i}.`).join("\n\n");
  await session.openDocument("Long notes", { markdown: longMarkdown, ready: ".block-editor [role='textbox']" });
  const ofLong = "FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = 'Long notes'";
  const longShape = () => storeQuery(database, `SELECT count(*) AS n, min(position) AS first, max(position) AS last ${ofLong}`)[0];
  const longBlocks = (order, limit) =>
    storeQuery(
      database,
      `SELECT b.id, b.content, b.content_hash AS hash, d.revision, d.id AS document ${ofLong} ORDER BY b.position ${order} LIMIT ${limit}`,
    );
  assert.equal(longShape().n, kLong);
  const second = longBlocks("ASC", 2)[1];
  const [{ id: inbox }] = storeQuery(database, "SELECT id FROM documents WHERE is_inbox = 1");
  await session.find(`[data-block-id="${second.id}"] [role="textbox"]`);
  await session.run(
    `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
     node.focus();
     const text = node.lastChild;
     getSelection().setBaseAndExtent(text, text.data.length, text, text.data.length);
     window.__besideEnter = null;
     addEventListener("keydown", () => {
       const began = performance.now();
       setTimeout(() => window.__orvoIpc.invoke("get_document", { documentId: arguments[1] }).then(
         (document) => { window.__besideEnter = { ok: document.id === arguments[1], ms: performance.now() - began }; },
         (error) => { window.__besideEnter = { ok: false, error: JSON.stringify(error) }; }), 20);
     }, { capture: true, once: true });
     return true;`,
    [second.id, inbox],
  );
  const pressed = Date.now();
  await session.chord([], Keys.Enter);
  await until("the paragraph made by Enter near the top", async () => (longShape().n === kLong + 1 ? true : undefined));
  const storedMs = Date.now() - pressed;
  const top = longBlocks("ASC", 4);
  assert.deepEqual(
    top.map((block) => block.content),
    ["Long paragraph 0.", "Long paragraph 1.", "", "Long paragraph 2."],
  );
  assert.deepEqual(longShape(), { n: kLong + 1, first: 0, last: kLong });
  await session.takesTyping("the caret in the new paragraph", top[2].id);
  const enterMs = Date.now() - pressed;
  const besideEnter = await until(
    "the get_document sent beside the Enter",
    async () => (await session.run("return window.__besideEnter;")) ?? undefined,
  );
  assert.ok(besideEnter.ok, `get_document beside the Enter failed: ${besideEnter.error}`);
  // The same insertion after the last paragraph, for the comparison.
  const [last] = longBlocks("DESC", 1);
  // Timed in the page, which reads the answer as it reads the Enter's.
  const appended = await session.runAsync(
    `const began = performance.now();
     window.__orvoIpc.invoke("insert_block", arguments[0]).then(
       () => done({ ok: true, ms: performance.now() - began }), (error) => done({ ok: false, error }));`,
    [{ documentId: last.document, afterBlockId: last.id, expectedAfterHash: last.hash, expectedRevision: last.revision, kind: "paragraph" }],
  );
  assert.ok(appended.ok, `insert_block after the last paragraph: ${JSON.stringify(appended.error)}`);
  assert.deepEqual(longShape(), { n: kLong + 2, first: 0, last: kLong + 1 });
  console.log(
    `Enter near the top of ${kLong} paragraphs beside the import: stored within ${storedMs} ms, ` +
      `the caret in the new paragraph within ${enterMs} ms ` +
      `(a get_document of the inbox sent beside it answered in ${besideEnter.ms.toFixed(0)} ms); ` +
      `a paragraph inserted after the last one answered in ${appended.ms.toFixed(0)} ms`,
  );
  console.log("import beside e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  await waitForExit(dataDir, 30000).catch(() => {});
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
