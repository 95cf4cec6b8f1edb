// A full disk in the real orvo-plen, in one launch, driven through
// WebKitWebDriver with real key events under the Xvfb display this process was
// started in, under openbox. The application's data folder lies on a tmpfs of
// 6 MiB mounted here (root only: without the right to mount, the scenario is
// skipped). A
// document is imported and opened, then the file system is filled to the last
// byte: a paragraph typed and left shows "保存失败" and the store's banner
// "本地数据操作未完成，请重试。（诊断编号：…）", keeps its text on screen and
// stores none of it, while Ctrl+K still finds what was stored; lines with
// Enter typed then are refused splits, told in the banner, their letters kept in
// order. The filler is deleted and, without a restart, the paragraph is entered
// and left again as the banner asks: every character is stored in order,
// "已保存" shows and the banner goes, Ctrl+K finds the new words, and the
// sqlite3 CLI finds the file whole. What the store
// holds is read with the sqlite3 CLI; screenshots land in ARTIFACT_DIR.
// Usage: node disk_full_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { closeSync, mkdirSync, openSync, rmSync, unlinkSync, writeSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  blockTextBox,
  Keys,
  launch as launchSession,
  privateEnvironment,
  sqlString,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";
import { resizeMainWindow, startWindowManager } from "./x11.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(executable && artifacts, "usage: node disk_full_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR");
mkdirSync(artifacts, { recursive: true });

// ctest reads this exit status as "skipped" (SKIP_RETURN_CODE).
const kSkipped = 77;
const kStoreBanner = "本地数据操作未完成，请重试。";

