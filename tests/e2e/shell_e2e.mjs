// Drives the real orvo-plen through WebKitWebDriver under the Xvfb display
// this process was started in: reads the page title, calls commands through
// the page's bridge, checks the permission refusal text, checks the IPC door
// against a hostile page (a command name with a NUL character is refused, not
// cut at the NUL; a message with a wrong invoke key is dropped with one short
// line on standard error that shows neither the expected key nor more than a
// short escaped prefix of the received one), and checks that a second launch
// with a Markdown file makes the running instance tell its page. Under
// openbox, "plugin:window|internal_toggle_maximize" called from the page
// maximises the window and restores it (its size read back). Last, a launch
// through a wrapper that records the exit status calls "plugin:process|exit":
// the process ends with status 0 and leaves its store whole, with nothing
// left in its journal.
// Usage: node shell_e2e.mjs PATH_TO_ORVO_PLEN [ARTIFACTS_DIR]
// (with ARTIFACTS_DIR, a screenshot of the maximised window lands there)
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { applicationPid, launch, privateEnvironment, scaled, startDriver, storeQuery, until, waitForExit } from "./webdriver.mjs";
import { startWindowManager } from "./x11.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
const { root, env, configHome, dataDir } = privateEnvironment("orvo-e2e-shell-");

// The SQLite files below `dir`, at any depth.
function storeFiles(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...storeFiles(path));
    else if (name.endsWith(".sqlite3")) found.push(path);
  }
  return found;
}

// Calls "plugin:process|exit" from the page just after the driver's script
// returns. The call ends the process, whose answer may never come; on a busy
// machine the process may even end before the driver has passed the script's
// own answer on, so that answer is not relied on: whether the application
// ends, and how, is checked by the caller.
const exitSoon = `setTimeout(() => window.__orvoIpc.invoke("plugin:process|exit", {}).catch(() => {}), 50);
  return true;`;
const exitFromPage = (run) => run(exitSoon).catch(() => {});

const windowRect = (session) => session.request("GET", session.at("/window/rect"));

