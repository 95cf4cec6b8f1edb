// The account screens of the real orvo-plen, driven by WebKitWebDriver under
// the Xvfb display this process was started in, against the account,
// gateway and sync doubles (orvo-service-doubles, the account service behind
// a relay the scenario can take down) and a private gnome-keyring on a
// private session bus (this script starts itself again inside one). In one
// data directory, across launches: the guest's entry and menu, refused while
// a quick capture is open; the sign-in
// dialog's rules, a cancelled flow, a wrong and a right code; the usage card
// and the overview's organisation and wrong-user states; the share control,
// whose Markdown at the sync double holds no internal reference, local path
// or mention typed into the document (a mentioned title holding "[[" with
// "]]" typed after the mention included), and whose update, refused by the
// service, leaves it shared as it was until the next update; then, with a
// second device of the account showing the same document and both devices'
// rounds every few seconds, a first publish, its withdrawal and an update
// each applied with the answer lost, and an update cut with the application
// killed and started again before the relay passes it on: each window reads
// what the service serves within a round, nothing the person asked for is
// withdrawn, and a withdrawal on the other device is followed;
// a start with the service down and its retry, the entitlement then read
// again; signing out of every device with the service down and the clean-up
// retried; re-authentication after every session ended elsewhere, refused for
// another account's phone, the entitlement read again once confirmed. Screenshots of each state
// land in ARTIFACT_DIR.
// Usage: node account_screens_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import {
  Keys,
  applicationPid,
  launch as launchSession,
  pause,
  privateEnvironment,
  scaled,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";
import { inKeyringSession, signInThroughBridge, startKeyringSession, startServiceDoubles } from "./services.mjs";

const [executable, doublesProgram, artifacts] = process.argv.slice(2);
assert.ok(executable && doublesProgram && artifacts, "usage: node account_screens_e2e.mjs ORVO_PLEN SERVICE_DOUBLES ARTIFACT_DIR");
const root = inKeyringSession("orvo-e2e-account-screens-", fileURLToPath(import.meta.url), [executable, doublesProgram, artifacts]);
mkdirSync(artifacts, { recursive: true });

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
// An upload that never got its answer may still land this long (the application's own wait is the
// transport's two minutes); the steps below stay within it.
const landingSeconds = Math.min(300, Math.ceil(scaled(30000) / 1000));
const env = { ...process.env, ...doubles.env, ORVO_PLEN_TEST_SHARE_LANDING_SECONDS: String(landingSeconds) };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const phone = "13812340000";
// The signed-in account's store: its folder is named by the SHA-256 of the user id.
const accountStore = join(
  dataDir,
  "profiles",
  `account-${createHash("sha256").update("u-e2e").digest("hex")}`,
  "workspace.sqlite3",
);

let driver;
let session;
const launch = async () => {
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });
};
const relaunch = async () => {
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  await launch();
};
const textOf = (css) => session.run(`return document.querySelector(arguments[0])?.textContent.trim() ?? null;`, [css]);
const waitText = (css, expected, ms = 30000) =>
  until(`${css} reading “${expected}”`, async () => ((await textOf(css)) === expected ? true : undefined), ms);
