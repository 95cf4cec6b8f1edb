// The close question as the shell shows it natively (its own GTK dialog, not
// the web engine's), in the real orvo-plen launched as a person starts it
// (no WebDriver) under the Xvfb display this process was started in, with
// openbox managing the windows, in a private session bus. Everything is done
// with real X keys and clicks through xdotool; the store is read with the
// sqlite3 CLI.
// A title typed and not yet stored, then the window manager's close:
//   Enter, Space, Escape
//                 each answers the question (the dialog is the active window,
//                 a real key press): the dialog goes, the application runs on,
//                 the window shows the same title field as before the close;
//                 leaving the field then stores the typed title;
//   discard       a new title typed, the close asked again and "关闭并放弃"
//                 clicked: the application ends and the store keeps the
//                 earlier title.
// Each time the question shows, the accessibility tree reads the keyboard
// focus on "取消" (and "关闭并放弃" is clicked where it reads the button to
// be); the dialog as shown lands in ARTIFACT_DIR as close-question.png.
// Then the application's end (a log-out, a shut-down) with a dialog open, each
// in a launch of its own, the application gone within a bounded time and each
// word stored once:
//   log-out       a title typed, the close question open, then SIGTERM and at
//                 once SIGHUP (systemd-logind's log-out): the question goes
//                 unanswered, the title is stored, and a launch with a file
//                 meanwhile (a driven one) waits for the instance to end,
//                 starts in its place and imports and shows its file;
//   replace       in that driven launch, the export's question about a file
//                 that exists, then SIGTERM: nothing is replaced;
//   save dialog   a title typed and the export's own save dialog open (the
//                 toolbar's 导出 and Word clicked), then SIGTERM: the title
//                 is stored, nothing is written;
//   quick capture a word typed into the quick-capture panel (its global
//                 shortcut) and the panel hidden: the window manager's close
//                 of the main window asks the close question for it; Escape
//                 keeps everything; SIGINT then saves the word as a capture.
// Where the title field lies is read first from a WebDriver launch of the
// same data folder and window size. That launch also exports over existing
// files (the save dialog answered from ORVO_PLEN_TEST_DIALOG_ANSWERS, as in
// every driven run): a name typed without its extension ("Plan" beside
// Plan.docx) or with another one ("Notes.txt" beside Notes.docx) asks about
// the file really written, as the shell's own dialog with "取消" focused;
// Return, Space and Escape leave Plan.docx as it was (the save dialog comes
// back, here cancelled), and "替换" clicked replaces Notes.docx, not
// Notes.txt. The question lands in ARTIFACT_DIR as export-replace.png.
// Usage: node close_question_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import {
  applicationPid,
  launch,
  processAlive,
  requestWindowClose,
  startDriver,
  storeQuery,
  until,
  waitForExit,
} from "./webdriver.mjs";
import { inKeyringSession } from "./services.mjs";
import {
  endProcess,
  run,
  startWindowManager,
  visibleWindows,
  windowGeometry,
} from "./x11.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(
  executable && artifacts,
  "usage: node close_question_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR",
);
// The dialog is read through the accessibility tree, which needs a session
// bus: the script runs itself again inside a private one (with a keyring of
// its own, which the application asks for on that bus).
const root = inKeyringSession(
  "orvo-e2e-close-question-",
  fileURLToPath(import.meta.url),
  [executable, artifacts],
);
mkdirSync(artifacts, { recursive: true });
const kTitle = "Orvo Plen";
const kKept = "keptdraftword";
const kDiscarded = "discardedword";
const kLogout = "logoutword";
const kExportWord = "exportword";
const kCaptured = "capturedword";
const kPanelTitle = "Orvo Plen Quick Capture";
const kQuestion = "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？";

const env = { ...process.env };
const configHome = env.XDG_CONFIG_HOME;
// The export's files and the save dialog's answers: each question answered
// with no brings the dialog back, which the empty line cancels.
const exports = join(root, "exports");
mkdirSync(exports);
const kKeys = ["Return", "space", "Escape"];
writeFileSync(
  join(root, "dialog-answers.txt"),
  `${kKeys.map(() => `${join(exports, "Plan")}\n\n`).join("")}${join(exports, "Notes.txt")}\n`,
);
env.ORVO_PLEN_TEST_DIALOG_ANSWERS = join(root, "dialog-answers.txt");
for (const name of ["Plan.docx", "Notes.docx", "Notes.txt"])
  writeFileSync(join(exports, name), `the old ${name}`);
