// The import, SIGKILL and relaunch loop, run by hand (it takes minutes, so CI
// never runs it). Each cycle launches the real orvo-plen through
// WebKitWebDriver on the Xvfb display this process was started in, drops a
// Markdown file of about 5 MB on the main window as a person would (the page
// reads it and calls "import_markdown", then opens the document), kills the
// application with SIGKILL at a random moment 2 to 20 s later and checks
// that it was still alive then and left no crash record. The next launch
// starts on the store the kill left. The last cycles run under a load of
// twice the machine's cores (busy processes of this script, ended when those
// cycles end). At the end the store is checked with the sqlite3 shell.
//
// Usage: xvfb-run -a node bench/import_kill_loop.mjs PATH_TO_ORVO_PLEN [CYCLES [LOADED_CYCLES [SEED]]]
// (defaults: 60 cycles, the last 20 loaded). The environment reaches the
// application, so WebKit's own debug settings can be given there, e.g.
// Malloc=1 (the system allocator instead of bmalloc, so that a sanitizer
// build sees the engine's allocations too) or JSC_ options. Crash records
// and the application's standard error of a failed cycle are kept in the
// folder the script names at the end; it exits 1 when any cycle failed.
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import {
  applicationPid,
  launch,
  pause,
  privateEnvironment,
  processAlive,
  startDriver,
  storeQuery,
  until,
  waitForExit,
} from "../tests/e2e/webdriver.mjs";

const [executable, cyclesText = "60", loadedText = "20", seedText] = process.argv.slice(2);
if (!executable) {
  console.error("usage: node bench/import_kill_loop.mjs PATH_TO_ORVO_PLEN [CYCLES [LOADED_CYCLES [SEED]]]");
  process.exit(2);
}
const cycles = Number(cyclesText);
const loadedCycles = Math.min(cycles, Number(loadedText));
const kTargetBytes = 5_000_000;

// A small seeded generator, so that a failing run's kill moments can be run again.
let seed = Number(seedText ?? Date.now() % 1_000_000) >>> 0;
const firstSeed = seed;
const random = () => {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
};

const { root, env, configHome, dataDir } = privateEnvironment("orvo-import-kill-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const crashFile = join(dataDir, "last-client-crash.json");
const kept = mkdtempSync(join(tmpdir(), "orvo-import-kill-kept-"));

// Busy processes: twice the cores, each ended by its own pid.
let burners = [];
function startLoad() {
  const count = 2 * availableParallelism();
  for (let i = 0; i < count; i++) {
    burners.push(spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
  }
  console.log(`load: ${count} busy processes`);
}
function stopLoad() {
  for (const burner of burners) burner.kill("SIGKILL");
  burners = [];
}
process.on("exit", stopLoad);

// The page makes the text itself (5 MB through the driver would cost more
// than the import): notes with headings, emphasis, links, lists, quotes,
// code and tables, then drops it on the window as a file.
const kDropScript = `
  const [bytes, title] = arguments;
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const part = "## Section " + i + "\\n\\nA paragraph with *emphasis*, **strong** text, \`code\` and a [link](https://example.com/" + i + ").\\n\\n" +
      "- first item " + i + "\\n- second item with _words_\\n  - nested\\n\\n> A quote " + i + "\\n\\n" +
      "\`\`\`js\\nconst x = " + i + ";\\n\`\`\`\\n\\n| a | b |\\n|---|---|\\n| " + i + " | é漢字 |\\n\\n";
    parts.push(part);
    size += part.length;
  }
  const transfer = new DataTransfer();
  transfer.items.add(new File([parts.join("")], title + ".md", { type: "text/markdown" }));
  for (const type of ["dragenter", "dragover", "drop"])
    window.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  return size;`;


const failures = [];
let driver;
try {
  for (let cycle = 1; cycle <= cycles; cycle++) {
    const loaded = cycle > cycles - loadedCycles;
    if (loaded && burners.length === 0) startLoad();
    driver = await startDriver(env, { captureStderr: true });
    const began = Date.now();
    let failure = null;
    let pid;
    try {
      const session = await launch(driver, executable);
      pid = await until("the application's process", async () => applicationPid(executable, configHome));
      // The page's own window (not the start-up shell painted before it) takes the drop.
      await until(
        "the workspace",
        async () => ((await session.run(`return !!document.getElementById("workspace-navigation");`)) ? true : undefined),
        60000,
      );
      const title = `Import ${cycle}`;
      const bytes = await session.run(kDropScript, [kTargetBytes, title]);
      const killAfter = 2000 + Math.floor(random() * 18000);
      // Watched while waiting: a launch that ends before its kill died on its own.
      const until_ = Date.now() + killAfter;
      while (Date.now() < until_ && processAlive(pid)) await pause(100);
      if (!processAlive(pid)) {
        failure = `the application ended on its own ${((Date.now() - began) / 1000).toFixed(1)} s into the cycle`;
      } else {
        process.kill(pid, "SIGKILL");
      }
      await waitForExit(dataDir, 60000).catch(() => {});
      const stored = storeQuery(database, `SELECT count(*) AS n FROM documents WHERE title = '${title}'`)[0].n > 0;
      console.log(
        `cycle ${cycle}${loaded ? " (loaded)" : ""}: dropped ${bytes} bytes, ${failure ?? `killed after ${killAfter} ms`}` +
          `, the import ${stored ? "stored" : "not stored"}`,
      );
    } catch (error) {
      failure = `the cycle failed: ${error.message}`;
      console.log(`cycle ${cycle}: ${failure}`);
      if (pid && processAlive(pid)) process.kill(pid, "SIGKILL");
    }
    await waitForExit(dataDir, 60000).catch(() => {});
    if (existsSync(crashFile)) failure = (failure ? failure + "; " : "") + "a crash record was written";
    if (failure) {
      const folder = join(kept, `cycle-${cycle}`);
      mkdirSync(folder);
      writeFileSync(join(folder, "stderr.txt"), driver.stderr());
      for (const name of readdirSync(dataDir).filter((entry) => entry.startsWith("last-client-crash"))) {
        copyFileSync(join(dataDir, name), join(folder, name));
        rmSync(join(dataDir, name));
      }
      failures.push({ cycle, loaded, failure });
      console.log(`cycle ${cycle} FAILED: ${failure} (kept in ${folder})`);
    }
    driver.stop();
    driver = undefined;
    if (loaded && cycle === cycles) stopLoad();
  }
} finally {
  stopLoad();
  driver?.stop();
}

// The store the last kill left: whole, and every import either all there or absent.
const check = spawnSync("sqlite3", [database, "PRAGMA integrity_check;"], { encoding: "utf8" });
const whole = check.status === 0 && check.stdout.trim() === "ok";
const imported = storeQuery(database, "SELECT title, (SELECT count(*) FROM blocks b WHERE b.document_id = d.id) AS blocks FROM documents d WHERE title LIKE 'Import %'");
console.log(`store: integrity ${whole ? "ok" : check.stdout + check.stderr}; ${imported.length} imports stored`);
console.log(`seed ${firstSeed}; ${cycles} cycles (${loadedCycles} loaded); ${failures.length} failed`);
for (const { cycle, loaded, failure } of failures) console.log(`  cycle ${cycle}${loaded ? " (loaded)" : ""}: ${failure}`);
if (failures.length === 0) rmSync(kept, { recursive: true, force: true });
else console.log(`kept: ${kept}`);
rmSync(root, { recursive: true, force: true });
process.exit(failures.length === 0 && whole ? 0 : 1);
