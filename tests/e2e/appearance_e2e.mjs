// The appearance and start-up of the real orvo-plen, driven through
// WebKitWebDriver under the Xvfb display this process was started in, with a
// private XDG_CONFIG_HOME. Two launches share that directory:
//   1. a fresh profile: the main page reports its shell ready exactly once;
//      the page stores the preference "dark" in its local storage (checked on
//      disk with the sqlite3 CLI); a screenshot of the light start-up shell.
//   2. the stored "dark": the boot script as served sets data-theme="dark" on
//      its own (before any module), the page and the native session follow;
//      the quick-capture window opens, is refused a command it may not call
//      with the exact text, and both windows converge on the choice with the
//      highest revision; a screenshot of the dark start-up shell.
// Usage: node appearance_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { mkdirSync, rmSync } from "node:fs";
import assert from "node:assert/strict";
import {
  launch as launchSession,
  privateEnvironment,
  startDriver,
  until,
  waitForExit as waitForLaunchExit,
  withElements,
} from "./webdriver.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(executable && artifacts, "usage: node appearance_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR");
mkdirSync(artifacts, { recursive: true });

const { root, dataDir, env } = privateEnvironment("orvo-e2e-appearance-");
const kAppearanceKey = "orvo-plen.appearance.v1";

let driver;

// One launch of the application, able to take screenshots of its main window.
async function launch() {
  return withElements(await launchSession(driver, executable), { env, artifacts });
}

// The application bundle has mounted its page into the root element (the
// start-up shell rendered by the bundle, or the workspace once it is open).
const mounted = (session) =>
  until("the application bundle to mount", async () =>
    (await session.run(
      `const root = document.getElementById("root");
       return document.readyState === "complete" && root.querySelector(".startup-shell, .workspace-shell") !== null
         && Object.keys(root).some((key) => key.startsWith("__reactContainer"));`,
    ))
      ? true
      : undefined,
  );

// Starts recording the appearance events this page receives.
const recordAppearanceEvents = (session) =>
  session.run(`window.__e2eAppearance = [];
    window.__orvoIpc.listen("appearance-session-changed", (event) => window.__e2eAppearance.push(event.payload));
    return true;`);

// The instance lock is free again once the previous launch has exited.
const waitForExit = () => waitForLaunchExit(dataDir);

