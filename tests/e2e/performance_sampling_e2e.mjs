// A measuring harness's sessions with the real orvo-plen under Xvfb and
// openbox: the session directory, its data directory and output file made as
// a harness would (install -d -m 0700, an empty 0600 file); in an interactive
// session the shortcut's panel writes one "quickCapture" sample and a page
// sample of 100 ms reads 100.0; in a warm-start session "startupFirstContent"
// and "warmStartReady" are written once each, in that order, however the page
// reports them. Every line's keys are checked with jq in their written order.
// Typing into a block of the inbox and leaving it writes the editor's
// "editorInput" and "autosave" samples.
// Usage: node performance_sampling_e2e.mjs PATH_TO_ORVO_PLEN
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until, withElements } from "./webdriver.mjs";
import { activateTitled, endProcess, run, startWindowManager, startXterm, visibleWindow, windowPid } from "./x11.mjs";

const executable = process.argv[2];
const kSession = "00ff00ff00ff";

const lines = (file) => readFileSync(file, "utf8").split("\n").filter(Boolean);
const keysOf = (file) => run("jq", ["-c", "keys_unsorted", file]).split("\n").filter(Boolean);

// A session layout inside the private runtime directory, and the environment naming it.
function samplingEnvironment(prefix, mode) {
  const base = privateEnvironment(prefix);
  const sessionDir = join(base.runtimeDir, `orvo-plen-performance-${kSession}`);
  run("install", ["-d", "-m", "0700", sessionDir]);
  run("install", ["-d", "-m", "0700", join(sessionDir, "app-data")]);
  const output = join(sessionDir, "events.jsonl");
  run("install", ["-m", "0600", "/dev/null", output]);
  const env = {
    ...base.env,
    ORVO_PLEN_PERFORMANCE_SESSION: kSession,
    ORVO_PLEN_PERFORMANCE_MODE: mode,
    ORVO_PLEN_PERFORMANCE_OUTPUT: output,
    ORVO_PLEN_PERFORMANCE_APP_DATA: join(sessionDir, "app-data"),
  };
  return { ...base, env, output, appData: join(sessionDir, "app-data") };
}

async function withApplication(environment, body) {
  const driver = await startDriver(environment.env);
  let session;
  try {
    session = withElements(await launch(driver, executable), { env: environment.env });
    const main = await until("the main window", async () => visibleWindow("Orvo Plen"));
    await activateTitled(main, "Orvo Plen");
    await body(session, main);
    const pid = windowPid(main);
    await session.close().catch(() => {});
    session = undefined;
    await endProcess(pid);
  } finally {
    if (session) await session.close().catch(() => {});
    driver.stop();
  }
}

const processes = [];
const roots = [];
try {
  const wm = privateEnvironment("orvo-e2e-sampling-wm-");
  roots.push(wm.root);
  processes.push(await startWindowManager(wm.env));
  const { xterm, window: xtermWindow } = await startXterm(wm.env, "e2e-xterm");
  processes.push(xterm);

  // Interactive: the shortcut's panel and a page sample.
  const interactive = samplingEnvironment("orvo-e2e-sampling-interactive-", "interactive");
  roots.push(interactive.root);
  await withApplication(interactive, async (session, main) => {
    // The workspace first: while the quick-capture panel is open, a main
    // window still starting waits for it to close before it opens the workspace.
    await session.find(".workspace-shell");
    assert.deepEqual(await session.call("performance_sampler_status", {}), {
      ok: true,
      value: { enabled: true, mode: "interactive" },
    });
    assert.deepEqual(await session.call("performance_sampler_record", { metric: "editorInput", durationMs: 100 }), {
      ok: true,
      value: null,
    });
    await activateTitled(xtermWindow, "e2e-xterm");
    run("xdotool", ["key", "ctrl+shift+space"]);
    await until("the quick-capture sample", async () =>
      lines(interactive.output).some((line) => line.includes('"quickCapture"')) ? true : undefined);
    // Typing into a block and leaving it.
    await activateTitled(main, "Orvo Plen");
    const box = await session.find(".block-editor [role='textbox']");
    await session.click(box);
    const keys = [];
    for (const ch of "abc") keys.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    await session.request("POST", session.at("/actions"), { actions: [{ type: "key", id: "keyboard", actions: keys }] });
    await session.click(await session.find('textarea[aria-label="文档标题"]'));
    await until("the editor's samples", async () => {
      const metrics = lines(interactive.output).map((line) => JSON.parse(line).metric);
      return metrics.filter((metric) => metric === "editorInput").length >= 2 && metrics.includes("autosave")
        ? true
        : undefined;
    });
  });
  const written = lines(interactive.output).map((line) => JSON.parse(line));
  assert.deepEqual(written[0], {
    schemaVersion: 1,
    sessionId: kSession,
    kind: "sample",
    metric: "editorInput",
    durationMs: 100,
  });
  assert.ok(lines(interactive.output)[0].endsWith('"durationMs":100.0}'), lines(interactive.output)[0]);
  const quick = written.filter((line) => line.metric === "quickCapture");
  assert.equal(quick.length, 1, JSON.stringify(written));
  assert.ok(quick[0].durationMs > 0, JSON.stringify(quick[0]));
  for (const keys of keysOf(interactive.output)) {
    assert.equal(keys, '["schemaVersion","sessionId","kind","metric","durationMs"]');
  }
  // The session's data directory replaced the normal one.
  run("test", ["-d", join(interactive.appData, "profiles", "guest")], { stdio: "ignore" });
  assert.ok(!existsSync(interactive.dataDir), "the normal data directory was created");

  // Warm start: the warm-start milestone reported first, and twice, is still
  // written once and after the first content.
  const warm = samplingEnvironment("orvo-e2e-sampling-warm-", "warm-start");
  roots.push(warm.root);
  await withApplication(warm, async (session) => {
    assert.deepEqual(await session.call("performance_sampler_ready", { milestone: "warmStartReady" }), {
      ok: true,
      value: null,
    });
    await until("the start-up milestone", async () => (lines(warm.output).length >= 1 ? true : undefined));
    assert.deepEqual(await session.call("performance_sampler_ready", { milestone: "warmStartReady" }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await session.call("performance_sampler_ready", { milestone: "startupFirstContent" }), {
      ok: true,
      value: null,
    });
  });
  assert.deepEqual(
    lines(warm.output).map((line) => JSON.parse(line).milestone),
    ["startupFirstContent", "warmStartReady"],
  );
  for (const keys of keysOf(warm.output)) assert.equal(keys, '["schemaVersion","sessionId","kind","milestone"]');
  console.log("performance sampling e2e: ok");
} finally {
  for (const child of processes) child.kill("SIGTERM");
  for (const root of roots) rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
