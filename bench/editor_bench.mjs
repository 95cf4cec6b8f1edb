// Typing into a long document with the real orvo-plen: a 10,000-block
// document is imported and opened, then 20 times a block gets one typed
// character (real key events through WebKitWebDriver) and focus leaves it, so
// that the editor commits it with "update_block". The application runs in an
// interactive performance-sampling session; its "editorInput" (input to the
// paint after it) and "autosave" (commit start to the paint after the stored
// answer) samples are read back from the session's output. Beside them: the
// save's own "update_block" as the page's bridge sees it (the message posted
// to the shell until its answer's text arrives: the native side's and the
// transfer's share of "autosave"), a bare one-row UPDATE + commit on the same
// store file, with the store's settings (WAL, synchronous NORMAL), timed by
// Python's sqlite3 module, and "update_block" called by script through the
// page's bridge, after a "get_document" and a second apart. The yardstick for typing, in the same
// run and alternating round by round: a bare WebKitGTK page of 10,000
// contenteditable paragraphs in MiniBrowser (driven by a second
// WebKitWebDriver), where one typed character is timed the same way, from its
// beforeinput to the second animation frame after its input event.
// Run by hand under a display (never by CI):
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/editor_bench.mjs build/desktop/orvo-plen
import { spawnSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until, waitForExit, withElements } from "../tests/e2e/webdriver.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node bench/editor_bench.mjs PATH_TO_ORVO_PLEN");
const kBlocks = 10000;
const kRounds = Number(process.env.ORVO_BENCH_ROUNDS ?? 20);
// The sampling session keeps at most 20 samples of a metric.
assert.ok(kRounds >= 1 && kRounds <= 20, "ORVO_BENCH_ROUNDS is 1 to 20");
const kSession = "0e0e0e0e0e0e";
const kMiniBrowser = process.env.ORVO_BENCH_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const run = (command, args) => {
  const result = spawnSync(command, args, { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command}: ${result.stderr}`);
  return result.stdout;
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const base = privateEnvironment("orvo-bench-editor-");
const sessionDir = join(base.runtimeDir, `orvo-plen-performance-${kSession}`);
run("install", ["-d", "-m", "0700", sessionDir]);
const appData = join(sessionDir, "app-data");
run("install", ["-d", "-m", "0700", appData]);
const output = join(sessionDir, "events.jsonl");
run("install", ["-m", "0600", "/dev/null", output]);
const env = {
  ...base.env,
  ORVO_PLEN_PERFORMANCE_SESSION: kSession,
  ORVO_PLEN_PERFORMANCE_MODE: "interactive",
  ORVO_PLEN_PERFORMANCE_OUTPUT: output,
  ORVO_PLEN_PERFORMANCE_APP_DATA: appData,
};
const samples = (metric) =>
  readFileSync(output, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((line) => line.metric === metric)
    .map((line) => line.durationMs);

let driver;
let session;
let bareDriver;
let barePage;
try {
  driver = await startDriver(env);
  session = withElements(await launch(driver, executable), { env });
  await session.find(".workspace-shell", { ms: 30000 });
  const markdown = Array.from({ length: kBlocks }, (_, index) => `第 ${index + 1} 段 paragraph text`).join("\n\n");
  const imported = await session.call("import_markdown", { title: "长文档", markdown });
  assert.equal(imported.ok, true, JSON.stringify(imported).slice(0, 400));
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await until(
    "the long document open",
    async () => {
      const title = await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
      if (title === "长文档" && (await session.run(`return document.querySelectorAll(".block-editor [role='textbox']").length;`)) === kBlocks)
        return true;
      const row = await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: "长文档", ms: 60000 });
      await session.click(row);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return undefined;
    },
    120000,
  );
  const title = await session.find('textarea[aria-label="文档标题"]');
  // The bridge posts each call to the shell's message handler, looked up at every call: wrapped
  // here, it times each "update_block" from the post to the arrival of its answer's text, before
  // the page parses it.
  await session.run(
    `window.__updateBlockCalls = [];
     const handler = window.webkit.messageHandlers.orvoIpc;
     const post = handler.postMessage.bind(handler);
     handler.postMessage = (message) => {
       if (message.command !== "update_block") return post(message);
       const start = performance.now();
       return post(message).then((answer) => { window.__updateBlockCalls.push(performance.now() - start); return answer; });
     };
     return true;`,
  );
  const saveCalls = [];
  // Two animation frames of the open document with nothing changed: the floor under both samples.
  const idleFrames = [];
  for (let round = 0; round < 5; round += 1)
    idleFrames.push(
      await session.runAsync(
        "const start = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));",
      ),
    );
  // One row's text changed without an input event: the browser's own cost of a change.
  const domChange = [];
  for (let round = 0; round < 5; round += 1)
    domChange.push(
      await session.runAsync(
        `const node = document.querySelectorAll(".block-editor [role='textbox']")[4000 + arguments[0]];
         const start = performance.now(); node.textContent = node.textContent + "y";
         requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));`,
        [round],
      ),
    );
  // The bare page: the same paragraphs, each contenteditable, and nothing else.
  bareDriver = await startDriver(env);
  {
    const created = await bareDriver.request(
      "POST",
      "/session",
      { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: kMiniBrowser, args: ["--automation"] } } } },
      90000,
    );
    const at = (path) => `/session/${created.sessionId}${path}`;
    barePage = {
      at,
      request: bareDriver.request,
      run: (script, args = []) => bareDriver.request("POST", at("/execute/sync"), { script, args }),
      close: () => bareDriver.request("DELETE", at("")),
    };
  }
  await barePage.request("POST", barePage.at("/url"), { url: "about:blank" });
  await barePage.request("POST", barePage.at("/window/rect"), { width: 1320, height: 860 }).catch(() => {});
  await barePage.run(
    `document.open();
     document.write("<!doctype html><meta charset='utf-8'><title>bare</title><body></body>");
     document.close();
     const body = document.body;
     for (let index = 0; index < arguments[0]; index += 1) {
       const paragraph = document.createElement("p");
       paragraph.contentEditable = "true";
       paragraph.textContent = "第 " + (index + 1) + " 段 paragraph text";
       body.append(paragraph);
     }
     window.__typed = [];
     let start;
     document.addEventListener("beforeinput", () => { start = performance.now(); }, true);
     document.addEventListener("input", () => {
       const begun = start;
       requestAnimationFrame(() => requestAnimationFrame(() => window.__typed.push(performance.now() - begun)));
     }, true);
     return true;`,
    [kBlocks],
  );
  const bareTyped = async (round) => {
    await barePage.run(
      `const node = document.querySelectorAll("p")[arguments[0]];
       node.scrollIntoView({ block: "center" });
       node.focus();
       const text = node.lastChild;
       getSelection().setBaseAndExtent(text, text.data.length, text, text.data.length);
       return true;`,
      [5000 + round * 7],
    );
    await barePage.request("POST", barePage.at("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "x" }, { type: "keyUp", value: "x" }] }],
    });
    await until(`bare page sample ${round + 1}`, async () => ((await barePage.run("return window.__typed.length;")) > round ? true : undefined), 30000);
  };
  for (let round = 0; round < kRounds; round += 1) {
    // A block in the middle of the document, a different one each round.
    const index = 5000 + round * 7;
    await session.run(
      `const node = document.querySelectorAll(".block-editor [role='textbox']")[arguments[0]];
       node.scrollIntoView({ block: "center" });
       node.focus();
       const text = node.lastChild;
       getSelection().setBaseAndExtent(text, text.data.length, text, text.data.length);
       return true;`,
      [index],
    );
    await session.request("POST", session.at("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "x" }, { type: "keyUp", value: "x" }] }],
    });
    await until(`editorInput sample ${round + 1}`, async () => (samples("editorInput").length > round ? true : undefined), 30000);
    await session.click(title);
    await until(`autosave sample ${round + 1}`, async () => (samples("autosave").length > round ? true : undefined), 60000);
    saveCalls.push(...(await session.run("return window.__updateBlockCalls.splice(0);")));
    await bareTyped(round);
  }
  const bareInput = await barePage.run("return window.__typed;");
  const input = samples("editorInput");
  const autosave = samples("autosave");
  // An input event dispatched by script: the script's own time, and until two frames after it.
  // After the rounds, so that its inputs (sampled too, up to the session's 20 a metric) and the
  // drafts they leave do not mix with the typed ones.
  const scripted = [];
  for (let round = 0; round < 6; round += 1)
    scripted.push(
      await session.runAsync(
        `const node = document.querySelectorAll(".block-editor [role='textbox']")[3000 + Math.floor(arguments[0] / 2)];
         node.focus(); node.textContent = node.textContent + "z";
         const start = performance.now();
         node.dispatchEvent(new InputEvent("input", { bubbles: true }));
         const script = performance.now() - start;
         requestAnimationFrame(() => requestAnimationFrame(() => done({ script, total: performance.now() - start })));`,
        [round],
      ),
    );
  console.log(`scripted input: ${JSON.stringify(scripted)}`);
  // The bare page's own floor: two animation frames with nothing changed.
  const bareIdleFrames = [];
  for (let round = 0; round < 5; round += 1)
    bareIdleFrames.push(
      await barePage.request("POST", barePage.at("/execute/async"), {
        script:
          "const done = arguments[arguments.length - 1]; const start = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));",
        args: [],
      }),
    );
  await barePage.close().catch(() => {});
  barePage = undefined;
  // "update_block" called by script through the page's bridge, answered with the whole document,
  // timed in the page from the call to its parsed answer. It waits a second after the
  // "get_document" that gives it the block's hash: right after an answer as large the engine's
  // memory for the answer's text is still warm, and the call runs faster than a save's, which
  // follows a second of typing.
  const documentId = (imported.value.document ?? imported.value).id;
  const roundTrips = [];
  let answerBytes = 0;
  for (let round = 0; round < 5; round += 1) {
    const probe = await session.runAsync(
      `(async () => {
         const stored = await window.__orvoIpc.invoke("get_document", { documentId: arguments[0] });
         const block = stored.blocks[2000 + arguments[1]];
         await new Promise((resolve) => setTimeout(resolve, 1000));
         const start = performance.now();
         const answer = await window.__orvoIpc.invoke("update_block",
           { documentId: arguments[0], blockId: block.id, content: block.content + "u", expectedHash: block.contentHash });
         done({ ms: performance.now() - start, bytes: JSON.stringify(answer).length });
       })().catch((error) => done({ error: String(error) }));`,
      [documentId, round],
    );
    assert.ok(probe.ms !== undefined, JSON.stringify(probe));
    roundTrips.push(probe.ms);
    answerBytes = probe.bytes;
  }
  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(appData).catch(() => {});
  const database = join(appData, "profiles", "guest", "workspace.sqlite3");
  const bare = JSON.parse(
    run("python3", [
      "-c",
      `import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA synchronous = NORMAL")
