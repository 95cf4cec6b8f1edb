// The web process's memory while the real orvo-plen opens one large Markdown
// file, beside the floor of the same answer in the same web engine.
// - app: the application is started through WebKitWebDriver; a second launch
//   with the file hands it over as the desktop does ("open with"), and the
//   window imports it and shows the document. The peak resident size of each
//   web process of the application (reset through /proc/PID/clear_refs just
//   before the hand-over) is read once the document's first block is shown
//   and the resident size has settled.
// - floor: the document's JSON (the answer's whole weight: the import's
//   answer is this document) read from the store with `orvo-devtool invoke
//   … get_document`, parsed with a bare JSON.parse in a bare WebKitGTK view
//   (bench/json_parse_floor.c, compiled here), the peak from before the parse
//   until the value is made.
// Prints both peaks and their ratio. Run by hand under a display (never by CI):
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/md_import_page_memory.mjs build [BYTES]
// BYTES defaults to 50,000,000, the largest Markdown file the application opens.
import {
  closeSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import {
  applicationPid,
  launch,
  privateEnvironment,
  startDriver,
  until,
  waitForExit,
} from "../tests/e2e/webdriver.mjs";

const build = process.argv[2];
assert.ok(
  build,
  "usage: node bench/md_import_page_memory.mjs BUILD_DIR [BYTES]",
);
const bytes = Number(process.argv[3] ?? 50_000_000);
const executable = join(build, "desktop", "orvo-plen");
const devtool = join(build, "tools", "orvo-devtool");
const here = fileURLToPath(new URL(".", import.meta.url));

const run = (command, args, options = {}) => {
  const result = spawnSync(command, args, {
    encoding: "utf8",
    maxBuffer: 1 << 30,
    ...options,
  });
  if (result.status !== 0) throw new Error(`${command}: ${result.stderr}`);
  return result.stdout;
};
const statusField = (pid, field) => {
  const line = readFileSync(`/proc/${pid}/status`, "utf8")
    .split("\n")
    .find((entry) => entry.startsWith(field));
  return line ? Number(line.split(/\s+/)[1]) / 1024 : NaN;
};
const webProcesses = (parent) =>
  readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        const status = readFileSync(`/proc/${pid}/status`, "utf8");
        return (
          status.includes("WebKitWebProces") &&
          new RegExp(`^PPid:\\s+${parent}$`, "m").test(status)
        );
      } catch {
        return false;
      }
    })
    .map(Number);
// Waits until the largest resident size of `pids` has moved less than 4 MiB over the last three
// seconds of samples (at most a minute).
const settle = (pids) => {
  const samples = [];
  return until(
    "the web process's resident size to settle",
    async () => {
      const now = Date.now();
      samples.push([now, Math.max(...pids.map((pid) => statusField(pid, "VmRSS:")))]);
      while (samples.length > 1 && samples[1][0] <= now - 3000) samples.shift();
      if (samples[0][0] > now - 3000) return undefined;
      const sizes = samples.map(([, rss]) => rss);
      return Math.max(...sizes) - Math.min(...sizes) < 4 ? true : undefined;
    },
    60000,
  );
};

const { root, env, dataDir, configHome } = privateEnvironment(
  "orvo-bench-page-memory-",
);
const markdown = join(root, "Large notes.md");
run("python3", [
  join(here, "markdown_corpus.py"),
  "dense",
  String(bytes),
  markdown,
]);
const floorProgram = join(root, "json_parse_floor");
run("sh", [
  "-c",
  `cc -O2 '${join(here, "json_parse_floor.c")}' -o '${floorProgram}' $(pkg-config --cflags --libs webkit2gtk-4.1)`,
]);

let driver;
let session;
try {
  driver = await startDriver(env);
  session = await launch(driver, executable);
  await until("the workspace", async () =>
    (await session.call("bootstrap_workspace", {})).ok ? true : undefined,
  );
  const app = applicationPid(executable, configHome);
  const pids = webProcesses(app);
  assert.ok(pids.length > 0, "no web process of the application");
  await settle(pids);
  const before = Object.fromEntries(
    pids.map((pid) => [pid, statusField(pid, "VmRSS:")]),
  );
  for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, "5");

  const began = Date.now();
  run(executable, [markdown], { env, timeout: 60000 });
  await until(
    "the imported document shown",
    async () =>
      (await session.run(
        `const title = document.querySelector('textarea[aria-label="文档标题"]');
         return title && title.value === "Large notes" && document.querySelector("[data-block-id]") !== null;`,
      )) || undefined,
    15 * 60000,
  );
  const shownMs = Date.now() - began;
  await settle(pids);
  const peaks = pids.map((pid) => ({
    pid,
    before: before[pid],
    peak: statusField(pid, "VmHWM:"),
    after: statusField(pid, "VmRSS:"),
  }));
  const main = peaks.reduce((a, b) => (b.peak > a.peak ? b : a));
  const [documentRow] = JSON.parse(
    run("sqlite3", [
      "-readonly",
      "-json",
      join(dataDir, "profiles", "guest", "workspace.sqlite3"),
      "SELECT id FROM documents WHERE title = 'Large notes'",
    ]),
  );
  await session.close().catch(() => {});
  session = null;
  await waitForExit(dataDir, 120000);

  console.log(`Markdown: ${bytes.toLocaleString("en")} bytes`);
  console.log(
    `app: shown ${(shownMs / 1000).toFixed(1)} s after the hand-over; web process ${main.pid}: ${main.before.toFixed(0)} MiB before, ` +
      `peak ${main.peak.toFixed(0)} MiB, ${main.after.toFixed(0)} MiB after (peak − before: ${(main.peak - main.before).toFixed(0)} MiB)`,
  );

  // The document's JSON goes straight to a file: at 50 MB of Markdown it is longer than a string of Node's.
  const answer = join(root, "answer.json");
  const store = join(dataDir, "profiles", "guest", "workspace.sqlite3");
  const out = openSync(answer, "w");
  const exported = spawnSync(
    devtool,
    [
      "invoke",
      store,
      "get_document",
      JSON.stringify({ documentId: documentRow.id }),
    ],
    {
      stdio: ["ignore", out, "inherit"],
    },
  );
  closeSync(out);
  assert.equal(exported.status, 0, "get_document through orvo-devtool failed");
  const floor = JSON.parse(
    run(floorProgram, [answer], { env, timeout: 30 * 60000 }),
  );
  console.log(
    `the document as JSON: ${floor.textChars.toLocaleString("en")} characters`,
  );
  console.log(
    `floor: bare JSON.parse in a bare view: ${floor.beforeMiB} MiB with the text held, peak ${floor.peakMiB} MiB, ${floor.afterMiB} MiB after`,
  );
  console.log(
    `app peak ÷ floor peak: ${(main.peak / floor.peakMiB).toFixed(2)}`,
  );
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
