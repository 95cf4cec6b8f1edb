// The companion recorder link and the cloud library of the real orvo-plen,
// signed in, in one launch driven by WebKitWebDriver under the Xvfb display
// this process was started in, against the account, phone-verification,
// cloud-library and sync doubles (orvo-service-doubles) and a private
// gnome-keyring on a private session bus (this script starts itself again
// inside one). With client debug on:
//   - the sidebar's install card: its QR code, cut from a window screenshot,
//     decodes (npm jsqr) to the install address the front-end is built with;
//   - settings "同步": verification and a link the companion service does not
//     find shows the fixed guide; then verification, link and first sync
//     import the golden transcript (sidebar row, unread marker by sqlite3,
//     "累计已导入 1 篇文稿"); the sidebar's sync of three with more left
//     labels its button, then returns to "立即同步"; a pause the service
//     fails shows "同步已暂停" at once and returns to on with the error, a
//     pause it takes stays; unlinking keeps the documents;
//   - the library panel lists the organization's cloud documents; a file
//     added with "镜像到 …" / "保存并镜像" is mirrored (the double's copy has
//     the same sha256sum) and its removal sends the trash ('trashed' in the
//     store);
//   - at the end, neither the grants nor the code are in any file under the
//     private XDG folders or TMPDIR, nor in the application's output.
// Screenshots land in ARTIFACT_DIR; the wall time is printed.
// Usage: node companion_cloud_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { launch as launchSession, startDriver, storeQuery, until, waitForExit, withElements } from "./webdriver.mjs";
import { inKeyringSession, leaksOf, signInThroughBridge, startServiceDoubles } from "./services.mjs";

const started = Date.now();
const [executable, doublesProgram, artifacts] = process.argv.slice(2);
assert.ok(executable && doublesProgram && artifacts, "usage: node companion_cloud_e2e.mjs ORVO_PLEN SERVICE_DOUBLES ARTIFACT_DIR");
const root = inKeyringSession("orvo-e2e-companion-cloud-", fileURLToPath(import.meta.url), [executable, doublesProgram, artifacts]);
mkdirSync(artifacts, { recursive: true });

const frontend = fileURLToPath(new URL("../../frontend/", import.meta.url));
const jsQR = createRequire(join(frontend, "package.json"))("jsqr");
const pngRegion = fileURLToPath(new URL("./png_region.py", import.meta.url));
// The install address as the front-end's source sets it at build time.
const installUrl = /export const kLirraInstallUrl = "([^"]+)";/.exec(readFileSync(join(frontend, "shared/lirraQr.ts"), "utf8"))[1];

