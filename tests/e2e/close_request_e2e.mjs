// The close request of the real orvo-plen's main window, under the Xvfb
// display this process was started in. The workspace page asks the shell to
// consult it before the window closes: with a title typed but not stored,
// the window manager's close asks "仍有未保存或正在处理的本地内容，确定要关闭并
// 放弃吗？" and, dismissed, the window stays; accepted, the application ends.
// Without unsaved work the close goes through at once. A page may close its
// own window only.
// Usage: node close_request_e2e.mjs PATH_TO_ORVO_PLEN
import { rmSync } from "node:fs";
import assert from "node:assert/strict";
import {
  launch as launchSession,
  privateEnvironment,
  requestWindowClose,
  startDriver,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";

const executable = process.argv[2];
const { root, dataDir, env } = privateEnvironment("orvo-e2e-close-");
const kQuestion = "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？";

let driver;
let session;
const launch = async () => {
  session = withElements(await launchSession(driver, executable), { env });
  await session.find(".workspace-shell", { ms: 30000 });
  // The page registers its guard once the workspace is open.
  await until("the close guard", async () =>
    (await session.sentCommands()).includes("plugin:event|listen") ? true : undefined,
  );
  // Sent is not yet set: on a busy machine the page's request may still wait
  // on the command thread when the close is asked, and the window would close
  // unguarded. Calls run in order there, so once a request of our own (setting
  // the same guard again changes nothing) is answered, the page's is too.
  const guarded = await session.call("plugin:event|listen", { event: "window-close-requested" });
  assert.ok(guarded.ok, `the close guard: ${JSON.stringify(guarded)}`);
};
// Asks the window to close and waits for the page's question.
async function closeAndQuestion() {
  requestWindowClose(env);
  return until("the close question", async () => {
    const text = await session.request("GET", session.at("/alert/text"));
    return typeof text === "string" ? text : undefined;
  });
}

try {
  driver = await startDriver(env);
  await launch();
  assert.deepEqual(await session.call("plugin:window|destroy", { label: "quick-capture" }), {
    ok: false,
    error: "invalid args `label` for command `plugin:window|destroy`: a window may only act on itself",
  });

  // A title typed and not yet stored: the close is asked first.
  const title = await session.find('textarea[aria-label="文档标题"]');
  await session.click(title);
  await session.type(title, "未保存");
  assert.equal(await closeAndQuestion(), kQuestion);
  await session.request("POST", session.at("/alert/dismiss"), {});
  assert.equal(await session.run("return document.title;"), "Orvo Plen");
  assert.equal(await closeAndQuestion(), kQuestion);
  await session.request("POST", session.at("/alert/accept"), {});
  await waitForExit(dataDir);
  await session.close().catch(() => {});

  // Nothing unsaved: the close goes through without a question.
  await launch();
  requestWindowClose(env);
  await waitForExit(dataDir);
  console.log("close request e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
