// Drives the real orvo-plen through WebKitWebDriver under the Xvfb display
// this process was started in:
//   - a source file of exactly 52,428,800 bytes is built in the page and sent
//     through the page's bridge as the raw envelope of "create_source_file",
//     then parsed with "parse_source_file"; one byte more is refused as too
//     large. Prints how long the large call took.
//   - the library panel behind the sidebar's "资料库": a LibreOffice DOCX, a
//     Markdown file, a corrupt PDF and an empty DOCX picked through its file
//     input leave two "可用" rows and the panel errors for "bad.pdf" and
//     "empty.docx" (not a ZIP archive), and no row or file of the other two
//     (sqlite3, ls); a PPTX chunk on slide 3 located through the search
//     reads "第 3 张幻灯片"; "从资料库删除" removes a source from panel and
//     store. A screenshot of the panel lands in ARTIFACT_DIR.
//   - a launch asked to end right after a deletion's quarantine rename: the
//     next start leaves row and file consistent.
// Usage: node sources_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { soffice, writeDeck } from "./office_files.mjs";
import { Keys, launch, pause, privateEnvironment, startDriver, storeQuery, until, waitForExit, withElements } from "./webdriver.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(executable && artifacts, "usage: node sources_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR");
mkdirSync(artifacts, { recursive: true });
const { root, dataDir, env } = privateEnvironment("orvo-e2e-sources-");
const guest = join(dataDir, "profiles", "guest");
const database = join(guest, "workspace.sqlite3");
const sourcesDir = join(guest, "sources");
const files = mkdtempSync(join(tmpdir(), "orvo-e2e-source-files-"));

// Real files: a DOCX and a PPTX written by LibreOffice, a Markdown file, a corrupt PDF and an empty DOCX.
function makeFiles() {
  writeFileSync(join(files, "brief.html"), "<html><body><h1>Project brief</h1><p>The brief's body.</p></body></html>");
  soffice(files, join(files, "brief.html"), "docx:MS Word 2007 XML");
  writeDeck(files);
  writeFileSync(join(files, "notes.md"), "# Notes\n\nMarkdown body.\n");
  writeFileSync(join(files, "bad.pdf"), "%PDF-1.7\nthis is not a PDF body\n");
  writeFileSync(join(files, "empty.docx"), "");
}

