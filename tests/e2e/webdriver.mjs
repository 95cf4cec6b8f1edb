// What the end-to-end scripts share: a private XDG folder pair for one run,
// WebKitWebDriver on a free loopback port (plain HTTP, W3C WebDriver), and
// launches of the real orvo-plen as driver sessions whose page is reached
// through the injected IPC bridge. Nothing here sleeps for a guessed time:
// every wait polls a condition up to a deadline.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const deadline = (ms) => Date.now() + ms;
export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it answers something other than undefined.
export async function until(what, probe, ms = 15000) {
  let last;
  for (const end = deadline(ms); ; ) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await pause(50);
  }
}

// A temporary root with a private XDG_CONFIG_HOME and XDG_RUNTIME_DIR, and
// the environment that points the application at them.
export function privateEnvironment(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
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
  return { root, configHome, runtimeDir, dataDir: join(configHome, "com.orvo.plen"), env };
}

const freePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// Starts WebKitWebDriver and waits until it is ready. The application is the
// driver's child and writes to the driver's standard error: with
// `captureStderr` it is collected (and still shown) for the script to read.
export async function startDriver(env, { captureStderr = false } = {}) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env,
    stdio: ["ignore", "inherit", captureStderr ? "pipe" : "inherit"],
  });
  let stderr = "";
  if (captureStderr) {
    driver.stderr.setEncoding("utf8");
    driver.stderr.on("data", (chunk) => {
      stderr += chunk;
      process.stderr.write(chunk);
    });
  }
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
    return json.value;
  };
  const handle = {
    request,
    stderr: () => stderr,
    stop: () => {
      driver.kill("SIGTERM");
      // The application inherits the pipe; never wait for it to close.
      if (captureStderr) driver.stderr.destroy();
    },
  };
  try {
    await until("WebKitWebDriver", async () => ((await request("GET", "/status")).ready ? true : undefined));
  } catch (error) {
    handle.stop();
    throw error;
  }
  return handle;
}

// One launch of the application, driven through one WebDriver session, once
// the page of the embedded front-end is shown.
export async function launch(driver, executable) {
  const { request } = driver;
  const created = await request("POST", "/session", {
    capabilities: {
      alwaysMatch: { "webkitgtk:browserOptions": { binary: executable, args: ["--automation"] } },
    },
  });
  const id = created.sessionId;
  const at = (path) => `/session/${id}${path}`;
  const session = {
    id,
    at,
    run: (script, args = []) => request("POST", at("/execute/sync"), { script, args }),
    // `script` ends by calling done(value).
    runAsync: (script, args = []) =>
      request("POST", at("/execute/async"), {
        script: `const done = arguments[arguments.length - 1];\n${script}`,
        args,
      }),
    // A command through the page's bridge: {ok: true, value} or {ok: false, error}.
    call: (command, args) =>
      request("POST", at("/execute/async"), {
        script: `const done = arguments[arguments.length - 1];
          window.__orvoIpc.invoke(arguments[0], arguments[1]).then(
            (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        args: [command, args],
      }),
    handle: () => request("GET", at("/window")),
    switchTo: (handle) => request("POST", at("/window"), { handle }),
    newWindow: () => request("POST", at("/window/new"), { type: "window" }),
    close: () => request("DELETE", `/session/${id}`),
  };
  try {
    await until("the page of the embedded front-end", async () =>
      (await request("GET", at("/title"))) === "Orvo Plen" ? true : undefined,
    );
  } catch (error) {
    await session.close().catch(() => {});
    throw error;
  }
  return session;
}