const dataDir = join(configHome, "com.orvo.plen");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
// A caret that does not blink, so that the title field's pixels before the
// close and after the answer can be compared.
mkdirSync(join(configHome, "gtk-3.0"));
writeFileSync(
  join(configHome, "gtk-3.0", "settings.ini"),
  "[Settings]\ngtk-cursor-blink=false\n",
);

const xdotool = (...args) => run("xdotool", args);
const alive = (child) => child.exitCode === null && child.signalCode === null;

// A PNG of one window by its id, as the X server shows it.
function screenshot(window, file) {
  const shot = spawnSync(
    "/usr/bin/python3",
    [join(here, "window_screenshot.py"), "--id", window, file],
    { env, encoding: "utf8" },
  );
  assert.equal(shot.status, 0, `screenshot: ${shot.stderr}`);
  return file;
}
// The RGBA pixels of a rectangle {x, y, width, height} of a window.
function pixels(window, rect) {
  const png = screenshot(window, join(root, "region.png"));
  const raw = join(root, "region.rgba");
  const rectangle = [rect.x, rect.y, rect.width, rect.height].map(String);
  const cut = spawnSync(
    "/usr/bin/python3",
    [join(here, "png_region.py"), png, ...rectangle, raw],
    { encoding: "utf8" },
  );
  assert.equal(cut.status, 0, `region: ${cut.stderr}`);
  return readFileSync(raw);
}

// The buttons of the shown question whose text is `message`, as the accessibility tree reads them, left to right.
function dialogButtons(message) {
  const read = spawnSync(
    "/usr/bin/python3",
    [join(here, "dialog_buttons.py"), message],
    { env, encoding: "utf8" },
  );
  assert.equal(read.status, 0, `dialog buttons: ${read.stderr}`);
  return JSON.parse(read.stdout);
}
// The buttons of the question `message`, checked to be "取消" (holding the
// keyboard focus) and `confirm`.
function cancelFocused(message, confirm) {
  const buttons = dialogButtons(message);
  assert.deepEqual(
    buttons.map(({ name, focused }) => [name, focused]),
    [
      ["取消", true],
      [confirm, false],
    ],
  );
  return buttons;
}
// Makes `window` the active window, as the window manager does for a question that shows.
const activated = (window) =>
  until("the window to be the active one", async () => {
    if (
      spawnSync("xdotool", ["getactivewindow"], {
        encoding: "utf8",
      }).stdout.trim() === window
    )
      return true;
    spawnSync("xdotool", ["windowactivate", window]);
    return undefined;
  });