const { root, dataDir, env } = privateEnvironment("orvo-e2e-disk-full-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const filler = join(dataDir, "filler.bin");
mkdirSync(dataDir);
const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=6m,mode=0700", "tmpfs", dataDir], { encoding: "utf8" });
if (mounted.status !== 0) {
  console.log(`disk full e2e: skipped, a tmpfs cannot be mounted here (${(mounted.stderr || mounted.error?.message || "").trim()})`);
  rmSync(root, { recursive: true, force: true });
  process.exit(kSkipped);
}

let driver;
let session;
let windowManager;
const passed = [];

const blockRows = (title, columns) =>
  storeQuery(
    database,
    `SELECT ${columns} FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sqlString(title)} ORDER BY b.position`,
  );
const sourcesOf = (title) => blockRows(title, "coalesce(b.markdown_source, b.content) AS source").map((row) => row.source);
const blockIds = (title) => blockRows(title, "b.id").map((row) => row.id);

const press = (text, gap) => session.press(text, gap);
const caretAtEnd = (blockId) => session.caretAtEnd(blockTextBox(blockId));
const textOf = (blockId) => session.blockText(blockId);
const leaveBlock = () => session.leaveBlock();
const banner = () => session.bannerText();
const saveState = () => session.saveStateText();
const showsSaveState = (text) => until(`the save state “${text}”`, async () => ((await saveState()) === text ? true : undefined));

/** Fills the file system the data folder lies on, to its last byte. */
function fillTheDisk() {
  const fd = openSync(filler, "a");
  try {
    for (const size of [1 << 20, 1 << 12, 1]) {
      const chunk = Buffer.alloc(size, 0x61);
      try {
        for (;;) writeSync(fd, chunk);
      } catch (error) {
        if (error.code !== "ENOSPC") throw error;
      }
    }
  } finally {
    closeSync(fd);
  }
}

/** Ctrl+K, `word` typed over the last query: the titles of the hits listed (or the search's error). */
async function search(word) {
  await session.chord([Keys.Control], "k");
  await session.find('input[aria-label="搜索文档和工作区资料"]');
  await until("the search field focused", async () =>
    (await session.run(`return document.activeElement?.getAttribute("aria-label");`)) === "搜索文档和工作区资料" ? true : undefined,
  );
  await session.chord([Keys.Control], "a");
  await press(word);
  const titles = await until(`the hits for “${word}”`, async () => {
    const shown = await session.texts(".search-result .search-title");
    return shown.length > 0 ? shown : undefined;
  });
  await session.chord([], Keys.Escape);
  await until("the search closed", async () =>
    (await session.run(`return document.querySelector('input[aria-label="搜索文档和工作区资料"]') === null;`)) ? true : undefined,
  );
  return titles;
}

try {
  windowManager = await startWindowManager(env);
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });
  await resizeMainWindow(session, 1400, 900);

  const title = "Full disk";
  await session.openDocument(title, { markdown: "alpha stored before\n\nsecond line", ready: ".block-editor [role='textbox']" });
  const [, second] = blockIds(title);

  // --- the disk full: a paragraph typed and left is refused, its text stays, nothing of it is stored ---
  fillTheDisk();
  await caretAtEnd(second);
  await press(" typed while full");
  await until("the words shown", async () => ((await textOf(second)) === "second line typed while full" ? true : undefined));
  await leaveBlock();
  await until("the store's refusal in the banner", async () => ((await banner())?.startsWith(kStoreBanner) ? true : undefined));
  await showsSaveState("保存失败");
  assert.match(await banner(), /^本地数据操作未完成，请重试。（诊断编号：[^）]+）$/u);
  assert.equal(await textOf(second), "second line typed while full");
  assert.deepEqual(sourcesOf(title), ["alpha stored before", "second line"]);
  await session.screenshot("disk-full-refused-1400.png");
  passed.push(`the disk full, a paragraph typed and left: 保存失败, “${await banner()}”, the text on screen, nothing of it stored (disk-full-refused-1400.png)`);

  assert.deepEqual(await search("alpha"), [title]);
  passed.push("while the disk is full Ctrl+K finds what was stored");

  // Lines with Enter typed quickly while the disk is still full: each split is refused and told,
  // and the letters typed behind it land where the caret was, every one of them, in order.
  const typed = "second line typed while full";
  const withLines = `${typed}disk1disk2disk3disk-last`;
  await caretAtEnd(second);
  await press(`${Keys.Enter}disk1${Keys.Enter}disk2${Keys.Enter}disk3${Keys.Enter}disk-last`, 30);
  await until("every letter typed behind the refused splits", async () => ((await textOf(second)) === withLines ? true : undefined));
  await showsSaveState("保存失败");
  assert.ok((await banner())?.startsWith(kStoreBanner), await banner());
  assert.deepEqual(blockIds(title).length, 2);
  assert.deepEqual(sourcesOf(title), ["alpha stored before", "second line"]);
  // At the smallest window the banner and the kept line still show whole.
  await resizeMainWindow(session, 920, 640);
  await session.screenshot("disk-full-lines-refused-920.png");
  passed.push("the disk still full, Enter disk1 Enter disk2 Enter disk3 Enter disk-last typed 30 ms apart: the splits are refused in the banner, every letter kept on screen in order, 保存失败, nothing stored (disk-full-lines-refused-920.png)");

  // --- room again: the paragraph entered and left once more is stored, without a restart ---
  unlinkSync(filler);
  await caretAtEnd(second);
  await leaveBlock();
  await showsSaveState("已保存");
  await until("the paragraph stored", async () => (sourcesOf(title).join("|") === `alpha stored before|${withLines}` ? true : undefined));
  assert.equal(await textOf(second), withLines);
  assert.equal(await banner(), null, "the save the person started cleared the refusal");
  assert.deepEqual(await search("typed"), [title]);
  const integrity = spawnSync("sqlite3", ["-readonly", database, "PRAGMA integrity_check"], { encoding: "utf8" });
  assert.equal(integrity.stdout.trim(), "ok", integrity.stderr);
  await session.screenshot("disk-full-stored-920.png");
  await resizeMainWindow(session, 1400, 900);
  await session.screenshot("disk-full-stored-1400.png");
  passed.push("the filler deleted, the paragraph entered and left again: every character stored in order, 已保存, the banner gone, Ctrl+K finds it, integrity_check ok (disk-full-stored-920.png, disk-full-stored-1400.png)");

  for (const line of passed) console.log(`ok: ${line}`);
  console.log(`disk full e2e: ok (${passed.length} checks; screenshots in ${artifacts})`);
} finally {
  if (session) {
    await session.close().catch(() => {});
    await waitForExit(dataDir).catch(() => {});
  }
  if (driver) driver.stop();
  if (windowManager) windowManager.kill();
  spawnSync("umount", [dataDir]);
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
