// What the end-to-end scripts share: a private XDG folder pair for one run,
// WebKitWebDriver on a free loopback port (plain HTTP, W3C WebDriver),
// launches of the real orvo-plen as driver sessions whose page is reached
// through the injected IPC bridge, and (withElements) elements, keys,
// pointer actions, window screenshots, the command log and store queries. Nothing here sleeps for a guessed time:
// every wait polls a condition up to a deadline, and a wait that runs out
// leaves what the run looked like at that moment beside the artifacts.
import { AsyncLocalStorage } from "node:async_hooks";
import { execFile, spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

// Every deadline here is multiplied by the machine's factor: the larger of
// the one scripts/test.sh sets from the core count and the load as the run
// begins (ORVO_TEST_TIME_SCALE, 1 when unset) and one from the load as the
// deadline is set, since a machine can get busier while the run goes on; a
// wait (`until`) reads the load again when its deadline comes and waits on
// if the machine got busier meanwhile. A deadline bounds how long a failure
// takes to show, never how fast a step must be, so a busy machine gets longer
// ones.
const runScale = Math.max(1, Number(process.env.ORVO_TEST_TIME_SCALE) || 1);
export const timeScale = () => Math.max(runScale, 1 + Math.floor(loadavg()[0] / availableParallelism()));
export const scaled = (ms) => ms * timeScale();
export const deadline = (ms) => Date.now() + scaled(ms);
export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A wait that lasts longer than this is named in the output as it goes on, so
// that a scenario stopped from outside (ctest's timeout) shows where it was.
const kSlowWaitMs = 10000;

// ---- Evidence at a timeout. Whatever can tell where a run stood registers a
// source (addEvidence): the driver the application's standard error, its
// diagnostics, its threads and a screenshot of its window; a session the
// page; the doubles their request logs. The first wait to run out saves every
// source into one new folder, "timeouts/<scenario>-<time>" in the artifacts
// folder (the one a scenario gave withElements, else ORVO_E2E_ARTIFACTS, else
// "e2e-artifacts" in the working directory), and its error names each file.
// A wait inside another wait's probe leaves that to the outer one, which
// either succeeds on a later try or runs out itself.
const evidenceSources = new Set();
const insideWait = new AsyncLocalStorage();
let evidenceFolder = process.env.ORVO_E2E_ARTIFACTS || join(process.cwd(), "e2e-artifacts");
let evidenceCount = 0;

// Registers `save(folder)`, which writes its files into `folder` and answers
// their names; answers the function that removes it again.
export function addEvidence(save) {
  const source = { save };
  evidenceSources.add(source);
  return () => evidenceSources.delete(source);
}

// Runs a program for a source without blocking the others: its standard
// output, or throws with its standard error once it fails or `ms` pass.
function runFor(program, args, { env, ms = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { env, timeout: scaled(ms), maxBuffer: 64 * 1024 * 1024, encoding: "utf8" }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${basename(program)}: ${(stderr || error.message).trim().slice(0, 500)}`));
      else resolve(stdout);
    });
  });
}

// Copies the files of `names` in `from` that exist into `folder` with `prefix`; answers the names written.
export function copyPresent(from, names, folder, prefix) {
  const written = [];
  for (const name of names) {
    const source = join(from, name);
    if (!existsSync(source)) continue;
    copyFileSync(source, join(folder, `${prefix}${name}`));
    written.push(`${prefix}${name}`);
  }
  return written;
}

async function saveEvidence(what) {
  const scenario = basename(process.argv[1] ?? "scenario").replace(/\.[^.]*$/, "");
  const stamp = new Date().toISOString().replace(/[:.]/g, "-");
  const folder = join(evidenceFolder, "timeouts", `${scenario}-${stamp}-${(evidenceCount += 1)}`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "timed-out.txt"), `${what}\n`);
  // Named at once: a scenario stopped from outside while this runs still says where to look.
  console.log(`${what}; saving what the run looks like into ${folder}`);
  // Every source at once, each bounded by its own deadlines; a failing one is named, not fatal.
  const results = await insideWait.run("evidence", () =>
    Promise.allSettled([...evidenceSources].map(async (source) => source.save(folder))),
  );
  const names = ["timed-out.txt"];
  for (const result of results) {
    if (result.status === "fulfilled") names.push(...result.value);
    else names.push(`(not saved: ${result.reason?.message ?? result.reason})`);
  }
  return `\nsaved at the timeout in ${folder}: ${names.join(", ")}`;
}

// The error of a timeout, with the evidence saved unless an outer wait will do that.
async function timedOut(message) {
  if (insideWait.getStore() !== undefined) return new Error(message);
  let saved;
  try {
    saved = await saveEvidence(message);
  } catch (error) {
    saved = `\n(nothing saved at the timeout: ${error.message})`;
  }
  return new Error(`${message}${saved}`);
}

// Polls `probe` until it answers something other than undefined. A wait
// whose running out the caller expects and handles (a short first try before
// another way) passes `evidence: false` and saves nothing when it does.
export async function until(what, probe, ms = 30000, { evidence = true } = {}) {
  let last;
  const start = Date.now();
  let reported = start;
  for (let end = deadline(ms); ; ) {
    try {
      const value = await insideWait.run("wait", probe);
      if (value !== undefined) {
        if (reported !== start) console.log(`waited ${((Date.now() - start) / 1000).toFixed(1)} s for ${what}`);
        return value;
      }
    } catch (error) {
      last = error;
    }
    // The deadline follows the load the wait meets: a machine that got
    // busier since the wait began moves it on.
    if (Date.now() > end) end = Math.max(end, start + scaled(ms));
    if (Date.now() > end) {
      const message = `timed out waiting for ${what}${last ? `: ${last.message}` : ""}`;
      throw evidence ? await timedOut(message) : new Error(message);
    }
    if (Date.now() - reported >= kSlowWaitMs) {
      reported = Date.now();
      console.log(`still waiting for ${what} after ${((reported - start) / 1000).toFixed(0)} s${last ? ` (${last.message})` : ""}`);
    }
    await pause(50);
  }
}

// A temporary root with a private XDG_CONFIG_HOME and XDG_RUNTIME_DIR, and
// the environment that points the application at them. The root lies in
// `parent` (the temporary directory unless given); the sockets the
// application makes in XDG_RUNTIME_DIR need the whole path within 107 bytes.
export function privateEnvironment(prefix, parent = tmpdir()) {
  const root = mkdtempSync(join(parent, prefix));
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

// The processes below `pid`, parents before their children.
function descendants(pid) {
  const rows = spawnSync("ps", ["-eo", "pid=,ppid="], { encoding: "utf8" })
    .stdout.split("\n")
    .map((line) => line.trim().split(/\s+/).map(Number))
    .filter((row) => row.length === 2);
  const found = [];
  for (let next = [pid]; next.length > 0; ) {
    next = rows.filter(([, parent]) => next.includes(parent)).map(([child]) => child);
    found.push(...next);
  }
  return found;
}

// The command line of process `pid` as one text; empty once it is gone.
const commandLine = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim();
  } catch {
    return "";
  }
};

// Every thread's stack of process `pid` as gdb prints them; what it printed
// so far, with a note, when it failed or ran out of time.
const threadsOf = (pid) =>
  new Promise((resolve) => {
    const args = ["-p", String(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread apply all bt"];
    execFile("gdb", args, { timeout: scaled(30000), maxBuffer: 64 * 1024 * 1024, encoding: "utf8" }, (error, stdout, stderr) => {
      resolve(error ? `${stdout}\n(gdb: ${error.killed ? "ran out of time" : error.message}; ${stderr.trim().slice(0, 500)})\n` : stdout);
    });
  });

let driverCount = 0;
const kWindowScreenshot = fileURLToPath(new URL("./window_screenshot.py", import.meta.url));

// Starts WebKitWebDriver and waits until it is ready. The application is the
// driver's child and writes to the driver's standard error, which is
// collected (and still shown) for the script to read (`stderr()`) and for the
// evidence at a timeout, with the application's diagnostics files (in the
// data folder `env` names), a screenshot of its window and its threads and
// those of its web process as gdb prints them.
export async function startDriver(env) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "pipe"] });
  let stderr = "";
  driver.stderr.setEncoding("utf8");
  driver.stderr.on("data", (chunk) => {
    stderr += chunk;
    process.stderr.write(chunk);
  });
  const base = `http://127.0.0.1:${port}`;
  // A session's creation starts the application, which a loaded machine may
  // take a while to do; every other call gets 30 s. A call the driver did not
  // answer in time, and a script the page did not finish within the driver's
  // own limit, are timeouts like a wait that ran out.
  const request = async (method, path, body, ms = 30000) => {
    let response;
    let json;
    try {
      response = await fetch(base + path, {
        method,
        headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(scaled(ms)),
      });
      json = await response.json();
    } catch (error) {
      if (error.name === "TimeoutError") throw await timedOut(`${method} ${path}: no answer from the driver within ${scaled(ms) / 1000} s`);
      throw error;
    }
    if (!response.ok) {
      const message = `${method} ${path}: ${JSON.stringify(json)}`;
      throw json?.value?.error === "script timeout" ? await timedOut(message) : new Error(message);
    }
    return json.value;
  };
  const label = (driverCount += 1) === 1 ? "app" : `app${driverCount}`;
  const dataDir = env.XDG_CONFIG_HOME ? join(env.XDG_CONFIG_HOME, "com.orvo.plen") : null;
  const removeEvidence = addEvidence(async (folder) => {
    const written = [];
    writeFileSync(join(folder, `${label}-stderr.txt`), stderr);
    written.push(`${label}-stderr.txt`);
    if (dataDir) written.push(...copyPresent(dataDir, ["diagnostics.previous.jsonl", "diagnostics.jsonl"], folder, `${label}-`));
    const below = descendants(driver.pid);
    const application = below.find((pid) => commandLine(pid).includes("--automation"));
    const web = below.filter((pid) => commandLine(pid).includes("WebKitWebProcess"));
    const screenshot = `${label}-window.png`;
    try {
      await runFor("/usr/bin/python3", [kWindowScreenshot, "--pid", String(application ?? 0), join(folder, screenshot)], { env });
      written.push(screenshot);
    } catch (error) {
      written.push(`(no ${screenshot}: ${error.message})`);
    }
    // After the screenshot, since gdb stops a process while it reads its threads.
    const processes = [["threads", application], ...web.map((pid, i) => [`web-process${i ? i + 1 : ""}-threads`, pid])];
    const dumps = await Promise.all(
      processes
        .filter(([, pid]) => pid !== undefined)
        .map(async ([name, pid]) => {
          const file = `${label}-${name}.txt`;
          const text = await threadsOf(pid);
          writeFileSync(join(folder, file), `${commandLine(pid)}\n\n${text}`);
          return file;
        }),
    );
    return [...written, ...dumps];
  });
  const handle = {
    request,
    stderr: () => stderr,
    stop: () => {
      removeEvidence();
      // Deleting a session ends the application the driver started. When that
      // did not happen (a call that failed or timed out on a busy machine), the
      // application would outlive its driver as an orphan that keeps the data
      // folder's lock: it is ended as the driver ends it, with SIGKILL.
      for (const pid of descendants(driver.pid)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      driver.kill("SIGTERM");
      // The application inherits the pipe; never wait for it to close.
      driver.stderr.destroy();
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
// the page of the embedded front-end is shown; `args` follow "--automation"
// on its command line (Markdown files to open).
export async function launch(driver, executable, { args = [] } = {}) {
  const { request } = driver;
  const started = Date.now();
  const created = await request(
    "POST",
    "/session",
    { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: executable, args: ["--automation", ...args] } } } },
    90000,
  );
  if (Date.now() - started >= kSlowWaitMs) console.log(`the driver session took ${((Date.now() - started) / 1000).toFixed(1)} s to start`);
  const id = created.sessionId;
  const at = (path) => `/session/${id}${path}`;
  // The driver's own limit on a script (30 s by default) grows with the
  // machine's factor, like every other deadline here.
  await request("POST", at("/timeouts"), { script: scaled(30000) });
  const session = {
    id,
    at,
    request,
    run: (script, args = []) => request("POST", at("/execute/sync"), { script, args }),
    // Runs `script` until it answers something: WebDriver answers null for a script's
    // undefined, so both mean "not yet".
    untilRun: (what, script, args = [], ms) => until(what, async () => (await session.run(script, args)) ?? undefined, ms),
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
    // Accepts the open user prompt (a confirmation the page asked for).
    acceptAlert: () => request("POST", at("/alert/accept"), {}),
    // Ending the session is clean-up, also after a failure: its own timeout saves nothing.
    close: () => {
      removePage();
      return insideWait.run("closing", () => request("DELETE", `/session/${id}`));
    },
  };
  // The page as it stands (cut at a few megabytes: a big document's page is
  // larger), and what its markup does not hold: the fields' current values
  // and the focused element.
  const removePage = addEvidence(async (folder) => {
    const file = `page-${id.slice(0, 8)}`;
    const page = await request(
      "POST",
      at("/execute/sync"),
      {
        script: `const describe = (node) => node && (node.id ? "#" + node.id : node.tagName.toLowerCase() + (node.className ? "." + String(node.className).split(" ").join(".") : ""));
          return {
            html: document.documentElement.outerHTML.slice(0, 4000000),
            state: {
              url: location.href,
              focused: describe(document.activeElement),
              fields: [...document.querySelectorAll("input, textarea, select")].map((node) => ({ field: describe(node), value: node.value.slice(0, 2000), disabled: node.disabled })),
            },
          };`,
        args: [],
      },
      10000,
    );
    writeFileSync(join(folder, `${file}.html`), page.html);
    writeFileSync(join(folder, `${file}.json`), `${JSON.stringify(page.state, null, 2)}\n`);
    return [`${file}.html`, `${file}.json`];
  });
  try {
    await until(
      "the page of the embedded front-end",
      async () => ((await request("GET", at("/title"))) === "Orvo Plen" ? true : undefined),
      60000,
    );
  } catch (error) {
    await session.close().catch(() => {});
    throw error;
  }
  return session;
}

// ---- Elements, keys, pointer actions, screenshots and the store: what the
// scenario scripts repeat, over plain W3C WebDriver.

const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// W3C key codes of the keys the scripts press.
export const Keys = Object.freeze({
  Enter: "\uE007",
  Escape: "\uE00C",
  Tab: "\uE004",
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  ArrowDown: "\uE015",
  ArrowUp: "\uE013",
  ArrowLeft: "\uE012",
  ArrowRight: "\uE014",
  Backspace: "\uE003",
  // Releases every modifier key held down earlier in the same text.
  Null: "\uE000",
  End: "\uE010",
  Home: "\uE011",
});

// Adds to a session: elements by CSS selector (waiting until one is there),
// clicks, typing, key chords and pointer drags as input actions, a
// screenshot of the window as the X server shows it, and the application's
// command log.
export function withElements(session, { env, artifacts } = {}) {
  if (artifacts) evidenceFolder = artifacts;
  const { request, at } = { request: session.request, at: session.at };
  const element = (found) => found[kElementKey];
  // The element scrolled into view and its centre in viewport coordinates.
  const centre = (id) =>
    session.run(
      `arguments[0].scrollIntoView({ block: "nearest" });
       const r = arguments[0].getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      [{ [kElementKey]: id }],
    );
  const extra = {
    // The first element matching `css`, waited for; `text` narrows to one whose text is exactly that.
    find: (css, { text, ms } = {}) =>
      until(
        `an element ${css}${text === undefined ? "" : ` reading “${text}”`}`,
        async () => {
          const found = await session.run(
            `const all = [...document.querySelectorAll(arguments[0])];
             return all.find((node) => arguments[1] === null || node.textContent.trim() === arguments[1]) ?? null;`,
            [css, text ?? null],
          );
          return found ? element(found) : undefined;
        },
        ms,
      ),
    // Every element's text for `css`, now.
    texts: (css) =>
      session.run(`return [...document.querySelectorAll(arguments[0])].map((node) => node.textContent.trim());`, [css]),
    // Scrolled into view first: the driver does not scroll a nested scrolling box (the sidebar) itself.
    // A click that another element intercepted (a notice or a dialog still fading out over the
    // target) did not happen, so it is tried again until the target is free.
    click: async (id) => {
      let answer;
      let failure;
      await until(`a click on ${id}`, async () => {
        await session.run("arguments[0].scrollIntoView({ block: 'nearest' });", [{ [kElementKey]: id }]);
        try {
          answer = await request("POST", at(`/element/${id}/click`), {});
        } catch (error) {
          if (error.message.includes('"element click intercepted"')) throw error;
          failure = error;
        }
        return true;
      });
      if (failure) throw failure;
      return answer;
    },
    // Opens the document titled `title` from the sidebar, imported first when
    // `markdown` is given, and waits for `ready` in the editor (nothing when
    // null). The list reorders while the previous document's edits are saved,
    // so its row is clicked until the title shows.
    openDocument: async (title, { markdown, ready = ".block-editor [data-block-id]" } = {}) => {
      if (markdown !== undefined) {
        const created = await session.call("import_markdown", { title, markdown });
        if (!created.ok) throw new Error(`import of “${title}”: ${JSON.stringify(created)}`);
        await session.run("window.dispatchEvent(new Event('focus')); return true;");
      }
      await until(`“${title}” open`, async () => {
        const shown = await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
        if (shown === title) return true;
        await extra.click(await extra.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: title }));
        await pause(300);
        return undefined;
      });
      if (ready !== null) await extra.find(ready);
    },
    // Waits until the caret is in the block `blockId` and the block takes
    // typing (the editor is disabled while a structural operation runs).
    takesTyping: (what, blockId) =>
      until(what, async () =>
        (await session.run(
          `const node = document.activeElement;
           return node?.closest("[data-block-id]")?.dataset.blockId === arguments[0] && node.getAttribute("contenteditable") === "true";`,
          [blockId],
        ))
          ? true
          : undefined,
      ),
    type: (id, text) => request("POST", at(`/element/${id}/value`), { text }),
    // Types `text` as real key events at the caret, in one batch (each
    // character a key value: a letter or one of `Keys`), `gap` ms apart.
    press: async (text, gap = 0) => {
      const actions = [];
      for (const value of text) {
        actions.push({ type: "keyDown", value }, { type: "keyUp", value });
        if (gap > 0) actions.push({ type: "pause", duration: gap });
      }
      await request("POST", at("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
    },
    // Focuses an editable element (a block's text, a table cell) with the
    // caret at its end, as a click there would; a row far from the stage is
    // scrolled to first, as a person does before clicking.
    caretAtEnd: async (css) => {
      await session.run(
        `if (document.querySelector(arguments[0])) return true;
         const row = document.querySelector('[data-block-id="' + (arguments[0].match(/data-block-id="([^"]+)"/)?.[1] ?? "") + '"]');
         row?.scrollIntoView({ block: "center" });
         return true;`,
        [css],
      );
      await extra.find(css);
      await session.run(
        `const node = document.querySelector(arguments[0]);
         node.focus();
         const range = document.createRange();
         range.selectNodeContents(node);
         range.collapse(false);
         getSelection().removeAllRanges();
         getSelection().addRange(range);
         return true;`,
        [css],
      );
    },
    // The text a block shows, or null when it is not on the page.
    blockText: (blockId) =>
      session.run(`return document.querySelector(arguments[0])?.textContent ?? null;`, [blockTextBox(blockId)]),
    // Leaves the block the caret is in, as a click on the title does.
    leaveBlock: async () => extra.click(await extra.find('textarea[aria-label="文档标题"]')),
    // The error banner's message and the save state, or null when none shows.
    bannerText: () => session.run(`return document.querySelector(".error-banner span")?.textContent ?? null;`),
    saveStateText: () => session.run(`return document.querySelector(".save-state")?.textContent ?? null;`),
    // Empties a field as a person does: its text selected and deleted with
    // keys, so the page's own input handling sees the change; waits until the
    // field reads empty. (WebDriver's Element Clear sets the value behind the
    // page's back: a page that keeps the value in its own state puts the old
    // text back at its next render, and the keys typed next land after it.)
    clear: async (id) => {
      await request("POST", at(`/element/${id}/value`), { text: `${Keys.Control}a${Keys.Null}${Keys.Backspace}` });
      await until("the field emptied", async () =>
        (await session.run("return arguments[0].value;", [{ [kElementKey]: id }])) === "" ? true : undefined,
      );
    },
    // Presses `key` while `modifiers` are held, as one chord.
    chord: (modifiers, key) =>
      request("POST", at("/actions"), {
        actions: [
          {
            type: "key",
            id: "keyboard",
            actions: [
              ...modifiers.map((value) => ({ type: "keyDown", value })),
              { type: "keyDown", value: key },
              { type: "keyUp", value: key },
              ...[...modifiers].reverse().map((value) => ({ type: "keyUp", value })),
            ],
          },
        ],
      }),
    // Clicks an element with modifier keys held.
    clickWith: async (modifiers, id) => {
      const rect = await centre(id);
      await request("POST", at("/actions"), {
        actions: [
          // The keys go down a tick before the pointer moves and up a tick after it is released.
          {
            type: "key",
            id: "keyboard",
            actions: [
              ...modifiers.map((value) => ({ type: "keyDown", value })),
              ...Array.from({ length: 4 }, () => ({ type: "pause" })),
              ...modifiers.map((value) => ({ type: "keyUp", value })),
            ],
          },
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              ...modifiers.map(() => ({ type: "pause" })),
              { type: "pointerMove", x: rect.x, y: rect.y, origin: "viewport" },
              { type: "pointerDown", button: 0 },
              { type: "pointerUp", button: 0 },
            ],
          },
        ],
      });
      await request("DELETE", at("/actions"));
    },
    // The pointer moved over the element's centre and left there, as a person
    // points at a block before its gutter's buttons show.
    hover: async (id) => {
      const { x, y } = await centre(id);
      await request("POST", at("/actions"), {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", x, y, origin: "viewport" }] }],
      });
    },
    // A primary-button drag from one viewport point to another, in `steps` moves.
    drag: async (from, to, steps = 8) => {
      const moves = [];
      for (let step = 1; step <= steps; step += 1) {
        moves.push({
          type: "pointerMove",
          duration: 20,
          x: Math.round(from.x + ((to.x - from.x) * step) / steps),
          y: Math.round(from.y + ((to.y - from.y) * step) / steps),
          origin: "viewport",
        });
      }
      await request("POST", at("/actions"), {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              { type: "pointerMove", x: from.x, y: from.y, origin: "viewport" },
              { type: "pointerDown", button: 0 },
              ...moves,
              { type: "pointerUp", button: 0 },
            ],
          },
        ],
      });
      await request("DELETE", at("/actions"));
    },
    // The names of the commands this page sent (the automation bridge's log).
    sentCommands: () => session.run("return window.__orvoIpcSentCommands();"),
    // Holds back the page's answer to the next `count` calls of `command`: each call goes to the
    // native side as always and is carried out there, but the page hears its answer only once
    // `releaseAnswers` is called. A wait the page has to sit through then lasts exactly as long
    // as the scenario says, whatever the machine's speed: the keys and presses made meanwhile
    // reach the page while the page still waits, on a fast machine and on a busy one alike.
    // (The bridge reads the message handler's `postMessage` at each call, so a wrapper put on
    // the handler sees every call; the bridge itself stays frozen.)
    holdAnswers: (command, count = 1) => gateCommands(session, [command], "answer", count),
    // Holds back every call of `commands` themselves, in the order the page makes them, until
    // `releaseAnswers`: none reaches the native side before it, nor overtakes another.
    holdCalls: (commands) => gateCommands(session, commands, "call", null),
    // How many calls or answers the gate holds back now.
    heldAnswers: () => session.run("return window.webkit.messageHandlers.orvoIpc.__orvoGate?.held.length ?? 0;"),
    // Lets everything held through, in the order the calls were made, and ends each `holdCalls`
    // that has held a call; answers how many were held.
    releaseAnswers: () =>
      session.run(
        `const gate = window.webkit.messageHandlers.orvoIpc.__orvoGate;
         if (!gate) return 0;
         for (const [command, rule] of gate.rules) if (rule.mode === "call" && rule.held > 0) gate.rules.delete(command);
         const held = gate.held.splice(0);
         for (const resolve of held) resolve();
         return held.length;`,
      ),
    // A PNG of the window in `artifacts`, once two more frames were painted
    // with every font loaded. (WebDriver's own screenshot command does not
    // answer for these web views under Xvfb.)
    screenshot: async (name, title = "Orvo Plen") => {
      await session.runAsync(
        "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
      );
      const path = join(artifacts, name);
      const saved = spawnSync("/usr/bin/python3", [kWindowScreenshot, title, path], { env, encoding: "utf8", timeout: scaled(30000) });
      if (saved.status !== 0) throw new Error(`screenshot ${name}: ${saved.error?.message ?? saved.stderr}`);
      return path;
    },
  };
  return Object.assign(session, extra);
}

/**
 * Puts the gate of `holdAnswers` and `holdCalls` on the page's message handler (once) and adds
 * its rules: the next `count` calls of each command (null: every call) are held back, the call itself ("call") or
 * its answer ("answer"), until the scenario lets them through.
 */
function gateCommands(session, commands, mode, count) {
  return session.run(
    `const handler = window.webkit.messageHandlers.orvoIpc;
     if (!handler.__orvoGate) {
       const post = handler.postMessage;
       const gate = { rules: new Map(), held: [] };
       handler.__orvoGate = gate;
       handler.postMessage = function (message) {
         const rule = gate.rules.get(message.command);
         if (!rule || rule.left === 0) return post.call(handler, message);
         rule.left -= 1;
         rule.held += 1;
         const released = new Promise((resolve) => gate.held.push(resolve));
         if (rule.mode === "call") return released.then(() => post.call(handler, message));
         const answer = post.call(handler, message);
         // The answer is taken up later; a refusal meanwhile is not an unhandled one.
         answer.catch(() => undefined);
         return released.then(() => answer);
       };
     }
     for (const command of arguments[0]) handler.__orvoGate.rules.set(command, { mode: arguments[1], left: arguments[2] ?? Infinity, held: 0 });
     return true;`,
    [commands, mode, count],
  );
}

// The selector of a block's text.
export const blockTextBox = (blockId) => `[data-block-id="${blockId}"] [role="textbox"]`;

// `text` as an SQL string literal.
export const sqlString = (text) => `'${text.replaceAll("'", "''")}'`;

// Rows of a query on an SQLite file, read with the sqlite3 command-line shell
// (read-only, so the running application's file is never changed).
export function storeQuery(database, sql) {
  const result = spawnSync("sqlite3", ["-readonly", "-json", database, sql], { encoding: "utf8", timeout: scaled(30000) });
  if (result.status !== 0) throw new Error(`sqlite3: ${result.error?.message ?? result.stderr}`);
  return result.stdout.trim() === "" ? [] : JSON.parse(result.stdout);
}

// Waits until the launch that held the data folder's instance lock has exited.
export async function waitForExit(dataDir, ms = 15000) {
  const lock = join(dataDir, ".app-instance.lock");
  await until(
    "the previous launch to exit",
    async () => {
      const probe = spawnSync("flock", ["-n", lock, "true"], { timeout: scaled(10000) });
      return probe.status === 0 ? true : undefined;
    },
    ms,
  );
}

// The running application of `executable` launched with `configHome`: the
// `--automation` process whose environment names that data folder.
export function applicationPid(executable, configHome) {
  const wanted = `XDG_CONFIG_HOME=${configHome}`;
  const candidates = spawnSync("pgrep", ["-f", `${executable} --automation`], { encoding: "utf8" })
    .stdout.split("\n")
    .filter(Boolean)
    .map(Number);
  return candidates.find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(wanted);
    } catch {
      return false;
    }
  });
}

// Whether the process `pid` still runs (a zombie not yet reaped counts).
export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Asks the window titled `title` to close, as a window manager's close button does.
export function requestWindowClose(env, title = "Orvo Plen") {
  const script = fileURLToPath(new URL("./window_close_request.py", import.meta.url));
  const sent = spawnSync("/usr/bin/python3", [script, title], { env, encoding: "utf8" });
  if (sent.status !== 0) throw new Error(`close request: ${sent.stderr}`);
}
