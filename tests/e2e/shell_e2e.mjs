// Drives the real orvo-plen through WebKitWebDriver under the Xvfb display
// this process was started in: reads the page title, calls commands through
// the page's bridge, checks the permission refusal text, checks the IPC door
// against a hostile page (a command name with a NUL character is refused, not
// cut at the NUL; a message with a wrong invoke key is dropped with one short
// line on standard error that shows neither the expected key nor more than a
// short escaped prefix of the received one), and checks that a second launch
// with a Markdown file makes the running instance tell its page.
// Usage: node shell_e2e.mjs PATH_TO_ORVO_PLEN
import { spawnSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until, waitForExit } from "./webdriver.mjs";

const executable = process.argv[2];
const { root, env } = privateEnvironment("orvo-e2e-shell-");

let driver;
let session;
try {
  driver = await startDriver(env, { captureStderr: true });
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
  const second = spawnSync(executable, [markdown], { env, timeout: 10000 });
  assert.equal(second.status, 0, `second launch: ${second.stderr}`);
  await until(
    "the running instance to announce the opened file",
    async () => ((await run("return window.__e2eEvents;")).includes("system-open-markdown") ? true : undefined),
    10000,
  );
  console.log("shell e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  // The application still writes its data folder while it exits.
  await waitForExit(join(env.XDG_CONFIG_HOME, "com.orvo.plen"), 30000).catch(() => {});
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