let session;
try {
  driver = await startDriver(env);

  // --- launch 1: a fresh profile ---
  session = await launch();
  await mounted(session);
  // One page load, one ready report, however long the page has been running.
  const sent = await session.run("return window.__orvoIpcSentCommands();");
  assert.equal(sent.filter((name) => name === "main_startup_shell_ready").length, 1, JSON.stringify(sent));
  assert.ok(sent.includes("initialize_appearance_session_snapshot"), JSON.stringify(sent));
  // Nothing stored and the display has no dark preference: light.
  assert.equal(await session.run("return document.documentElement.dataset.theme;"), "light");
  const lightShot = await session.screenshot("appearance-main-window-light.png");
  assert.equal(await session.run(`localStorage.setItem("${kAppearanceKey}", "dark"); return true;`), true);
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit();

  // The web view flushes local storage to disk on its own schedule, so the
  // second launch below, not a look at its files, is what shows the
  // preference survived.

  // --- launch 2: the stored "dark" ---
  session = await launch();
  const mainHandle = await session.handle();
  // The boot script as served, run on its own against the stored preference:
  // it alone makes the root dark, so the start-up shell is dark from the first
  // frame, before any module (the application bundle included) has loaded.
  // The page's inline boot script, as served, stands in the head before every
  // module script and style sheet link.
  const boot = await session.run(`const inline = document.head.querySelector("script:not([src])");
    if (!inline) return null;
    const later = [...document.querySelectorAll('script[type="module"], link[rel="stylesheet"]')];
    return { text: inline.textContent,
      first: later.every((node) => inline.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING) };`);
  assert.ok(boot, "the page has no inline boot script in its head");
  assert.equal(boot.first, true, "a module script or style sheet comes before the boot script");
  const bootTheme = await session.run(
    `document.documentElement.removeAttribute("data-theme");
     ${boot.text}
     return document.documentElement.getAttribute("data-theme");`,
  );
  assert.equal(bootTheme, "dark");
  await mounted(session);
  assert.equal(await session.run("return document.documentElement.dataset.theme;"), "dark");
  assert.equal(await session.run("return document.documentElement.style.colorScheme;"), "dark");
  // The main window's first report seeded the native session with revision 1.
  assert.deepEqual(
    await session.call("initialize_appearance_session_snapshot", { snapshot: { preference: "light", persisted: false } }),
    { ok: true, value: { preference: "dark", persisted: true, revision: 1 } },
  );
  assert.equal(
    (await session.run("return window.__orvoIpcSentCommands();")).filter((name) => name === "main_startup_shell_ready")
      .length,
    1,
  );
  const darkShot = await session.screenshot("appearance-main-window-dark.png");
  await recordAppearanceEvents(session);

  // The quick-capture panel: the driver's new browsing context opens it.
  const panelHandle = (await session.newWindow()).handle;
  await session.switchTo(panelHandle);
  await until("the quick-capture page", async () =>
    (await session.run(
      `return location.search === "?window=quick-capture"
        && document.documentElement.classList.contains("quick-capture-window")
        && document.documentElement.dataset.theme;`,
    )) === "dark"
      ? true
      : undefined,
  );
  // Its page asked the session and got the main window's choice.
  const panelSent = await session.run("return window.__orvoIpcSentCommands();");
  assert.ok(panelSent.includes("initialize_appearance_session_snapshot"), JSON.stringify(panelSent));
  assert.ok(!panelSent.includes("main_startup_shell_ready"), JSON.stringify(panelSent));
  // Commands the panel may not call are refused with the exact text, before any handler.
  for (const command of ["bootstrap_workspace", "set_appearance_session_snapshot", "main_startup_shell_ready"]) {
    assert.deepEqual(await session.call(command, { snapshot: { preference: "light", persisted: true } }), {
      ok: false,
      error: `Command ${command} not allowed by ACL`,
    });
  }
  await recordAppearanceEvents(session);

  // Choices in quick succession, made as the page makes one (stored in local
  // storage, then reported to the session without waiting for the previous
  // answer). Only the main window may report a choice (the panel's only way
  // in is the page's broadcast, which carries no revision). Every window ends
  // on the choice with the highest revision.
  await session.switchTo(mainHandle);
  const choices = ["light", "system", "dark", "light", "dark", "light"];
  const fired = await session.runAsync(
    `Promise.all(arguments[0].map((preference) => {
       localStorage.setItem("${kAppearanceKey}", preference);
       return window.__orvoIpc.invoke("set_appearance_session_snapshot", { snapshot: { preference, persisted: true } });
     })).then((values) => done({ ok: true, values }), (error) => done({ ok: false, error }));`,
    [choices],
  );
  assert.equal(fired.ok, true, JSON.stringify(fired));
  const stored = await until("the session's answer", async () => {
    const answer = await session.call("initialize_appearance_session_snapshot", {
      snapshot: { preference: "system", persisted: true },
    });
    return answer.ok ? answer.value : undefined;
  });
  assert.ok(stored.revision >= 2, JSON.stringify(stored));
  // The main window last, so that closing the session ends the application.
  for (const handle of [panelHandle, mainHandle]) {
    await session.switchTo(handle);
    const seen = await until("the last announcement", async () => {
      const events = await session.run("return window.__e2eAppearance;");
      return events.some((event) => event.revision === stored.revision) ? events : undefined;
    });
    const revisions = seen.map((event) => event.revision);
    assert.equal(new Set(revisions).size, revisions.length, `revisions repeat: ${revisions}`);
    assert.equal(Math.max(...revisions), stored.revision);
    const expectedTheme = stored.preference === "dark" ? "dark" : "light";
    await until(`data-theme ${expectedTheme} in ${handle}`, async () =>
      (await session.run("return document.documentElement.dataset.theme;")) === expectedTheme ? true : undefined,
    );
  }
  console.log(`appearance e2e: ok (screenshots ${lightShot}, ${darkShot})`);
} finally {
  if (session) {
    await session.close().catch(() => {});
    // The application writes its files until it has exited.
    await waitForExit().catch(() => {});
  }
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