const waitGone = (css, ms = 30000) => until(`no ${css}`, async () => ((await textOf(css)) === null ? true : undefined), ms);
// Closes the error banner an earlier step left standing, so that a wait for
// a new failure's banner cannot be answered by the old one.
const closeBanner = async () => {
  if ((await textOf(".error-banner span")) === null) return;
  await session.click(await session.find('.error-banner button[aria-label="关闭错误"]'));
  await waitGone(".error-banner span");
};
const button = async (label, scope = "") => session.click(await session.find(`${scope} button`, { text: label }));
const entryName = () => textOf(".account-entry-name");
// The account service's overview of a personal account of `userId`, on the free plan.
const personalOverview = (userId) => ({
  mode: "personal",
  userId,
  personal: {
    entitlements: { planCode: "free", model: "m", dailyRequestLimit: 20, requestsPerMinute: 10, maxOutputTokens: 4096 },
    usage: { usageDate: "2026-12-14", requestCount: 3, dailyRequestLimit: 20, resetAt: "2026-12-15T00:00:00+08:00" },
  },
  organization: null,
});
const entryStatus = () => textOf(".account-entry-status");
const openMenu = async () => {
  await until("the account entry enabled", async () =>
    (await session.run(`return document.querySelector("button.account-entry")?.disabled === false;`)) ? true : undefined,
  );
  if ((await textOf("#account-menu")) === null) {
    await session.click(await session.find("button.account-entry"));
  }
  await session.find("#account-menu");
};
const closeMenu = async () => {
  if ((await textOf("#account-menu")) !== null) await session.click(await session.find("button.account-entry"));
  await waitGone("#account-menu");
};
const accountCalls = async (path) => (await doubles.accountRequests()).filter((r) => r.path === path).length;
// Waits until `done()`, doing `act` again each time the page refused it with
// "账户状态正在切换，请稍后重试。": the page's own session reads (at a start, the
// usage card's, one after an account call that failed with the service down)
// hold the account-transition slot while they run, and a sign-out or clean-up
// clicked meanwhile is refused, as it is for a person, who then clicks again.
const kTransitionActive = "账户状态正在切换，请稍后重试。";
const clickedThrough = (what, act, done, ms) =>
  until(
    what,
    async () => {
      if (await done()) return true;
      if ((await textOf(".error-banner span").catch(() => null)) === kTransitionActive) await act();
      return undefined;
    },
    ms,
  );
const inputValue = (css) => session.run(`return document.querySelector(arguments[0])?.value ?? null;`, [css]);
// Types into the input once it takes input (a sign-in field waits for its flow)
// and waits until it reads the digits typed, the only characters these fields keep.
const typeInto = async (css, text) => {
  const input = await session.find(css);
  await until(`${css} enabled`, async () =>
    (await session.run(`return document.querySelector(arguments[0])?.disabled === false;`, [css])) ? true : undefined,
  );
  await session.clear(input);
  await session.type(input, text);
  const digits = text.replace(/\D/g, "");
  await until(`${css} reading “${digits}”`, async () => ((await inputValue(css)) === digits ? true : undefined));
};
const disabled = (css, text) =>
  session.run(
    `return [...document.querySelectorAll(arguments[0])].find((node) => node.textContent.trim() === arguments[1])?.disabled ?? null;`,
    [css, text],
  );

