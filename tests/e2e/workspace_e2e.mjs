// The main window of the real orvo-plen, driven through WebKitWebDriver under
// the Xvfb display this process was started in, with a private
// XDG_CONFIG_HOME; the store is read with the sqlite3 CLI and every scenario
// leaves a screenshot in ARTIFACT_DIR. Scenarios, in one workspace:
//   start-up, new document, rename and undo; notebooks; archive, delete,
//   restore, purge and batch delete; search, and the task commands signed
//   out; files opened from the operating system and a dropped PDF; the
//   outline; the sidebar's edge and zoom.
// Usage: node workspace_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  Keys,
  launch as launchSession,
  privateEnvironment,
  scaled,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(executable && artifacts, "usage: node workspace_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR");
mkdirSync(artifacts, { recursive: true });

const { root, dataDir, env } = privateEnvironment("orvo-e2e-workspace-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");

let driver;
let session;

const launch = async () => withElements(await launchSession(driver, executable), { env, artifacts });
const rows = () => session.texts("#workspace-navigation .sidebar-row-main .overflowing-label-text");
const documentRow = (title) =>
  until(`a row “${title}”`, async () => {
    const titles = await rows();
    return titles.includes(title) ? true : undefined;
  });
const noRow = (title) =>
  until(`no row “${title}”`, async () => ((await rows()).includes(title) ? undefined : true));
const banner = () => session.run(`return document.querySelector(".error-banner span")?.textContent ?? null;`);
const openDocumentTitle = () => session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
const storeRows = (sql) => storeQuery(database, sql);
const statusOf = (title) => storeRows(`SELECT status_json FROM documents WHERE title = '${title.replaceAll("'", "''")}'`);
async function menuItem(trigger, label) {
  await session.click(await session.find(`[aria-label="${trigger}"]`));
  await session.click(await session.find('[role="menu"] [role="menuitem"]', { text: label }));
}
async function button(label, scope = "") {
  await session.click(await session.find(`${scope} button`, { text: label }));
}
async function expandSection(label) {
  const expanded = await session.run(
    `const toggle = [...document.querySelectorAll(".sidebar-section-toggle")].find((node) => node.firstChild?.textContent === arguments[0]);
     return toggle ? toggle.getAttribute("aria-expanded") : null;`,
    [label],
  );
  if (expanded === "false") await session.click(await session.find(".sidebar-section-toggle > span:first-child", { text: label }));
}
const ready = () => session.find(".workspace-shell", { ms: 30000 });

