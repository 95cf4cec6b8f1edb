// Typing in one long paragraph with marks beside the same paragraph without
// them, in the real orvo-plen: a document of four paragraphs (2,000 CJK
// characters with 200 marks, the same characters without marks, 8,000 with
// 800 marks, the same without) is imported and opened; round by round, one
// character is typed into the middle of each paragraph in turn (a real key
// event through WebKitWebDriver, the caret in plain text between two marks),
// and the page times it from the key's keydown to the next animation frame
// and to the one after it (the frame that shows the character drawn). The
// marks are strong, emphasis, strikethrough and code spans in turn, one
// every ten characters.
// The engine's own share, in the same run and alternating round by round: a
// bare WebKitGTK page (MiniBrowser, driven by a second WebKitWebDriver) with
// the four paragraphs as the application painted them (its markup copied
// from the window: the same elements, marker spans and attributes), each
// contenteditable, in the same font and width, where the same key is timed
// the same way.
// Run by hand under a display (never by CI):
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/marked_paragraph_bench.mjs build/desktop/orvo-plen
// ORVO_BENCH_ROUNDS (default 30) keys per paragraph.
import { rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launch, privateEnvironment, sqlString, startDriver, storeQuery, until, waitForExit, withElements } from "../tests/e2e/webdriver.mjs";

const executable = process.argv[2];
assert.ok(executable, "usage: node bench/marked_paragraph_bench.mjs PATH_TO_ORVO_PLEN");
const kRounds = Number(process.env.ORVO_BENCH_ROUNDS ?? 30);
const kMiniBrowser = process.env.ORVO_BENCH_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const kWords = "春眠不觉晓处处闻啼鸟夜来风雨声花落知多少白日依山尽黄河入海流欲穷千里目更上一层楼";
const kMarks = [
  ["**", "**"],
  ["*", "*"],
  ["~~", "~~"],
  ["`", "`"],
];

/**
 * `length` CJK characters in pieces of ten, the fifth and sixth of each marked when `marked`; and
 * where the caret goes: in the middle piece, between its eighth and ninth characters.
 */
