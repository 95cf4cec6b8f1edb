// A large picture pasted from another application with the real orvo-plen, and
// how long the page's other calls wait meanwhile. A GTK process puts a noisy
// 2,400 × 2,400 PNG (about 17 MB) on the X clipboard; each round pastes it
// into a block with a real Ctrl+V and waits until the picture is stored. While
// it is inserted, the page calls the shell every 20 ms with a call that costs
// nothing ("list_dropped_files"), through its own bridge, and times each round
// trip: the longest of those sent from Ctrl+V until the picture's row is in
// the store (sqlite3) is how long the insertion held the page's next call;
// those sent after it, until the picture is shown, wait on the picture being
// read back ("read_document_image") and drawn. Beside them: Ctrl+V until the
// row is stored, and the same calls idle before the paste. Run by hand under a display (never by CI),
// with the build to measure:
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/picture_paste_bench.mjs build/desktop/orvo-plen
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import assert from "node:assert/strict";
import { endProcess } from "../tests/e2e/x11.mjs";
import { Keys, launch, privateEnvironment, startDriver, storeQuery, until, withElements } from "../tests/e2e/webdriver.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node bench/picture_paste_bench.mjs PATH_TO_ORVO_PLEN");
const kRounds = Number(process.env.ORVO_BENCH_ROUNDS ?? 5);
const kSide = 2400;

const { root, dataDir, env } = privateEnvironment("orvo-bench-picture-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const picture = join(root, "noise.png");
execFileSync("/usr/bin/python3", [
  "-c",
  `import os, sys
from PIL import Image
Image.frombytes("RGB", (${kSide}, ${kSide}), os.urandom(${kSide * kSide * 3})).save(sys.argv[1])`,
  picture,
]);
const kExternalApp = join(import.meta.dirname, "..", "tests", "e2e", "external_app.py");

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const pictures = () => storeQuery(database, "SELECT count(*) AS n FROM attachments")[0].n;

const driver = await startDriver(env);
const owner = spawn("/usr/bin/python3", [kExternalApp, "clipboard", picture], { env, stdio: ["ignore", "pipe", "inherit"] });
try {
  let ready = "";
  owner.stdout.on("data", (chunk) => (ready += chunk));
  await until("the clipboard owner ready", async () => (ready.includes("ready") ? true : undefined));
  const session = withElements(await launch(driver, executable), { env, artifacts: root });
  await session.find(".workspace-shell", { ms: 30000 });
  await session.openDocument("粘贴", { markdown: "第一段", ready: ".block-editor [role='textbox']" });
  const held = [];
  const shownHeld = [];
  const idle = [];
  const stored = [];
  const now = () => session.run("return performance.now();");
  for (let round = 0; round < kRounds; round++) {
    const before = pictures();
    // The page's other calls: one every 20 ms, each timed from its send to its answer.
    await session.run(`window.__benchCalls = [];
      window.__benchRunning = true;
      (async () => {
        while (window.__benchRunning) {
          const call = { start: performance.now(), end: null };
          window.__benchCalls.push(call);
          await window.__orvoIpc.invoke("list_dropped_files", {});
          call.end = performance.now();
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      })();
      return true;`);
    // Idle calls to compare with: the first ten answered before the paste.
    await until("ten calls answered before the paste", async () =>
      (await session.run("return window.__benchCalls.filter((call) => call.end !== null).length;")) >= 10 ? true : undefined,
    );
    const block = await session.find(".block-editor [role='textbox']");
    await session.click(block);
    const pasted = await now();
    const start = performance.now();
    await session.chord([Keys.Control], "v");
    await until("the pasted picture stored", async () => (pictures() > before ? true : undefined), 60000);
    stored.push(performance.now() - start);
    const storedAt = await now();
    // Then the page reads the stored picture back and shows it.
    await until("the picture shown", async () =>
      (await session.run("return document.querySelectorAll('.block-editor img').length;")) > round ? true : undefined,
    );
    const calls = await session.run("window.__benchRunning = false; return window.__benchCalls;");
    const longest = (from, to) =>
      Math.max(0, ...calls.filter((call) => call.start >= from && call.start < to).map((call) => (call.end ?? to) - call.start));
    idle.push(longest(0, pasted));
    held.push(longest(pasted, storedAt));
    shownHeld.push(longest(storedAt, Infinity));
    console.log(
      `round ${round + 1}: stored ${stored.at(-1).toFixed(0)} ms after Ctrl+V; longest other call while it was inserted ${held.at(-1).toFixed(0)} ms, while it was read back and shown ${shownHeld.at(-1).toFixed(0)} ms (idle ${idle.at(-1).toFixed(1)} ms)`,
    );
  }
  const bytes = execFileSync("stat", ["-c", "%s", picture], { encoding: "utf8" }).trim();
  console.log(`picture file ${bytes} bytes (the clipboard's PNG is GTK's own encoding of it)`);
  console.log(
    `median of ${kRounds}: stored ${median(stored).toFixed(0)} ms after Ctrl+V; longest other call while inserted ${median(held).toFixed(0)} ms (max ${Math.max(...held).toFixed(0)}), while read back and shown ${median(shownHeld).toFixed(0)} ms; idle ${median(idle).toFixed(1)} ms`,
  );
  await session.close().catch(() => {});
} finally {
  await endProcess(owner.pid);
  driver.stop();
}