let driver;
let session;
let windowManager;
try {
  windowManager = await startWindowManager(env);
  driver = await startDriver(env);
  session = await launch(driver, executable);
  const { call, run } = session;

  assert.deepEqual(await call("main_startup_shell_ready", {}), { ok: true, value: null });
  assert.deepEqual(await call("sync_main_window_traffic_lights", { zoomFactor: 1.25 }), { ok: true, value: null });
  assert.deepEqual(await call("sync_main_window_traffic_lights", { zoomFactor: "large" }), {
    ok: false,
    error: 'invalid args `zoomFactor` for command `sync_main_window_traffic_lights`: invalid type: string "large", expected f64',
  });
  assert.deepEqual(await call("sync_main_window_traffic_lights", { zoomFactor: 2 }), {
    ok: false,
    error: { code: "INVALID_ZOOM_FACTOR", message: "无法同步窗口标题栏位置。" },
  });
  // The main window has no permission for the quick-capture panel's handshake.
  assert.deepEqual(await call("quick_capture_renderer_ready", {}), {
    ok: false,
    error: "Command quick_capture_renderer_ready not allowed by ACL",
  });
  // A name the registry does not hold is in no window's permissions either.
  assert.deepEqual(await call("open_document_in_orbit", {}), {
    ok: false,
    error: "Command open_document_in_orbit not allowed by ACL",
  });
  const bootstrap = await call("bootstrap_workspace", {});
  assert.equal(bootstrap.ok, true);
  assert.equal(bootstrap.value.activeDocument.id, bootstrap.value.inboxDocumentId);

  assert.deepEqual(await run("return [window.isSecureContext, typeof crypto.subtle, typeof crypto.randomUUID];"), [
    true,
    "object",
    "function",
  ]);

  // The whole name reaches the permission check, NUL and all.
  assert.deepEqual(await call("main_startup_shell_ready\u0000x", {}), {
    ok: false,
    error: "Command main_startup_shell_ready\u0000x not allowed by ACL",
  });
  // A message with a 1 MiB wrong key, sent past the bridge.
  await run(`window.webkit.messageHandlers.orvoIpc
      .postMessage({ key: "k".repeat(1 << 20), command: "main_startup_shell_ready", json: "{}" })
      .catch(() => {});
    return true;`);
  // Messages are handled in order: once a later call is answered, the dropped one was logged.
  assert.deepEqual(await call("main_startup_shell_ready", {}), { ok: true, value: null });
  await until("the dropped-call line on stderr", async () =>
    driver.stderr().includes("IPC call dropped") ? true : undefined,
  );
  const stderr = driver.stderr();
  const dropped = stderr.split("\n").filter((line) => line.includes("IPC call dropped"));
  assert.equal(dropped.length, 1, dropped.join("\n"));
  assert.ok(dropped[0].length <= 160, `dropped-call line of ${dropped[0].length} characters`);
  assert.ok(!/k{17}/.test(stderr), "more than a short prefix of the received key was logged");
  // The invoke key is 32 lower-case hex digits; nothing like it may be logged.
  assert.ok(!/[0-9a-f]{32}/.test(stderr), "an invoke key was logged");

  // A second launch with a Markdown file hands over and reaches this page.
  await run(`window.__e2eEvents = [];
    window.__orvoIpc.listen("system-open-markdown", (event) => window.__e2eEvents.push(event.event));
    return true;`);
  const markdown = join(root, "note.md");
  writeFileSync(markdown, "# note\n");
  const second = spawnSync(executable, [markdown], { env, timeout: scaled(10000) });
  assert.equal(second.status, 0, `second launch: ${second.stderr}`);
  await until(
    "the running instance to announce the opened file",
    async () => ((await run("return window.__e2eEvents;")).includes("system-open-markdown") ? true : undefined),
    10000,
  );

  // Maximise and restore from the page, reading the window's size back.
  const before = await windowRect(session);
  assert.deepEqual(await call("plugin:window|internal_toggle_maximize", {}), { ok: true, value: null });
  const maximized = await until("the window to be maximised", async () => {
    const rect = await windowRect(session);
    return rect.width > before.width && rect.height > before.height ? rect : undefined;
  });
  assert.ok(maximized.width >= 1800, `maximised to ${JSON.stringify(maximized)}`);
  if (artifacts) {
    mkdirSync(artifacts, { recursive: true });
    const shot = spawnSync(
      "/usr/bin/python3",
      [new URL("./window_screenshot.py", import.meta.url).pathname, "Orvo Plen", join(artifacts, "shell-maximised.png")],
      { env, encoding: "utf8" },
    );
    assert.equal(shot.status, 0, shot.stderr);
  }
  assert.deepEqual(await call("plugin:window|internal_toggle_maximize", { label: "main" }), { ok: true, value: null });
  await until("the window to be restored", async () => {
    const rect = await windowRect(session);
    return rect.width === before.width && rect.height === before.height ? true : undefined;
  });
  assert.deepEqual(await call("plugin:window|internal_toggle_maximize", { label: "quick-capture" }), {
    ok: false,
    error: "invalid args `label` for command `plugin:window|internal_toggle_maximize`: a window may only act on itself",
  });
  console.log("shell e2e: maximised", maximized, "restored", before);
  // The page ends this launch too; the next one records how it ends.
  await exitFromPage(run);
  await waitForExit(dataDir, 30000);
  await session.close().catch(() => {});
  session = undefined;

  // The page ends the application; a wrapper records how it ended.
  const statusFile = join(root, "exit-status");
  const wrapper = join(root, "orvo-plen-wrapper");
  writeFileSync(
    wrapper,
    `#!/bin/sh\n"${executable}" "$@"\nstatus=$?\necho "$status" > "${statusFile}"\nexit "$status"\n`,
  );
  chmodSync(wrapper, 0o700);
  session = await launch(driver, wrapper);
  assert.equal((await session.call("bootstrap_workspace", {})).ok, true);
  await exitFromPage(session.run);
  const status = await until("the exit status", async () =>
    existsSync(statusFile) && readFileSync(statusFile, "utf8").endsWith("\n") ? readFileSync(statusFile, "utf8") : undefined,
  );
  assert.equal(status.trim(), "0");
  session = undefined;
  const stores = storeFiles(dataDir);
  assert.ok(stores.length > 0, "no store was written");
  for (const store of stores) {
    assert.deepEqual(storeQuery(store, "PRAGMA integrity_check"), [{ integrity_check: "ok" }], store);
    for (const suffix of ["-journal", "-wal"]) {
      const left = store + suffix;
      assert.ok(!existsSync(left) || statSync(left).size === 0, `${left} holds unfinished work`);
    }
  }
  console.log("shell e2e: exit status", status.trim(), "stores", stores.length);
  console.log("shell e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  // The application still writes its data folder while it exits.
  await waitForExit(dataDir, 30000).catch(() => {});
  const left = applicationPid(executable, configHome);
  if (left) process.kill(left, "SIGKILL");
  if (driver) driver.stop();
  if (windowManager) windowManager.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
