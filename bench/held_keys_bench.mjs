// Keys typed while the editor waits for its operations, in the real orvo-plen:
// how far the window lags behind the person. In a 100- and a 10,000-paragraph
// document (imported, then opened), near the top (after the second paragraph,
// where a split moves every paragraph below it) and in the middle, each round:
// - Enter at the end of a paragraph: from the Enter's keydown until the page
//   shows the document its split answered (the document line counts one more
//   paragraph);
// - "line N" Enter twenty times (N = 1 … 20), every key 40 ms after the one
//   before (real key events through WebKitWebDriver), at the end of the
//   paragraph two further down: from the last key (the twentieth Enter) until
//   the page shows "line 20" with the twenty new paragraphs, and until the
//   store holds them (read with the sqlite3 CLI), each line in order.
// Times in the page are read on its clock (a capturing key listener and an
// animation-frame loop), the store's on this process's clock; both are the
// same wall clock.
// Run by hand under a display (never by CI):
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/held_keys_bench.mjs build/desktop/orvo-plen
// ORVO_BENCH_ROUNDS (default 5) rounds per size and place, ORVO_BENCH_PLACES
// ("top,middle") the places; ORVO_BENCH_BUSY=N runs N busy
// loops beside the application the whole time (a busy machine).
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Keys, launch, privateEnvironment, startDriver, storeQuery, until, waitForExit, withElements } from "../tests/e2e/webdriver.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node bench/held_keys_bench.mjs PATH_TO_ORVO_PLEN");
const kRounds = Number(process.env.ORVO_BENCH_ROUNDS ?? 5);
const kBusy = Number(process.env.ORVO_BENCH_BUSY ?? 0);
const kSizes = [100, 10000];
// Where the lines are typed: near the top a split moves every paragraph below it.
const kPlaces = (process.env.ORVO_BENCH_PLACES ?? "top,middle").split(",");
const kLines = 20;
const kGap = 40;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const titleOf = (size) => `等待基准 ${size}`;
const paragraphs = (size) => Array.from({ length: size }, (_, index) => `第 ${index + 1} 段`).join("\n\n");