const kUser = "u-e2e";
const kCode = "73914826";
// Whatever guide the service sends, the page shows its own.
const kGuide = "未找到使用相同手机号的 Orvo·Lirra账号。";
const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const env = { ...process.env, ...doubles.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const accountStore = join(dataDir, "profiles", `account-${createHash("sha256").update(kUser).digest("hex")}`, "workspace.sqlite3");
const files = join(root, "files");
mkdirSync(files);

const cloudDocument = {
  id: "cdoc-team-1",
  title: "季度复盘纪要",
  originalFilename: "review.pdf",
  mimeType: "application/pdf",
  sizeBytes: 20480,
  sha256: "2".repeat(64),
  status: "ready",
  updatedAt: "2026-12-01T08:00:00Z",
  source: { kind: "upload" },
};
await doubles.setCloudDocuments("org-1", [cloudDocument]);
await doubles.setPhoneCode(kCode);

let driver;
let session;
const textOf = (css) => session.run(`return document.querySelector(arguments[0])?.textContent.trim() ?? null;`, [css]);
const waitText = (css, expected, ms = 30000) =>
  until(`${css} reading “${expected}”`, async () => ((await textOf(css)) === expected ? true : undefined), ms);
const button = async (label, scope = "") => session.click(await session.find(`${scope} button`, { text: label }));
const syncPaths = () => doubles.syncLog().map((line) => `${line.method} ${line.target}`);
const accountPaths = async () => (await doubles.accountRequests()).map((line) => `${line.method} ${line.path}`);
const count = (list, item) => list.filter((entry) => entry === item).length;

// Cuts the element's box out of a window screenshot and decodes the QR code in it.
async function decodeQr(css, shot) {
  const box = await session.run(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: r.left, y: r.top, width: r.width, height: r.height, innerWidth, innerHeight, ratio: devicePixelRatio };`,
    [css],
  );
  const png = await session.screenshot(shot);
  const size = readFileSync(png);
  const [width, height] = [size.readUInt32BE(16), size.readUInt32BE(20)];
  // The web view fills the window below anything the window draws above it.
  const scale = box.ratio;
  const left = Math.round((width - box.innerWidth * scale) / 2 + box.x * scale);
  const top = Math.round(height - box.innerHeight * scale + box.y * scale);
  const [w, h] = [Math.round(box.width * scale), Math.round(box.height * scale)];
  const raw = join(files, "qr.rgba");
  const cut = spawnSync("/usr/bin/python3", [pngRegion, png, left, top, w, h, raw].map(String), { encoding: "utf8" });
  assert.equal(cut.status, 0, cut.stderr);
  return jsQR(new Uint8ClampedArray(readFileSync(raw)), w, h)?.data ?? null;
}

try {
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });
  await signInThroughBridge(session);
  await session.run("location.reload();");
  await session.find(".workspace-shell", { ms: 30000 });
  const debug = await session.call("set_client_debug_enabled", { enabled: true });
  assert.equal(debug.ok, true, JSON.stringify(debug));

  // ---- The sidebar's install card and its QR code.
  await session.find('[aria-label="Orvo·Lirra 安装"] svg');
  assert.equal(await decodeQr('[aria-label="Orvo·Lirra 安装"] svg', "companion-install-card.png"), installUrl);

  // The companion transcript waits in the companion cloud once the account's workspace is claimed.
  await until("the account's workspace", async () => ((await doubles.addCompanionTranscripts(kUser, 1)) ? true : undefined), 60000);

  // ---- Settings "同步": a companion account the service does not find.
  await doubles.setSyncFaults({ lirra: { accountFound: false } });
  await session.click(await session.find("button.account-entry"));
  await session.click(await session.find("button.account-menu-settings"));
  await session.find(".settings-dialog h3#settings-sync");
  await session.click(await session.find(".lirra-row-main"));
  await button("已安装，验证手机号并连接", ".lirra-dialog");
  const enterCode = async () => {
    await waitText(".lirra-verification label", "验证码已发送至 138****8000");
    await session.type(await session.find("#lirra-code"), kCode);
    await button("验证并开启同步", ".lirra-dialog");
  };
  await enterCode();
  await session.find(".lirra-not-found p", { text: kGuide });
  await session.screenshot("companion-not-found.png");

  // ---- Verification, link and the first sync.
  await doubles.setSyncFaults({ lirra: { accountFound: true } });
  await button("我已登录，重新验证", ".lirra-dialog");
  await enterCode();
  await session.find(".lirra-linked p", { text: "累计已导入 1 篇文稿", ms: 60000 });
  await session.screenshot("companion-linked.png");
  assert.equal(count(await accountPaths(), "POST /api/account/phone-verifications/verify"), 2);
  assert.equal(count(syncPaths(), "POST /v1/lirra/link"), 2);
  assert.equal(count(syncPaths(), "POST /v1/lirra/sync"), 1);
  const grants = await doubles.phoneGrants();
  assert.equal(grants.length, 2);

  await button("×", ".lirra-dialog");
  await session.click(await session.find('button[aria-label="关闭设置"]'));
  const companionRows = () => session.texts('ul[aria-label="Orvo Lirra"] li');
  await until("the imported transcript in the sidebar", async () => ((await companionRows()).length === 1 ? true : undefined));
  assert.match((await companionRows())[0], /周会记录/);
  await session.find('ul[aria-label="Orvo Lirra"] .sidebar-unread');
  assert.deepEqual(storeQuery(accountStore, "SELECT document_id FROM document_unread_markers"), [{ document_id: "doc-lirra-1" }]);
  await session.screenshot("companion-sidebar.png");

  // ---- The sidebar's sync: three of four, then the rest waits.
  assert.equal(await doubles.addCompanionTranscripts(kUser, 4), true);
  await doubles.setSyncFaults({ lirra: { page: 3 } });
  const syncLabel = () => session.run(`return document.querySelector(".sidebar-lirra-sync")?.getAttribute("aria-label") ?? null;`);
  await until("the sync button to be ready", async () => ((await syncLabel()) === "立即同步 Orvo·Lirra" ? true : undefined));
  await session.click(await session.find(".sidebar-lirra-sync"));
  await until("the label after a partial sync", async () =>
    (await syncLabel()) === "再次同步 Orvo·Lirra；已同步 3 篇，仍有内容待同步" ? true : undefined,
  );
  await session.screenshot("companion-sidebar-more.png");
  await until("the label back at rest", async () => ((await syncLabel()) === "立即同步 Orvo·Lirra" ? true : undefined));
  await until("four transcripts in the sidebar", async () => ((await companionRows()).length === 4 ? true : undefined));

  // ---- Pause: the failed call shows the pause at once, then on again with the error.
  await session.click(await session.find("button.account-entry"));
  await session.click(await session.find("button.account-menu-settings"));
  const rowStatus = ".lirra-row-main span";
  await waitText(rowStatus, "自动同步已开启");
  await session.run(
    `window.__lirraStatusSeen = [];
     const node = document.querySelector(arguments[0]);
     new MutationObserver(() => window.__lirraStatusSeen.push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });`,
    [rowStatus],
  );
  await doubles.setSyncFaults({
    path: "/v1/lirra/preference",
    status: 503,
    contentType: "application/json",
    body: '{"error":{"code":"SERVICE_UNAVAILABLE","message":"down"}}',
  });
  await session.click(await session.find(".lirra-switch input"));
  await until("the preference call to fail", async () =>
    (await session.run("return window.__lirraStatusSeen.length >= 2 && !document.querySelector('.lirra-switch input').disabled;")) ? true : undefined,
  );
  assert.deepEqual(await session.run("return window.__lirraStatusSeen;"), ["同步已暂停", "自动同步已开启"]);
  assert.equal(await session.run("return document.querySelector('.lirra-switch input').checked;"), true);
  await session.click(await session.find(".lirra-row-main"));
  // The sidebar's sync moved the section's count on.
  await session.find(".lirra-linked p", { text: "累计已导入 4 篇文稿" });
  const failure = await textOf(".lirra-error");
  assert.ok(failure, "the failed pause shows its error");
  console.log("failed pause:", failure);
  await session.screenshot("companion-pause-failed.png");
  await button("×", ".lirra-dialog");

  await doubles.setSyncFaults({ path: "/v1/lirra/preference", clear: true });
  await session.click(await session.find(".lirra-switch input"));
  await until("the pause to be taken", async () =>
    (await session.run("return !document.querySelector('.lirra-switch input').disabled;")) ? true : undefined,
  );
  await waitText(rowStatus, "同步已暂停");
  // The failed call and the taken one.
  assert.equal(count(syncPaths(), "POST /v1/lirra/preference"), 2);

  // ---- Unlinking keeps the imported documents.
  await session.click(await session.find(".lirra-row-main"));
  await button("解除关联", ".lirra-linked");
  await button("确认解除", ".lirra-confirm");
  await waitText(".lirra-notice", "关联已解除，已导入文稿仍会保留");
  assert.equal(count(syncPaths(), "POST /v1/lirra/revoke"), 1);
  await session.screenshot("companion-unlinked.png");
  await button("×", ".lirra-dialog");
  await session.click(await session.find('button[aria-label="关闭设置"]'));
  assert.equal((await companionRows()).length, 4);
  console.log("companion link: ok");

  // ---- The cloud library: the organization's documents, a mirrored file and its removal.
  await session.click(await session.find("#workspace-knowledge-trigger"));
  await session.find(".cloud-library h3", { text: "Orvo Cloud 组织资料" });
  await until("the cloud documents", async () => {
    const names = await session.texts(".cloud-document .source-name");
    return names.length > 0 ? names : undefined;
  }).then((names) => assert.deepEqual(names, [cloudDocument.title]));
  await session.screenshot("cloud-library.png");

  const original = join(files, "meeting-notes.md");
  writeFileSync(original, "# 会议纪要\n\n镜像到 Cloud 的资料。\n");
  await session.type(await session.find('[data-testid="workspace-knowledge-file-input"]'), original);
  await session.find(".source-upload-dialog");
  await session.click(await session.find(".source-upload-option span", { text: "镜像到 Team" }));
  await button("保存并镜像", ".source-upload-dialog");
  const rowMeta = '.workspace-knowledge-row[data-source-id] .source-meta';
  await until("the mirrored label", async () => ((await textOf(rowMeta))?.endsWith("· 已镜像到 Cloud") ? true : undefined), 60000);
  await session.screenshot("cloud-mirrored.png");
  const sourceFileId = await session.run(`return document.querySelector(".workspace-knowledge-row").dataset.sourceId;`);
  const uploads = (await doubles.cloudRequests()).filter((request) => request.operation === "upload");
  assert.equal(uploads.length, 1);
  assert.deepEqual(
    uploads[0].form.map((part) => part.name),
    ["sourceFileId", "contentHash", "file"],
  );
  assert.equal(uploads[0].form[2].filename, "meeting-notes.md");
  const copies = Object.values(await doubles.cloudUploads());
  assert.equal(copies.length, 1);
  const sha256sum = (file) => spawnSync("sha256sum", [file], { encoding: "utf8" }).stdout.split(" ")[0];
  assert.equal(sha256sum(copies[0]), sha256sum(original));

  await session.click(await session.find('[aria-label="打开“meeting-notes.md”的资料操作"]'));
  await session.click(await session.find('[role="menuitem"]', { text: "从资料库删除" }));
  await button("删除资料", '[role="alertdialog"]');
  const trash = await until(
    "the trash request",
    async () => (await doubles.cloudRequests()).find((request) => request.operation === "trash"),
    60000,
  );
  assert.deepEqual(JSON.parse(trash.body), { contentHash: sha256sum(original), sourceFileId });
  await until("the mirror trashed in the store", async () =>
    storeQuery(accountStore, `SELECT state FROM source_cloud_mirrors WHERE source_file_id = '${sourceFileId}'`)[0]?.state === "trashed"
      ? true
      : undefined,
  );
  await session.screenshot("cloud-removed.png");
  console.log("cloud library: ok");

  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  for (const secret of [...grants, kCode]) assert.equal(leaksOf(secret, env, driver.stderr()), "", `${secret} found outside memory`);
  console.log(`companion and cloud e2e: ok in ${Math.round((Date.now() - started) / 1000)} s`);
} catch (error) {
  // What the window showed when the scenario stopped.
  if (session) {
    await session.screenshot("companion-cloud-failure.png").catch(() => {});
    console.error(await session.run("return (document.querySelector('.lirra-dialog') ?? document.querySelector('.dialog') ?? document.body).innerText;").catch(() => ""));
  }
  throw error;
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  doubles.stop();
}
process.exit(0);