let driver;
let session;
let app;
let windowManager;
try {
  windowManager = await startWindowManager(env);

  // Where the title field is, and a first document to hold the title.
  driver = await startDriver(env);
  session = await launch(driver, executable);
  const field = await until(
    "the title field",
    async () =>
      // (WebDriver answers null for a script's undefined.)
      (await session.run(`
      const field = document.querySelector('textarea[aria-label="文档标题"]');
      if (!field) return undefined;
      const r = field.getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height),
               page: [window.innerWidth, window.innerHeight] };`)) ?? undefined,
  );

  // Where the toolbar's 导出 and its Word item are (the plain launches open the same inbox).
  const exportButton = await session.run(`
      const button = [...document.querySelectorAll("button.toolbar-button")].find((b) => b.textContent.trim() === "导出");
      const r = button.getBoundingClientRect();
      button.click();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  const wordItem = await until(
    "the export menu",
    async () =>
      (await session.run(`
      const item = [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent.trim() === "Word (.docx)");
      if (!item) return null;
      const r = item.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`)) ?? undefined,
  );
  await session.run(
    `[...document.querySelectorAll("button.toolbar-button")].find((b) => b.textContent.trim() === "导出").click(); return true;`,
  );

  // Exports over existing files: the question about the name really written.
  const exported = await session.call("import_markdown", {
    title: "导出文档",
    markdown: "正文。\n",
  });
  assert.ok(exported.ok, JSON.stringify(exported));
  const drivenWindow = await until(
    "the driven main window",
    async () => visibleWindows(kTitle)[0],
  );
  const exportOver = async (file, answer) => {
    const call = session.call("export_document", {
      documentId: exported.value.id,
      expectedRevision: exported.value.revision,
      format: "docx",
    });
    const question = `“${file}”已存在，要替换它吗？`;
    const dialog = await until("the replace question", async () =>
      visibleWindows(kTitle).find((id) => id !== drivenWindow),
    );
    const buttons = cancelFocused(question, "替换");
    if (answer === "Return")
      screenshot(dialog, join(artifacts, "export-replace.png"));
    await activated(dialog);
    if (kKeys.includes(answer)) {
      xdotool("key", answer);
    } else {
      const chosen = buttons.find(({ name }) => name === answer);
      xdotool(
        "mousemove",
        "--sync",
        String(chosen.x + chosen.width / 2),
        String(chosen.y + chosen.height / 2),
        "click",
        "1",
      );
    }
    return call;
  };
  for (const key of kKeys) {
    assert.deepEqual(
      await exportOver("Plan.docx", key),
      { ok: true, value: { status: "cancelled" } },
      key,
    );
    assert.equal(
      readFileSync(join(exports, "Plan.docx"), "utf8"),
      "the old Plan.docx",
      key,
    );
  }
  assert.deepEqual(await exportOver("Notes.docx", "替换"), {
    ok: true,
    value: { status: "saved", fileName: "Notes.docx" },
  });
  assert.equal(
    readFileSync(join(exports, "Notes.docx")).subarray(0, 2).toString(),
    "PK",
  );
  assert.equal(
    readFileSync(join(exports, "Notes.txt"), "utf8"),
    "the old Notes.txt",
  );
  assert.deepEqual(readdirSync(exports).sort(), [
    "Notes.docx",
    "Notes.txt",
    "Plan.docx",
  ]);

  // Nothing is unsaved: the window manager's close ends this launch at once.
  requestWindowClose(env);
  await waitForExit(dataDir);
  await session.close().catch(() => {});
  session = undefined;
  driver.stop();
  driver = undefined;

  // A band of the title field inside its frame: the typed text and the caret.
  const band = {
    x: field.x + 4,
    y: field.y + 4,
    width: Math.min(field.width - 8, 600),
    height: field.height - 8,
  };
  // The application as a person starts it: the page's questions are the shell's own dialogs.
  let main;
  let left;
  let top;
  async function startPlain() {
    app = spawn(executable, [], { env, stdio: "ignore" });
    main = await until("the main window", async () => visibleWindows(kTitle)[0], 60000);
    const geometry = windowGeometry(main);
    ({ x: left, y: top } = geometry);
    assert.deepEqual(
      [geometry.width, geometry.height],
      field.page,
      "the plain launch's page has the size the field was measured in",
    );
    // A person waits for the workspace to show (its title drawn) before clicking or typing: a
    // window shown before its page has loaded takes no click, and keys typed then are lost.
    await until("the workspace shown", async () => {
      const shown = pixels(main, band);
      return shown.some((byte, index) => byte !== shown[index % 4]) ? true : undefined;
    });
  }
  await startPlain();
  // A click at (x, y) on the screen. xdotool's --sync waits for the pointer to
  // move, and would wait for ever with the pointer already there (the second
  // click on the title): it first goes to the corner, where nothing is clicked.
  const clickAt = (x, y) =>
    xdotool(
      "mousemove",
      "--sync",
      "0",
      "0",
      "mousemove",
      "--sync",
      String(Math.round(x)),
      String(Math.round(y)),
      "click",
      "1",
    );
  const clickTitle = () =>
    clickAt(left + field.x + 40, top + field.y + field.height / 2);

  // Types `text` as the whole title and answers once the window shows it settled.
  async function typeTitle(text) {
    const before = pixels(main, band);
    // Keys go to the active window, and Ctrl+A selects the title only once
    // the field has the focus (before, the editor's own Ctrl+A takes it and
    // the text lands inside the old title): the caret drawn in the field
    // says so.
    await activated(main);
    clickTitle();
    await until("the caret in the title field", async () =>
      pixels(main, band).equals(before) ? undefined : true,
    );
    xdotool("key", "ctrl+a");
    xdotool("type", "--delay", "20", text);
    let last = before;
    await until(`"${text}" in the title field`, async () => {
      const now = pixels(main, band);
      const settled = !now.equals(before) && now.equals(last);
      last = now;
      return settled ? true : undefined;
    });
    return last;
  }
  // Asks the window to close as the window manager does; answers the question's dialog once it is the active window.
  async function closeAndQuestion() {
    requestWindowClose(env);
    const dialog = await until("the close question", async () =>
      visibleWindows(kTitle).find((id) => id !== main),
    );
    await activated(dialog);
    return dialog;
  }
  const dialogGone = (dialog) =>
    until("the question to close", async () =>
      visibleWindows(kTitle).includes(dialog) ? undefined : true,
    );

  // 1. The keys a person may press by accident: the window and the text stay.
  // (The page guards the close once its workspace has loaded, long before
  // the typed title is drawn.)
  const shown = await typeTitle(kKept);
  for (const key of ["Return", "space", "Escape"]) {
    const dialog = await closeAndQuestion();
    cancelFocused(kQuestion, "关闭并放弃");
    if (key === "Return")
      screenshot(dialog, join(artifacts, "close-question.png"));
    xdotool("key", key);
    await dialogGone(dialog);
    assert.ok(alive(app), `${key} at the close question ended the application`);
    assert.deepEqual(visibleWindows(kTitle), [main], `after ${key}`);
    await until(`the title field as before the close (${key})`, async () =>
      pixels(main, band).equals(shown) ? true : undefined,
    );
  }
  // Leaving the field stores what stayed in it (once the window manager has
  // given the window back the keyboard the question had).
  await activated(main);
  xdotool("key", "Return");
  await until("the kept title in the store", async () =>
    storeQuery(
      database,
      `SELECT count(*) AS n FROM documents WHERE title = '${kKept}'`,
    )[0].n === 1
      ? true
      : undefined,
  );

  // 2. Only the deliberate choice discards.
  await typeTitle(kDiscarded);
  await closeAndQuestion();
  const discard = dialogButtons(kQuestion).find(
    ({ name }) => name === "关闭并放弃",
  );
  clickAt(discard.x + discard.width / 2, discard.y + discard.height / 2);
  await until("the application to end", async () =>
    alive(app) ? undefined : true,
  );
  assert.equal(app.exitCode, 0);
  await waitForExit(dataDir);
  const titles = storeQuery(database, "SELECT title FROM documents").map(
    (row) => row.title,
  );
  assert.ok(titles.includes(kKept), JSON.stringify(titles));
  assert.ok(!titles.includes(kDiscarded), JSON.stringify(titles));

  // 3. A log-out while the close question is open, and a launch with a file meanwhile.
  const socketsLeft = () =>
    readdirSync(env.XDG_RUNTIME_DIR).filter((name) => name.endsWith(".app-instance.sock"));
  const titled = (title) =>
    storeQuery(database, `SELECT count(*) AS n FROM documents WHERE title = '${title}'`)[0].n;
  // The titles stored, for a failure's message.
  const storedTitles = () => JSON.stringify(storeQuery(database, "SELECT title FROM documents ORDER BY title").map((row) => row.title));
  // Waits until the application has ended after `signals`, sent at once; answers the seconds it took.
  async function endsOn(signals, what) {
    const sent = Date.now();
    for (const signal of signals) process.kill(app.pid, signal);
    await until(`the application to end on ${what}`, async () => (alive(app) ? undefined : true), 20000);
    const took = (Date.now() - sent) / 1000;
    console.log(`${what}: the application ended ${took.toFixed(1)} s after the signal`);
    assert.equal(app.exitCode, 0, what);
    return took;
  }
  const other = join(root, "其他文件.md");
  writeFileSync(other, "# 其他文件\n\n结束时打开的文件。\n");
  await startPlain();
  await typeTitle(kLogout);
  const asked = await closeAndQuestion();
  cancelFocused(kQuestion, "关闭并放弃");
  driver = await startDriver(env);
  await endsOn(["SIGTERM", "SIGHUP"], "SIGTERM and SIGHUP with the close question open");
  assert.ok(!visibleWindows(kTitle).includes(asked), "the question stayed");
  assert.equal(titled(kLogout), 1, storedTitles());
  assert.deepEqual(socketsLeft(), []);
  // The instance that ended took no file; a launch now starts in its place.
  session = await launch(driver, executable, { args: [other] });
  await until("the file shown", async () =>
    (await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`)) === "其他文件"
      ? true
      : undefined,
  );
  assert.equal(titled("其他文件"), 1);

  // 4. In that driven launch, SIGTERM with the replace question open: nothing replaced.
  const driven = applicationPid(executable, configHome);
  const otherId = storeQuery(database, "SELECT id FROM documents WHERE title = '其他文件'")[0].id;
  const otherRevision = storeQuery(database, `SELECT revision FROM documents WHERE id = '${otherId}'`)[0].revision;
  const launchedWindow = await until("the driven main window", async () => visibleWindows(kTitle)[0]);
  void session
    .call("export_document", { documentId: otherId, expectedRevision: otherRevision, format: "docx" })
    .catch(() => undefined);
  await until("the replace question", async () => visibleWindows(kTitle).find((id) => id !== launchedWindow));
  cancelFocused("“Plan.docx”已存在，要替换它吗？", "替换");
  const ending = Date.now();
  process.kill(driven, "SIGTERM");
  await until("the driven launch to end with the question open", async () => (processAlive(driven) ? undefined : true), 20000);
  console.log(`SIGTERM with the replace question open: ended ${((Date.now() - ending) / 1000).toFixed(1)} s after it`);
  await session.close().catch(() => {});
  session = undefined;
  driver.stop();
  driver = undefined;
  await waitForExit(dataDir);
  assert.equal(readFileSync(join(exports, "Plan.docx"), "utf8"), "the old Plan.docx");
  assert.deepEqual(readdirSync(exports).sort(), ["Notes.docx", "Notes.txt", "Plan.docx"]);

  // 5. SIGTERM with the export's save dialog open.
  await startPlain();
  await typeTitle(kExportWord);
  await activated(main);
  const itemBand = { x: wordItem.x - 20, y: wordItem.y - 6, width: 40, height: 12 };
  const beforeMenu = pixels(main, itemBand);
  clickAt(left + exportButton.x, top + exportButton.y);
  await until("the export menu drawn", async () => (pixels(main, itemBand).equals(beforeMenu) ? undefined : true));
  // Straight from the button to the item, inside the menu's anchor, which a
  // pointer leaving it would close.
  xdotool("mousemove", "--sync", String(left + wordItem.x), String(top + wordItem.y), "click", "1");
  const chooser = await until("the save dialog", async () => visibleWindows("保存")[0]);
  screenshot(chooser, join(artifacts, "exit-save-dialog.png"));
  await endsOn(["SIGTERM"], "SIGTERM with the save dialog open");
  await waitForExit(dataDir);
  assert.equal(titled(kExportWord), 1, storedTitles());
  assert.deepEqual(readdirSync(exports).sort(), ["Notes.docx", "Notes.txt", "Plan.docx"]);

  // 6. Quick capture: its draft counts for the close question, and a signal saves it. The
  // shortcut is pressed once the workspace shows, as a person waits for it.
  await startPlain();
  await activated(main);
  const panel = await until(
    "the quick-capture panel",
    async () => {
      xdotool("key", "ctrl+shift+space");
      return until("the panel shown", async () => visibleWindows(kPanelTitle)[0], 5000, { evidence: false }).catch(() => undefined);
    },
    60000,
  );
  await activated(panel);
  // The draft's first line, below the panel's 58-pixel header.
  const draftBand = { x: 24, y: 70, width: 400, height: 40 };
  const emptyDraft = pixels(panel, draftBand);
  xdotool("type", "--delay", "20", kCaptured);
  let lastDraft = emptyDraft;
  await until("the word in the panel", async () => {
    const now = pixels(panel, draftBand);
    const settled = !now.equals(emptyDraft) && now.equals(lastDraft);
    lastDraft = now;
    return settled ? true : undefined;
  });
  // Escape hides the panel; its draft and its session stay.
  xdotool("key", "Escape");
  await until("the panel hidden", async () => (visibleWindows(kPanelTitle).length === 0 ? true : undefined));
  const question = await closeAndQuestion();
  cancelFocused(kQuestion, "关闭并放弃");
  screenshot(question, join(artifacts, "close-question-capture.png"));
  xdotool("key", "Escape");
  await dialogGone(question);
  assert.ok(alive(app), "Escape at the close question ended the application");
  const captured = () =>
    storeQuery(database, `SELECT count(*) AS n FROM blocks WHERE content = '${kCaptured}'`)[0].n;
  assert.equal(captured(), 0);
  await endsOn(["SIGINT"], "SIGINT with a quick capture's draft");
  await waitForExit(dataDir);
  assert.equal(captured(), 1);
  console.log("close question e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  if (app && alive(app)) await endProcess(app.pid);
  if (windowManager) await endProcess(windowManager.pid);
}
process.exit(0);