function paragraph(length, marked) {
  let source = "";
  let caret = 0;
  for (let i = 0; i < length; i += 10) {
    const piece = [...Array(10)].map((_, j) => kWords[(i + j) % kWords.length]).join("");
    const [open, close] = kMarks[(i / 10) % kMarks.length];
    if (i === Math.floor(length / 20) * 10) caret = source.length + (marked ? open.length + close.length : 0) + 8;
    source += marked ? `${piece.slice(0, 4)}${open}${piece.slice(4, 6)}${close}${piece.slice(6)}` : piece;
  }
  return { source, caret };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const kParagraphs = [
  { name: "2,000 characters, 200 marks", ...paragraph(2000, true) },
  { name: "2,000 characters, no marks", ...paragraph(2000, false) },
  { name: "8,000 characters, 800 marks", ...paragraph(8000, true) },
  { name: "8,000 characters, no marks", ...paragraph(8000, false) },
];

// Each trusted keydown's time to the next frame and to the one after it.
const kMonitor = `
window.__keys = [];
if (!window.__keyTimer) {
  window.__keyTimer = true;
  window.addEventListener("keydown", (event) => {
    if (!event.isTrusted) return;
    const start = performance.now();
    requestAnimationFrame(() => {
      const first = performance.now() - start;
      requestAnimationFrame(() => window.__keys.push({ first, second: performance.now() - start }));
    });
  }, true);
}
return true;`;

// The caret at a source offset of an element (its text is the source), and no key timed yet.
const kCaret = `
const [node, offset] = arguments;
node.focus();
let left = offset;
const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
for (let text = walker.nextNode(); text; text = walker.nextNode()) {
  if (left <= text.data.length) { getSelection().setBaseAndExtent(text, left, text, left); break; }
  left -= text.data.length;
}
window.__keys = [];
return true;`;

const kTitle = "标记段落基准";
const { root, dataDir, env } = privateEnvironment("orvo-bench-marked-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
let driver;
let session;
let bareDriver;
let barePage;
try {
  driver = await startDriver(env);
  session = withElements(await launch(driver, executable), { env });
  await session.find(".workspace-shell", { ms: 60000 });
  await session.openDocument(kTitle, {
    markdown: kParagraphs.map((p) => p.source).join("\n\n"),
    ready: ".block-editor [role='textbox']",
  });
  await session.run(kMonitor);
  const ids = storeQuery(
    database,
    `SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sqlString(kTitle)} ORDER BY b.position`,
  ).map((row) => row.id);
  assert.equal(ids.length, kParagraphs.length);
  /** Brings the paragraph at `index` on screen (a row far down is made, and made whole, once it comes near the stage); answers its text element. */
  const showParagraph = (index) =>
    until("the paragraph's row made", async () =>
      (await session.run(
        `const [id, index] = arguments;
         const row = document.querySelector('[data-block-id="' + id + '"]');
         // A light row (its text alone) turns whole once it is on screen.
         if (row) { row.scrollIntoView({ block: "center" }); return row.querySelector('[role="textbox"]') ?? null; }
         const stage = document.querySelector(".document-stage");
         const gap = [...document.querySelectorAll("[data-gap-from]")].find((g) => +g.dataset.gapFrom <= index && index < +g.dataset.gapTo);
         if (stage && gap) stage.scrollTop += gap.getBoundingClientRect().top - stage.getBoundingClientRect().top;
         return null;`,
        [ids[index], index],
      )) ?? undefined,
    );

  // The bare page: each paragraph's markup as the window painted it, in the text's font and width.
  const painted = [];
  for (const index of kParagraphs.keys()) {
    const node = await showParagraph(index);
    painted.push(
      await session.run(
        `const node = arguments[0]; const style = getComputedStyle(node);
         return { html: node.innerHTML, font: style.font, width: node.getBoundingClientRect().width, lineHeight: style.lineHeight,
                  marker: getComputedStyle(node.querySelector(".markdown-marker") ?? node).color };`,
        [node],
      ),
    );
  }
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
     const style = document.createElement("style");
     style.textContent = ".block-content { white-space: pre-wrap; overflow-wrap: anywhere; margin: 0 0 1em; }" +
       ".markdown-inlineCode { font-family: monospace; font-size: 0.9em; }";
     document.head.append(style);
     for (const { html, font, width, lineHeight, marker } of arguments[0]) {
       const paragraph = document.createElement("div");
       paragraph.className = "block-content";
       paragraph.contentEditable = "true";
       paragraph.style.font = font;
       paragraph.style.lineHeight = lineHeight;
       paragraph.style.width = width + "px";
       paragraph.innerHTML = html;
       for (const m of paragraph.querySelectorAll(".markdown-marker")) m.style.color = marker;
       document.body.append(paragraph);
     }
     return true;`,
    [painted],
  );
  await barePage.run(kMonitor);

  /** Types one key at the paragraph's caret place and answers its two times. */
  const typed = async (page, node, offset) => {
    await page.run(kCaret, [node, offset]);
    await page.request("POST", page.at("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "x" }, { type: "keyUp", value: "x" }] }],
    });
    const [sample] = await until("the key's frames", async () => {
      const keys = await page.run("return window.__keys;");
      return keys.length > 0 ? keys : undefined;
    });
    return sample;
  };
  const times = kParagraphs.map(() => ({ first: [], second: [], bareFirst: [], bareSecond: [] }));
  for (let round = 0; round < kRounds; round += 1) {
    for (const [index, { caret }] of kParagraphs.entries()) {
      const app = await typed(session, await showParagraph(index), caret);
      times[index].first.push(app.first);
      times[index].second.push(app.second);
      const bareNode = await barePage.run(
        "const node = document.querySelectorAll('.block-content')[arguments[0]]; node.scrollIntoView({ block: 'center' }); return node;",
        [index],
      );
      const bare = await typed(barePage, bareNode, caret);
      times[index].bareFirst.push(bare.first);
      times[index].bareSecond.push(bare.second);
    }
  }
  const shown = (values) => `${median(values).toFixed(1)} ms (${Math.min(...values).toFixed(1)} – ${Math.max(...values).toFixed(1)})`;
  console.log(`marked paragraph bench: ${kRounds} keys per paragraph; medians (ranges)`);
  for (const [index, { name }] of kParagraphs.entries()) {
    const t = times[index];
    console.log(
      `${name}: key → next frame ${shown(t.first)}, → the frame after ${shown(t.second)}; bare page: ${shown(t.bareFirst)}, ${shown(t.bareSecond)}`,
    );
  }
  for (const index of [0, 2]) {
    const ratio = (key) => (median(times[index][key]) / median(times[index + 1][key])).toFixed(2);
    console.log(
      `${kParagraphs[index].name} over ${kParagraphs[index + 1].name}: next frame ${ratio("first")}x, the frame after ${ratio("second")}x; bare page ${ratio("bareFirst")}x, ${ratio("bareSecond")}x`,
    );
  }
} finally {
  if (barePage) await barePage.close().catch(() => {});
  if (bareDriver) bareDriver.stop();
  if (session) {
    await session.close().catch(() => {});
    await waitForExit(dataDir).catch(() => {});
  }
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
