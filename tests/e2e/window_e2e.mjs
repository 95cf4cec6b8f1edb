// The main window as a person meets it, in the real orvo-plen under the Xvfb
// display this process was started in, with openbox managing the windows, a
// private gnome-keyring (this script starts itself again inside one) and the
// loopback account double (account_service_double.py). Everything is done
// with real keys and clicks (WebDriver key and pointer actions; xdotool for
// the global shortcut and the window's size); the page is read through the
// DOM and the store through the sqlite3 CLI. One launch at 1400×900:
//   labels     every shortcut label reads the Linux keys, none a Mac symbol;
//   focus      "新建文档" focuses its title selected, Enter leaves it (a
//              click goes on in the first block); settings and the local-agent dialog open with the
//              focus inside, keep Tab inside, close on Escape and give the
//              focus back; the sign-in dialog keeps it after a refused code;
//   capture    the quick-capture shortcut works while the sign-in dialog is
//              open, and the capture reaches the store;
//   pictures   "图片" opens GTK's own file dialog, which lists IMG_0001.JPG and
//              SCAN.PNG beside lower.jpeg and lower.png (read through the
//              accessibility tree, no text file); SCAN.PNG clicked and opened
//              is stored and shown;
//   notices    a ResizeObserver loop while the window is resized is neither
//              shown nor recorded; a real fault still is;
//   updates    a build without a release endpoint shows no update control
//              and asks the shell once;
//   library    the detail of a source pages through its whole extracted text;
//   small      a checked to-do's tick sits in its box, "**5.6**" in a table
//              cell is bold, a slide found by the search shows its place as
//              the store answers it (its row and the status line alike, "第
//              3 页", while the locator names the slide), an overlong query is told
//              too long in the panel's own words, the web view's menu in an
//              empty field offers "剪切", "复制" and "删除" greyed out and
//              pastes with its first item a key reaches;
//   overlaps   at 1400×900 and 920×640 nothing of the outline shows through
//              the search panel, no two of its labels overlap, the outline's
//              toggle leaves the title free, the block tools cover no block
//              (element rectangles, not pixels); signed in, the conversation
//              drawer leaves the composer's send button free;
//   menus      with 100 notebooks in an 860 px window (and in the smallest,
//              920×640), "移动到" stays inside the
//              window and scrolls: the arrows, Home and End reach every
//              notebook in sight, the real wheel scrolls to the last one and a
//              real click moves the document there; a library source deleted
//              with the mouse leaves the focus on the filter field.
// Screenshots land in ARTIFACT_DIR.
// Usage: node window_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { writeDeck } from "./office_files.mjs";
import { inKeyringSession, startAccountDouble } from "./services.mjs";
import { Keys, launch as launchSession, scaled, startDriver, storeQuery, until, waitForExit, withElements } from "./webdriver.mjs";
import { activateTitled, activeWindowName, putOnClipboard, resizeMainWindow, run, startWindowManager, visibleWindow } from "./x11.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(executable && artifacts, "usage: node window_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR");
const root = inKeyringSession("orvo-e2e-window-", fileURLToPath(import.meta.url), [executable, artifacts]);
mkdirSync(artifacts, { recursive: true });
const env = { ...process.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const outbox = join(dataDir, "client-diagnostics.sqlite3");
const kPanelTitle = "Orvo Plen Quick Capture";
const kPhone = "13800138000";

const serviceDir = join(root, "service");
const { service, env: serviceEnv } = await startAccountDouble(serviceDir);
Object.assign(env, serviceEnv);

let driver;
let session;
let windowManager;

const storeRows = (sql) => storeQuery(database, sql);
const stored = (what, probe, ms) => until(what, async () => (probe() ? true : undefined), ms);
// What has the keyboard focus: its tag, label, classes, whether it sits in a modal dialog, and its selection.
const focused = () =>
  session.run(`
    const node = document.activeElement;
    if (!node || node === document.body) return { tag: "body" };
    const dialog = node.closest('[aria-modal="true"]');
    return {
      tag: node.tagName.toLowerCase(),
      label: node.getAttribute("aria-label"),
      className: typeof node.className === "string" ? node.className : "",
      dialog: dialog ? dialog.getAttribute("aria-labelledby") ?? dialog.getAttribute("aria-label") : null,
      blockId: node.closest("[data-block-id]")?.getAttribute("data-block-id") ?? null,
      disabled: node.matches(":disabled"),
      selection: "selectionStart" in node ? [node.selectionStart, node.selectionEnd, node.value.length] : null,
    };`);
const press = (key, modifiers = []) => session.chord(modifiers, key);
async function button(text, scope = "") {
  await session.click(await session.find(`${scope} button`, { text }));
}
// Tab and Shift+Tab `times` each; the focus never leaves the dialog labelled `dialog`.
async function tabsStayIn(dialog, times) {
  for (const modifiers of [[], [Keys.Shift]]) {
    for (let step = 0; step < times; step += 1) {
      await press(Keys.Tab, modifiers);
      const now = await focused();
      assert.equal(now.dialog, dialog, `Tab ${step + 1}${modifiers.length ? " with Shift" : ""} left the dialog: ${JSON.stringify(now)}`);
    }
  }
}
const dialogShown = (css) => until(`${css} shown`, async () => ((await session.run(`return document.querySelector(arguments[0]) !== null;`, [css])) ? true : undefined));
const dialogGone = (css) => until(`${css} closed`, async () => ((await session.run(`return document.querySelector(arguments[0]) === null;`, [css])) ? true : undefined));

const toClipboard = (text) => putOnClipboard(env, text);


// The rectangles of the elements `css` matches that are shown, with their texts.
const rectsOf = (css) =>
  session.run(
    `return [...document.querySelectorAll(arguments[0])].map((node) => {
       const r = node.getBoundingClientRect();
       return { text: node.textContent.trim().slice(0, 40), left: r.left, top: r.top, right: r.right, bottom: r.bottom };
     }).filter((r) => r.right > r.left && r.bottom > r.top);`,
    [css],
  );
const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
// No element of `first` overlaps one of `second` (the same list: no two of it overlap each other).
async function noOverlap(what, first, second = first) {
  const a = await rectsOf(first);
  const b = second === first ? a : await rectsOf(second);
  for (const [i, x] of a.entries())
    for (const [j, y] of b.entries()) {
      if (second === first && j <= i) continue;
      assert.ok(!overlap(x, y), `${what}: “${x.text}” ${JSON.stringify(x)} overlaps “${y.text}” ${JSON.stringify(y)}`);
    }
  return a.length;
}

// The main window at a size, as a person drags it; answers once the page has it.
const resizeWindow = (width, height) => resizeMainWindow(session, width, height);

try {
  windowManager = await startWindowManager(env);
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 60000 });
  await resizeWindow(1400, 900);
  await activateTitled(await until("the main window", async () => visibleWindow("Orvo Plen")), "Orvo Plen");

  // --- labels: the Linux keys, from one table ---
  assert.deepEqual(await session.texts(".sidebar-actions .sidebar-hint"), ["Ctrl+K", "0", "Ctrl+Shift+K"]);
  await until("the quick-capture label", async () =>
    (await session.texts(".shortcut-label")).includes("Ctrl+Shift+Space") ? true : undefined,
  );
  await press("k", [Keys.Control]);
  await session.find(".search-count", { text: "Ctrl+K" });
  await press(Keys.Escape);
  await dialogGone(".search-panel");
  const handleTitle = await session.run(`return document.querySelector(".block-handle")?.getAttribute("title") ?? null;`);
  assert.equal(handleTitle, "段落操作；Shift 或 Ctrl 点击可连续选择");
  const macLabels = await session.run(`
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT);
    for (let node = walker.currentNode; node; node = walker.nextNode()) {
      const texts = [node.getAttribute?.("title"), node.getAttribute?.("aria-label"), node.getAttribute?.("placeholder"),
        ...[...node.childNodes].filter((child) => child.nodeType === 3).map((child) => child.data)];
      for (const text of texts) if (text && /[⌘⇧⌥↵]|Command|Option/.test(text)) found.push(text);
    }
    return found;`);
  assert.deepEqual(macLabels, []);

  // --- focus: a new document, its title, the first block ---
  await button("新建文档", ".sidebar-actions");
  const titleFocus = await until("the new title focused", async () => {
    const now = await focused();
    return now.label === "文档标题" && now.selection?.[0] === 0 && now.selection[1] === now.selection[2] && now.selection[2] > 0
      ? now
      : undefined;
  });
  assert.deepEqual(titleFocus.selection, [0, 5, 5]);
  const title = await session.find('textarea[aria-label="文档标题"]');
  await session.type(title, "周报");
  // Enter ends the title: it leaves the field, which stores it; a click puts the caret in the first block.
  await press(Keys.Enter);
  await until("the title left", async () => ((await focused()).label !== "文档标题" ? true : undefined));
  await session.click(await session.find(".block-editor [role=\"textbox\"]"));
  const firstBlock = await until("the first block focused", async () => {
    const now = await focused();
    return now.blockId && now.className.includes("block-content") ? now : undefined;
  });
  await stored("the typed title", () => storeRows("SELECT count(*) AS n FROM documents WHERE title = '周报'")[0].n === 1);
  const [newDocument] = storeRows("SELECT id FROM documents WHERE title = '周报'");
  const firstStored = storeRows(`SELECT id FROM blocks WHERE document_id = '${newDocument.id}' ORDER BY position LIMIT 1`)[0];
  assert.equal(firstBlock.blockId, firstStored.id);
  await session.screenshot("window-new-document.png");

  // --- small ones: a checked to-do's tick in its box, bold in a table cell ---
  await toClipboard(
    "# 第一章 一个足够长的章节标题，用来占满目录的一行\n\n- [x] 已完成的待办\n\n| 项目 | 数值 |\n| --- | --- |\n| 速度 | **5.6** |\n\n" +
      "## 1.1 小节\n\n正文一段。\n\n## 1.2 另一节\n\n更多正文。\n",
  );
  await session.chord([Keys.Control], "v");
  const blocksOfNew = () =>
    storeRows(`SELECT id, kind_json AS kind, coalesce(markdown_source, content) AS source, properties_json AS properties
                 FROM blocks WHERE document_id = '${newDocument.id}' ORDER BY position`);
  await stored("the pasted blocks", () => blocksOfNew().some((row) => row.kind === '"table"'));
  const todo = blocksOfNew().find((row) => row.kind === '"todo"');
  assert.equal(JSON.parse(todo.properties).checked, true, todo.properties);
  assert.match(blocksOfNew().find((row) => row.kind === '"table"').source, /\| \*\*5\.6\*\* \|/);
  const tick = await session.untilRun(
    "the tick drawn",
    `
      const toggle = document.querySelector('.todo-toggle[aria-checked="true"]');
      if (!toggle || toggle.textContent.trim() === "") return undefined;
      const box = toggle.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(toggle);
      const glyph = range.getBoundingClientRect();
      return { box: [box.left, box.top, box.right, box.bottom], glyph: [glyph.left, glyph.top, glyph.right, glyph.bottom] };`,
  );
  // The glyph's advance lies inside the box and its line is centred on the box (a line box is the
  // font's ascent and descent, taller than the ink of a tick).
  const [bl, bt, br, bb] = tick.box;
  const [gl, gt, gr, gb] = tick.glyph;
  assert.ok(gl >= bl - 0.5 && gr <= br + 0.5, `the tick ${tick.glyph} leaves its box ${tick.box} sideways`);
  assert.ok(Math.abs((gt + gb) / 2 - (bt + bb) / 2) <= 1.5, `the tick ${tick.glyph} is not centred in its box ${tick.box}`);
  const bold = await session.untilRun(
    "the bold cell",
    `
      const cell = [...document.querySelectorAll("[data-cell]")].find((node) => node.textContent === "**5.6**");
      const strong = cell?.querySelector("strong");
      return strong && strong.textContent.replaceAll("*", "") === "5.6" ? Number(getComputedStyle(strong).fontWeight) : undefined;`,
  );
  assert.ok(bold >= 600, `font weight ${bold}`);

  // --- pictures: "图片" opens the real file dialog, which lists pictures whatever the case of their names ---
  {
    const camera = join(root, "camera");
    mkdirSync(camera, { recursive: true });
    for (const [name, colour] of [["IMG_0001.JPG", "#c83c3c"], ["SCAN.PNG", "#3c64c8"], ["lower.jpeg", "#3cc864"], ["lower.png", "#c8c83c"]])
      run("convert", ["-size", "30x20", `xc:${colour}`, join(camera, name)]);
    writeFileSync(join(camera, "notes.txt"), "not a picture\n");
    writeFileSync(join(camera, "NOTES.TXT"), "not a picture either\n");
    await session.openDocument("相机图片", { markdown: "第一段", ready: ".block-editor [role='textbox']" });
    const [{ id: documentId }] = storeRows("SELECT id FROM documents WHERE title = '相机图片'");
    const [paragraph] = storeRows(`SELECT id FROM blocks WHERE document_id = '${documentId}' ORDER BY position`);
    await session.hover(await session.find(`[data-block-id="${paragraph.id}"] [role='textbox']`));
    await session.click(await session.find(`[data-block-id="${paragraph.id}"] .block-style-trigger`));
    await session.click(await session.find('[role="menu"][aria-label="段落样式"] button', { text: "图片" }));
    // The dialog is GTK's own, driven by keys and clicks and read through the accessibility tree.
    const driven = spawnSync(
      "/usr/bin/python3",
      [join(dirname(fileURLToPath(import.meta.url)), "file_dialog.py"), "打开", camera, "SCAN.PNG", join(artifacts, "window-picture-dialog.png")],
      { env, encoding: "utf8", timeout: scaled(180000) },
    );
    assert.equal(driven.status, 0, driven.stderr);
    const listed = JSON.parse(driven.stdout.split("\n").find((line) => line.startsWith("{")));
    assert.deepEqual([...listed.names].sort(), ["IMG_0001.JPG", "SCAN.PNG", "lower.jpeg", "lower.png"]);
    const picture = await until("the picked SCAN.PNG stored", async () =>
      storeRows(`SELECT b.markdown_source AS source, a.media_type AS type FROM blocks b JOIN attachments a ON a.block_id = b.id
                   WHERE b.document_id = '${documentId}' AND b.kind_json = '"image"'`)[0],
    );
    assert.match(picture.source, /^!\[SCAN\]\(orvo-attachment:[0-9a-f-]{36}\)$/);
    assert.equal(picture.type, "image/png");
    await session.find(`.block-editor img[alt="SCAN"]`);
    await session.screenshot("window-picture-inserted.png");
    // The scenarios below go on in the weekly report.
    await session.openDocument("周报");
  }

  // --- focus: settings (opened from the account menu, which closes) ---
  await session.click(await session.find(".account-entry"));
  await session.click(await session.find(".account-menu-settings"));
  await dialogShown(".settings-dialog");
  const settingsFocus = await until("the focus inside settings", async () => {
    const now = await focused();
    return now.dialog === "settings-title" ? now : undefined;
  });
  assert.equal(settingsFocus.disabled, false);
  await tabsStayIn("settings-title", 14);
  await session.screenshot("window-settings.png");
  await press(Keys.Escape);
  await dialogGone(".settings-dialog");
  assert.match((await focused()).className, /account-entry/);

  // --- focus: the local-agent dialog gives the focus back to its button ---
  const localAgents = await session.find(".sidebar-actions button", { text: "本地 Agent" });
  await session.click(localAgents);
  await dialogShown(".local-agents");
  await until("the focus inside the local-agent dialog", async () => ((await focused()).dialog === "local-agents-title" ? true : undefined));
  await tabsStayIn("local-agents-title", 8);
  await press(Keys.Escape);
  await dialogGone(".local-agents");
  assert.equal((await focused()).tag, "button");
  assert.equal(await session.run("return document.activeElement.textContent.trim();"), "本地 Agent");

  // --- focus: the sign-in dialog keeps it after a refused code ---
  await session.click(await session.find(".account-entry"));
  await button("登录已有账号");
  await dialogShown(".sign-in-dialog");
  const phoneField = await session.find("#sign-in-phone:not(:disabled)");
  await until("the focus in the phone field", async () => ((await focused()).dialog === "sign-in-title" ? true : undefined));
  await session.type(phoneField, kPhone);
  await press(Keys.Enter);
  const codeField = await session.find("#sign-in-code");
  await until("the code field focused", async () => {
    const now = await focused();
    return now.dialog === "sign-in-title" && now.tag === "input" ? true : undefined;
  });
  await session.type(codeField, "000000");
  await press(Keys.Enter);
  await session.find(".sign-in-error");
  const afterRefusal = await until("the focus back on a control of the dialog", async () => {
    const now = await focused();
    return now.dialog === "sign-in-title" && now.tag !== "div" && !now.disabled ? now : undefined;
  });
  assert.equal(afterRefusal.tag, "input", JSON.stringify(afterRefusal));
  await tabsStayIn("sign-in-title", 6);
  await session.screenshot("window-sign-in-refused.png");
  await press(Keys.Escape);
  await dialogGone(".sign-in-dialog");
  assert.match((await focused()).className, /account-entry/);

  // --- capture: the global shortcut while the sign-in dialog is open ---
  await session.click(await session.find(".account-entry"));
  await button("登录已有账号");
  await dialogShown(".sign-in-dialog");
  await session.find("#sign-in-phone:not(:disabled)");
  const mainWindow = await until("the main window", async () => visibleWindow("Orvo Plen"));
  await activateTitled(mainWindow, "Orvo Plen");
  run("xdotool", ["key", "ctrl+shift+space"]);
  const panelSeen = await until("the quick-capture panel", async () => visibleWindow(kPanelTitle), 5000, { evidence: false }).catch(
    () => undefined,
  );
  if (panelSeen === undefined) {
    // A key event injected while openbox still moves the focus can reach nobody; only then press again.
    const status = await session.call("quick_capture_status", {});
    if (!status.value?.sessionActive) run("xdotool", ["key", "ctrl+shift+space"]);
  }
  await until("the quick-capture panel", async () => visibleWindow(kPanelTitle), 60000);
  await until("the panel to be active", async () => (activeWindowName() === kPanelTitle ? true : undefined), 10000);
  run("xdotool", ["type", "--delay", "20", "noted while signing in"]);
  run("xdotool", ["key", "ctrl+Return"]);
  await until("the panel to hide", async () => (visibleWindow(kPanelTitle) === undefined ? true : undefined));
  await stored("the capture in the store", () =>
    storeRows("SELECT count(*) AS n FROM blocks WHERE content = 'noted while signing in'")[0].n === 1,
  );
  // The main window takes the update (into the Inbox, which is not the open document).
  await until("the main window to take the update", async () =>
    (await session.sentCommands()).includes("ack_quick_capture_update") ? true : undefined,
  );
  // The dialog is still open and still holds the focus; Escape closes it and the entry has it back.
  await activateTitled(mainWindow, "Orvo Plen");
  await until("the focus in the sign-in dialog again", async () => ((await focused()).dialog === "sign-in-title" ? true : undefined));
  await press(Keys.Escape);
  await dialogGone(".sign-in-dialog");
  assert.match((await focused()).className, /account-entry/);

  // --- notices: a ResizeObserver loop while the window is resized ---
  // The renderer faults recorded: those still in the outbox and those the uploader delivered to the double.
  const recordedRenderer = () => {
    const ids = new Set();
    if (existsSync(outbox))
      for (const row of storeQuery(outbox, "SELECT diagnostic_id AS id FROM diagnostic_outbox WHERE CAST(payload AS TEXT) LIKE '%window_error%'"))
        ids.add(row.id);
    const uploads = join(serviceDir, "diagnostics.jsonl");
    if (existsSync(uploads))
      for (const line of readFileSync(uploads, "utf8").split("\n").filter(Boolean))
        for (const event of JSON.parse(JSON.parse(line).body).events ?? [])
          if (JSON.stringify(event).includes("window_error")) ids.add(event.diagnosticId);
    return ids.size;
  };
  const recordedBefore = recordedRenderer();
  // An observer that grows what it observes, as a layout settling during a resize does: the
  // engine delivers the rest in the next frame and says so through the window's "error" event.
  await session.run(`
    window.__e2eNotices = 0;
    window.addEventListener("error", (event) => { if (/ResizeObserver loop/.test(event.message)) window.__e2eNotices += 1; });
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;left:0;top:0;height:1px;width:1px;opacity:0;pointer-events:none";
    document.body.append(box);
    let grown = 0;
    new ResizeObserver(() => { if (grown < 40) { grown += 1; box.style.width = (1 + grown) + "px"; } }).observe(box);
    return true;`);
  await resizeWindow(920, 640);
  await resizeWindow(1400, 900);
  await until("a ResizeObserver loop notice", async () => ((await session.run("return window.__e2eNotices;")) > 0 ? true : undefined));
  // Two frames later nothing was shown, sent or recorded.
  await session.runAsync("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  assert.equal(await session.run(`return document.querySelector(".renderer-diagnostic-notice") === null;`), true);
  assert.equal((await session.sentCommands()).includes("record_renderer_diagnostic"), false);
  assert.equal(recordedRenderer(), recordedBefore);
  // A real fault still is.
  await session.run(`setTimeout(() => { throw new Error("e2e window fault"); }, 0); return true;`);
  await session.find(".renderer-diagnostic-notice");
  assert.ok((await session.sentCommands()).includes("record_renderer_diagnostic"));
  const [notice] = await session.texts(".renderer-diagnostic-notice");
  assert.match(notice, /^Orvo Plen 遇到客户端错误（诊断编号：.+）$/);
  await stored("the real fault recorded", () => recordedRenderer() === recordedBefore + 1);

  // --- updates: no release endpoint, no control and one question to the shell ---
  for (let focus = 0; focus < 3; focus += 1) await session.run("window.dispatchEvent(new Event('focus')); return true;");
  const checks = (await session.sentCommands()).filter((name) => name === "plugin:updater|check");
  assert.ok(checks.length <= 1, `the page asked ${checks.length} times`);
  assert.equal(await session.run(`return document.querySelector(".sidebar-update-button") === null;`), true);
  assert.equal(await session.run(`return document.body.innerText.includes("更新失败");`), false);
  await session.screenshot("window-sidebar-foot.png");

  // --- library: the whole extracted text of a source, page by page ---
  const files = join(root, "files");
  mkdirSync(files);
  const deck = writeDeck(files);
  await session.click(await session.find("#workspace-knowledge-trigger"));
  await session.type(await session.find('[data-testid="workspace-knowledge-file-input"]'), deck);
  await session.click(await session.find(".source-upload-dialog button", { text: "保存到 Plen" }));
  await session.find(".workspace-knowledge-row .status-pill", { text: "可用", ms: 60000 });
  const [deckRow] = storeRows("SELECT source_file_id AS id FROM source_files WHERE file_name = 'deck.pptx'");
  const chunkTexts = storeRows(`SELECT text FROM source_chunks WHERE source_file_id = '${deckRow.id}' ORDER BY ordinal`).map((row) => row.text);
  assert.equal(chunkTexts.length, 4);
  await session.click(await session.find(".workspace-knowledge-row .source-name", { text: "deck.pptx" }));
  const read = [];
  for (let page = 1; page <= chunkTexts.length; page += 1) {
    await session.find(".source-pager-position", { text: `第 ${page} / ${chunkTexts.length} 段` });
    read.push(await session.run(`return document.querySelector(".source-excerpt blockquote").textContent;`));
    if (page < chunkTexts.length) await session.click(await session.find(".source-pager button", { text: "下一段" }));
  }
  assert.deepEqual(read, chunkTexts);
  assert.equal(await session.run(`return [...document.querySelectorAll(".source-pager button")].find((b) => b.textContent === "下一段").disabled;`), true);
  await session.screenshot("window-library-detail.png");
  await session.click(await session.find(".source-pager button", { text: "上一段" }));
  await session.find(".source-pager-position", { text: `第 ${chunkTexts.length - 1} / ${chunkTexts.length} 段` });
  await press(Keys.Escape);
  await press(Keys.Escape);
  await dialogGone(".workspace-knowledge .source-locator");

  // --- small ones: a slide found by the search shows its place as the store answers it ---
  await press("k", [Keys.Control]);
  await session.type(await session.find(".search-input"), "Orbit point 3");
  await session.find(".search-result .search-title", { text: "deck.pptx" });
  const slideLocations = await session.texts(".search-location");
  assert.ok(slideLocations.length > 0 && slideLocations.every((text) => /第 3 页$/.test(text)), JSON.stringify(slideLocations));
  // The hidden status line names the highlighted result's place as the panel shows it.
  const [slideStatus] = await session.texts('.search-panel > [role="status"]');
  assert.match(slideStatus, /^共 \d+ 项结果，当前选择 deck\.pptx，.*第 3 页$/);
  // The source locator keeps its own word for the place of a presentation: the slide.
  await session.click(await session.find(".search-preview button", { text: "定位来源" }));
  await until("the locator naming the slide", async () =>
    (await session.texts(".source-locator .source-location")).some((text) => text.endsWith("第 3 张幻灯片")) ? true : undefined,
  );
  await press(Keys.Escape);
  await dialogGone(".source-locator");
  await press("k", [Keys.Control]);
  await session.find(".search-input");
  // A query longer than the search takes is named as such, not as changed data.
  await press("a", [Keys.Control]);
  await session.type(await session.find(".search-input"), "q".repeat(513));
  await session.find(".search-message", { text: "搜索内容过长，请缩短到 512 字节以内。" });
  // The web view's own menu in the emptied field offers only what can act there: with nothing
  // selected, "剪切", "复制" and "删除" are greyed out, so the menu's first item a key reaches is
  // "粘贴", which pastes the clipboard into the field.
  await press("a", [Keys.Control]);
  await press(Keys.Backspace);
  await until("the search field emptied", async () =>
    (await session.run(`return document.querySelector(".search-input").value;`)) === "" ? true : undefined,
  );
  await toClipboard("粘贴的文字");
  const shownWindow = await until("the main window", async () => visibleWindow("Orvo Plen"));
  const windowsOfApplication = () =>
    until("a whole search of the application's windows", async () => {
      const pid = run("xdotool", ["getwindowpid", shownWindow]).trim();
      const found = spawnSync("xdotool", ["search", "--onlyvisible", "--pid", pid], { env, encoding: "utf8" });
      return found.stderr ? undefined : found.stdout.split(/\s+/).filter(Boolean).length;
    });
  const withoutMenu = await windowsOfApplication();
  const field = await session.run(
    `const r = document.querySelector(".search-input").getBoundingClientRect(); return [Math.round(r.left + 40), Math.round(r.top + r.height / 2)];`,
  );
  run("xdotool", ["mousemove", "--window", shownWindow, String(field[0]), String(field[1]), "click", "3"]);
  await until("the field's menu up", async () => ((await windowsOfApplication()) > withoutMenu ? true : undefined));
  run("import", ["-window", "root", join(artifacts, "window-field-menu.png")]);
  run("xdotool", ["key", "Down", "Return"]);
  await until("the clipboard pasted by the menu's first item that can act", async () =>
    (await session.run(`return document.querySelector(".search-input").value;`)) === "粘贴的文字" ? true : undefined,
  );
  await until("the field's menu gone", async () => ((await windowsOfApplication()) === withoutMenu ? true : undefined));
  await press(Keys.Escape);
  await dialogGone(".search-panel");

  // --- overlaps at 1400×900 and at the smallest window, 920×640 ---
  for (const [width, height] of [[1400, 900], [920, 640]]) {
    await resizeWindow(width, height);
    // The search panel over the document: nothing of the outline shows through it, and its labels stand apart.
    await press("k", [Keys.Control]);
    const searchField = await session.find(".search-input");
    // The panel opens with the focus in its field.
    await press("a", [Keys.Control]);
    await session.type(searchField, "正文");
    await session.find(".search-result .search-title", { text: "周报" });
    const throughPanel = await session.run(`
      const panel = document.querySelector(".search-panel").getBoundingClientRect();
      const seen = [];
      for (const node of document.querySelectorAll(".document-outline *")) {
        const r = node.getBoundingClientRect();
        const left = Math.max(r.left, panel.left), right = Math.min(r.right, panel.right);
        const top = Math.max(r.top, panel.top), bottom = Math.min(r.bottom, panel.bottom);
        if (right - left < 1 || bottom - top < 1) continue;
        const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
        if (hit && !hit.closest(".search-panel")) seen.push(node.textContent.trim().slice(0, 30));
      }
      return seen;`);
    assert.deepEqual(throughPanel, [], `${width}×${height}: the outline shows through the search panel`);
    await noOverlap(`${width}×${height} search row`, ".search-result[aria-selected='true'] > span");
    await noOverlap(`${width}×${height} search preview`, ".search-preview > *");
    await session.screenshot(`window-search-${width}.png`);
    await press(Keys.Escape);
    await dialogGone(".search-panel");
    // The outline's toggle and the title.
    await noOverlap(`${width}×${height} outline and title`, ".document-outline .outline-toggle", 'textarea[aria-label="文档标题"]');
    // The block tools open under their block and push the next line down.
    await session.run("document.querySelector('.block-row').scrollIntoView({ block: 'center' }); return true;");
    // The handle shows while the pointer is over its block: moved there and pressed, as a person would.
    await session.hover(await session.find(".block-row [role='textbox']"));
    await session.clickWith([], await session.find(".block-row .block-handle"));
    await session.find(".block-tools");
    const covered = await session.run(`
      const tools = document.querySelector(".block-tools").getBoundingClientRect();
      const own = document.querySelector(".block-tools").closest(".block-row");
      return [...document.querySelectorAll(".block-row")].filter((row) => row !== own).map((row) => {
        const r = row.getBoundingClientRect();
        return Math.min(r.right, tools.right) - Math.max(r.left, tools.left) > 0.5 && Math.min(r.bottom, tools.bottom) - Math.max(r.top, tools.top) > 0.5
          ? row.textContent.trim().slice(0, 30) : null;
      }).filter(Boolean);`);
    assert.deepEqual(covered, [], `${width}×${height}: the block tools cover another block`);
    await session.screenshot(`window-document-${width}.png`);
    await press(Keys.Escape);
  }

  // --- menus: "移动到" with 100 notebooks in an 860 px window, by keys, by the wheel and by the mouse ---
  await resizeWindow(1400, 860);
  for (let index = 1; index <= 100; index += 1)
    assert.equal((await session.call("create_notebook", { name: `笔记本 ${String(index).padStart(3, "0")}` })).ok, true);
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await session.find(".notebook-toggle .notebook-name", { text: "笔记本 100" });
  // "周报"'s menu opened from its row, put at the sidebar's foot, and "移动到" chosen with the keys.
  const openMoveList = async () => {
    await session.run(
      `document.querySelector('[aria-label="打开“周报”的文档操作"]').closest(".sidebar-row").scrollIntoView({ block: "end" }); return true;`,
    );
    await session.click(await session.find('[aria-label="打开“周报”的文档操作"]'));
    await until("the document menu's first item focused", async () =>
      (await session.run(`return document.activeElement?.closest('[role="menu"]')?.getAttribute("aria-label") ?? null;`)) === "“周报”的文档操作"
        ? true
        : undefined,
    );
    await press(Keys.ArrowDown);
    assert.equal(await session.run("return document.activeElement.textContent.trim();"), "移动到");
    await press(Keys.Enter);
    await session.find('[role="menu"][aria-label="选择笔记本"]');
  };
  // "周报" is uncategorized, below every notebook.
  await openMoveList();
  // The list, its scrolling and the focused item, in the window's coordinates.
  const moveList = () =>
    session.run(`
      const list = document.querySelector('[role="menu"][aria-label="选择笔记本"]');
      const box = list.getBoundingClientRect();
      const item = document.activeElement;
      const at = item.getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, scrolls: list.scrollHeight > list.clientHeight, scrollTop: list.scrollTop,
        end: list.scrollHeight - list.clientHeight, focused: item.textContent.trim(),
        inSight: list.contains(item) && at.top >= box.top - 0.5 && at.bottom <= box.bottom + 0.5 };`);
  const opened = await moveList();
  assert.ok(opened.top >= 0 && opened.bottom <= 860 - 8 + 0.5 && opened.scrolls, JSON.stringify(opened));
  assert.equal(opened.focused, "笔记本 001");
  // Every notebook is reached by the arrows and stays in sight; End and the wrap-around too.
  for (let index = 2; index <= 100; index += 1) {
    await press(Keys.ArrowDown);
    const now = await moveList();
    assert.deepEqual([now.focused, now.inSight], [`笔记本 ${String(index).padStart(3, "0")}`, true], JSON.stringify(now));
  }
  await press(Keys.Home);
  assert.deepEqual((await moveList()).inSight, true);
  await press(Keys.End);
  const atEnd = await moveList();
  // "未分类" is where the document is already.
  assert.deepEqual([atEnd.focused, atEnd.inSight], ["笔记本 100", true], JSON.stringify(atEnd));
  await press(Keys.ArrowDown);
  assert.deepEqual(await moveList().then((now) => [now.focused, now.inSight]), ["笔记本 001", true]);
  // The real wheel over the list scrolls it to its end, where the last notebook can be clicked.
  const main = await until("the main window", async () => visibleWindow("Orvo Plen"));
  const over = await session.run(
    `const box = document.querySelector('[role="menu"][aria-label="选择笔记本"]').getBoundingClientRect();
     return [Math.round(box.left + box.width / 2), Math.round(box.top + 40)];`,
  );
  run("xdotool", ["mousemove", "--window", main, String(over[0]), String(over[1])]);
  await until("the list scrolled to its end by the wheel", async () => {
    const now = await moveList();
    if (now.scrollTop >= now.end - 1) return true;
    run("xdotool", ["click", "--repeat", "10", "--delay", "20", "5"]);
    return undefined;
  });
  const last = await session.run(`
    const list = document.querySelector('[role="menu"][aria-label="选择笔记本"]');
    const item = [...list.querySelectorAll('[role="menuitem"]')].find((node) => node.textContent.trim() === "笔记本 100");
    const box = list.getBoundingClientRect();
    const at = item.getBoundingClientRect();
    return { x: Math.round(at.left + at.width / 2), y: Math.round(at.top + at.height / 2), inSight: at.top >= box.top && at.bottom <= box.bottom };`);
  assert.equal(last.inSight, true);
  await session.screenshot("window-move-menu.png");
  run("xdotool", ["mousemove", "--window", main, String(last.x), String(last.y), "click", "1"]);
  await stored("周报 moved to the last notebook", () =>
    storeRows("SELECT n.name FROM documents d JOIN notebooks n ON n.id = d.notebook_id WHERE d.title = '周报'")[0]?.name === "笔记本 100",
  );
  await dialogGone('[role="menu"][aria-label="选择笔记本"]');
  // In the smallest window the list stays inside it too, and End brings its foot in sight.
  await resizeWindow(920, 640);
  await openMoveList();
  const small = await moveList();
  assert.ok(small.top >= 0 && small.bottom <= 640 - 8 + 0.5 && small.scrolls, JSON.stringify(small));
  await press(Keys.End);
  const smallEnd = await moveList();
  assert.deepEqual([smallEnd.focused, smallEnd.inSight], ["未分类", true], JSON.stringify(smallEnd));
  await session.screenshot("window-move-menu-920.png");
  await press(Keys.Escape);
  await press(Keys.Escape);
  await dialogGone('[role="menu"][aria-label="选择笔记本"]');

  // --- overlaps with an account: the conversation drawer leaves the composer's send button free ---
  await resizeWindow(1400, 900);
  // The library source goes first: a guest's library source stops its claim (reported on its own).
  await session.click(await session.find("#workspace-knowledge-trigger"));
  await session.click(await session.find('[aria-label="打开“deck.pptx”的资料操作"]'));
  await session.click(await session.find('[role="menuitem"]', { text: "从资料库删除" }));
  await session.click(await session.find('[role="alertdialog"] button.danger', { text: "删除资料" }));
  await stored("the source deleted", () => storeRows("SELECT count(*) AS n FROM source_files")[0].n === 0);
  await dialogGone('[role="alertdialog"]');
  // Deleted with the mouse, the focus goes to the filter field, as it does after Enter.
  await until("the filter field focused", async () => ((await focused()).label === "筛选工作区资料" ? true : undefined));
  await until("the library closed", async () => {
    if (await session.run(`return document.querySelector(".workspace-knowledge") === null;`)) return true;
    await press(Keys.Escape);
    return undefined;
  });
  await session.click(await session.find(".account-entry"));
  await button("登录已有账号");
  await session.type(await session.find("#sign-in-phone:not(:disabled)"), kPhone);
  await press(Keys.Enter);
  await session.type(await session.find("#sign-in-code:not(:disabled)"), kPhone.slice(-6));
  await press(Keys.Enter);
  const send = await session.find('button[aria-label="发送给 Agent"]', { ms: 60000 }).catch(async (error) => {
    await session.screenshot("window-signed-in-failed.png").catch(() => {});
    console.error(await session.run("return document.body.innerText.slice(0, 1500);").catch(() => ""));
    throw error;
  });
  assert.ok(send);
  await session.click(await session.find(".document-toolbar button", { text: "Agent 对话" }));
  await session.find(".agent-session-history");
  for (const [width, height] of [[1400, 900], [920, 640]]) {
    await resizeWindow(width, height);
    await session.find(".agent-session-history");
    await session.runAsync("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    assert.equal(await noOverlap(`${width}×${height} drawer and send button`, ".agent-session-history", 'button[aria-label="发送给 Agent"]'), 1);
    const hit = await session.run(`const r = document.querySelector('button[aria-label="发送给 Agent"]').getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('button[aria-label="发送给 Agent"]') !== null;`);
    assert.equal(hit, true, `${width}×${height}: the send button is covered`);
    await session.screenshot(`window-drawer-${width}.png`);
  }

  console.log("window e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  await waitForExit(dataDir).catch(() => {});
  windowManager?.kill("SIGTERM");
  service.kill("SIGTERM");
}
process.exit(0);
