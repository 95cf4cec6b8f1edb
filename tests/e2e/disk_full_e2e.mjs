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
// sqlite3 CLI finds the file whole. Then, for each way a person opens another
// document (its row in the sidebar, a Ctrl+K result opened with Enter,
// "新建文档"), the disk is filled again, a word typed into the paragraph, the
// other document opened, the space freed and the first document opened again:
// the word shows with "保存失败", and leaving the paragraph stores it. Then
// another process (orvo-devtool on the same store) plays another device: a
// paragraph whose word waited on the full disk is deleted while another
// document is shown, and coming back the word shows where the paragraph was
// and is stored there; a paragraph changed while two words of its document
// waited is kept as a paragraph of its own below the other text when the
// document is left, and the document's other word is stored too. With the
// sqlite3 CLI holding the store's write lock (BEGIN IMMEDIATE), a word typed
// and a document the window never showed opened from the sidebar, then
// another by Ctrl+K: each shows while the lock is held and the word's save
// waits for it; the lock released, that save stores the word. Last, an
// archive refused on a full disk is told in the banner and, the space freed,
// the next try archives. What the store holds is read with the sqlite3 CLI;
// screenshots land in ARTIFACT_DIR.
// Usage: node disk_full_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR PATH_TO_ORVO_DEVTOOL
import { spawn, spawnSync } from "node:child_process";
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
const devtool = process.argv[4];
assert.ok(executable && artifacts && devtool, "usage: node disk_full_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR PATH_TO_ORVO_DEVTOOL");
mkdirSync(artifacts, { recursive: true });

// ctest reads this exit status as "skipped" (SKIP_RETURN_CODE).
const kSkipped = 77;
const kStoreBanner = "本地数据操作未完成，请重试。";
const kKeptDeleted = "目标段落已被其他操作删除，本地草稿已作为新段落放回原处";
const kKeptChanged = "目标段落已被其他操作更新，已显示新内容；本地草稿已另存为其下方的新段落";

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
/** The sqlite3 CLIs holding the store's write lock, ended whatever happens. */
const lockHolders = [];

const blockRows = (title, columns) =>
  storeQuery(
    database,
    `SELECT ${columns} FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sqlString(title)} ORDER BY b.position`,
  );
const sourcesOf = (title) => blockRows(title, "coalesce(b.markdown_source, b.content) AS source").map((row) => row.source);
const blockIds = (title) => blockRows(title, "b.id").map((row) => row.id);
// The stored status of the documents titled `title` ("active", "archived", …), read from its JSON.
const statusOf = (title) =>
  storeQuery(database, `SELECT status_json FROM documents WHERE title = ${sqlString(title)}`).map(
    (row) => /"(active|archived|deleted)"/u.exec(row.status_json)?.[1] ?? row.status_json,
  );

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

/** The document titled `title` and its blocks as stored: ids, hashes and the revision a change is sent against. */
const storedBlocks = (title) =>
  storeQuery(
    database,
    `SELECT d.id AS documentId, d.revision AS revision, b.id AS blockId, b.content_hash AS hash
     FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sqlString(title)} ORDER BY b.position`,
  );

/** One command of the application run by another process on the same store, as another device's change lands. */
function elsewhere(command, body) {
  const ran = spawnSync(devtool, ["invoke", database, command, JSON.stringify(body)], { encoding: "utf8" });
  assert.equal(ran.status, 0, `${command}: ${ran.stderr}`);
}

/**
 * Another process holding the store's write lock, as the sqlite3 CLI holds it inside BEGIN IMMEDIATE
 * until released; answers once the lock is taken.
 */
async function holdWriteLock() {
  const cli = spawn("sqlite3", ["-bail", database], { stdio: ["pipe", "pipe", "inherit"] });
  lockHolders.push(cli);
  let out = "";
  cli.stdout.on("data", (chunk) => (out += chunk));
  cli.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\nSELECT 'lock-held';\n");
  await until("the write lock held by the sqlite3 CLI", async () => {
    assert.equal(cli.exitCode, null, "the sqlite3 CLI could not take the lock");
    return out.includes("lock-held") ? true : undefined;
  });
  return {
    get exitCode() {
      return cli.exitCode;
    },
    release: async () => {
      cli.stdin.end("ROLLBACK;\n.quit\n");
      await until("the sqlite3 CLI gone", async () => (cli.exitCode !== null ? true : undefined));
    },
  };
}