let driver;
let session;
try {
  makeFiles();
  driver = await startDriver(env);
  session = withElements(await launch(driver, executable), { env, artifacts });
  const { call, runAsync } = session;

  // ---- The 50 MiB limit through the real bridge.
  // The envelope is built and sent inside the page: only the answer and the
  // time it took come back over WebDriver.
  const send = (size) =>
    runAsync(
      `const size = arguments[0];
      const metadata = new TextEncoder().encode(JSON.stringify({ fileName: "large.txt", mediaType: "" }));
      const body = new Uint8Array(4 + metadata.length + size);
      new DataView(body.buffer).setUint32(0, metadata.length);
      body.set(metadata, 4);
      const line = new TextEncoder().encode("资料 line of text\\n");
      for (let at = 4 + metadata.length; at < body.length; at += line.length)
        body.set(line.subarray(0, Math.min(line.length, body.length - at)), at);
      const start = performance.now();
      window.__orvoIpc.invoke("create_source_file", body).then(
        (value) => done({ ok: true, value, ms: performance.now() - start }),
        (error) => done({ ok: false, error, ms: performance.now() - start }));`,
      [size],
    );

  const created = await send(52_428_800);
  assert.equal(created.ok, true, JSON.stringify(created.error));
  assert.equal(created.value.byteSize, 52_428_800);
  assert.equal(created.value.parseStatus, "pending");
  console.log(`create_source_file with 52,428,800 bytes: ${Math.round(created.ms)} ms`);

  const parsed = await call("parse_source_file", { sourceFileId: created.value.id });
  assert.equal(parsed.ok, true, JSON.stringify(parsed.error));
  assert.equal(parsed.value.parseStatus, "ready", parsed.value.parseError);
  assert.equal(parsed.value.extractionStrategy, "chunked-retrieval");

  const refused = await send(52_428_801);
  assert.deepEqual(refused.error, { code: "SOURCE_TOO_LARGE", message: "文件超过 50 MiB 限制" });
  // The large one is not needed any more.
  assert.equal((await call("delete_source_file", { sourceFileId: created.value.id })).ok, true);

  // ---- The library panel with real files.
  const pick = async (names) => {
    const input = await session.find('[data-testid="workspace-knowledge-file-input"]');
    await session.type(input, names.map((name) => join(files, name)).join("\n"));
    await session.click(await session.find(".source-upload-dialog button", { text: "保存到 Plen" }));
    await until("the addition to end", async () =>
      (await session.run(`return document.querySelector(".workspace-knowledge-header button.primary")?.textContent;`)) === "添加资料"
        ? true
        : undefined,
    60000);
  };
  const pills = () => session.texts(".workspace-knowledge-row .status-pill");
  const names = () => session.texts(".workspace-knowledge-row .source-name");
  await session.click(await session.find("#workspace-knowledge-trigger"));
  await session.find(".workspace-knowledge-empty h3", { text: "还没有工作区资料" });
  await pick(["brief.docx", "notes.md", "bad.pdf", "empty.docx"]);
  assert.deepEqual(await pills(), ["可用", "可用"]);
  assert.deepEqual((await names()).sort(), ["brief.docx", "notes.md"]);
  const panelError = await session.run(`return document.querySelector(".workspace-knowledge .is-error")?.textContent ?? null;`);
  assert.ok(panelError?.startsWith("“bad.pdf”："), panelError);
  assert.ok(panelError.endsWith("；“empty.docx”：压缩文档结构无效：不是 ZIP 压缩文档"), panelError);
  console.log("panel error:", panelError);
  const stored = storeQuery(database, "SELECT file_name, lifecycle, local_path FROM source_files ORDER BY file_name");
  assert.deepEqual(
    stored.map((row) => [row.file_name, row.lifecycle]),
    [
      ["brief.docx", "workspace_knowledge"],
      ["notes.md", "workspace_knowledge"],
    ],
  );
  assert.deepEqual(readdirSync(sourcesDir).sort(), stored.map((row) => row.local_path).sort());
  await session.screenshot("sources-library-panel.png");

  // ---- A PPTX chunk on slide 3, found through the search.
  await pick(["deck.pptx"]);
  assert.deepEqual(await pills(), ["可用", "可用", "可用"]);
  await session.click(await session.find("#workspace-knowledge-trigger"));
  await session.click(await session.find("#workspace-navigation button.sidebar-action", { text: "搜索Ctrl+K" }));
  const search = await session.find(".search-input");
  await session.type(search, "Orbit point 3");
  await session.find(".search-result .search-title", { text: "deck.pptx" });
  await session.chord([], Keys.Enter);
  const location = await session.find("#source-locator-dialog .source-location");
  const locationText = await session.run(`return arguments[0].textContent;`, [{ "element-6066-11e4-a52e-4f735466cecf": location }]);
  assert.match(locationText, /第 3 张幻灯片$/);
  console.log("located:", locationText);
  await session.screenshot("sources-locator.png");
  await session.chord([], Keys.Escape);
  await until("the locator to close", async () =>
    (await session.run(`return document.getElementById("source-locator-dialog") === null;`)) ? true : undefined,
  );

  // ---- "从资料库删除" removes a source from panel and store.
  await session.click(await session.find("#workspace-knowledge-trigger"));
  await session.click(await session.find('[aria-label="打开“notes.md”的资料操作"]'));
  await session.click(await session.find('[role="menuitem"]', { text: "从资料库删除" }));
  await session.click(await session.find('[role="alertdialog"] button.danger', { text: "删除资料" }));
  await until("the row to go", async () => ((await names()).includes("notes.md") ? undefined : true));
  assert.deepEqual(storeQuery(database, "SELECT count(*) AS n FROM source_files WHERE file_name = 'notes.md'"), [{ n: 0 }]);
  assert.equal(readdirSync(sourcesDir).length, 2);
  console.log("sources e2e: library ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  // The application may still be writing its data directory as it ends; one
  // that does not end is a failure of its own, not a reason to go on.
  await waitForExit(dataDir);
}

// ---- A deletion cut off right after its quarantine rename.
try {
  const hooked = { ...env, ORVO_PLEN_TEST_EXIT_AFTER_SOURCE_QUARANTINE: "1" };
  driver = await startDriver(hooked);
  session = await launch(driver, executable);
  const made = await session.runAsync(
    `const metadata = new TextEncoder().encode(JSON.stringify({ fileName: "cut.txt", mediaType: "" }));
     const text = new TextEncoder().encode("cut off");
     const body = new Uint8Array(4 + metadata.length + text.length);
     new DataView(body.buffer).setUint32(0, metadata.length);
     body.set(metadata, 4);
     body.set(text, 4 + metadata.length);
     window.__orvoIpc.invoke("create_source_file", body).then((value) => done(value), (error) => done({ error }));`,
  );
  assert.ok(made.id, JSON.stringify(made));
  // The call never answers: the process ends inside it.
  await Promise.race([session.call("delete_source_file", { sourceFileId: made.id }).catch(() => null), pause(5000)]);
  await waitForExit(dataDir);
  const quarantine = join(sourcesDir, `.deleting-${made.id}.source`);
  assert.ok(existsSync(quarantine), "the quarantine file is left behind");
  assert.ok(!existsSync(join(sourcesDir, made.localPath)));
  assert.equal(storeQuery(database, `SELECT count(*) AS n FROM source_files WHERE source_file_id = '${made.id}'`)[0].n, 1);
  await session.close().catch(() => {});
  session = undefined;
  driver.stop();
  driver = undefined;

  // The next start settles it: an unbound temporary source, so row and file go.
  driver = await startDriver(env);
  session = await launch(driver, executable);
  assert.equal(storeQuery(database, `SELECT count(*) AS n FROM source_files WHERE source_file_id = '${made.id}'`)[0].n, 0);
  assert.ok(!existsSync(quarantine));
  assert.equal(readdirSync(sourcesDir).length, 2);
  console.log("sources e2e: crash after quarantine settled");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  await waitForExit(dataDir).catch(() => {});
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
  rmSync(files, { recursive: true, force: true });
}
console.log("sources e2e: ok");
process.exit(0);
