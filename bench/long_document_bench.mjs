// Opening and leaving long documents in the real orvo-plen, beside the web
// engine's own cost in the same page and session. Documents of 10,000 and
// 20,000 short paragraphs (and one of 3 to leave to, one of 100 to type in)
// are imported; each round then, alternating:
// - bare: the same paragraphs as plain contenteditable <p> elements appended
//   to the application's page in a fixed overlay (all at once, as the engine
//   takes them), scrolled to the end, removed;
// - open: a real click on the document's row in the sidebar; from the click:
//   the first screen painted (the row at the stage's bottom edge shows its
//   editable text) and the longest frame until two seconds after it; then the
//   stage scrolled through as a quick drag of the scrollbar does, down by four
//   times its height every frame from the top until the last paragraph is
//   painted inside it (the time and the longest frame, beside the same on the
//   bare page); and, on a second
//   opening, the last paragraph painted inside the stage while the stage is
//   scrolled to its end every frame;
// - leave: a click on the small document; from the click until its text is
//   painted, and the longest frame meanwhile.
// A frame is the gap between two animation-frame callbacks of a loop the
// bench runs in the page; "painted" is the first callback after the one that
// saw the state. Then typing: one character in the middle of the 10,000
// paragraphs and in the 100 paragraphs, read from the application's
// performance session as "editorInput" (input to the paint after it).
// Run by hand under a display (never by CI):
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/long_document_bench.mjs build/desktop/orvo-plen
import { readFileSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launch, pause, privateEnvironment, startDriver, until, withElements } from "../tests/e2e/webdriver.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node bench/long_document_bench.mjs PATH_TO_ORVO_PLEN");
const kRounds = Number(process.env.ORVO_BENCH_ROUNDS ?? 3);
const kSizes = (process.env.ORVO_BENCH_SIZES ?? "10000,20000").split(",").map(Number);
const kTyped = 5;
const kSession = "0f0f0f0f0f0f";