db.execute("CREATE TABLE bench_row (v INTEGER)")
db.execute("INSERT INTO bench_row VALUES (0)")
times = []
for _ in range(${kRounds}):
    start = time.perf_counter()
    db.execute("BEGIN")
    db.execute("UPDATE bench_row SET v = v + 1")
    db.execute("COMMIT")
    times.append((time.perf_counter() - start) * 1000)
print(json.dumps(times))`,
      database,
    ]),
  );
  console.log(`document: ${kBlocks} blocks, ${kRounds} rounds`);
  console.log(`editorInput median: ${median(input).toFixed(1)} ms (min ${Math.min(...input).toFixed(1)}, max ${Math.max(...input).toFixed(1)})`);
  console.log(`autosave median: ${median(autosave).toFixed(1)} ms (min ${Math.min(...autosave).toFixed(1)}, max ${Math.max(...autosave).toFixed(1)})`);
  console.log(
    `bare page, typed character to the second frame, median: ${median(bareInput).toFixed(1)} ms (min ${Math.min(...bareInput).toFixed(1)}, max ${Math.max(...bareInput).toFixed(1)}); editorInput / bare: ${(median(input) / median(bareInput)).toFixed(1)}x`,
  );
  console.log(`bare page, two idle frames median: ${median(bareIdleFrames).toFixed(1)} ms`);
  console.log(`two idle frames median: ${median(idleFrames).toFixed(1)} ms; one row's text changed, two frames: ${median(domChange).toFixed(1)} ms`);
  console.log(`bare one-row UPDATE + commit median: ${median(bare).toFixed(3)} ms`);
  console.log(`autosave by round: ${autosave.map((value) => value.toFixed(0)).join(" ")}`);
  console.log(`the save's own "update_block" by round: ${saveCalls.map((value) => value.toFixed(0)).join(" ")}`);
  console.log(
    `the save's own "update_block" through the bridge median: ${median(saveCalls).toFixed(0)} ms (min ${Math.min(...saveCalls).toFixed(0)}, max ${Math.max(...saveCalls).toFixed(0)}); autosave / it: ${(median(autosave) / median(saveCalls)).toFixed(2)}x`,
  );
  console.log(`"update_block" called by script through the bridge median: ${median(roundTrips).toFixed(0)} ms (answer ${(answerBytes / 1e6).toFixed(1)} MB of JSON)`);
  console.log(`autosave / "update_block" called by script: ${(median(autosave) / median(roundTrips)).toFixed(2)}x`);
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  if (barePage) await barePage.close().catch(() => {});
  if (bareDriver) bareDriver.stop();
  rmSync(base.root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
