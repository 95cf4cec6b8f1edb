// Drives quick capture in the real orvo-plen under the Xvfb display this
// process was started in, with openbox as the window manager (EWMH): the
// global shortcut pressed over an xterm maps the panel (620×360, above,
// off the taskbar), a to-do typed there lands in the inbox tagged "XTerm"
// with a UTC capture time, and the main window takes the update (peek, get,
// ack) and shows the block; pressed over our own main window it saves
// "Unknown"; a window-manager close with text typed only hides the panel and
// keeps the session; and with the shortcut grabbed first by another X
// client, the status reports it unregistered and the toolbar says so.
// Usage: node quick_capture_e2e.mjs PATH_TO_ORVO_PLEN [ARTIFACTS_DIR]
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until } from "./webdriver.mjs";
import {
  activateTitled,
  activeWindowName,
  anyWindow,
  endProcess,
  run,
  startWindowManager,
  startXterm,
  visibleWindow,
  windowPid,
} from "./x11.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const executable = process.argv[2];
const artifacts = process.argv[3];
const kPanelTitle = "Orvo Plen Quick Capture";

function findStore(dataDir) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name === "workspace.sqlite3") found.push(path);
    }
  };
  walk(dataDir);
  assert.equal(found.length, 1, `stores: ${found.join(", ")}`);
  return found[0];
}

// The captured blocks: [kind, text, source_application, captured_at].
function capturedRows(store) {
  const out = run("sqlite3", [
    "-separator",
    "\t",
    store,
    "SELECT kind_json, content, json_extract(properties_json, '$.source_application'), " +
      "json_extract(properties_json, '$.captured_at') FROM blocks " +
      "WHERE json_extract(properties_json, '$.source_application') IS NOT NULL ORDER BY created_at, position;",
  ]);
  return out
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split("\t"));
}

function screenshot(title, name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  run("/usr/bin/python3", [join(here, "window_screenshot.py"), title, join(artifacts, name)]);
}

// Types into the panel that has the keyboard focus, as a person would.
async function typeIntoPanel(text, { todo = false } = {}) {
  // The page focuses its draft when the panel is shown; wait until it is the active window.
  await until("the panel to be active", async () => (activeWindowName() === kPanelTitle ? true : undefined), 10000);
  run("xdotool", ["type", "--delay", "20", text]);
  if (todo) run("xdotool", ["key", "Tab", "Tab", "space"]);
}

// Presses the global shortcut and waits for the panel. A key event XTEST
// injects while openbox is still moving the focus can be lost before any
// client sees it; the session the press opens tells that apart from a panel
// that is merely slow to render, and only a press nobody saw is repeated.
async function pressShortcut(call, what) {
  run("xdotool", ["key", "ctrl+shift+space"]);
  const seen = async () =>
    visibleWindow(kPanelTitle) ?? ((await call("quick_capture_status", {})).value.sessionActive ? null : undefined);
  const first = await until(`${what} or its session`, seen, 5000, { evidence: false }).catch(() => undefined);
  if (first === undefined) {
    console.error(`the shortcut press for ${what} reached nobody; pressing it again`);
    run("xdotool", ["key", "ctrl+shift+space"]);
  }
  return until(what, async () => visibleWindow(kPanelTitle), 60000);
}

