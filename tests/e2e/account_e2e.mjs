// Signing in and out with the real orvo-plen, driven through the page's
// bridge by WebKitWebDriver under the Xvfb display this process was started
// in, against the loopback account service and gateway double
// (account_service_double.py) and a private gnome-keyring on a private
// session bus (this script starts itself again inside one). One launch signs
// in with a phone code, refreshes and logs out; the logout is cut off by the
// crash point right after its local half, and a second launch finds it
// pending and finishes it. Then no token and no keyring secret may be found
// in any file the application could have written, nor in its output, nor in
// any diagnostics upload. Diagnostic events recorded through the page go to
// the double's upload endpoint with only the expected headers and the
// installation key, and their receipts land in the outbox.
// Usage: node account_e2e.mjs PATH_TO_ORVO_PLEN
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { launch, startDriver, until, waitForExit } from "./webdriver.mjs";
import { inKeyringSession, leaksOf, startAccountDouble } from "./services.mjs";

const executable = process.argv[2];
const root = inKeyringSession("orvo-e2e-account-", fileURLToPath(import.meta.url), [executable]);
const env = { ...process.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const serviceDir = join(root, "service");
const { service, env: serviceEnv } = await startAccountDouble(serviceDir);
Object.assign(env, serviceEnv, {
  ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP: "logout.local_half_done",
});
const jsonLines = (name) => {
  try {
    return readFileSync(join(serviceDir, name), "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
};
const keyringItem = () =>
  spawnSync("secret-tool", ["lookup", "service", "com.orvo.plen.account", "account", "account-token-family"], {
    env,
    encoding: "utf8",
  }).stdout;

const phone = "13800138000";
let driver;
let session;
try {
  driver = await startDriver(env);
  session = await launch(driver, executable);
  // The page resolves the session at start; ours waits for that to settle.
  const first = await until("the session read", async () => {
    const answer = await session.call("get_account_session", {});
    return answer.ok ? answer.value : undefined;
  });
  assert.equal(first.status, "guest");

  // A renderer diagnostic and a network notice: the uploader sends the event.
  const fingerprint = "sha256:" + "ab".repeat(32);
  const recorded = await session.call("record_renderer_diagnostic", { eventCode: "window_error", faultFingerprint: fingerprint });
  assert.equal(recorded.ok, true, JSON.stringify(recorded));
  assert.deepEqual(await session.call("notify_diagnostics_network_available", {}), { ok: true, value: null });
  const upload = await until("the diagnostics upload", async () =>
    jsonLines("diagnostics.jsonl").find((u) => JSON.parse(u.body).events.some((e) => e.diagnosticId === recorded.value)),
  );
  assert.deepEqual([...upload.headers].sort(), ["accept", "content-length", "content-type", "host"]);
  const tool = spawnSync("python3", ["-m", "json.tool"], { input: upload.body, encoding: "utf8" });
  assert.equal(tool.status, 0, tool.stderr);
  const deviceId = JSON.parse(readFileSync(join(dataDir, "installation.json"), "utf8")).device_id;
  const label = "orvo-plen-diagnostics-install-1";
  const expectedKey = spawnSync("sh", ["-c", 'printf \'%s\\0%s\' "$0" "$1" | sha256sum | cut -d" " -f1', label, deviceId], {
    encoding: "utf8",
  }).stdout.trim();
  assert.equal(JSON.parse(upload.body).installationKey, `sha256:${expectedKey}`);
  assert.ok(!upload.body.includes(deviceId), "the installation id itself is never sent");
  const receipt = await until("the receipt", async () => {
    const out = spawnSync("sqlite3", [join(dataDir, "client-diagnostics.sqlite3"), `SELECT COUNT(*) FROM diagnostic_receipts WHERE diagnostic_id = '${recorded.value}'`], {
      encoding: "utf8",
    }).stdout.trim();
    return out === "1" ? out : undefined;
  });
  assert.equal(receipt, "1");

  // A boolean sent as text is the shell's own argument error, a plain text.
  const textFlag = await session.call("start_account_login", { allowAccountSwitch: "true" });
  assert.equal(textFlag.ok, false);
  assert.equal(typeof textFlag.error, "string");
  assert.match(textFlag.error, /allowAccountSwitch/);

  const started = await session.call("start_account_login", { allowAccountSwitch: true });
  assert.equal(started.ok, true, JSON.stringify(started));
  const { flowId } = started.value;
  assert.deepEqual(await session.call("request_account_login_code", { flowId, phone }), {
    ok: true,
    value: { expiresAt: "2026-12-14T01:10:00Z" },
  });
  // The first sign-in on this device turns the guest, content and all, into
  // the account's profile, "account-<SHA-256 of the user id>", and a new
  // empty guest takes its place; the claim is registered and synced.
  assert.equal((await session.call("create_document", { title: "Guest notes" })).ok, true);
  const profiles = join(dataDir, "profiles");
  const profileId = (dir) => JSON.parse(readFileSync(join(profiles, dir, "profile.json"), "utf8")).profile_id;
  const sql = (dir, query) =>
    spawnSync("sqlite3", [join(profiles, dir, "workspace.sqlite3"), query], { encoding: "utf8" }).stdout.trim();
  const guestId = profileId("guest");
  const verified = await session.call("verify_account_login_code", { flowId, phone, code: phone.slice(-6) });
  assert.equal(verified.ok, true, JSON.stringify(verified));
  const accountDir = "account-" + spawnSync("sh", ["-c", 'printf %s u-e2e | sha256sum | cut -d" " -f1'], {
    encoding: "utf8",
  }).stdout.trim();
  assert.equal(profileId(accountDir), guestId);
  assert.notEqual(profileId("guest"), guestId);
  const titles = "SELECT group_concat(title, ',') FROM (SELECT title FROM documents ORDER BY title)";
  assert.equal(sql(accountDir, titles), "Guest notes,快速记录");
  assert.equal(sql("guest", titles), "快速记录");
  assert.equal(sql(accountDir, "SELECT status FROM claim_journal"), "synced");
  assert.equal(sql(accountDir, "SELECT profile_kind || '|' || account_user_id FROM profile_state"), "account|u-e2e");
  const claims = jsonLines("claims.jsonl");
  assert.equal(claims.length, 1);
  assert.equal(sql(accountDir, "SELECT claim_id FROM claim_journal"), claims[0].claimId);
  const documents = await session.call("bootstrap_workspace", {});
  assert.ok(JSON.stringify(documents).includes("Guest notes"), JSON.stringify(documents));
  const kept = await session.call("persist_account_credentials", {});
  assert.equal(kept.ok, true, JSON.stringify(kept));
  assert.equal(kept.value.status, "authenticated");
  const secret = keyringItem();
  assert.ok(secret.length > 0, "the keyring holds the credentials");
  // The login minted the first pair; the claim's and the sync pass's calls
  // may have refreshed it since.
  const minted = jsonLines("minted.jsonl");
  assert.ok(minted.length >= 1);
  // The access token lives 61 seconds: past the client's 60-second margin the next read refreshes it.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  await session.call("refresh_account_session", {});
  assert.ok(jsonLines("minted.jsonl").length > minted.length, "a refresh minted another pair");

  // The crash point ends the process once the logout's intent is durable.
  session.call("logout_account", {}).catch(() => {});
  await waitForExit(dataDir, 30000);
  await session.close().catch(() => {});
  session = undefined;
  assert.deepEqual(jsonLines("revoked.jsonl"), []);

  session = await launch(driver, executable);
  const pending = await until("the pending session", async () => {
    const answer = await session.call("get_account_session", {});
    return answer.ok ? answer.value : undefined;
  });
  assert.equal(pending.status, "guest");
  assert.equal(pending.logoutCleanupPending, true);
  const refused = await session.call("start_account_login", { allowAccountSwitch: true });
  assert.equal(refused.error?.code, "ACCOUNT_SESSION_CHANGED", JSON.stringify(refused));
  // The clean-up revokes the refresh token the application holds. (A refresh
  // the double answered while the process was being killed never reached the
  // application, so the last token minted need not be that one.)
  // secret-tool prints the stored record in base64.
  const held = Buffer.from(keyringItem(), "base64").toString("latin1");
  const retried = await session.call("retry_account_logout_cleanup", {});
  assert.equal(retried.ok, true, JSON.stringify(retried));
  assert.equal(retried.value.status, "guest");
  assert.equal(retried.value.logoutCleanupPending, false);
  const revoked = jsonLines("revoked.jsonl").map((r) => r.token);
  assert.equal(revoked.length, 1, JSON.stringify(revoked));
  assert.ok(held.includes(revoked[0]), "the revoked token is the one the application held");
  assert.ok(jsonLines("minted.jsonl").some((pair) => pair.refresh === revoked[0]), "a token the double minted");
  assert.equal(keyringItem(), "");
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);

  // No token and no keyring secret in a file the application could write, nor in its output.
  const probes = [...jsonLines("minted.jsonl").flatMap((p) => [p.access, p.refresh]), secret.trim()];
  for (const probe of probes) {
    assert.equal(leaksOf(probe, env, driver.stderr()), "", "a secret found");
    for (const upload of jsonLines("diagnostics.jsonl")) assert.ok(!upload.body.includes(probe), "a secret in an upload");
  }
  console.log("account e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  service.kill();
}
process.exit(0);
