// The close request of the real orvo-plen's main window, under the Xvfb
// display this process was started in: a window whose page asked to be
// consulted stays open and its page receives "window-close-requested"; the
// page closes it with "plugin:window|destroy"; a page that reloads lifts the
// guard, so the window manager's close closes it again.
// Usage: node close_request_e2e.mjs PATH_TO_ORVO_PLEN
import { rmSync } from "node:fs";
import assert from "node:assert/strict";
import { launch, privateEnvironment, requestWindowClose, startDriver, until, waitForExit } from "./webdriver.mjs";

const executable = process.argv[2];
const { root, dataDir, env } = privateEnvironment("orvo-e2e-close-");
const asked = (session) => session.run("return window.__e2eCloseRequests;");
const recordCloseRequests = (session) =>
  session.run(`window.__e2eCloseRequests = 0;
    window.__orvoIpc.listen("window-close-requested", () => { window.__e2eCloseRequests += 1; });
    return true;`);

let driver;
let session;
try {
  driver = await startDriver(env);

  // Guarded: the page is asked and the window stays; destroy closes it.
  session = await launch(driver, executable);
  await recordCloseRequests(session);
  assert.deepEqual(await session.call("plugin:event|listen", { event: "window-close-requested" }), { ok: true, value: null });
  requestWindowClose(env);
  await until("the page to be asked", async () => ((await asked(session)) === 1 ? true : undefined));
  assert.equal(await session.run("return document.title;"), "Orvo Plen");
  assert.deepEqual(await session.call("plugin:window|destroy", { label: "quick-capture" }), {
    ok: false,
    error: "invalid args `label` for command `plugin:window|destroy`: a window may only act on itself",
  });
  await session.call("plugin:window|destroy", { label: "main" }).catch(() => {});
  await waitForExit(dataDir);
  await session.close().catch(() => {});

  // A reload lifts the guard: the close request closes the window.
  session = await launch(driver, executable);
  assert.deepEqual(await session.call("plugin:event|listen", { event: "window-close-requested" }), { ok: true, value: null });
  await session.run("window.__e2eBeforeReload = true; location.reload(); return true;");
  await until("the reloaded page", async () =>
    (await session.run("return document.readyState === 'complete' && window.__e2eBeforeReload === undefined;")) ? true : undefined,
  );
  await recordCloseRequests(session);
  requestWindowClose(env);
  await waitForExit(dataDir);
  console.log("close request e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
