// Drives the real orvo-plen through WebKitWebDriver under the Xvfb display
// this process was started in, and checks the IPC door against hostile
// pages: a command name with a NUL character is refused (not cut at the
// NUL), and a message with a wrong invoke key is dropped with one short line
// on standard error that shows neither the expected key nor more than a
// short escaped prefix of the received one.
// Usage: node ipc_mends_e2e.mjs PATH_TO_ORVO_PLEN
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const executable = process.argv[2];
const root = mkdtempSync(join(tmpdir(), "orvo-e2e-ipc-"));
const configHome = join(root, "config");
const runtimeDir = join(root, "runtime");
mkdirSync(configHome);
mkdirSync(runtimeDir);
chmodSync(runtimeDir, 0o700);
const env = {
  ...process.env,
  XDG_CONFIG_HOME: configHome,
  XDG_RUNTIME_DIR: runtimeDir,
  WEBKIT_DISABLE_COMPOSITING_MODE: "1",
  WEBKIT_DISABLE_DMABUF_RENDERER: "1",
};

const freePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
const deadline = (ms) => Date.now() + ms;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const port = await freePort();
// The application is the driver's child and writes to the driver's stderr.
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "pipe"] });
let stderr = "";
driver.stderr.setEncoding("utf8");
driver.stderr.on("data", (chunk) => {
  stderr += chunk;
});
const base = `http://127.0.0.1:${port}`;

async function request(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30000),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
  return json.value;
}

let session;
try {
  for (const end = deadline(15000); ; ) {
    try {
      const status = await request("GET", "/status");
      if (status.ready) break;
    } catch {
      if (Date.now() > end) throw new Error("WebKitWebDriver did not start");
    }
    await pause(50);
  }
  const created = await request("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: executable, args: ["--automation"] } } },
  });
  session = created.sessionId;
  const at = (path) => `/session/${session}${path}`;
  for (const end = deadline(15000); ; ) {
    const title = await request("GET", at("/title"));
    if (title === "Orvo Plen") break;
    if (Date.now() > end) throw new Error(`unexpected title ${title}`);
    await pause(50);
  }
  const call = (command, args) =>
    request("POST", at("/execute/async"), {
      script: `const done = arguments[arguments.length - 1];
        window.__orvoIpc.invoke(arguments[0], arguments[1]).then(
          (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      args: [command, args],
    });

  // The whole name reaches the permission check, NUL and all.
  assert.deepEqual(await call("main_startup_shell_ready\u0000x", {}), {
    ok: false,
    error: "Command main_startup_shell_ready\u0000x not allowed by ACL",
  });

  // A message with a 1 MiB wrong key, sent past the bridge.
  await request("POST", at("/execute/sync"), {
    script: `window.webkit.messageHandlers.orvoIpc
        .postMessage({ key: "k".repeat(1 << 20), command: "main_startup_shell_ready", json: "{}" })
        .catch(() => {});
      return true;`,
    args: [],
  });
  // Messages are handled in order: once a later call is answered, the dropped one was logged.
  assert.deepEqual(await call("main_startup_shell_ready", {}), { ok: true, value: null });
  for (const end = deadline(5000); !stderr.includes("IPC call dropped"); ) {
    if (Date.now() > end) throw new Error(`no dropped-call line on stderr: ${stderr.slice(0, 400)}`);
    await pause(20);
  }
  const dropped = stderr.split("\n").filter((line) => line.includes("IPC call dropped"));
  assert.equal(dropped.length, 1, dropped.join("\n"));
  assert.ok(dropped[0].length <= 160, `dropped-call line of ${dropped[0].length} characters`);
  assert.ok(!/k{17}/.test(stderr), "more than a short prefix of the received key was logged");
  // The invoke key is 32 lower-case hex digits; nothing like it may be logged.
  assert.ok(!/[0-9a-f]{32}/.test(stderr), "an invoke key was logged");
  console.log("ipc mends e2e: ok");
} finally {
  if (session) await request("DELETE", `/session/${session}`).catch(() => {});
  driver.kill("SIGTERM");
  // The application inherits the pipe; never wait for it to close.
  driver.stderr.destroy();
  rmSync(root, { recursive: true, force: true });
}
process.exit(0);
