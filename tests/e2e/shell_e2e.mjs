// Drives the real orvo-plen through WebKitWebDriver (plain HTTP, W3C
// WebDriver) under the Xvfb display this process was started in:
// reads the page title, calls commands through the page's bridge, checks the
// permission refusal text, and checks that a second launch with a Markdown
// file makes the running instance tell its page.
// Usage: node shell_e2e.mjs PATH_TO_ORVO_PLEN
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const executable = process.argv[2];
const root = mkdtempSync(join(tmpdir(), "orvo-e2e-"));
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
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "inherit"] });
const base = `http://127.0.0.1:${port}`;

async function request(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
  return json.value;
}

let session;
try {
  // Wait for the driver to listen (polling a condition, not a timing guess).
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
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: executable, args: ["--automation"] },
      },
    },
  });
  session = created.sessionId;
  const at = (path) => `/session/${session}${path}`;

  // The page of the embedded front-end.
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

  assert.deepEqual(await call("main_startup_shell_ready", {}), { ok: true, value: null });
  assert.deepEqual(await call("sync_main_window_traffic_lights", { zoomFactor: 1.25 }), { ok: true, value: null });
  assert.deepEqual(await call("sync_main_window_traffic_lights", { zoomFactor: "large" }), {
    ok: false,
    error: 'invalid args `zoomFactor` for command `sync_main_window_traffic_lights`: invalid type: string "large", expected f64',
  });
  assert.deepEqual(await call("sync_main_window_traffic_lights", { zoomFactor: 2 }), {
    ok: false,
    error: { code: "INVALID_ZOOM_FACTOR", message: "无法同步窗口标题栏位置。" },
  });
  // The main window has no permission for the quick-capture panel's handshake.
  assert.deepEqual(await call("quick_capture_renderer_ready", {}), {
    ok: false,
    error: "Command quick_capture_renderer_ready not allowed by ACL",
  });
  assert.deepEqual(await call("bootstrap_workspace", {}), { ok: false, error: "Command bootstrap_workspace not found" });

  const secure = await request("POST", at("/execute/sync"), {
    script: "return [window.isSecureContext, typeof crypto.subtle, typeof crypto.randomUUID];",
    args: [],
  });
  assert.deepEqual(secure, [true, "object", "function"]);

  // A second launch with a Markdown file hands over and reaches this page.
  await request("POST", at("/execute/sync"), {
    script: `window.__e2eEvents = [];
      window.__orvoIpc.listen("system-open-markdown", (event) => window.__e2eEvents.push(event.event));
      return true;`,
    args: [],
  });
  const markdown = join(root, "note.md");
  writeFileSync(markdown, "# note\n");
  const second = spawnSync(executable, [markdown], { env, timeout: 10000 });
  assert.equal(second.status, 0, `second launch: ${second.stderr}`);
  for (const end = deadline(10000); ; ) {
    const events = await request("POST", at("/execute/sync"), {
      script: "return window.__e2eEvents;",
      args: [],
    });
    if (events.includes("system-open-markdown")) break;
    if (Date.now() > end) throw new Error("the running instance did not announce the opened file");
    await pause(50);
  }
  console.log("shell e2e: ok");
} finally {
  if (session) await request("DELETE", `/session/${session}`).catch(() => {});
  driver.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