const run = (command, args) => {
  const result = spawnSync(command, args, { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command}: ${result.stderr}`);
  return result.stdout;
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length === 0 ? NaN : sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const text = (index) => `第 ${index + 1} 段 paragraph text`;
const paragraphs = (count) => Array.from({ length: count }, (_, index) => text(index)).join("\n\n");
const titleOf = (count) => `长文档 ${count}`;
const kSmall = "短文档";
const kHundred = "百段文档";

const base = privateEnvironment("orvo-bench-long-");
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

// The page's side: the frame loop, the click's time, the probes and the longest frame of a span.
const kMonitor = `
if (!window.__bench) {
  const bench = (window.__bench = { frames: [], probe: null, hit: null, painted: null, clickAt: null, armed: false });
  const tick = () => {
    const now = performance.now();
    bench.frames.push(now);
    if (bench.frames.length > 40000) bench.frames.splice(0, 20000);
    if (bench.probe && bench.hit !== null && bench.painted === null) bench.painted = now;
    else if (bench.probe && bench.hit === null) {
      try { if (bench.probe()) bench.hit = now; } catch (error) { bench.error = String(error); }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.addEventListener("click", () => { if (bench.armed) { bench.clickAt = performance.now(); bench.armed = false; } }, true);
  bench.longest = (from, to) => {
    let previous = from, longest = 0;
    for (const frame of bench.frames) {
      if (frame <= from) continue;
      if (frame > to) { longest = Math.max(longest, frame - previous); break; }
      longest = Math.max(longest, frame - previous);
      previous = frame;
    }
    return longest;
  };
  bench.stage = () => document.querySelector(".document-stage");
  bench.title = () => document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;
  // The row at the stage's bottom edge shows its editable text: the first screen is there.
  bench.firstScreen = (title) => {
    const stage = bench.stage();
    if (!stage || bench.title() !== title) return false;
    const editor = stage.querySelector(".block-editor");
    if (!editor) return false;
    const box = stage.getBoundingClientRect();
    const area = editor.getBoundingClientRect();
    const x = area.left + Math.min(200, area.width / 2);
    let y = Math.min(box.bottom, window.innerHeight) - 8, row = null;
    for (let step = 0; step < 12 && !row; step += 1, y -= 5) row = document.elementFromPoint(x, y)?.closest("[data-block-id]");
    if (!row) {
      // A document shorter than the stage: its last row is there with its text.
      const rows = editor.querySelectorAll(":scope > [data-block-id]");
      const last = rows[rows.length - 1]?.querySelector("[role='textbox']");
      return !!last && last.textContent.length > 0 && last.getBoundingClientRect().bottom < y;
    }
    const field = row.querySelector("[role='textbox']");
    return !!field && field.textContent.length > 0 && field.getBoundingClientRect().top < y;
  };
  // The box scrolled down by four times its height every frame from its top until \`lastShown\` holds.
  bench.pageThrough = (box, lastShown, done) => {
    box.scrollTop = 0;
    requestAnimationFrame(() => {
      const start = performance.now();
      const step = () => {
        if (lastShown()) {
          const end = performance.now();
          return requestAnimationFrame(() => done({ time: performance.now() - start, frame: bench.longest(start, end + 1) }));
        }
        box.scrollTop += 4 * box.clientHeight;
        requestAnimationFrame(step);
      };
      step();
    });
  };
  // The row of the stage's last block, when it is made, shows \`last\` inside the stage.
  bench.lastRowShown = (last) => {
    const stage = bench.stage();
    const editor = stage?.querySelector(".block-editor");
    let row = editor?.lastElementChild ?? null;
    while (row && row.dataset.blockId === undefined) row = row.previousElementSibling;
    const field = row?.querySelector("[role='textbox']");
    if (!field || field.textContent !== last) return false;
    const box = stage.getBoundingClientRect(), own = field.getBoundingClientRect();
    return own.top >= box.top && own.bottom <= Math.min(box.bottom, window.innerHeight) + 1;
  };
  // The stage scrolled to its end; the last row painted with its text inside it.
  bench.atEnd = (last) => {
    const stage = bench.stage();
    if (!stage) return false;
    stage.scrollTop = stage.scrollHeight;
    const rows = stage.querySelectorAll(".block-editor > [data-block-id]");
    const row = rows[rows.length - 1];
    const field = row?.querySelector("[role='textbox']");
    if (!field || field.textContent !== last) return false;
    const box = stage.getBoundingClientRect(), own = field.getBoundingClientRect();
    return own.top >= box.top && own.bottom <= Math.min(box.bottom, window.innerHeight) + 1;
  };
}
return true;`;

let driver;
let session;
try {
  driver = await startDriver(env);
  session = withElements(await launch(driver, executable), { env });
  await session.find(".workspace-shell", { ms: 30000 });
  const documentIds = new Map();
  for (const [title, count] of [[kSmall, 3], [kHundred, 100], ...kSizes.map((size) => [titleOf(size), size])]) {
    const imported = await session.call("import_markdown", {
      title,
      markdown: paragraphs(count),
    });
    assert.equal(imported.ok, true, JSON.stringify(imported).slice(0, 400));
    documentIds.set(title, (imported.value.document ?? imported.value).id);
  }
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await session.openDocument(kSmall);
  await session.run(kMonitor);
  const quiet = () => pause(1500);
  const rowOf = (title) => session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: title, ms: 60000 });

  // A click on a sidebar row; answers its time and, once `probe` held and a frame followed, that frame's time.
  const clickUntil = async (title, probeScript, args, what) => {
    const row = await rowOf(title);
    await session.run("arguments[0].scrollIntoView({ block: 'nearest' }); return true;", [
      row && { "element-6066-11e4-a52e-4f735466cecf": row },
    ]);
    await session.run(
      `const bench = window.__bench; bench.hit = null; bench.painted = null; bench.clickAt = null; bench.armed = true;
       const args = arguments; bench.probe = () => bench.clickAt !== null && (${probeScript})(...args);
       return true;`,
      args,
    );
    await session.request("POST", session.at(`/element/${row}/click`), {});
    const result = await until(
      what,
      async () => {
        const state = await session.run(
          "const b = window.__bench; return b.painted === null ? null : { clickAt: b.clickAt, painted: b.painted };",
        );
        return state ?? undefined;
      },
      Number(process.env.ORVO_BENCH_WAIT_MS ?? 180000),
    ).catch(async (error) => {
      const state = await session.run(
        `const b = window.__bench, stage = b.stage(), box = stage?.getBoundingClientRect();
         const y = box ? Math.min(box.bottom, innerHeight) - 8 : 0;
         const hit = box ? document.elementFromPoint(box.left + 300, y) : null;
         return { clickAt: b.clickAt, hit: b.hit, error: b.error, title: b.title(), box: box && [box.top, box.bottom, box.left], y, at: hit?.outerHTML.slice(0, 300) };`,
      );
      throw new Error(`${error.message}: ${JSON.stringify(state)}`);
    });
    await session.run("window.__bench.probe = null; return true;");
    return result;
  };
  const longest = (from, to) => session.run("return window.__bench.longest(arguments[0], arguments[1]);", [from, to]);
  const now = () => session.run("return performance.now();");

  const figures = new Map(
    kSizes.map((size) => [
      size,
      {
        bare: [],
        bareFrame: [],
        bareEnd: [],
        bareLeave: [],
        barePaged: [],
        barePagedFrame: [],
        first: [],
        openFrame: [],
        paged: [],
        pagedFrame: [],
        end: [],
        leave: [],
        leaveFrame: [],
      },
    ]),
  );
  for (let round = 0; round < kRounds; round += 1) {
    for (const size of kSizes) {
      const f = figures.get(size);
      // Bare: the paragraphs appended at once, painted; scrolled to the end; scrolled through; removed.
      await quiet();
      const bare = await session.runAsync(
        `const bench = window.__bench;
         const start = performance.now();
         const box = document.createElement("div");
         box.className = "bench-bare";
         box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:2147483647;font:16px/1.6 sans-serif;padding:24px";
         for (let index = 0; index < arguments[0]; index += 1) {
           const paragraph = document.createElement("p");
           paragraph.contentEditable = "true";
           paragraph.textContent = "第 " + (index + 1) + " 段 paragraph text";
           box.append(paragraph);
         }
         document.body.append(box);
         requestAnimationFrame(() => requestAnimationFrame(() => {
           const painted = performance.now();
           box.scrollTop = box.scrollHeight;
           requestAnimationFrame(() => requestAnimationFrame(() => {
             const end = performance.now();
             const last = box.lastElementChild.getBoundingClientRect();
             const lastShown = () => {
               const own = box.lastElementChild.getBoundingClientRect();
               return own.top >= 0 && own.bottom <= innerHeight;
             };
             bench.pageThrough(box, lastShown, (paged) => {
               const removed = performance.now();
               box.remove();
               requestAnimationFrame(() => requestAnimationFrame(() => {
                 const gone = performance.now();
                 done({ painted: painted - start, frame: bench.longest(start, painted), end: end - start, visible: last.bottom <= innerHeight,
                        leave: gone - removed, paged: paged.time, pagedFrame: paged.frame });
               }));
             });
           }));
         }));`,
        [size],
      );
      assert.ok(bare.visible, "the bare page's last paragraph is in view");
      f.bare.push(bare.painted);
      f.bareFrame.push(bare.frame);
      f.bareEnd.push(bare.end);
      f.bareLeave.push(bare.leave);
      f.barePaged.push(bare.paged);
      f.barePagedFrame.push(bare.pagedFrame);

      // Open: the first screen, the longest frame until two seconds after it; then scrolled through.
      await quiet();
      const opened = await clickUntil(
        titleOf(size),
        "(title) => window.__bench.firstScreen(title)",
        [titleOf(size)],
        `${titleOf(size)}: first screen`,
      );
      f.first.push(opened.painted - opened.clickAt);
      // The window ends with the page's first frame two seconds after the first screen.
      const windowEnd = await until(
        `${titleOf(size)}: a frame two seconds after the first screen`,
        async () =>
          (await session.run("const last = window.__bench.frames.at(-1); return last - arguments[0] >= 2000 ? last : null;", [
            opened.painted,
          ])) ?? undefined,
      );
      f.openFrame.push(await longest(opened.clickAt, windowEnd));
      const paged = await session.runAsync(
        `const bench = window.__bench;
         bench.pageThrough(bench.stage(), () => bench.lastRowShown(arguments[0]), done);`,
        [text(size - 1)],
      );
      f.paged.push(paged.time);
      f.pagedFrame.push(paged.frame);

      // Leave for the small document.
      const left = await clickUntil(kSmall, "(title) => window.__bench.firstScreen(title)", [kSmall], `${kSmall}: painted`);
      f.leave.push(left.painted - left.clickAt);
      await quiet();
      f.leaveFrame.push(await longest(left.clickAt, await now()));

      // Open again and scroll to the end from the first frame on.
      const ended = await clickUntil(
        titleOf(size),
        "(title, last) => window.__bench.title() === title && window.__bench.atEnd(last)",
        [titleOf(size), text(size - 1)],
        `${titleOf(size)}: the last paragraph`,
      );
      f.end.push(ended.painted - ended.clickAt);
      await quiet();
      await clickUntil(kSmall, "(title) => window.__bench.firstScreen(title)", [kSmall], `${kSmall}: painted`);
      console.log(
        `round ${round + 1}, ${size}: bare ${bare.painted.toFixed(0)} ms (end ${bare.end.toFixed(0)}, removed ${bare.leave.toFixed(0)}); ` +
          `open: first screen ${f.first.at(-1).toFixed(0)} ms, longest frame ${f.openFrame.at(-1).toFixed(0)} ms; ` +
          `scrolled through ${f.paged.at(-1).toFixed(0)} ms, longest frame ${f.pagedFrame.at(-1).toFixed(0)} ms (bare ${bare.paged.toFixed(0)}, ${bare.pagedFrame.toFixed(0)}); ` +
          `end ${f.end.at(-1).toFixed(0)} ms; leave ${f.leave.at(-1).toFixed(0)} ms, longest frame ${f.leaveFrame.at(-1).toFixed(0)} ms`,
      );
    }
  }

  // The document's arrival alone: "get_document" through the page's bridge (answer, transfer and
  // parse, no rendering), with the longest frame from the call to the frame after its answer.
  const arrival = new Map();
  for (const size of kSizes) {
    const id = documentIds.get(titleOf(size));
    const times = [];
    for (let round = 0; round < 3; round += 1) {
      await quiet();
      times.push(
        await session.runAsync(
          `const start = performance.now();
           window.__orvoIpc.invoke("get_document", { documentId: arguments[0] }).then((answer) => {
             const answered = performance.now();
             requestAnimationFrame(() => requestAnimationFrame(() =>
               done({ answered: answered - start, frame: window.__bench.longest(start, performance.now()), blocks: answer.blocks.length })));
           }, (error) => done({ error: String(error) }));`,
          [id],
        ),
      );
    }
    arrival.set(size, times);
  }

  // Typing: a character in the middle of the long document, then in the 100 paragraphs.
  // The paragraph's row is made where the stage shows it: the stage is scrolled by the rows
  // between the one in its middle and the paragraph until the paragraph's row is there.
  const typeIn = async (title, index) => {
    await session.openDocument(title);
    const before = samples("editorInput").length;
    for (let round = 0; round < kTyped; round += 1) {
      const at = index + round * 3;
      await until(
        `${title}: paragraph ${at} editable`,
        async () =>
          (await session.run(
            `const stage = window.__bench.stage();
           const fields = [...stage.querySelectorAll(".block-editor > [data-block-id] [role='textbox']")];
           const field = fields.find((node) => node.textContent === arguments[1]);
           if (!field) {
             const box = stage.getBoundingClientRect();
             const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest("[data-block-id]");
             const shown = Number(/第 (\\d+) 段/u.exec(row?.textContent ?? "")?.[1]);
             if (Number.isInteger(shown)) stage.scrollTop += (arguments[0] + 1 - shown) * row.getBoundingClientRect().height;
             return null;
           }
           field.scrollIntoView({ block: "center" });
           if (field.getAttribute("contenteditable") !== "true") return null;
           field.focus();
           const text = field.lastChild;
           getSelection().setBaseAndExtent(text, text.data.length, text, text.data.length);
           return true;`,
            [at, text(at)],
          )) ?? undefined,
      );
      await session.request("POST", session.at("/actions"), {
        actions: [
          {
            type: "key",
            id: "keyboard",
            actions: [
              { type: "keyDown", value: "x" },
              { type: "keyUp", value: "x" },
            ],
          },
        ],
      });
      await until(
        `${title}: editorInput ${round + 1}`,
        async () => (samples("editorInput").length > before + round ? true : undefined),
        30000,
      );
    }
    await session.click(await session.find('textarea[aria-label="文档标题"]'));
    return samples("editorInput").slice(before);
  };
  const typedLong = await typeIn(titleOf(kSizes[0]), Math.floor(kSizes[0] / 2));
  await session.openDocument(kSmall);
  const typedShort = await typeIn(kHundred, 50);

  const ms = (value) => `${value.toFixed(0)} ms`;
  for (const size of kSizes) {
    const f = figures.get(size);
    console.log(`\n${size} paragraphs, ${kRounds} rounds (medians; range)`);
    const line = (name, values) =>
      console.log(`  ${name}: ${ms(median(values))} (${ms(Math.min(...values))} – ${ms(Math.max(...values))})`);
    line("bare: painted", f.bare);
    line("bare: longest frame", f.bareFrame);
    line("bare: last paragraph at the end", f.bareEnd);
    line("bare: removed and painted", f.bareLeave);
    line("open: first screen painted", f.first);
    line("bare: scrolled through to the end", f.barePaged);
    line("bare: longest frame scrolling through", f.barePagedFrame);
    line("open: scrolled through to the end", f.paged);
    line("open: longest frame scrolling through", f.pagedFrame);
    line("open: longest frame", f.openFrame);
    line("open: last paragraph at the end", f.end);
    line("leave: small document painted", f.leave);
    line("leave: longest frame", f.leaveFrame);
    console.log(
      `  ratios: first screen / bare ${(median(f.first) / median(f.bare)).toFixed(2)}, longest opening frame / bare ${(median(f.openFrame) / median(f.bare)).toFixed(2)}, end / bare end ${(median(f.end) / median(f.bareEnd)).toFixed(2)}`,
    );
  }
  for (const [size, times] of arrival)
    console.log(
      `\n"get_document" of ${size} paragraphs through the bridge: answered ${times.map((t) => (t.answered ?? NaN).toFixed(0)).join(" ")} ms, longest frame ${times.map((t) => (t.frame ?? NaN).toFixed(0)).join(" ")} ms${times[0]?.error ? ` (${times[0].error})` : ""}`,
    );
  console.log(
    `\neditorInput, paragraph ${Math.floor(kSizes[0] / 2)} of ${kSizes[0]}: ${typedLong.map((v) => v.toFixed(0)).join(" ")} ms, median ${ms(median(typedLong))}`,
  );
  console.log(`editorInput, paragraph 50 of 100: ${typedShort.map((v) => v.toFixed(0)).join(" ")} ms, median ${ms(median(typedShort))}`);
  console.log(`ratio: ${(median(typedLong) / median(typedShort)).toFixed(2)}`);
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  rmSync(base.root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