const processes = [];
const { root, env, dataDir } = privateEnvironment("orvo-e2e-quick-capture-");
let driver;
let session;
try {
  processes.push(await startWindowManager(env));
  const { xterm, window: xtermWindow } = await startXterm(env, "e2e-xterm");
  processes.push(xterm);

  driver = await startDriver(env);
  session = await launch(driver, executable);
  const { call } = session;
  const status = await call("quick_capture_status", {});
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.deepEqual(status.value, {
    shortcut: "CommandOrControl+Shift+Space",
    shortcutLabel: "Ctrl+Shift+Space",
    shortcutRegistered: true,
    sessionActive: false,
  });

  // 1. Over the xterm.
  await activateTitled(xtermWindow, "e2e-xterm");
  const panel = await pressShortcut(call, "the panel to be mapped");
  const info = run("xwininfo", ["-id", panel]);
  assert.match(info, /Width: 620\b/, info);
  assert.match(info, /Height: 360\b/, info);
  const state = run("xprop", ["-id", panel, "_NET_WM_STATE"]);
  assert.match(state, /_NET_WM_STATE_ABOVE/, state);
  assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/, state);
  await typeIntoPanel("buy milk", { todo: true });
  screenshot(kPanelTitle, "quick-capture-panel.png");
  run("xdotool", ["key", "ctrl+Return"]);
  await until("the panel to hide", async () => (visibleWindow(kPanelTitle) === undefined ? true : undefined));
  const store = findStore(dataDir);
  let rows = await until("the captured to-do in the store", async () => {
    const found = capturedRows(store);
    return found.length === 1 ? found : undefined;
  });
  const [kind, text, source, capturedAt] = rows[0];
  assert.match(kind, /todo/, kind);
  assert.equal(text, "buy milk");
  assert.equal(source, "XTerm");
  assert.ok(capturedAt.endsWith("Z"), capturedAt);
  const afterSave = await call("quick_capture_status", {});
  assert.equal(afterSave.value.sessionActive, false);
  // The main window takes the update: peek, get and ack in its command log,
  // the captured block shown in the open inbox with its undo available.
  await until("the main window to take the update", async () => {
    const sent = await session.run("return window.__orvoIpcSentCommands();");
    const ack = sent.lastIndexOf("ack_quick_capture_update");
    const before = sent.slice(0, ack);
    return ack > 0 && before.includes("peek_quick_capture_update") && before.includes("get_document")
      ? true
      : undefined;
  });
  await until("the captured block in the main window", async () =>
    (await session.run(
      `return document.body.innerText.includes("buy milk")
        && [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "撤销" && !b.disabled);`,
    ))
      ? true
      : undefined,
  );
  assert.deepEqual(await call("peek_quick_capture_update", {}), { ok: true, value: null });

  // 2. Over our own main window: "Unknown".
  const mainWindow = await until("the main window", async () => visibleWindow("Orvo Plen"));
  const applicationPid = windowPid(mainWindow);
  await activateTitled(mainWindow, "Orvo Plen");
  screenshot("Orvo Plen", "quick-capture-main.png");
  await pressShortcut(call, "the panel to be mapped again");
  await typeIntoPanel("from the main window");
  run("xdotool", ["key", "ctrl+Return"]);
  rows = await until("the second capture in the store", async () => {
    const found = capturedRows(store);
    return found.length === 2 ? found : undefined;
  });
  assert.equal(rows[1][1], "from the main window");
  assert.equal(rows[1][2], "Unknown");

  // 3. A window-manager close with text typed hides the panel and keeps the session.
  await activateTitled(xtermWindow, "e2e-xterm");
  await pressShortcut(call, "the panel to be mapped a third time");
  await typeIntoPanel("keep me");
  run("wmctrl", ["-c", kPanelTitle]);
  await until("the panel to be unmapped", async () => (visibleWindow(kPanelTitle) === undefined ? true : undefined));
  const closed = anyWindow(kPanelTitle);
  assert.ok(closed, "the panel window still exists");
  assert.match(run("xwininfo", ["-id", closed]), /IsUnMapped/);
  const kept = await call("quick_capture_status", {});
  assert.equal(kept.value.sessionActive, true, JSON.stringify(kept));
  // The driver cannot close the panel (its close is refused): end the
  // application itself, so that its grab is gone before the next part.
  await session.close().catch(() => {});
  session = undefined;
  await endProcess(applicationPid);
  driver.stop();
  driver = undefined;

  // 4. With the shortcut held by another client first: not registered.
  const holder = spawn("/usr/bin/python3", [join(here, "grab_shortcut.py")], { stdio: ["ignore", "pipe", "inherit"], env });
  processes.push(holder);
  await new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", (code) => reject(new Error(`grab_shortcut.py exited ${code}`)));
  });
  const second = privateEnvironment("orvo-e2e-quick-capture-held-");
  try {
    driver = await startDriver(second.env);
    session = await launch(driver, executable);
    const held = await session.call("quick_capture_status", {});
    assert.equal(held.value.shortcutRegistered, false, JSON.stringify(held));
    await until("the toolbar to say the shortcut is off", async () =>
      (await session.run(
        `return [...document.querySelectorAll(".shortcut-label")].some((node) => node.textContent === "快捷键未启用");`,
      ))
        ? true
        : undefined,
    );
    const main = await until("the second main window", async () => visibleWindow("Orvo Plen"));
    const pid = windowPid(main);
    await session.close().catch(() => {});
    session = undefined;
    await endProcess(pid);
  } finally {
    if (session) await session.close().catch(() => {});
    session = undefined;
    if (driver) driver.stop();
    driver = undefined;
    rmSync(second.root, { recursive: true, force: true });
  }
  console.log("quick capture e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  for (const child of processes) child.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