const { root, dataDir, env } = privateEnvironment("orvo-bench-held-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const sql = (text) => `'${text.replaceAll("'", "''")}'`;
const blocks = (title) =>
  storeQuery(
    database,
    `SELECT b.id, coalesce(b.markdown_source, b.content) AS source FROM blocks b JOIN documents d ON d.id = b.document_id
      WHERE d.title = ${sql(title)} ORDER BY b.position`,
  );

// The page's side: key times, the paragraph count the document line shows, the frame loop that
// notes when a probe first holds.
const kMonitor = `
if (!window.__held) {
  const held = (window.__held = { keys: [], probe: null, hit: null });
  // Only the person's keys: held keys played when they land are dispatched again by the page itself.
  window.addEventListener("keydown", (event) => { if (event.isTrusted) held.keys.push({ key: event.key, at: performance.timeOrigin + performance.now() }); }, true);
  held.count = () => Number(/(\\d+) 段内容/.exec(document.querySelector(".document-line")?.textContent ?? "")?.[1] ?? -1);
  const tick = () => {
    if (held.probe && held.hit === null && held.probe()) held.hit = performance.timeOrigin + performance.now();
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}
return true;`;

const busy = Array.from({ length: kBusy }, () => spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
let driver;
let session;
try {
  driver = await startDriver(env);
  session = withElements(await launch(driver, executable), { env });
  await session.find(".workspace-shell", { ms: 60000 });
  const results = [];
  for (const size of kSizes) {
    const title = titleOf(size);
    await session.openDocument(title, { markdown: paragraphs(size) });
    await session.run(kMonitor);
    for (const place of kPlaces) {
    const enters = [];
    const shown = [];
    const stored = [];
    for (let round = 0; round < kRounds; round += 1) {
      // The caret at the end of a paragraph in the middle, as a click there puts it.
      const caretAtEnd = async (index) => {
        const id = storeQuery(
          database,
          `SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sql(title)} ORDER BY b.position LIMIT 1 OFFSET ${index}`,
        )[0].id;
        const css = `[data-block-id="${id}"] [role="textbox"]`;
        // A far row of a long document is made once it comes near the stage: scrolled to where its gap stands for it.
        await until("the paragraph's row made", async () =>
          (await session.run(
            `const [css, id, index] = arguments;
             if (document.querySelector(css)) { document.querySelector('[data-block-id="' + id + '"]').scrollIntoView({ block: "center" }); return true; }
             const stage = document.querySelector(".document-stage");
             const gap = [...document.querySelectorAll("[data-gap-from]")].find((g) => +g.dataset.gapFrom <= index && index < +g.dataset.gapTo);
             if (stage && gap) {
               const box = gap.getBoundingClientRect();
               const share = (index - gap.dataset.gapFrom) / (gap.dataset.gapTo - gap.dataset.gapFrom);
               stage.scrollTop += box.top - stage.getBoundingClientRect().top + share * box.height - stage.clientHeight / 2;
             }
             return null;`,
            [css, id, index],
          )) ?? undefined,
        );
        await session.run(
          `const node = document.querySelector(arguments[0]); node.focus();
           const range = document.createRange(); range.selectNodeContents(node); range.collapse(false);
           getSelection().removeAllRanges(); getSelection().addRange(range); return true;`,
          [css],
        );
        return id;
      };
      // Each round a little further down, past the lines the rounds before typed.
      const middle = (place === "top" ? 1 : Math.floor(size / 2)) + round * (kLines + 3);

      // Enter: from its keydown until the answered document is shown.
      await caretAtEnd(middle);
      const before = await session.run("return window.__held.count();");
      await session.run("window.__held.keys = []; window.__held.hit = null; const c = arguments[0]; window.__held.probe = () => window.__held.count() === c + 1; return true;", [before]);
      await session.chord([], Keys.Enter);
      const enter = await until(
        "the split shown",
        async () =>
          (await session.run(`const h = window.__held; return h.hit === null ? null : h.hit - h.keys.find((k) => k.key === "Enter").at;`)) ??
          undefined,
      );
      enters.push(enter);

      // "line N" Enter ×20, 40 ms apart: from the last key until on screen and in the store.
      // The lines go after this paragraph: the store is read from there, so an earlier round's lines do not count.
      const paragraph = await caretAtEnd(middle + 2);
      const count = await session.run("return window.__held.count();");
      await session.run(
        `window.__held.keys = []; window.__held.hit = null; const c = arguments[0];
         window.__held.probe = () => window.__held.count() === c + ${kLines} &&
           [...document.querySelectorAll('.block-editor [role="textbox"]')].some((node) => node.textContent === "line ${kLines}");
         return true;`,
        [count],
      );
      const actions = [];
      for (let n = 1; n <= kLines; n += 1)
        for (const value of [...`line ${n}`, Keys.Enter]) actions.push({ type: "keyDown", value }, { type: "keyUp", value }, { type: "pause", duration: kGap });
      await session.request("POST", session.at("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
      // The paragraph ends with "line 1", then "line 2" … "line 20" and the empty paragraph the last Enter made.
      const expected = [...Array.from({ length: kLines - 1 }, (_, n) => `line ${n + 2}`), ""];
      const inStore = await until(
        "every line stored",
        async () => {
          const rows = blocks(title);
          const at = rows.findIndex((row) => row.id === paragraph);
          const after = rows.slice(at + 1, at + 1 + expected.length).map((row) => row.source);
          return rows[at]?.source.endsWith("line 1") && JSON.stringify(after) === JSON.stringify(expected) ? Date.now() : undefined;
        },
        120000,
      );
      const page = await until(
        "every line shown",
        async () => (await session.run(`const h = window.__held; return h.hit === null ? null : { hit: h.hit, last: h.keys.at(-1).at };`)) ?? undefined,
      );
      shown.push(page.hit - page.last);
      stored.push(inStore - page.last);
    }
    results.push({ size, place, enters, shown, stored });
    }
  }
  const ms = (values) => `median ${median(values).toFixed(0)} ms, max ${Math.max(...values).toFixed(0)} ms`;
  console.log(`held keys bench: ${kRounds} rounds, ${kBusy} busy loops beside`);
  for (const { size, place, enters, shown, stored } of results) {
    console.log(`${size} paragraphs, ${place}: Enter → its split shown: ${ms(enters)}`);
    console.log(
      `${size} paragraphs, ${place}: last of "line N" Enter ×${kLines} (${kGap} ms apart) → on screen: ${ms(shown)}; → in the store: ${ms(stored)}`,
    );
  }
} finally {
  for (const loop of busy) loop.kill();
  if (session) {
    await session.close().catch(() => {});
    await waitForExit(dataDir).catch(() => {});
  }
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
