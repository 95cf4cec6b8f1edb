// Drives the real orvo-plen under the Xvfb display this process was started
// in: launches killed by SIGSEGV at two named places of the application
// (ORVO_PLEN_TEST_CRASH_AT, armed in --automation runs only) leave crash
// files whose fingerprints differ, and the same place again leaves the first
// fingerprint again; the next start, driven through WebKitWebDriver, shows
// the notice with the last crash's id, acknowledges it, and its outbox holds
// every crash's record (read with the sqlite3 command-line shell).
// Usage: node crash_capture_e2e.mjs PATH_TO_ORVO_PLEN
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launch, privateEnvironment, scaled, startDriver, until, waitForExit } from "./webdriver.mjs";

const executable = process.argv[2];
const { root, env, dataDir } = privateEnvironment("orvo-e2e-crash-");
const crashFile = join(dataDir, "last-client-crash.json");
const outbox = join(dataDir, "client-diagnostics.sqlite3");

// Rows of the outbox, read with the sqlite3 command-line shell, which waits
// for the running application's writes.
function outboxQuery(sql) {
  const result = spawnSync("sqlite3", ["-readonly", "-json", "-cmd", `.timeout ${scaled(10000)}`, outbox, sql], {
    encoding: "utf8",
  });
  if (result.status !== 0) throw new Error(`sqlite3: ${result.stderr}`);
  return result.stdout.trim() === "" ? [] : JSON.parse(result.stdout);
}

// One launch that must end by SIGSEGV at `site`; answers the crash file's event.
function crashAt(site) {
  const result = spawnSync(executable, ["--automation"], {
    env: { ...env, ORVO_PLEN_TEST_CRASH_AT: site },
    encoding: "utf8",
    timeout: scaled(120000),
  });
  assert.equal(result.signal, "SIGSEGV", `launch crashing at ${site}: status ${result.status}, ${result.stderr}`);
  assert.ok(existsSync(crashFile), `no crash file after ${site}`);
  const text = readFileSync(crashFile, "utf8");
  assert.ok(!text.endsWith("\n"));
  const event = JSON.parse(text);
  assert.equal(event.category, "native_panic");
  assert.equal(event.severity, "fatal");
  assert.match(event.faultFingerprint, /^sha256:[0-9a-f]{64}$/);
  // No writer leaves a pending file behind; a previous run's report that this
  // run's recovery had not read yet waits whole under a name of its own.
  for (const name of readdirSync(dataDir).filter((entry) => entry.endsWith(".pending"))) {
    assert.match(name, /^last-client-crash\.\d+-0\.pending$/, `a writer's pending file ${name} was left`);
    assert.equal(JSON.parse(readFileSync(join(dataDir, name), "utf8")).severity, "fatal");
  }
  return event;
}

let driver;
let session;
try {
  const setup = crashAt("setup");
  const ready = crashAt("ready");
  const setupAgain = crashAt("setup");
  assert.notEqual(setup.faultFingerprint, ready.faultFingerprint, "two places, two fingerprints");
  assert.equal(setup.faultFingerprint, setupAgain.faultFingerprint, "one place, one fingerprint");
  assert.notEqual(setup.diagnosticId, setupAgain.diagnosticId);
  console.log("crash capture: fingerprints", setup.faultFingerprint, ready.faultFingerprint);

  // The next start: the notice names the last crash, which the page acknowledges.
  driver = await startDriver(env);
  session = await launch(driver, executable);
  const notice = `Orvo Plen 上次异常退出（诊断编号：${setupAgain.diagnosticId}）`;
  await until("the crash notice", async () =>
    (await session.run("return document.body.innerText;")).includes(notice) ? true : undefined,
  );
  await until("the acknowledgment", async () =>
    outboxQuery("SELECT diagnostic_id FROM diagnostic_crash_recoveries").some(
      (row) => row.diagnostic_id === setupAgain.diagnosticId,
    )
      ? true
      : undefined,
  );
  // Each start read the crash before it and queued its record.
  const records = outboxQuery("SELECT diagnostic_id, severity FROM diagnostic_outbox");
  for (const event of [setup, ready, setupAgain]) {
    assert.ok(
      records.some((row) => row.diagnostic_id === event.diagnosticId && row.severity === "fatal"),
      `no record of ${event.diagnosticId} in ${JSON.stringify(records)}`,
    );
  }
  console.log("crash capture e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  await waitForExit(dataDir, 30000).catch(() => {});
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