try {
  driver = await startDriver(env);
  session = await launch();
  await ready();

  // --- start-up, new document, rename and undo ---
  await documentRow("快速记录");
  assert.equal(await openDocumentTitle(), "快速记录");
  await button("新建文档", ".sidebar-actions");
  await documentRow("未命名文档");
  await until("the new document open", async () => ((await openDocumentTitle()) === "未命名文档" ? true : undefined));
  assert.equal(storeRows("SELECT count(*) AS n FROM documents WHERE title = '未命名文档'")[0].n, 1);
  const title = await session.find('textarea[aria-label="文档标题"]');
  await session.click(title);
  await session.chord([Keys.Control], "a");
  await session.type(title, "周计划");
  await session.chord([], Keys.Enter);
  await documentRow("周计划");
  await until("the rename stored", async () => (storeRows("SELECT count(*) AS n FROM documents WHERE title = '周计划'")[0].n === 1 ? true : undefined));
  await button("撤销", ".document-toolbar");
  await documentRow("未命名文档");
  await until("the undo stored", async () => (storeRows("SELECT count(*) AS n FROM documents WHERE title = '未命名文档'")[0].n === 1 ? true : undefined));
  await session.screenshot("workspace-new-document.png");

  // --- notebooks ---
  await menuItem("打开文档操作", "新建笔记本");
  const editor = await session.find('input[aria-label="笔记本名称"]');
  await session.chord([Keys.Control], "a");
  await session.type(editor, "项目");
  await session.chord([], Keys.Enter);
  await until("the notebook stored", async () => (storeRows("SELECT count(*) AS n FROM notebooks WHERE name = '项目'")[0].n === 1 ? true : undefined));
  const notebookId = storeRows("SELECT id FROM notebooks WHERE name = '项目'")[0].id;
  await menuItem("打开“未命名文档”的文档操作", "移动到");
  await session.click(await session.find('[role="menu"][aria-label="选择笔记本"] [role="menuitem"]', { text: "项目" }));
  await until("the document filed", async () =>
    storeRows("SELECT notebook_id FROM documents WHERE title = '未命名文档'")[0].notebook_id === notebookId ? true : undefined,
  );
  await menuItem("打开“项目”的笔记本操作", "删除笔记本");
  assert.ok((await session.texts('[role="alertdialog"] p')).includes("1 篇文档将移到“未分类”，正文不会删除。"));
  await session.screenshot("workspace-delete-notebook.png");
  await button("删除笔记本", '[role="alertdialog"]');
  await until("the document uncategorized", async () =>
    storeRows("SELECT notebook_id FROM documents WHERE title = '未命名文档'")[0].notebook_id === null ? true : undefined,
  );

  // --- archive, delete and restore, purge, batch delete ---
  for (const name of ["甲", "乙", "丙", "丁"]) {
    assert.equal((await session.call("create_document", { title: name })).ok, true);
  }
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await documentRow("丁");
  await menuItem("打开“甲”的文档操作", "归档文档");
  await until("甲 archived", async () => (statusOf("甲")[0]?.status_json === '"archived"' ? true : undefined));
  // The notice stands above the composer dock (the sign-in card of a guest), not over it.
  const overlap = await session.untilRun(
    "the archive notice",
    `const notice = document.querySelector(".action-notice");
      const dock = document.querySelector(".composer-dock");
      if (!notice || !dock) return undefined;
      const a = notice.getBoundingClientRect(), b = dock.getBoundingClientRect();
      return a.bottom > b.top + 1 && a.top < b.bottom && a.right > b.left && a.left < b.right;`,
  );
  assert.equal(overlap, false);
  await session.screenshot("workspace-archive-notice.png");
  await menuItem("打开“乙”的文档操作", "移到废纸篓");
  assert.deepEqual(await session.texts('[role="alertdialog"] .dialog-eyebrow, [role="alertdialog"] h2, [role="alertdialog"] p#confirm-text'), [
    "删除文档",
    "将“乙”移到废纸篓？",
    "文档将从工作区、搜索和 Agent 范围中移除，但仍可从废纸篓恢复。",
  ]);
  await button("移到废纸篓", '[role="alertdialog"]');
  await session.find(".action-notice span", { text: "“乙”已移到废纸篓" });
  await button("恢复", ".action-notice");
  await until("乙 restored", async () => (statusOf("乙")[0]?.status_json === '"active"' ? true : undefined));
  await menuItem("打开“乙”的文档操作", "移到废纸篓");
  await button("移到废纸篓", '[role="alertdialog"]');
  await until("乙 deleted", async () => (statusOf("乙")[0]?.status_json === '"deleted"' ? true : undefined));
  const purgedId = storeRows("SELECT id FROM documents WHERE title = '乙'")[0].id;
  await menuItem("打开废纸篓操作", "清空废纸篓");
  await session.screenshot("workspace-purge.png");
  await button("永久删除", '[role="alertdialog"]');
  await until("乙 purged", async () => (statusOf("乙").length === 0 ? true : undefined));
  assert.equal(storeRows(`SELECT count(*) AS n FROM purged_documents WHERE document_id = '${purgedId}'`)[0].n, 1);
  await noRow("乙");
  for (const name of ["丙", "丁"]) {
    await session.clickWith([Keys.Control], await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: name }));
  }
  await session.find(".batch-toolbar .batch-count", { text: "2 项" });
  await session.screenshot("workspace-batch.png");
  await button("删除", ".batch-toolbar");
  await session.find('[role="alertdialog"] h2', { text: "将 2 篇文稿移到废纸篓？" });
  await button("移到废纸篓", '[role="alertdialog"]');
  await until("丙 and 丁 deleted", async () =>
    statusOf("丙")[0]?.status_json === '"deleted"' && statusOf("丁")[0]?.status_json === '"deleted"' ? true : undefined,
  );
  await expandSection("废纸篓");
  await until("丙 and 丁 in the trash", async () => {
    const trash = await session.texts('[aria-label="废纸篓文档"] .overflowing-label-text');
    return trash.includes("丙") && trash.includes("丁") ? true : undefined;
  });

  // --- search ---
  const imported = await session.call("import_markdown", { title: "检索样本", markdown: "# 概要\n\n独一无二的词语在这里。\n" });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  await session.chord([Keys.Control], "k");
  const field = await session.find('input[aria-label="搜索文档和工作区资料"]');
  await session.type(field, "独一无二");
  await session.find(".search-bar h2", { text: "搜索结果" });
  await session.find(".search-result .search-title", { text: "检索样本" });
  await session.screenshot("workspace-search.png");
  await session.chord([], Keys.Enter);
  await until("the result opened", async () => ((await openDocumentTitle()) === "检索样本" ? true : undefined));

  // Signed out, the task commands behind the account are refused through the
  // page's bridge while the local discovery of task candidates still answers.
  const listed = await session.call("list_tasks", { documentId: null });
  assert.equal(listed.ok, false, JSON.stringify(listed));
  assert.equal(listed.error.code, "ACCOUNT_LOGIN_REQUIRED", JSON.stringify(listed));
  const candidates = await session.call("discover_workspace_task_candidates", { query: "独一无二" });
  assert.equal(candidates.ok, true, JSON.stringify(candidates));
  const sampleId = storeRows("SELECT id FROM documents WHERE title = '检索样本'")[0].id;
  assert.ok(candidates.value.some((hit) => hit.documentId === sampleId && hit.title === "检索样本"), JSON.stringify(candidates));

  // --- files opened from the operating system, and a dropped PDF ---
  const notes = join(root, "Notes.MD");
  const small = join(root, "a.md");
  writeFileSync(notes, "# Notes\n\n正文\n");
  writeFileSync(small, "a\n");
  const second = spawnSync(executable, [notes, small], { env, timeout: scaled(10000) });
  assert.equal(second.status, 0, `second launch: ${second.stderr}`);
  await documentRow("Notes");
  await documentRow("a");
  await session.run(
    `const transfer = new DataTransfer();
     transfer.items.add(new File(["%PDF-1.4"], "paper.pdf", { type: "application/pdf" }));
     for (const type of ["dragenter", "dragover", "drop"])
       window.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
     return true;`,
  );
  await until("the Markdown-only message", async () =>
    (await banner()) === "文档导入只支持 Markdown；其他格式请从 Agent 输入框添加为资料。" ? true : undefined,
  );
  await session.screenshot("workspace-imports.png");

  // --- the outline ---
  const outlined = await session.call("import_markdown", { title: "三段", markdown: "# 一\n\n正文\n\n## 二\n\n正文\n\n### 三\n\n正文\n" });
  assert.equal(outlined.ok, true);
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await session.request("POST", session.at("/window/rect"), { width: 1400, height: 900 });
  await session.click(await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: "三段" }));
  await until("a docked outline of three entries", async () => {
    const state = await session.run(
      `const outline = document.querySelector(".document-outline");
       return outline ? { mode: outline.dataset.outlineMode, entries: outline.querySelectorAll(".outline-entry").length } : null;`,
    );
    return state && state.mode === "docked" && state.entries === 3 ? true : undefined;
  });
  await session.screenshot("workspace-outline-docked.png");
  await session.request("POST", session.at("/window/rect"), { width: 900, height: 800 });
  await until("an overlay outline", async () =>
    (await session.run(`return document.querySelector(".document-outline")?.dataset.outlineMode;`)) === "overlay" ? true : undefined,
  );
  // The overlay is drawn over the canvas: the canvas keeps the stage's whole width.
  const room = await session.run(
    `const stage = document.querySelector(".document-stage"), style = getComputedStyle(stage);
     const canvas = document.querySelector(".document-canvas");
     const width = stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
     return { canvas: canvas.getBoundingClientRect().width, room: Math.min(width, parseFloat(getComputedStyle(canvas).maxWidth) || width) };`,
  );
  assert.ok(Math.abs(room.canvas - room.room) < 1, JSON.stringify(room));
  await session.click(await session.find(".outline-toggle", { text: "展开章节目录" }));
  assert.equal((await session.texts(".outline-entry")).length, 3);
  await session.screenshot("workspace-outline-overlay.png");
  await session.chord([], Keys.Escape);
  await session.find(".outline-toggle", { text: "展开章节目录" });
  await session.request("POST", session.at("/window/rect"), { width: 1400, height: 900 });

  // --- the sidebar's edge, zoom ---
  const before = (await session.sentCommands()).filter((name) => name === "sync_main_window_traffic_lights").length;
  await session.chord([Keys.Control], "=");
  await until("the zoom reported to the shell", async () =>
    (await session.sentCommands()).filter((name) => name === "sync_main_window_traffic_lights").length > before ? true : undefined,
  );
  await session.chord([Keys.Control], "0");
  const width = await session.run(`return document.getElementById("workspace-navigation").getBoundingClientRect().width;`);
  const edge = await session.run(
    `const r = document.querySelector(".sidebar-resize").getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + 200) };`,
  );
  await session.drag(edge, { x: 150, y: edge.y });
  await until("the sidebar collapsed", async () =>
    (await session.run(`return document.getElementById("workspace-navigation").dataset.collapsed;`)) === "true" ? true : undefined,
  );
  await session.screenshot("workspace-sidebar-collapsed.png");
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  session = await launch();
  await ready();
  assert.equal(await session.run(`return document.getElementById("workspace-navigation").dataset.collapsed;`), "true");
  await session.click(await session.find('button[aria-label="打开工作区导航"]'));
  await until("the sidebar reopened at its former width", async () => {
    const now = await session.run(`return document.getElementById("workspace-navigation").getBoundingClientRect().width;`);
    return Math.abs(now - width) < 1 ? true : undefined;
  });
  await session.screenshot("workspace-sidebar-reopened.png");
  console.log(`workspace e2e: ok (screenshots in ${artifacts})`);
} finally {
  if (session) {
    await session.close().catch(() => {});
    await waitForExit(dataDir).catch(() => {});
  }
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
