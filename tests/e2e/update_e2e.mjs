// The client update end to end: the real orvo-plen, copied to a temporary
// directory, updates itself from a loopback HTTPS server (Python's
// http.server with ssl, its certificate from a test CA made at test time and
// trusted through SSL_CERT_FILE). The payload is the executable with a few
// bytes more, gzip-compressed and signed by Debian's minisign; the endpoint
// and key come from the environment, which the application reads under
// --automation only. Offered as 0.1.65, it brings the account zone's button
// "更新到 0.1.65"; pressing it installs the payload (the copy's SHA-256 is the
// unpacked payload's) and the same process runs the new file
// (/proc/<pid>/exe names the copy and is its inode), for both signature
// forms. A tampered payload, another key or an edited trusted comment leave
// the copy unchanged (cmp) and the state "error" with its text.
// Usage: node update_e2e.mjs PATH_TO_ORVO_PLEN
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until, waitForExit, withElements } from "./webdriver.mjs";

const executable = process.argv[2];
const { root, dataDir, env } = privateEnvironment("orvo-e2e-update-");
const serveDir = join(root, "serve");
const certDir = join(root, "certs");
const keyDir = join(root, "keys");
const binDir = join(root, "bin");
for (const dir of [serveDir, certDir, keyDir, binDir]) mkdirSync(dir);
const copy = join(binDir, "orvo-plen");
const kFailed = "更新失败，当前版本未改变，请稍后重试。";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const unpacked = Buffer.concat([readFileSync(executable), Buffer.from("\n# orvo-plen 0.1.65 update payload\n")]);
const payload = gzipSync(unpacked);
writeFileSync(join(keyDir, "payload.gz"), payload);

function run(command, args) {
  const result = spawnSync(command, args, { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${result.stderr}`);
  return result.stdout;
}
function generateKey(name) {
  run("minisign", ["-G", "-W", "-f", "-p", join(keyDir, `${name}.pub`), "-s", join(keyDir, `${name}.key`)]);
  return readFileSync(join(keyDir, `${name}.pub`)).toString("base64");
}
// The payload's signature file by key `name`, as it was written.
function sign(name, flags) {
  const signature = join(keyDir, "payload.minisig");
  run("minisign", ["-S", ...flags, "-s", join(keyDir, `${name}.key`), "-m", join(keyDir, "payload.gz"), "-x", signature, "-t", "orvo-plen 0.1.65"]);
  return readFileSync(signature, "utf8");
}
const releaseKey = generateKey("release");
generateKey("other");

const server = spawn("/usr/bin/python3", [fileURLToPath(new URL("./update_server.py", import.meta.url)), serveDir, certDir], {
  stdio: ["ignore", "pipe", "inherit"],
});
const { port, ca } = JSON.parse(await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", resolve);
  server.once("exit", (code) => reject(new Error(`the update server ended with ${code}`)));
}));
const origin = `https://127.0.0.1:${port}`;

function publish(signatureFile, served) {
  writeFileSync(join(serveDir, "orvo-plen.gz"), served);
  const manifest = {
    version: "0.1.65",
    notes: "test",
    pub_date: "2026-12-14T00:00:00Z",
    platforms: { "linux-x86_64": { url: `${origin}/orvo-plen.gz`, signature: Buffer.from(signatureFile).toString("base64") } },
  };
  writeFileSync(join(serveDir, "updater.json"), JSON.stringify(manifest));
}

const driverEnv = {
  ...env,
  SSL_CERT_FILE: ca,
  ORVO_PLEN_TEST_UPDATER_ENDPOINT: `${origin}/updater.json`,
  ORVO_PLEN_TEST_UPDATER_PUBKEY: releaseKey,
};
const driver = await startDriver(driverEnv);

// The process running the copy, found by its executable.
function copyProcess() {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === copy) return Number(entry);
    } catch {
      // Not ours, or gone.
    }
  }
  return undefined;
}

// Puts a fresh copy of the build in place. A process killed a moment ago may still be
// tearing down with the old file mapped, and writing into an executing file fails with
// ETXTBSY, so the copy is written beside it and renamed over it.
async function freshCopy() {
  await until("the previous copy to stop running", async () => (copyProcess() === undefined ? true : undefined));
  const staged = `${copy}.staged`;
  copyFileSync(executable, staged);
  chmodSync(staged, 0o755);
  renameSync(staged, copy);
}

async function launchAndPress() {
  const session = await launch(driver, copy);
  const ui = withElements(session, { env: driverEnv });
  const button = await ui.find('button[aria-label="更新到 0.1.65"]', { ms: 60000 });
  const pid = await until("the application's process", async () => copyProcess());
  await ui.click(button);
  return { session, ui, pid };
}

try {
  // Refused updates: the copy is left as it was and the state is "error".
  const faults = [
    ["a tampered payload", sign("release", []), Buffer.concat([payload.subarray(0, 100), Buffer.from([payload[100] ^ 1]), payload.subarray(101)])],
    ["another key", sign("other", ["-l"]), payload],
    ["an edited trusted comment", sign("release", ["-l"]).replace("orvo-plen 0.1.65", "orvo-plen 0.1.99"), payload],
  ];
  await freshCopy();
  for (const [name, signature, served] of faults) {
    publish(signature, served);
    const { session, ui } = await launchAndPress();
    await ui.find('button[aria-label="重试更新"]', { ms: 60000 });
    await until(`the failure text after ${name}`, async () =>
      (await ui.texts('[role="status"]')).includes(kFailed) ? true : undefined,
    );
    assert.equal(spawnSync("cmp", [executable, copy]).status, 0, `${name} changed the executable`);
    await session.close().catch(() => {});
    await waitForExit(dataDir);
    console.log(`refused: ${name}`);
  }

  // Accepted updates, in both signature forms.
  for (const flags of [[], ["-l"]]) {
    await freshCopy();
    publish(sign("release", flags), payload);
    const { session, pid } = await launchAndPress();
    await until("the installed payload", async () => (sha256(readFileSync(copy)) === sha256(unpacked) ? true : undefined), 60000);
    await until("the process to run the installed file", async () =>
      readlinkSync(`/proc/${pid}/exe`) === copy && statSync(`/proc/${pid}/exe`).ino === statSync(copy).ino ? true : undefined,
      60000,
    );
    console.log(`installed (${flags.length ? "legacy" : "prehashed"}): pid ${pid} runs ${readlinkSync(`/proc/${pid}/exe`)}`);
    process.kill(pid, "SIGKILL");
    await session.close().catch(() => {});
    await waitForExit(dataDir);
  }
  console.log("update e2e: ok");
} finally {
  driver.stop();
  server.kill("SIGTERM");
  if (existsSync(root)) rmSync(root, { recursive: true, force: true });
}
