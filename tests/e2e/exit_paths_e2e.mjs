// The ways the real orvo-plen ends besides the person's own close, under the
// Xvfb display this process was started in; the store is read with the
// sqlite3 CLI. Each of these needs a launch of its own:
//   SIGTERM    a word typed into a paragraph and not yet stored ("尚未保存"),
//              then SIGTERM, as a log-out or shut-down sends it: the word is
//              stored once and the application ends;
//   SIGHUP     a title typed and not yet stored, then SIGHUP: the title is
//              stored and no activation socket is left behind;
//   import     a Markdown file opened from the desktop (a second launch with
//              its path) and still being imported when the window is asked to
//              close: the close question comes ("正在处理"); with "关闭并放弃"
//              the window goes while the import is stored, and a launch with
//              another file in that gap starts once the first has gone and
//              imports its file; both documents are stored once;
//   page death in that launch (as a person starts it) the main window's page
//              process is killed: the page is loaded again and imports a
//              file opened meanwhile; killed again within the minute it stays
//              blank, and the window manager's close still ends the
//              application, the store as it was;
//   lock       the sqlite3 CLI holds the store's write lock: a word typed at
//              the end of a paragraph, Enter (the split waits for the lock)
//              and another word typed while it waits, then SIGTERM: the
//              application ends without waiting for the lock, its activation
//              socket gone at once, and a launch with a file meanwhile waits
//              for it and starts in its place; once the lock is released that
//              launch stores both words kept at the end (each once: the first
//              in its paragraph, the second below it) and imports and shows
//              its file.
// Usage: node exit_paths_e2e.mjs PATH_TO_ORVO_PLEN
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  applicationPid,
  blockTextBox,
  Keys,
  launch as launchSession,
  privateEnvironment,
  processAlive,
  requestWindowClose,
  sqlString,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";