/** The texts the editor shows, row by row. */
const shownRows = () => session.texts(".block-editor [data-block-id] [role='textbox']");
const showsRows = (what, rows) =>
  until(what, async () => ((await shownRows()).join("|") === rows.join("|") ? true : undefined));

/** How many times the page asked for a new document. */
const creations = async () => (await session.sentCommands()).filter((name) => name === "create_document").length;

/** The title the open document's field shows. */
const shownTitle = () => session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);

/** Ctrl+K, `word` typed over the last query: the titles of the hits listed (or the search's error). */
async function search(word, { open = false, expected = null } = {}) {
  await session.chord([Keys.Control], "k");
  await session.find('input[aria-label="搜索文档和工作区资料"]');
  await until("the search field focused", async () =>
    (await session.run(`return document.activeElement?.getAttribute("aria-label");`)) === "搜索文档和工作区资料" ? true : undefined,
  );
  await session.chord([Keys.Control], "a");
  await press(word);
  const titles = await until(`the hits for “${word}”`, async () => {
    const shown = await session.texts(".search-result .search-title");
    // The hits of the query before stay listed until this one's answer: `expected` waits for that.
    if (expected !== null && expected.some((title) => !shown.includes(title))) return undefined;
    return shown.length > 0 ? shown : undefined;
  });
  // Enter opens the highlighted hit; Escape closes the search.
  await session.chord([], open ? Keys.Enter : Keys.Escape);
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
  const other = "Other page";
  // The document the person goes to; imported while there is room, found by its word.
  const imported = await session.call("import_markdown", { title: other, markdown: "elsewhereword lives here" });
  assert.ok(imported.ok, JSON.stringify(imported));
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

  // --- a word typed on a full disk stays with its paragraph while another document opens, each way ---
  const ways = [
    ["the sidebar", "sidebarword", async () => {
      await session.click(await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: other }));
      return [other];
    }],
    ["a Ctrl+K result opened with Enter", "searchword", async () => {
      assert.deepEqual(await search("elsewhereword", { open: true, expected: [other] }), [other]);
      return [other];
    }],
    // A new document is not creatable on a full disk: the window shows no document while it asks,
    // then goes back to the first one, as it does when a creation is refused.
    ["新建文档", "newdocword", async () => {
      const asked = creations();
      await session.click(await session.find("#workspace-navigation .sidebar-action", { text: "新建文档" }));
      await until("the creation answered", async () => {
        const now = await shownTitle();
        if ((await creations()) === asked || now === null) return undefined;
        return now === "未命名文档" || (now === title && (await banner())?.startsWith(kStoreBanner)) ? true : undefined;
      });
      return ["未命名文档", title];
    }],
  ];
  let stored = withLines;
  for (const [way, word, open] of ways) {
    fillTheDisk();
    await caretAtEnd(second);
    await press(` ${word}`);
    const typedNow = `${stored} ${word}`;
    await until(`“${word}” shown`, async () => ((await textOf(second)) === typedNow ? true : undefined));
    const shown = await open();
    const landed = await until(`another document opened by ${way}`, async () => {
      const now = await shownTitle();
      return shown.includes(now) && (now !== title || shown.length > 1) ? now : undefined;
    });
    assert.ok(shown.includes(landed), `${way} opened “${landed}”`);
    assert.deepEqual(sourcesOf(title).at(-1), stored, "nothing of the word is stored while the disk is full");
    const shot = `disk-full-draft-away-${word}.png`;
    await session.screenshot(shot);
    unlinkSync(filler);
    await session.openDocument(title, { ready: blockTextBox(second) });
    await until(`“${word}” shown again`, async () => ((await textOf(second)) === typedNow ? true : undefined));
    await showsSaveState("保存失败");
    const back = `disk-full-draft-back-${word}.png`;
    await session.screenshot(back);
    // The next leave of the paragraph stores it.
    await caretAtEnd(second);
    await leaveBlock();
    await showsSaveState("已保存");
    await until(`“${word}” stored`, async () => (sourcesOf(title).at(-1) === typedNow ? true : undefined));
    assert.equal(await textOf(second), typedNow);
    stored = typedNow;
    passed.push(
      `the disk full, “${word}” typed, ${landed === title ? `${way} refused by the disk, the window back on “${title}”` : `“${landed}” opened by ${way}`}, the space freed, back: the word on screen with 保存失败, the paragraph left: stored, 已保存 (${shot}, ${back})`,
    );
  }

  // --- a paragraph deleted elsewhere while its word waited on the full disk, across a switch ---
  const openOther = async () => {
    await session.click(await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: other }));
    await until(`“${other}” opened`, async () => ((await shownTitle()) === other ? true : undefined));
  };
  const deletedTitle = "Deleted elsewhere";
  await session.openDocument(deletedTitle, { markdown: "keep first\n\nkeep second\n\nkeep third", ready: ".block-editor [role='textbox']" });
  const [, deletedSecond] = storedBlocks(deletedTitle);
  fillTheDisk();
  await caretAtEnd(deletedSecond.blockId);
  await press(" goneword");
  await leaveBlock();
  await showsSaveState("保存失败");
  await openOther();
  unlinkSync(filler);
  elsewhere("delete_block", {
    documentId: deletedSecond.documentId,
    blockId: deletedSecond.blockId,
    expectedHash: deletedSecond.hash,
    expectedRevision: deletedSecond.revision,
  });
  assert.deepEqual(sourcesOf(deletedTitle), ["keep first", "keep third"]);
  await session.openDocument(deletedTitle, { ready: ".block-editor [role='textbox']" });
  const keptRows = ["keep first", "keep second goneword", "keep third"];
  await showsRows("the word shown where its paragraph was", keptRows);
  await until("the word stored where its paragraph was", async () => (sourcesOf(deletedTitle).join("|") === keptRows.join("|") ? true : undefined));
  await until("told", async () => ((await banner()) === kKeptDeleted ? true : undefined));
  await showsSaveState("已保存");
  await session.screenshot("disk-full-paragraph-deleted-elsewhere.png");
  passed.push(
    `a word typed on a full disk, “${other}” opened, the paragraph deleted by another process, back: the word shows and is stored where the paragraph was (${keptRows.join(" | ")}), “${kKeptDeleted}”, 已保存 (disk-full-paragraph-deleted-elsewhere.png)`,
  );

  // --- a paragraph changed elsewhere while two words of its document waited: both texts kept ---
  const changedTitle = "Changed elsewhere";
  await session.openDocument(changedTitle, { markdown: "both first\n\nboth second", ready: ".block-editor [role='textbox']" });
  const [changedFirst, changedSecond] = storedBlocks(changedTitle);
  fillTheDisk();
  await caretAtEnd(changedFirst.blockId);
  await press(" mine");
  await caretAtEnd(changedSecond.blockId);
  await press(" also");
  await leaveBlock();
  await showsSaveState("保存失败");
  unlinkSync(filler);
  elsewhere("update_block", {
    documentId: changedFirst.documentId,
    blockId: changedFirst.blockId,
    content: "theirs first",
    expectedHash: changedFirst.hash,
  });
  await openOther();
  const bothRows = ["theirs first", "both first mine", "both second also"];
  await until("both texts and the other word stored", async () => (sourcesOf(changedTitle).join("|") === bothRows.join("|") ? true : undefined));
  assert.notEqual(await banner(), kKeptChanged, "told on the document it concerns, not over another");
  await session.openDocument(changedTitle, { ready: ".block-editor [role='textbox']" });
  await showsRows("both texts shown", bothRows);
  await until("told on its document", async () => ((await banner()) === kKeptChanged ? true : undefined));
  await showsSaveState("已保存");
  await session.screenshot("disk-full-paragraph-changed-elsewhere.png");
  // At the smallest window the banner's words and both texts still show whole, inside the window.
  await resizeMainWindow(session, 920, 640);
  const clipped = await session.run(`
    const inside = (element) => {
      const box = element.getBoundingClientRect();
      return box.left >= 0 && box.right <= window.innerWidth && element.scrollWidth <= element.clientWidth + 1;
    };
    const banner = document.querySelector(".error-banner span");
    const rows = [...document.querySelectorAll(".block-editor [role='textbox']")];
    return [banner, ...rows].filter((element) => !inside(element)).map((element) => element.textContent);`);
  assert.deepEqual(clipped, []);
  await session.screenshot("disk-full-paragraph-changed-elsewhere-920.png");
  await resizeMainWindow(session, 1400, 900);
  passed.push(
    `two words typed on a full disk, the first paragraph changed by another process, “${other}” opened: the other text kept, the word kept as a paragraph below it, the second word stored (${bothRows.join(" | ")}); back: “${kKeptChanged}”, 已保存, whole at 920×640 too (disk-full-paragraph-changed-elsewhere.png, disk-full-paragraph-changed-elsewhere-920.png)`,
  );

  // --- another process holds the store's write lock: switching shows the other document at once ---
  const heldTitle = "Held elsewhere";
  await session.openDocument(heldTitle, { markdown: "held first\n\nheld second", ready: ".block-editor [role='textbox']" });
  const [, heldSecond] = blockIds(heldTitle);
  // Two documents this window has never shown, so that each must be read from the store.
  const unread = [
    ["Read while locked", "sidebartarget lives here"],
    ["Found while locked", "lockedsearchword lives here"],
  ];
  for (const [made, markdown] of unread) {
    const imported = await session.call("import_markdown", { title: made, markdown });
    assert.ok(imported.ok, JSON.stringify(imported));
  }
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  const unreadRow = await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: unread[0][0] });
  const shows = (what, [title, words]) =>
    until(what, async () => ((await shownTitle()) === title && (await shownRows()).join("|") === words ? true : undefined));
  const holder = await holdWriteLock();
  await caretAtEnd(heldSecond);
  await press(" lockword");
  const heldTyped = "held second lockword";
  await until("“lockword” shown", async () => ((await textOf(heldSecond)) === heldTyped ? true : undefined));
  // Leaving the paragraph saves it, which waits for the lock; the other document is read meanwhile.
  await session.click(unreadRow);
  await shows(`“${unread[0][0]}” shown`, unread[0]);
  assert.equal(holder.exitCode, null, "the lock is still held");
  assert.deepEqual(sourcesOf(heldTitle), ["held first", "held second"], "nothing of the word is stored while the lock is held");
  assert.equal(await banner(), null);
  await session.screenshot("store-locked-sidebar.png");
  assert.deepEqual(await search("lockedsearchword", { open: true, expected: [unread[1][0]] }), [unread[1][0]]);
  await shows(`“${unread[1][0]}” shown`, unread[1]);
  assert.equal(holder.exitCode, null, "the lock is still held");
  assert.equal(await banner(), null);
  await session.screenshot("store-locked-search.png");
  // The save that waited all along stores the word once the lock is released, with nothing more done.
  await holder.release();
  await until("the word stored once the lock is released", async () =>
    sourcesOf(heldTitle).join("|") === `held first|${heldTyped}` ? true : undefined,
  );
  await session.openDocument(heldTitle, { ready: blockTextBox(heldSecond) });
  assert.equal(await textOf(heldSecond), heldTyped);
  await showsSaveState("已保存");
  assert.equal(await banner(), null);
  passed.push(
    `another process holding the store's write lock: “lockword” typed, “${unread[0][0]}” (never shown before) opened from the sidebar and “${unread[1][0]}” by Ctrl+K, each shown while the lock was held and the word's save waited; the lock released: the word stored by that save, 已保存, no refusal (store-locked-sidebar.png, store-locked-search.png)`,
  );

  // --- an archive refused on a full disk is told, and the next try archives ---
  const archiveOther = async () => {
    await session.click(await session.find(`#workspace-navigation button[aria-label="打开“${other}”的文档操作"]`));
    await session.click(await session.find('[role="menuitem"]', { text: "归档文档" }));
  };
  fillTheDisk();
  await archiveOther();
  await until("the archive's refusal in the banner", async () => ((await banner())?.startsWith(kStoreBanner) ? true : undefined));
  assert.deepEqual(statusOf(other), ["active"]);
  await session.screenshot("disk-full-archive-refused.png");
  unlinkSync(filler);
  await archiveOther();
  await until("the archive stored", async () => (statusOf(other)[0] === "archived" ? true : undefined));
  await session.find("span", { text: `“${other}”已归档` });
  assert.notEqual(await banner(), "文档仍有未保存内容，请先完成保存后再归档或删除。");
  await session.screenshot("disk-full-archive-retried.png");
  passed.push(`an archive of “${other}” on a full disk: refused in the banner, still active; the space freed, the next try archives it (disk-full-archive-refused.png, disk-full-archive-retried.png)`);

  for (const line of passed) console.log(`ok: ${line}`);
  console.log(`disk full e2e: ok (${passed.length} checks; screenshots in ${artifacts})`);
} finally {
  for (const cli of lockHolders) if (cli.exitCode === null) cli.kill();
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
