// The own-key settings of the real orvo-plen, driven by WebKitWebDriver under
// the Xvfb display this process was started in, against the account, gateway,
// sync and own-key endpoint doubles (orvo-service-doubles) and a private
// gnome-keyring on a private session bus (this script starts itself again
// inside one). A guest's settings hold only the appearance; signed in, the
// base-URL rules show in the form, a save validates against the endpoint
// double and keeps the key in the keyring only, a second save and a
// confirmed delete follow, all with client debug on; then the key may be
// found in no file the application could have written nor in its output.
// Screenshots of each state land in ARTIFACT_DIR.
// Usage: node own_key_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { launch as launchSession, startDriver, until, waitForExit, withElements } from "./webdriver.mjs";
import { inKeyringSession, leaksOf, signInThroughBridge, startServiceDoubles } from "./services.mjs";

const [executable, doublesProgram, artifacts] = process.argv.slice(2);
assert.ok(executable && doublesProgram && artifacts, "usage: node own_key_e2e.mjs ORVO_PLEN SERVICE_DOUBLES ARTIFACT_DIR");
const root = inKeyringSession("orvo-e2e-own-key-", fileURLToPath(import.meta.url), [executable, doublesProgram, artifacts]);
mkdirSync(artifacts, { recursive: true });

const kKey = "sk-orvo-leak-check-7f3a";
const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const env = { ...process.env, ...doubles.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const keyringHolds = (secret) =>
  spawnSync("secret-tool", ["search", "--all", "--unlock", "service", "com.orvo.plen.byok"], { env, encoding: "utf8" }).stdout.includes(
    secret,
  );

let driver;
let session;
const ready = () => session.find(".workspace-shell", { ms: 30000 });
const openSettings = async () => {
  await session.click(await session.find("button.account-entry"));
  await session.click(await session.find("button.account-menu-settings"));
  await session.find(".settings-dialog");
};
const closeSettings = async () => {
  await session.click(await session.find('button[aria-label="关闭设置"]'));
  await until("the settings closed", async () => ((await headings()).length === 0 ? true : undefined));
};
const headings = () => session.texts(".settings-dialog h3");
const field = async (id, text) => {
  const input = await session.find(`#${id}`);
  await session.clear(input);
  if (text) await session.type(input, text);
};
const feedbackTitle = () => session.run(`return document.querySelector(".own-key-feedback strong")?.textContent ?? null;`);
const stateText = () => session.run(`return document.querySelector(".own-key-state")?.textContent ?? null;`);
const endpointText = () => session.run(`return document.querySelector(".own-key-endpoint code")?.textContent ?? null;`);
const saveButton = () => session.find(".own-key-buttons button.primary");
// The consent to paid use, ticked when it is not.
const consent = async () => {
  if (!(await session.run(`return document.querySelector(".own-key-consent input").checked;`)))
    await session.click(await session.find(".own-key-consent input"));
};
const waitFor = (what, probe, expected, ms = 30000) =>
  until(what, async () => ((await probe()) === expected ? true : undefined), ms);

try {
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await ready();

  // A guest's settings: the appearance only.
  await openSettings();
  assert.deepEqual(await headings(), ["外观"]);
  await session.screenshot("own-key-guest.png");
  await closeSettings();

  await signInThroughBridge(session);
  await session.run("location.reload();");
  await ready();
  const debug = await session.call("set_client_debug_enabled", { enabled: true });
  assert.equal(debug.ok, true, JSON.stringify(debug));

  await openSettings();
  assert.ok((await headings()).includes("模型与 Agent"), JSON.stringify(await headings()));
  await waitFor("the form's state", stateText, "未配置 BYOK");

  // The base-URL rules, before any request: only an HTTPS address without a
  // query or user info is a base URL; a full completions address is shown as is.
  await consent();
  for (const refused of ["http://models.example/v1", "https://models.example/v1?x=1", "https://u:p@models.example/v1"]) {
    await field("own-key-base-url", refused);
    assert.equal(await endpointText(), null, refused);
    await field("own-key-model", "m");
    await field("own-key-api-key", "sk-not-sent");
    await session.click(await saveButton());
    await until(`the HTTPS message for ${refused}`, async () => {
      const text = await session.run(`return document.querySelector(".own-key-feedback p")?.textContent ?? "";`);
      return text.includes("HTTPS") ? true : undefined;
    });
  }
  await field("own-key-base-url", "https://models.example/v1/chat/completions");
  assert.equal(await endpointText(), "https://models.example/v1/chat/completions");
  await session.screenshot("own-key-endpoint.png");

  // A save validates against the endpoint double and keeps the key in the keyring.
  await field("own-key-base-url", doubles.ownKeyBaseUrl);
  await field("own-key-model", "m");
  await field("own-key-api-key", kKey);
  await session.click(await saveButton());
  await waitFor("the saved feedback", feedbackTitle, "已安全保存", 60000);
  await waitFor("the protected state", stateText, "钥匙串已保护");
  assert.ok(keyringHolds(kKey), "the keyring holds the key");
  await session.screenshot("own-key-saved.png");

  // Read again in a fresh dialog, save again, then delete after the confirmation.
  await closeSettings();
  await openSettings();
  await waitFor("the protected state", stateText, "钥匙串已保护");
  await field("own-key-api-key", kKey);
  await consent();
  await session.click(await saveButton());
  await waitFor("the saved feedback", feedbackTitle, "已安全保存", 60000);
  await session.click(await session.find(".own-key-buttons button.danger"));
  await session.acceptAlert();
  await waitFor("the deleted feedback", feedbackTitle, "已从这台电脑删除");
  await waitFor("the empty state", stateText, "未配置 BYOK");
  assert.ok(!keyringHolds(kKey), "the key left the keyring");
  await session.screenshot("own-key-deleted.png");

  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  assert.equal(leaksOf(kKey, env, driver.stderr()), "", "the key found outside the keyring");
  console.log("own key e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  doubles.stop();
}
process.exit(0);