import { endProcess } from "./x11.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node exit_paths_e2e.mjs PATH_TO_ORVO_PLEN");
const { root, configHome, runtimeDir, dataDir, env } = privateEnvironment("orvo-e2e-exit-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const kQuestion = "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？";
// Paragraphs of the file imported across the close: enough to keep the first launch storing for
// longer than a second launch's 5 s of activation attempts.
const kParagraphs = 300000;

const rows = (sql) => storeQuery(database, sql);
const socketsLeft = () => readdirSync(runtimeDir).filter((name) => name.endsWith(".app-instance.sock"));
// Whether some process holds the data folder's instance lock.
const lockHeld = () => spawnSync("flock", ["-n", join(dataDir, ".app-instance.lock"), "true"]).status !== 0;
// The web processes below process `pid`.
const webProcesses = (pid) =>
  spawnSync("ps", ["-eo", "pid=,ppid=,args="], { encoding: "utf8" })
    .stdout.split("\n")
    .map((line) => line.trim().match(/^(\d+)\s+(\d+)\s+(.*)$/))
    .filter((match) => match && Number(match[2]) === pid && match[3].includes("WebKitWebProcess"))
    .map((match) => Number(match[1]));

let driver;
let session;
let plain;
let lockHolder;
// A driven launch with its workspace open and its close guarded.
async function start() {
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env });
  await session.find(".workspace-shell", { ms: 30000 });
  await until("the close guard", async () => ((await session.sentCommands()).includes("plugin:event|listen") ? true : undefined));
  // Calls run in order on the command thread: once ours is answered, the page's guard is set.
  assert.ok((await session.call("plugin:event|listen", { event: "window-close-requested" })).ok);
  return applicationPid(executable, configHome);
}
// Ends the driven launch after its application has gone.
async function stop() {
  await session.close().catch(() => {});
  session = undefined;
  driver.stop();
  driver = undefined;
  await waitForExit(dataDir);
}
// Another process holding the store's write lock, as the sqlite3 CLI holds it
// inside BEGIN IMMEDIATE until released; answers once the lock is taken.
async function holdWriteLock() {
  const cli = spawn("sqlite3", ["-bail", database], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  cli.stdout.on("data", (chunk) => (out += chunk));
  cli.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\nSELECT 'lock-held';\n");
  await until("the write lock held by the sqlite3 CLI", async () => {
    assert.equal(cli.exitCode, null, "the sqlite3 CLI could not take the lock");
    return out.includes("lock-held") ? true : undefined;
  });
  return {
    cli,
    release: async () => {
      cli.stdin.end("ROLLBACK;\n.quit\n");
      await until("the sqlite3 CLI gone", async () => (cli.exitCode !== null ? true : undefined));
    },
  };
}

// Sends `signal` to the driven application and waits until it has ended.
async function endWith(pid, signal) {
  process.kill(pid, signal);
  await until(`the application to end on ${signal}`, async () => (processAlive(pid) ? undefined : true));
  await stop();
}

try {
  // 1. SIGTERM with a paragraph's text not yet stored.
  let pid = await start();
  const imported = await session.call("import_markdown", { title: "信号文档", markdown: "第一段。\n\n第二段。\n" });
  assert.ok(imported.ok, JSON.stringify(imported));
  const [first] = imported.value.blocks;
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await session.openDocument("信号文档");
  await session.caretAtEnd(blockTextBox(first.id));
  await session.press("termword");
  await until("the paragraph's draft", async () => ((await session.saveStateText()) === "尚未保存" ? true : undefined));
  assert.equal(rows("SELECT count(*) AS n FROM blocks WHERE content LIKE '%termword%'")[0].n, 0);
  await endWith(pid, "SIGTERM");
  assert.deepEqual(
    rows("SELECT content FROM blocks WHERE content LIKE '%termword%'").map((row) => row.content),
    ["第一段。termword"],
  );
  assert.deepEqual(socketsLeft(), []);

  // 2. SIGHUP with a title not yet stored.
  pid = await start();
  await session.openDocument("信号文档");
  const title = await session.find('textarea[aria-label="文档标题"]');
  await session.click(title);
  await session.clear(title);
  await session.press("hupTitle");
  await until("the title's draft", async () => ((await session.saveStateText()) === "尚未保存" ? true : undefined));
  await endWith(pid, "SIGHUP");
  assert.deepEqual(
    rows(`SELECT title FROM documents WHERE id = ${sqlString(imported.value.id)}`).map((row) => row.title),
    ["hupTitle"],
  );
  assert.equal(rows("SELECT count(*) AS n FROM blocks WHERE content LIKE '%termword%'")[0].n, 1);
  assert.deepEqual(socketsLeft(), [], "SIGHUP left the activation socket behind");

  // 3. A close while a file opened from the desktop is imported, and a launch in the gap.
  const big = join(root, "大文件.md");
  writeFileSync(big, Array.from({ length: kParagraphs }, (_, n) => `段落 ${n} 的正文。`).join("\n\n"));
  const small = join(root, "小文件.md");
  writeFileSync(small, "# 小文件\n\n间隙里打开的文件。\n");
  pid = await start();
  const opener = spawnSync(executable, [big], { env, encoding: "utf8", timeout: 60000 });
  assert.equal(opener.status, 0, `the launch with a file: ${opener.stderr}`);
  await until("the import on its way", async () =>
    (await session.sentCommands()).includes("import_pending_markdown_files") ? true : undefined,
  );
  assert.equal(rows("SELECT count(*) AS n FROM documents WHERE title = '大文件'")[0].n, 0, "the import ended before the close");
  requestWindowClose(env);
  const asked = await until("the close question", async () => {
    const text = await session.request("GET", session.at("/alert/text")).catch(() => undefined);
    return typeof text === "string" ? text : undefined;
  });
  assert.equal(asked, kQuestion);
  await session.request("POST", session.at("/alert/accept"), {});
  // The window has gone; the application stays until the import is stored.
  assert.ok(processAlive(pid) && lockHeld(), "the application ended before its import was stored");
  plain = spawn(executable, [small], { env, stdio: ["ignore", "inherit", "pipe"] });
  let plainErrors = "";
  plain.stderr.setEncoding("utf8");
  plain.stderr.on("data", (chunk) => {
    plainErrors += chunk;
    process.stderr.write(chunk);
  });
  const closed = Date.now();
  await until("the first launch to end", async () => (processAlive(pid) ? undefined : true), 120000);
  const gap = (Date.now() - closed) / 1000;
  console.log(`the first launch stored its import and ended ${gap.toFixed(1)} s after the close`);
  assert.ok(gap > 5, "the import ended too soon to show the launch in the gap waiting");
  await session.close().catch(() => {});
  session = undefined;
  driver.stop();
  driver = undefined;
  await until(
    "the file of the launch in the gap imported",
    async () => (rows("SELECT count(*) AS n FROM documents WHERE title = '小文件'")[0].n === 1 ? true : undefined),
    60000,
  );
  assert.equal(plain.exitCode, null, `the launch in the gap ended: ${plainErrors}`);
  assert.equal(rows("SELECT count(*) AS n FROM documents WHERE title = '大文件'")[0].n, 1);
  const paragraphs = rows("SELECT count(*) AS n FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = '大文件'")[0].n;
  assert.equal(paragraphs, kParagraphs);

  // 4. The main window's page process killed (the oldest web process: the window's page loads
  // first): its page is loaded again, and takes a file opened meanwhile. Killed again (the newest
  // one now) within the minute, it stays blank and the close request still ends the application.
  const pages = webProcesses(plain.pid);
  assert.ok(pages.length > 0, "no web process");
  process.kill(Math.min(...pages), "SIGKILL");
  const again = join(root, "再次.md");
  writeFileSync(again, "页面重新载入后打开的文件。\n");
  const handOver = spawnSync(executable, [again], { env, encoding: "utf8", timeout: 60000 });
  assert.equal(handOver.status, 0, `the launch with a file after the page ended: ${handOver.stderr}`);
  await until(
    "the file imported by the page loaded again",
    async () => (rows("SELECT count(*) AS n FROM documents WHERE title = '再次'")[0].n === 1 ? true : undefined),
    60000,
  );
  process.kill(Math.max(...webProcesses(plain.pid)), "SIGKILL");
  await until("the page's end noticed", async () =>
    (plainErrors.match(/the page of window main ended/g) ?? []).length === 2 ? true : undefined,
  );
  requestWindowClose(env);
  await until("the application to end on the close", async () => (plain.exitCode === null ? undefined : true));
  assert.equal(plain.exitCode, 0, plainErrors);
  plain = undefined;
  assert.equal(rows("SELECT count(*) AS n FROM documents WHERE title IN ('大文件', '小文件', '再次', 'hupTitle')")[0].n, 4);
  assert.deepEqual(socketsLeft(), []);

  // 5. A split waiting for another process's write lock, then SIGTERM, and a launch with a file meanwhile.
  pid = await start();
  const locked = await session.call("import_markdown", { title: "锁文档", markdown: "锁前段落。\n" });
  assert.ok(locked.ok, JSON.stringify(locked));
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await session.openDocument("锁文档");
  const [lockedBlock] = locked.value.blocks;
  const third = join(root, "第三文件.md");
  writeFileSync(third, "# 第三文件\n\n结束时打开的文件。\n");
  // The newcomer's driver is up before the signal: the launch then only waits for the instance.
  const nextDriver = await startDriver(env);
  lockHolder = await holdWriteLock();
  await session.caretAtEnd(blockTextBox(lockedBlock.id));
  await session.press("lockbefore");
  await session.press(Keys.Enter);
  await session.press("lockheld");
  // The split waits for the lock with the word's save ahead of it; what is typed after Enter is
  // held meanwhile, the caret waiting outside the paragraph.
  await until("the caret held while the split waits", async () =>
    (await session.run(`return document.activeElement?.classList.contains("held-input") === true;`)) ? true : undefined,
  );
  assert.ok((await session.sentCommands()).includes("update_block"), "the word's save was not sent");
  const signalled = Date.now();
  process.kill(pid, "SIGTERM");
  // The instance takes no activation from the signal on.
  await until("the activation socket gone at the signal", async () => (socketsLeft().length === 0 ? true : undefined));
  const newcomer = launchSession(nextDriver, executable, { args: [third] });
  newcomer.catch(() => {});
  // The lock is still held: ending does not wait for it.
  await until("the application to end without the lock", async () => (processAlive(pid) ? undefined : true), 20000);
  console.log(`the application ended ${((Date.now() - signalled) / 1000).toFixed(1)} s after SIGTERM, the lock still held`);
  assert.ok(existsSync(join(dataDir, "profiles", "guest", "kept-at-exit.json")), "nothing kept at the end");
  assert.equal(rows("SELECT count(*) AS n FROM blocks WHERE content LIKE '%lock%'")[0].n, 0);
  await session.close().catch(() => {});
  session = undefined;
  driver.stop();
  driver = nextDriver;
  await lockHolder.release();
  lockHolder = undefined;
  session = withElements(await newcomer, { env });
  await until("the file of the launch meanwhile shown", async () =>
    (await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`)) === "第三文件" ? true : undefined,
  );
  assert.equal(rows("SELECT count(*) AS n FROM documents WHERE title = '第三文件'")[0].n, 1);
  // Stored when the workspace opens with the store free; opened while the lock was still held,
  // at the next opening (the window's focus refreshes it).
  const lockedTexts = () =>
    rows(`SELECT b.content FROM blocks b WHERE b.document_id = ${sqlString(locked.value.id)} ORDER BY b.position`).map(
      (row) => row.content,
    );
  await until("the words kept at the end stored", async () => {
    if (lockedTexts().length === 2) return true;
    await session.run("window.dispatchEvent(new Event('focus')); return true;");
    return undefined;
  });
  assert.deepEqual(lockedTexts(), ["锁前段落。lockbefore", "lockheld"]);
  assert.equal(rows("SELECT count(*) AS n FROM blocks WHERE content LIKE '%lockbefore%' OR content LIKE '%lockheld%'")[0].n, 2);
  assert.ok(!existsSync(join(dataDir, "profiles", "guest", "kept-at-exit.json")), "the kept texts were left behind");
  const newcomerPid = applicationPid(executable, configHome);
  await endWith(newcomerPid, "SIGTERM");
  console.log("exit paths e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  if (plain && plain.exitCode === null) await endProcess(plain.pid);
  if (lockHolder) await lockHolder.release().catch(() => {});
  await waitForExit(dataDir).catch(() => {});
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
