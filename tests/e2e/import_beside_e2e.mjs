// Drives the real orvo-plen under the Xvfb display this process was started
// in, through WebKitWebDriver: the page imports 8 MB of short Markdown
// paragraphs with "import_markdown" while it keeps calling
// "bootstrap_workspace" beside it. The import must finish within a minute,
// and the start-up reads that ended while the import stored its blocks must
// take less than a second at the median (none more than five): the import's
// store write runs on a connection of its own, so the store stays readable
// meanwhile. (Reads that
// overlap the hand-over of the import's answer are reported, not judged: the
// page is then busy reading that answer itself.) The document is then read back with the sqlite3
// command-line shell. Beside it, Enter near the top of a 10,000-paragraph
// document opened in the window is stored, and a get_document sent right after
// the key answers, within the waits' deadlines (an Enter that indexed every
// later paragraph again would take many minutes beside this index); the times
// are printed beside an insertion after the last paragraph. Deadlines grow
// with ORVO_TEST_TIME_SCALE.
// Usage: node import_beside_e2e.mjs PATH_TO_ORVO_PLEN
import { rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  Keys,
  launch,
  privateEnvironment,
  scaled,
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
  // than the import) and records when each call began and ended.
  await session.runAsync(
    `const paragraphs = arguments[0];
     const parts = [];
     for (let i = 0; i < paragraphs; i++) parts.push("Short paragraph " + i + " with a few *plain* words.\\n\\n");
     const markdown = parts.join("");
     const beside = { bytes: markdown.length, reads: [], imported: null };
     window.__importBeside = beside;
     const began = performance.now();
     window.__orvoIpc.invoke("import_markdown", { title: "Big import", markdown }).then(
       (document) => {
         beside.imported = { ok: true, id: document.id, blocks: document.blocks.length, ms: performance.now() - began };
       },
       (error) => {
         beside.imported = { ok: false, error: JSON.stringify(error), ms: performance.now() - began };
       },
     );
     const answeredAt = () => (beside.imported ? began + beside.imported.ms : Infinity);
     (async () => {
       while (!beside.imported) {
         const start = performance.now();
         const answer = await window.__orvoIpc.invoke("bootstrap_workspace", {}).then(
           () => true, () => false);
         const end = performance.now();
         beside.reads.push({ ok: answer, ms: end - start, endedAt: end - began, beforeImport: end <= answeredAt() });
         await new Promise((resolve) => setTimeout(resolve, 50));
       }
     })();
     done(true);`,
    [kParagraphs],
  );

  const imported = await until(
    "the import's answer",
    async () => (await session.run("return window.__importBeside.imported;")) ?? undefined,
    60000,
  );
  const beside = await session.run("return { bytes: window.__importBeside.bytes, reads: window.__importBeside.reads };");
  assert.ok(imported.ok, `the import failed: ${imported.error}`);
  assert.ok(beside.bytes >= 8_000_000, `the text has ${beside.bytes} bytes`);
  assert.equal(imported.blocks, kParagraphs);
  // The answer is the whole document (about 130 MB of JSON for this text): the
  // page reads it from the shell in pieces of a few megabytes, joins and
  // parses it, and a call answered meanwhile waits behind the piece in flight
  // or the page's parse; together about a third of the import's time. The calls that ended
  // in the first 60 % of it, while the import stored its blocks, are held to
  // a second at the median; those overlapping the hand-over are only reported: how long the
  // hand-over takes is the benchmark's to measure (bench/md_import_bench.sh),
  // and on a busy machine it stretches with the load.
  const storing = 0.6 * imported.ms;
  const reads = beside.reads.filter((read) => read.endedAt <= storing);
  const overlapping = beside.reads.filter((read) => read.endedAt > storing && read.beforeImport);
  const slowest = Math.max(...reads.map((read) => read.ms));
  const slowestOverlapping = Math.max(0, ...overlapping.map((read) => read.ms));
  console.log(
    `import of ${beside.bytes} bytes answered in ${(imported.ms / 1000).toFixed(1)} s; ` +
      `${reads.length} start-up reads beside it while it stored, the slowest ${slowest.toFixed(0)} ms; ` +
      `${overlapping.length} overlapping the answer's hand-over, the slowest ${slowestOverlapping.toFixed(0)} ms`,
  );
  assert.ok(imported.ms < scaled(60000), `the import took ${imported.ms} ms`);
  assert.ok(reads.length >= 5, `only ${reads.length} start-up reads ran beside the import`);
  assert.ok(
    beside.reads.every((read) => read.ok),
    "a start-up read failed beside the import",
  );
  // A read that waited for the import would wait out its whole store (the
  // fault this guards against kept them 100 s); a busy machine may still stall
  // a single read for a second or two, so one slow read is allowed that much.
  const sorted = reads.map((read) => read.ms).sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  assert.ok(median < scaled(1000), `start-up reads beside the import took ${median} ms at the median`);
  assert.ok(slowest < scaled(5000), `a start-up read beside the import took ${slowest} ms`);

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