try {
  driver = await startDriver(env);
  await launch();

  // --- the guest ---
  assert.equal(await textOf(".account-initials"), "访");
  assert.equal(await entryName(), "本地匿名使用");
  assert.equal(await entryStatus(), "登录后可使用 Agent");
  await openMenu();
  const menuButtons = await session.texts("#account-menu button");
  assert.ok(menuButtons.includes("创建账号") && menuButtons.includes("登录已有账号"), JSON.stringify(menuButtons));
  await session.screenshot("account-guest-menu.png");

  // --- an open quick capture keeps the account state as it is ---
  const opened = await session.call("open_quick_capture", {});
  assert.equal(opened.ok, true, JSON.stringify(opened));
  await until("the capture session", async () => {
    const status = await session.call("quick_capture_status", {});
    return status.ok && status.value.sessionActive === true ? true : undefined;
  });
  await button("登录已有账号", "#account-menu");
  await waitText(".error-banner span", "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。");
  assert.equal(await textOf(".sign-in-dialog"), null, "no dialog");
  // Discarded from the panel itself, the one window allowed to end its session,
  // once it shows, as a person sees it: a panel still waiting for its page to
  // render owes its showing, which would come after the dismissal and stand over
  // the main window.
  const main = await session.handle();
  const panel = (await session.request("GET", session.at("/window/handles"))).find((handle) => handle !== main);
  await session.switchTo(panel);
  await until("the quick-capture panel shown", async () =>
    (await session.run("return document.visibilityState;")) === "visible" ? true : undefined,
  );
  const dismissed = await session.call("dismiss_quick_capture", { preserveSession: false });
  await session.switchTo(main);
  assert.equal(dismissed.ok, true, JSON.stringify(dismissed));
  await until("no capture session", async () => {
    const status = await session.call("quick_capture_status", {});
    return status.ok && status.value.sessionActive === false ? true : undefined;
  });
  await openMenu();

  // --- the sign-in dialog: number rules, a cancelled flow ---
  await button("登录已有账号", "#account-menu");
  await session.find(".sign-in-dialog");
  const disclosure = await session.texts(".sign-in-disclosure p");
  assert.ok(disclosure.some((line) => /\d/.test(line)), `the disclosure counts the documents: ${JSON.stringify(disclosure)}`);
  for (const refused of ["1380013800", "23800138000"]) {
    await typeInto("#sign-in-phone", refused);
    assert.equal(await disabled(".sign-in-form button", "获取验证码"), true, refused);
  }
  await typeInto("#sign-in-phone", "138abc12340000");
  assert.equal(await inputValue("#sign-in-phone"), phone, "letters vanish");
  await button("获取验证码", ".sign-in-form");
  await waitText(".sign-in-sent", "验证码已发送至 138****0000");
  await until("the resend countdown", async () => ((await textOf(".sign-in-resend"))?.startsWith("60 秒后重发") ? true : undefined));
  await session.screenshot("account-code-sent.png");
  await session.click(await session.find('button[aria-label="关闭登录"]'));
  await waitGone(".sign-in-dialog");
  assert.equal(await accountCalls("/api/account/oauth/native/sms/verify"), 0, "a cancelled flow verifies nothing");

  // --- a wrong code, then the right one: the window reloads signed in ---
  await openMenu();
  await button("登录已有账号", "#account-menu");
  await typeInto("#sign-in-phone", phone);
  await button("获取验证码", ".sign-in-form");
  await typeInto("#sign-in-code", "111111");
  await session.click(await session.find(".sign-in-form button.primary"));
  await waitText(".sign-in-error", "验证码不正确或已失效，请重新输入。");
  assert.notEqual(await textOf(".sign-in-dialog"), null, "the dialog stays");
  await typeInto("#sign-in-code", phone.slice(-6));
  await session.click(await session.find(".sign-in-form button.primary"));
  await until("the signed-in entry", async () => ((await entryName()) === "Ada" ? true : undefined), 60000);
  await session.find(".workspace-shell", { ms: 30000 });
  await until("the entitlement confirmed", async () => ((await entryStatus()) === "Agent 已开通" ? true : undefined));
  await openMenu();
  await session.find(".gateway-usage-card");
  await until("the usage card", async () => ((await textOf(".gateway-usage-card"))?.includes("可用") ? true : undefined));
  assert.match(await textOf(".gateway-usage-card"), /17|3/);
  await session.screenshot("account-signed-in.png");
  await closeMenu();

  // --- the overview: organisation mode without an active organisation; another user ---
  await doubles.setOverview({
    mode: "organization",
    userId: "u-e2e",
    personal: null,
    organization: null,
  });
  await openMenu();
  await until("the organisation state", async () => ((await entryStatus()) === "请选择组织" ? true : undefined));
  await closeMenu();
  await doubles.setOverview(personalOverview("someone-else"));
  await openMenu();
  await until("the unreadable overview", async () => ((await textOf(".gateway-usage-card"))?.includes("暂时无法读取") ? true : undefined));
  await session.screenshot("account-overview-other-user.png");
  await closeMenu();

  // --- the share control: a paragraph typed with an internal reference, a local path, a
  // mention chosen from the picker and a mention of a document whose title holds "[[", with
  // "]]" typed after it, is published without any of them ---
  const openTitle = () => session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
  const title = await openTitle();
  assert.ok(title, "a document is open");
  const secretTitle = "机密名 [[甲";
  await button("新建文档", ".sidebar-actions");
  await until("the new document open", async () => ((await openTitle()) === "未命名文档" ? true : undefined));
  const newTitle = await session.find('textarea[aria-label="文档标题"]');
  await session.click(newTitle);
  await session.chord([Keys.Control], "a");
  await session.type(newTitle, secretTitle);
  await session.chord([], Keys.Enter);
  await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: secretTitle });
  await session.openDocument(title);
  const blockText = () => session.run(`return document.querySelector(".block-editor [role='textbox']").textContent;`);
  const firstBlock = await session.find(".block-editor [role='textbox']");
  await session.click(firstBlock);
  await session.type(firstBlock, " 以及 [[内部文档]] 引用，路径 file:///home/me/机密.md 和 @");
  await session.find('[aria-label="引用文档或工作区资料"] [role="option"]');
  await session.type(firstBlock, Keys.Enter);
  await until("the mention written into the block", async () =>
    (await blockText()).includes("以及 [[内部文档]]") && !(await blockText()).endsWith("@") ? true : undefined,
  );
  await session.type(firstBlock, " 又见 @机密");
  await session.click(await session.find('[aria-label="引用文档或工作区资料"] .reference-label', { text: secretTitle }));
  await session.type(firstBlock, " 之后 乙]] 丙");
  // The block shows its Markdown while the caret is in it: the mention's label escaped.
  await until("the second mention and the words after it", async () =>
    /又见 \[机密名 .*\(orvo-doc:[^)]+\) 之后 乙\]\] 丙$/.test(await blockText()) ? true : undefined,
  );
  await session.click(await session.find('textarea[aria-label="文档标题"]'));
  const shareButton = () => session.find(".document-toolbar .toolbar-button", { text: "⤴ 共享" });
  await session.click(await shareButton());
  await session.click(await session.find('[role="menuitem"]', { text: "创建公开 Markdown 链接" }));
  await session.find(".document-toolbar .toolbar-button", { text: "⤴ 已共享", ms: 30000 });
  const shared = () => Object.values(doubles.syncState().shares ?? {});
  assert.equal(shared().length, 1);
  const published = doubles.syncLog().filter((entry) => entry.method === "PUT" && entry.target.startsWith("/v1/shares/"));
  assert.equal(published.length, 1);
  const { markdown } = JSON.parse(published[0].body);
  assert.ok(markdown.includes("以及 [内部引用不可公开读取] 引用，路径 [本地路径不可公开读取] 和 [不可公开读取的本地链接]"), markdown);
  assert.ok(markdown.includes("又见 [不可公开读取的本地链接] 之后 乙"), markdown);
  for (const name of ["内部文档", "机密", "甲", "orvo-doc:", "orvo-source:"]) assert.ok(!markdown.includes(name), `${name} in ${markdown}`);
  // The document is still open: the share menu opens by itself on the link's actions.
  await session.find('[role="menuitem"]', { text: "复制公开 Markdown 链接" });
  await session.find('[role="menuitem"]', { text: "取消共享" });
  assert.equal(
    await session.run(`return document.querySelector('.document-toolbar [aria-expanded="true"]')?.textContent ?? null;`),
    "⤴ 已共享",
  );
  await session.find("button.sidebar-share");
  await session.screenshot("account-shared.png");
  // An edit, stored once the caret leaves its block.
  const editor = await session.find(".block-editor [role='textbox']");
  await session.click(editor);
  await session.type(editor, "x");
  await session.click(await session.find('textarea[aria-label="文档标题"]'));
  const withChanges = () => session.find(".document-toolbar .toolbar-button", { text: "⤴ 共享 · 有修改", ms: 30000 });
  await withChanges();
  // An update the service refuses for certain leaves the share as it was:
  // nothing recorded, the window still shows the share with its link and the
  // changes not yet published, and the next update goes through.
  const putFault = { path: "/v1/shares/*", method: "PUT" };
  const deleteFault = { path: "/v1/shares/*", method: "DELETE" };
  await doubles.setSyncFaults({ ...putFault, status: 413, contentType: "application/json", body: '{"error":{"code":"SHARE_TOO_LARGE"}}' });
  await session.click(await withChanges());
  await session.click(await session.find('[role="menuitem"]', { text: "更新共享快照" }));
  await until("the update refused", async () => ((await textOf(".error-banner span"))?.startsWith("共享失败：") ? true : undefined));
  await doubles.setSyncFaults({ ...putFault, clear: true });
  const pendingShareOperations = () => storeQuery(accountStore, "SELECT operation_kind FROM pending_share_revokes");
  assert.deepEqual(pendingShareOperations(), []);
  assert.deepEqual([shared()[0].status, shared()[0].generation], ["active", 1]);
  await session.click(await withChanges());
  await session.find('[role="menuitem"]', { text: "复制公开 Markdown 链接" });
  await session.screenshot("account-share-update-failed.png");
  await session.click(await session.find('[role="menuitem"]', { text: "更新共享快照" }));
  await session.find(".document-toolbar .toolbar-button", { text: "⤴ 已共享", ms: 30000 });
  assert.deepEqual([shared()[0].status, shared()[0].generation], ["active", 2]);
  // The update, like the first publish, opens the menu on the link's actions.
  await session.click(await session.find('[role="menuitem"]', { text: "取消共享" }));
  await session.find(".document-toolbar .toolbar-button", { text: "⤴ 共享", ms: 30000 });
  assert.equal(shared()[0].status, "revoked");
  assert.deepEqual(storeQuery(accountStore, "SELECT status FROM document_shares"), [{ status: "revoked" }]);

  // --- a share's steps with lost answers, on two devices of the account ---
  // The rounds of both come every few seconds from here on; B is another
  // device of the same account (folders and a keyring of its own), showing
  // the same document. After every step each window's word is the one the
  // service's share says, within a round.
  const shareEnv = { ...env, ORVO_PLEN_TEST_SYNC_INTERVAL_SECONDS: "2" };
  // The service's share of the document of the rows below, once it is there.
  let sharedId = null;
  const served = () => doubles.syncState().shares?.[sharedId] ?? {};
  const servedStatus = () => served().status;
  const wordOf = (on) => on.run(`return document.querySelector(".document-toolbar .toolbar-button")?.textContent ?? null;`);
  const shownMenuOf = async (on, label) => {
    const shown = await on.find(".document-toolbar .toolbar-button", { text: label, ms: 30000 });
    if ((await on.run(`return document.querySelector('[role="menuitem"]') === null;`)) === true) await on.click(shown);
    await on.find('[role="menuitem"]');
    return on.run(
      `return [...document.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent.trim() + (item.disabled ? " (off)" : ""));`,
    );
  };
  const closeMenuOf = async (on) => {
    if ((await on.run(`return document.querySelector('[role="menuitem"]') === null;`)) === false)
      await on.click(await on.find(".document-toolbar .toolbar-button"));
  };
  // What the service serves, as the toolbar words it: served shows “已共享” (or,
  // under a link known to that window, “共享 · 有修改” while the service holds an
  // older revision), nothing served “共享”.
  // Both windows bear one title: a window's own screenshot, raised over the other first.
  const windowScreenshot = fileURLToPath(new URL("./window_screenshot.py", import.meta.url));
  const windowsOf = (configHome) => {
    const pid = String(applicationPid(executable, configHome));
    return spawnSync("xdotool", ["search", "--onlyvisible", "--pid", pid], { encoding: "utf8" }).stdout.split(/\s+/).filter(Boolean);
  };
  const resizeWindowOf = async (on, configHome, width, height) => {
    for (const id of windowsOf(configHome)) spawnSync("xdotool", ["windowsize", id, String(width), String(height)]);
    await until(`the page at ${width}×${height}`, async () =>
      (await on.run("return [window.innerWidth, window.innerHeight];")).join("x") === `${width}x${height}` ? true : undefined,
    );
  };
  const screenshotOf = async (on, configHome, name) => {
    const pid = String(applicationPid(executable, configHome));
    for (const id of windowsOf(configHome)) spawnSync("xdotool", ["windowraise", id]);
    await on.runAsync("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const saved = spawnSync("/usr/bin/python3", [windowScreenshot, "--pid", pid, join(artifacts, name)], { env, encoding: "utf8" });
    assert.equal(saved.status, 0, saved.stderr);
  };
  const follows = (on, who, word) =>
    until(`${who} reading “${word}” as the service serves it`, async () => ((await wordOf(on)) === word ? true : undefined), 60000);
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  driver.stop();
  driver = await startDriver(shareEnv);
  session = withElements(await launchSession(driver, executable), { env: shareEnv, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });
  // A document of its own: each device's guest workspace brought its own starter document.
  const sharedTitle = "两台设备上的共享";
  await session.openDocument(sharedTitle, { markdown: "第一段" });
  sharedId = storeQuery(accountStore, `SELECT id FROM documents WHERE title = '${sharedTitle}'`)[0].id;
  const sharedRow = (columns) => storeQuery(accountStore, `SELECT ${columns} FROM document_shares WHERE document_id = '${sharedId}'`);
  const bFolders = privateEnvironment("b-", root);
  mkdirSync(join(bFolders.root, "data"));
  const bKeyring = startKeyringSession({ ...bFolders.env, XDG_DATA_HOME: join(bFolders.root, "data") });
  const bEnv = {
    ...bKeyring.env,
    ...doubles.env,
    ORVO_PLEN_TEST_SYNC_INTERVAL_SECONDS: "2",
    ORVO_PLEN_TEST_SHARE_LANDING_SECONDS: String(landingSeconds),
  };
  const bDriver = await startDriver(bEnv);
  let other;
  try {
    other = withElements(await launchSession(bDriver, executable), { env: bEnv, artifacts });
    await other.find(".workspace-shell", { ms: 30000 });
    await signInThroughBridge(other, phone);
    await other.run("location.reload();");
    await other.find(".workspace-shell", { ms: 60000 });
    await other.openDocument(sharedTitle);
    await follows(other, "B", "⤴ 共享");

    // A first publish the service applies whose answer is lost with its
    // connection: the read-back finds the version made, which is the share
    // (its link never came, so there is none to copy); never withdrawn.
    const deletesBefore = doubles.syncLog().filter((entry) => entry.method === "DELETE").length;
    await doubles.setSyncFaults({ ...putFault, applyThenDrop: true });
    await closeBanner();
    assert.deepEqual(await shownMenuOf(session, "⤴ 共享"), ["创建公开 Markdown 链接"]);
    await session.click(await session.find('[role="menuitem"]', { text: "创建公开 Markdown 链接" }));
    await follows(session, "A", "⤴ 已共享");
    await doubles.setSyncFaults({ ...putFault, clear: true });
    assert.equal(await textOf(".error-banner span"), null, "no failure told");
    assert.equal(servedStatus(), "active");
    assert.deepEqual(await shownMenuOf(session, "⤴ 已共享"), ["复制公开 Markdown 链接 (off)", "取消共享"]);
    await screenshotOf(session, env.XDG_CONFIG_HOME, "account-share-answer-lost.png");
    await closeMenuOf(session);
    await follows(other, "B", "⤴ 已共享");
    await other.find("button.sidebar-share");
    await screenshotOf(other, bEnv.XDG_CONFIG_HOME, "account-share-other-device.png");

    // Its withdrawal is applied and the answer lost: the window shows it
    // under way (the sidebar's menu “正在取消共享”) until a round confirms it.
    await doubles.setSyncFaults({ ...deleteFault, applyThenDrop: true });
    await shownMenuOf(session, "⤴ 已共享");
    await session.click(await session.find('[role="menuitem"]', { text: "取消共享" }));
    await until("the withdrawal's answer lost", async () =>
      (await textOf(".error-banner span"))?.startsWith("取消共享失败：") ? true : undefined,
    );
    await doubles.setSyncFaults({ ...deleteFault, clear: true });
    assert.notEqual(servedStatus(), "active");
    await follows(session, "A", "⤴ 共享");
    assert.deepEqual(pendingShareOperations(), []);
    await follows(other, "B", "⤴ 共享");
    assert.equal(doubles.syncLog().filter((entry) => entry.method === "DELETE").length, deletesBefore + 1, "one withdrawal sent");

    // Published again (its link known), then an update applied whose answer
    // is lost: the share is the update, under the link handed out.
    await closeBanner();
    await shownMenuOf(session, "⤴ 共享");
    await session.click(await session.find('[role="menuitem"]', { text: "创建公开 Markdown 链接" }));
    await follows(session, "A", "⤴ 已共享");
    await closeMenuOf(session);
    const link = sharedRow("share_url");
    const linked = served();
    await follows(other, "B", "⤴ 已共享");
    const firstBlock = await session.find(".block-editor [role='textbox']");
    await session.click(firstBlock);
    await session.type(firstBlock, "y");
    await session.click(await session.find('textarea[aria-label="文档标题"]'));
    await doubles.setSyncFaults({ ...putFault, applyThenDrop: true });
    await session.click(await withChanges());
    await session.click(await session.find('[role="menuitem"]', { text: "更新共享快照" }));
    await follows(session, "A", "⤴ 已共享");
    await doubles.setSyncFaults({ ...putFault, clear: true });
    const updated = served();
    assert.deepEqual([updated.status, updated.generation], ["active", linked.generation + 1]);
    assert.deepEqual(await shownMenuOf(session, "⤴ 已共享"), ["复制公开 Markdown 链接", "取消共享"]);
    await closeMenuOf(session);
    assert.deepEqual(sharedRow("share_url"), link, "the link handed out stays");
    await follows(other, "B", "⤴ 已共享");

    // An update whose connection is cut, the application killed while the
    // outcome is not confirmed and started again; the relay passes the
    // upload on meanwhile. The record outlives the run: the new launch shows
    // the share under way, and a round records the update when it finds it.
    await session.click(firstBlock);
    await session.type(firstBlock, "z");
    await session.click(await session.find('textarea[aria-label="文档标题"]'));
    await doubles.setSyncFaults({ ...putFault, cut: true });
    await closeBanner();
    await session.click(await withChanges());
    await session.click(await session.find('[role="menuitem"]', { text: "更新共享快照" }));
    await waitText(".error-banner span", "共享失败：当前处于离线状态，请恢复网络后重试。");
    await doubles.setSyncFaults({ ...putFault, clear: true });
    await follows(session, "A", "⤴ 处理中");
    assert.deepEqual(await shownMenuOf(session, "⤴ 处理中"), ["复制公开 Markdown 链接", "取消共享"]);
    await screenshotOf(session, env.XDG_CONFIG_HOME, "account-share-unconfirmed.png");
    // At the smallest window the toolbar and the share's menu still show whole, inside the window.
    const size = await session.run("return [window.innerWidth, window.innerHeight];");
    await resizeWindowOf(session, env.XDG_CONFIG_HOME, 920, 640);
    const clipped = await session.run(`
      const inside = (element) => {
        const box = element.getBoundingClientRect();
        return box.left >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight &&
          element.scrollWidth <= element.clientWidth + 1;
      };
      const shown = [...document.querySelectorAll('.document-toolbar .toolbar-button, [role="menuitem"], button.sidebar-share')];
      return shown.filter((element) => !inside(element)).map((element) => element.textContent.trim());`);
    assert.deepEqual(clipped, []);
    await screenshotOf(session, env.XDG_CONFIG_HOME, "account-share-unconfirmed-920.png");
    await resizeWindowOf(session, env.XDG_CONFIG_HOME, ...size);
    process.kill(applicationPid(executable, env.XDG_CONFIG_HOME), "SIGKILL");
    await session.close().catch(() => {});
    await waitForExit(dataDir);
    session = withElements(await launchSession(driver, executable), { env: shareEnv, artifacts });
    await session.find(".workspace-shell", { ms: 30000 });
    await session.openDocument(sharedTitle);
    await follows(session, "A", "⤴ 处理中");
    await doubles.setSyncFaults({ forwardCut: true });
    const landed = served();
    assert.deepEqual([landed.status, landed.generation], ["active", updated.generation + 1]);
    await follows(session, "A", "⤴ 已共享");
    assert.deepEqual(pendingShareOperations(), []);
    assert.deepEqual(sharedRow("status, published_revision"), [
      { status: "active", published_revision: landed.publishedRevision },
    ]);
    await follows(other, "B", "⤴ 已共享");

    // Withdrawn from B, which holds no link: A follows within a round.
    assert.deepEqual(await shownMenuOf(other, "⤴ 已共享"), ["复制公开 Markdown 链接 (off)", "取消共享"]);
    await other.click(await other.find('[role="menuitem"]', { text: "取消共享" }));
    await follows(other, "B", "⤴ 共享");
    assert.notEqual(servedStatus(), "active");
    await follows(session, "A", "⤴ 共享");
    await screenshotOf(session, env.XDG_CONFIG_HOME, "account-share-withdrawn-elsewhere.png");
  } finally {
    await other?.close().catch(() => {});
    bDriver.stop();
    bKeyring.stop();
  }
  // The rest runs at the rounds' usual pace.
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  driver.stop();
  driver = await startDriver(env);
  await launch();

  // The person's own overview again, for the entitlement read after re-authentication below.
  await doubles.setOverview(personalOverview("u-e2e"));

  // --- re-authentication: another account's phone is refused; the same user keeps the window ---
  // From the sign-in below on, access tokens live 61 seconds, the shortest the
  // client accepts: past its 60-second margin every session read refreshes
  // them, so a call with the service down finds no usable token. (Every
  // refresh also starts a new session generation, and a call in flight across
  // one is refused to be retried: the steps above, the share's calls among
  // them, keep the hour-long tokens a person has.)
  await doubles.setTokenLifetime(61);
  await doubles.endAllSessions();
  await pause(1500);
  await session.run("location.reload();");
  await session.find(".workspace-shell", { ms: 30000 });
  await waitText(".account-session-banner strong", "登录状态需要确认");
  await session.screenshot("account-reauthentication.png");
  const reauthenticate = async () => {
    await button("确认登录状态", ".account-session-banner");
    await typeInto("#sign-in-phone", phone);
    await button("获取验证码", ".sign-in-form");
    await typeInto("#sign-in-code", phone.slice(-6));
    await session.click(await session.find(".sign-in-form button.primary"));
  };
  const profile = (id) => ({ user: { id, displayName: "Ada", avatarUrl: "https://example.com/a.png" }, organizations: [] });
  await doubles.setProfile(profile("u-someone-else"));
  await reauthenticate();
  await waitText(".sign-in-error", "该手机号属于其他账号，请从账户菜单执行切换账号。");
  await session.click(await session.find('button[aria-label="关闭登录"]'));
  await waitGone(".sign-in-dialog");
  await doubles.setProfile(profile("u-e2e"));
  await session.run("window.__orvoBeforeReauthentication = true;");
  await reauthenticate();
  await waitGone(".sign-in-dialog", 60000);
  await waitGone(".account-session-banner");
  assert.equal(await session.run("return window.__orvoBeforeReauthentication === true;"), true, "the window stays");
  assert.equal(await entryName(), "Ada");
  // The entitlement, unreadable while the sign-in needed confirming, is read again at once: the
  // entry settles without the account menu being opened.
  await until("the entitlement confirmed after re-authentication", async () =>
    (await entryStatus()) === "Agent 已开通" ? true : undefined,
  );
  assert.equal(await textOf("#account-menu"), null, "the menu stayed closed");

  // --- a start with the service down, then its retry ---
  doubles.setAccountDown(true);
  await pause(1500);
  await relaunch();
  await session.find(".account-session-banner");
  await waitText(".account-session-banner strong", "当前处于离线状态");
  assert.equal(await entryStatus(), "离线 · 本地文档可用");
  await session.screenshot("account-offline.png");
  doubles.setAccountDown(false);
  await button("立即重试", ".account-session-banner");
  await waitGone(".account-session-banner");
  // Back online, the entitlement that could not be read at the start is read again.
  await until("the entitlement confirmed back online", async () => ((await entryStatus()) === "Agent 已开通" ? true : undefined));

  // --- signing out of every device with the service down, then the clean-up ---
  // The service goes down first, then the last access token it minted ages
  // past the client's margin (61 s tokens, 60 s margin): a refresh made just
  // before (the page's session reads, the diagnostics upload) can no longer
  // leave the sign-out a usable token, so no revocation reaches anybody and
  // the clean-up stays pending.
  doubles.setAccountDown(true);
  await pause(1500);
  const signOutEverywhere = async () => {
    await openMenu();
    await button("设置", "#account-menu");
    await session.find(".settings-dialog");
    // The page reloads as a guest: a mark on this page tells the two apart.
    await session.run("window.__orvoBeforeSignOut = true;");
    await button("退出所有设备", ".settings-dialog");
  };
  await signOutEverywhere();
  await clickedThrough(
    "the reloaded page",
    signOutEverywhere,
    async () => (await session.run("return window.__orvoBeforeSignOut === undefined && !!document.querySelector('.workspace-shell');").catch(() => false)) === true,
    60000,
  );
  await until("the pending clean-up", async () => {
    const status = await entryStatus();
    if (status === "正在完成退出清理") return true;
    const read = await session.call("get_account_session", {});
    throw new Error(`the entry reads “${status}”; the session: ${JSON.stringify(read).slice(0, 300)}`);
  });
  await session.screenshot("account-cleanup-pending.png");
  doubles.setAccountDown(false);
  const revokedBefore = await accountCalls("/api/account/sessions/revoke-all");
  const retryCleanup = async () => {
    await openMenu();
    await button("重试清理登录凭据", "#account-menu");
  };
  await retryCleanup();
  const plainGuest = async () =>
    (await entryStatus()) === "登录后可使用 Agent" && (await entryName()) === "本地匿名使用";
  await clickedThrough("a plain guest", retryCleanup, () => plainGuest().catch(() => false), 60000);
  assert.equal(await accountCalls("/api/account/sessions/revoke-all"), revokedBefore + 1);
  console.log("account screens e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  doubles.stop();
}
process.exit(0);
