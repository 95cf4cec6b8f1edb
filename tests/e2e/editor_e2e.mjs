// The document editor of the real orvo-plen, driven through WebKitWebDriver
// with real key events under the Xvfb display this process was started in;
// the store is read with the sqlite3 CLI, the commands sent come from the
// automation bridge's log, and screenshots land in ARTIFACT_DIR. Every
// scenario works on a document of its own, imported from Markdown. The
// picture scenario inserts a PNG through "图片" (the file dialog answers, as
// in every driven run, from ORVO_PLEN_TEST_DIALOG_ANSWERS), changes the
// alignment, undoes a change, sees a PNG dropped on a row refused, restarts
// the application and exports the document as DOCX; the selection toolbar
// merges two blocks into one code block. Words typed and not yet saved stay
// when the kind menu inserts a divider or a picture after their block; a
// quote typed as an unmatched code fence keeps it as text (search, DOCX).
// Files and pictures come from another application as a person's would: a
// small GTK window offers files as "text/uri-list" and xdotool drags them
// onto the window (only a Markdown file is taken, and no picture is stored),
// and a GTK process puts a PNG on the X clipboard for a Ctrl+V that stores
// nothing. After the restart, Chinese paragraphs show bold exactly where the
// document holds it (none where a closing "**" stands between "：" and a
// letter); Ctrl+B on "注意：" and on "《线性代数》" stores text the document reads
// as bold there, and the Word file (python-docx), the PDF (pdftohtml) and the
// Markdown export (orvo-devtool, read by Debian's cmark) hold the same bold;
// "1. " alpha, Enter, beta, Enter, gamma shows 1, 2, 3 in the window, the PDF
// (pdftotext) and the Word file (its numbering resolved). Ctrl+B over a bracket
// pair at a paragraph's start or end puts both brackets outside the delimiters
// as between letters, and a selection reaching into a code span or an
// autolink takes it whole (never splitting it).
// Usage: node editor_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR DEVTOOL
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { endProcess, putOnClipboard, resizeMainWindow, run as runTool, screenPoint, visibleWindow } from "./x11.mjs";
import { Keys, launch as launchSession, privateEnvironment, sqlString, startDriver, storeQuery, until, waitForExit, withElements } from "./webdriver.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
const devtool = process.argv[4];
assert.ok(executable && artifacts && devtool, "usage: node editor_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR DEVTOOL");
mkdirSync(artifacts, { recursive: true });

const { root, dataDir, env } = privateEnvironment("orvo-e2e-editor-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
// The dialog's answers: the picture for "图片"; the DOCX's place is written before the restart.
const picture = join(root, "红色方块.png");
execFileSync("convert", ["-size", "30x20", "xc:#c83c3c", picture]);
const dropped = join(root, "蓝色.png");
execFileSync("convert", ["-size", "12x8", "xc:#3c64c8", dropped]);
const answers = join(root, "dialog-answers.txt");
writeFileSync(answers, `${picture}\n`);
// The Word file and the PDF of the marks and numbers, exported after the restart.
const marksDocx = join(root, "标记与编号.docx");
const marksPdf = join(root, "标记与编号.pdf");
env.ORVO_PLEN_TEST_DIALOG_ANSWERS = answers;
const kBackspace = "\uE003";
const kArrowLeft = "\uE012";
const kArrowRight = "\uE014";

let driver;
let session;
const passed = [];

const sql = sqlString;
const rows = (query) => storeQuery(database, query);
const blocksOf = (title) =>
  rows(
    `SELECT b.id, b.position, b.kind_json AS kind, coalesce(b.markdown_source, b.content) AS source, b.properties_json AS properties,
            b.content_hash AS hash
       FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sql(title)} ORDER BY b.position`,
  );
const documentIdOf = (title) => rows(`SELECT id FROM documents WHERE title = ${sql(title)}`)[0].id;
const changesets = (title) => rows(`SELECT count(*) AS n FROM changesets WHERE document_id = ${sql(documentIdOf(title))}`)[0].n;
const stored = (what, probe) => until(what, async () => ((await probe()) ? true : undefined));
const sent = () => session.sentCommands();
// The commands that change a document; the window's own traffic (refresh, layout) is not counted.
const kDocumentCommands = new Set([
  "update_block", "apply_editor_command", "set_todo_checked", "split_block", "merge_block_backward", "insert_block",
  "insert_mermaid_block", "move_block", "delete_block", "cut_blocks", "paste_markdown",
]);
const documentCommands = async () => (await sent()).filter((name) => kDocumentCommands.has(name));

/** Types ASCII text as real key events at the caret. */
const press = (text) => session.press(text);

const openDocument = (title, markdown) => session.openDocument(title, { markdown, ready: ".block-editor [role='textbox']" });

/** Focuses a block's text with the caret at `offset` (the end when omitted), as a click there would. */
async function caretIn(blockId, offset = null) {
  await session.find(`[data-block-id="${blockId}"] [role="textbox"]`);
  await session.run(
    `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
     node.focus();
     let left = arguments[1] ?? node.textContent.length;
     const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
     let target = null, at = 0;
     for (let text = walker.nextNode(); text; text = walker.nextNode()) {
       if (left <= text.data.length) { target = text; at = left; break; }
       left -= text.data.length;
     }
     const selection = getSelection();
     if (target) selection.setBaseAndExtent(target, at, target, at);
     else selection.setBaseAndExtent(node, 0, node, 0);
     return true;`,
    [blockId, offset],
  );
}

const textOf = (blockId) => session.blockText(blockId);
const leaveBlock = () => session.leaveBlock();
const banner = () => session.bannerText();

const toClipboard = (text) => putOnClipboard(env, text);

const kExternalApp = join(dirname(new URL(import.meta.url).pathname), "external_app.py");
/** Starts the other application (external_app.py) and waits until it says it is ready. */
async function startExternal(args) {
  const child = spawn("/usr/bin/python3", [kExternalApp, ...args], { env, stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  await until("the other application ready", async () => (output.includes("ready") ? true : undefined));
  return child;
}
/** Counts the page's drops and drag-overs (once per page). */
async function countDrags() {
  await session.run(`if (window.__e2eDrops === undefined) {
      window.__e2eDrops = 0;
      window.__e2eOvers = 0;
      addEventListener("drop", () => window.__e2eDrops++, true);
      addEventListener("dragover", () => window.__e2eOvers++, true);
    }
    return true;`);
}
const drops = () => session.run("return window.__e2eDrops;");
const overs = () => session.run("return window.__e2eOvers;");
const overlayText = () => session.run("return document.querySelector('.drop-overlay')?.textContent ?? null;");
/** Presses the mouse on the other application's window and moves it to the screen's (toX, toY). */
function startXDrag(toX, toY) {
  runTool("xdotool", ["mousemove", "80", "60", "mousedown", "1"]);
  for (const [stepX, stepY] of [[96, 72], [140, 110], [Math.round((80 + toX) / 2), Math.round((60 + toY) / 2)], [toX, toY]])
    runTool("xdotool", ["mousemove", String(stepX), String(stepY)]);
}
const wiggleAt = (toX, toY) => () => {
  runTool("xdotool", ["mousemove", String(toX + 1), String(toY)]);
  runTool("xdotool", ["mousemove", String(toX), String(toY)]);
};
/**
 * Drags `files` from another application's window and releases them over the page's point (x, y),
 * once the page shows that the drag is over it; answers the drop hint the page showed, when the page
 * has had the drop. With `shot`, a screenshot of that name is taken while the drag is held. An X
 * drag the toolkit lost on the way (a busy machine) is released and made again, at most three times.
 */
async function dragFromOutside(files, x, y, { shot } = {}) {
  const title = "外部文件";
  const [toX, toY] = screenPoint("Orvo Plen", x, y);
  await countDrags();
  const before = await drops();
  const wiggle = wiggleAt(toX, toY);
  for (let attempt = 1; ; attempt++) {
    // Only the last attempt's waits running out are failures worth their evidence.
    const last = attempt >= 3;
    const source = await startExternal(["drag", title, "0", "0", ...files]);
    try {
      await until("the other window shown", async () => visibleWindow(title));
      startXDrag(toX, toY);
      const seen = await until(
        "the page to see the drag",
        async () => {
          wiggle();
          return (await overlayText()) ?? undefined;
        },
        10000,
        { evidence: last },
      ).catch((error) => {
        if (last) throw error;
        return null;
      });
      let hint = seen;
      if (seen !== null) {
        // The source sends its next position only once the page's answer to the last one came
        // back: two more dragovers mean it knows the page takes the drop.
        const answered = (await overs()) + 2;
        await until("the page's answers to reach the source", async () => {
          wiggle();
          return (await overs()) >= answered ? true : undefined;
        });
        // What the hint says where the drag is released (on its way it crossed other parts of the window).
        hint = (await overlayText()) ?? seen;
        if (shot) await session.screenshot(shot);
      }
      runTool("xdotool", ["mouseup", "1"]);
      if (seen !== null) {
        const dropped = await until("the page to have the drop", async () => ((await drops()) > before ? true : undefined), 10000, {
          evidence: last,
        }).catch((error) => {
          if (last) throw error;
          return false;
        });
        if (dropped) return hint;
      }
    } finally {
      await endProcess(source.pid);
    }
  }
}
/**
 * Drags a web link from another application (a URI list of an https address, and its text, as a
 * browser offers it) over the page's point (x, y) and releases it there, once the page has asked the
 * native side what the drag offers and answered a few more of its moves; answers whether the page
 * showed a drop hint meanwhile.
 */
async function dragLinkFromOutside(url, x, y) {
  const title = "外部链接";
  const [toX, toY] = screenPoint("Orvo Plen", x, y);
  await countDrags();
  const wiggle = wiggleAt(toX, toY);
  const asked = async () => (await sent()).filter((name) => name === "list_dropped_files").length;
  for (let attempt = 1; ; attempt++) {
    const last = attempt >= 3;
    const before = await asked();
    const source = await startExternal(["link", title, "0", "0", url]);
    let hinted = false;
    try {
      await until("the other window shown", async () => visibleWindow(title));
      startXDrag(toX, toY);
      const seen = await until(
        "the page to ask what the link's drag offers",
        async () => {
          wiggle();
          hinted ||= (await overlayText()) !== null;
          return (await asked()) > before ? true : undefined;
        },
        10000,
        { evidence: last },
      ).catch((error) => {
        if (last) throw error;
        return false;
      });
      if (seen) {
        const answered = (await overs()) + 3;
        await until("more of the drag's moves answered", async () => {
          wiggle();
          hinted ||= (await overlayText()) !== null;
          return (await overs()) >= answered ? true : undefined;
        });
      }
      runTool("xdotool", ["mouseup", "1"]);
      if (seen) return hinted || (await overlayText()) !== null;
    } finally {
      await endProcess(source.pid);
    }
  }
}
/** The page is still the application's own, with the mark a scenario left in it. */
const stillTheApplication = () =>
  session.run(
    `return window.__e2eStays === true && location.href === "orvo://localhost/index.html" && document.querySelector(".workspace-shell") !== null;`,
  );

try {
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });

  // --- typing stays local; leaving the block stores it with one changeset ---
  {
    await openDocument("输入", "first");
    const [block] = blocksOf("输入");
    const before = changesets("输入");
    const commands = (await documentCommands()).length;
    await caretIn(block.id);
    await press(" more");
    await until("the typed text shown", async () => ((await textOf(block.id)) === "first more" ? true : undefined));
    assert.deepEqual((await documentCommands()).slice(commands), [], "typing sent a command");
    await leaveBlock();
    await stored("the text stored", () => blocksOf("输入")[0].source === "first more");
    assert.equal(changesets("输入"), before + 1);
    assert.deepEqual((await documentCommands()).slice(commands), ["update_block"]);
    passed.push("typing then leaving the block stores it with one changeset; typing alone sends nothing");
  }

  // --- Enter splits; Backspace in an empty block after a heading merges it ---
  {
    await openDocument("拆分", "frontback");
    const [block] = blocksOf("拆分");
    await caretIn(block.id, 5);
    await session.chord([], Keys.Enter);
    await stored("two halves stored", () => {
      const now = blocksOf("拆分");
      return now.length === 2 && now[0].source === "front" && now[1].source === "back" && now[1].position === now[0].position + 1;
    });
    await openDocument("合并", "# Title\n\nx");
    const [, paragraph] = blocksOf("合并");
    await caretIn(paragraph.id);
    await session.chord([], kBackspace);
    await until("the block emptied", async () => ((await textOf(paragraph.id)) === "" ? true : undefined));
    await session.chord([], kBackspace);
    await stored("merged into the heading", () => {
      const now = blocksOf("合并");
      return now.length === 1 && now[0].kind === '"heading1"' && now[0].source === "Title";
    });
    passed.push("Enter mid-paragraph stores two adjacent halves; Backspace in an empty block after a heading merges it");
  }

  // --- Markdown shortcuts, the slash menu, the code fence ---
  {
    await openDocument("快捷", "start");
    const empty = async () => {
      const last = blocksOf("快捷").at(-1);
      await caretIn(last.id);
      const count = blocksOf("快捷").length;
      await session.chord([], Keys.Enter);
      await stored("a new block", () => blocksOf("快捷").length === count + 1);
      const added = blocksOf("快捷").at(-1);
      await until("focus in the new block", async () =>
        (await session.run(`return document.activeElement?.closest("[data-block-id]")?.dataset.blockId ?? null;`)) === added.id ? true : undefined,
      );
      return added;
    };
    let block = await empty();
    await press("## ");
    await stored("## and Space made a heading2", () => blocksOf("快捷").find((row) => row.id === block.id)?.kind === '"heading2"');
    block = await empty();
    await press("/");
    await session.find('[role="listbox"][aria-label="更改段落样式"]');
    await press("h2");
    assert.deepEqual(await session.texts('[role="listbox"] .slash-label'), ["二级标题"]);
    await session.screenshot("editor-slash-menu.png");
    await session.chord([], Keys.Enter);
    await stored("/h2 Enter made a heading2", () => blocksOf("快捷").find((row) => row.id === block.id)?.kind === '"heading2"');
    block = await empty();
    await press("```");
    await session.chord([], Keys.Enter);
    await stored("``` Enter made a code block", () => blocksOf("快捷").find((row) => row.id === block.id)?.kind === '"codeBlock"');
    await session.takesTyping("focus back in the code block, taking typing", block.id);
    await press("x");
    const commands = (await documentCommands()).length;
    await session.chord([], Keys.Enter);
    await until("a line added", async () => ((await textOf(block.id)) === "x\n" ? true : undefined));
    assert.deepEqual((await documentCommands()).slice(commands), [], "Enter in a code block sent a command");
    passed.push('"##" Space and "/" "h2" Enter make heading2; "```" Enter makes a code block; Enter inside it adds a line locally');
  }

  // --- paste from the X clipboard ---
  {
    await openDocument("粘贴", "headtail");
    const [block] = blocksOf("粘贴");
    await toClipboard("# T\n\n- one\n- two\n\n```\ncode\n```\n");
    await caretIn(block.id, 4);
    await session.chord([Keys.Control], "v");
    await stored("the paste stored", () => blocksOf("粘贴").length === 6);
    assert.deepEqual(
      blocksOf("粘贴").map((row) => JSON.parse(row.kind)),
      ["paragraph", "heading1", "unorderedListItem", "unorderedListItem", "codeBlock", "paragraph"],
    );
    const sources = blocksOf("粘贴").map((row) => row.source);
    assert.equal(sources[0], "head");
    assert.equal(sources[5], "tail");
    assert.ok((await sent()).includes("paste_markdown"));
    passed.push("Markdown from the X clipboard pasted mid-paragraph gives head, heading1, two list items, code block, tail");
  }

  // --- moving a block, the to-do toggle ---
  {
    await openDocument("移动", "one\n\ntwo\n\nthree");
    const [first] = blocksOf("移动");
    await caretIn(first.id);
    await session.chord([Keys.Alt, Keys.Shift], Keys.ArrowDown);
    await stored("moved one down", () => blocksOf("移动").map((row) => row.source).join(",") === "two,one,three");
    await openDocument("待办", "- [ ] task");
    const [todo] = blocksOf("待办");
    assert.equal(JSON.parse(todo.kind), "todo");
    await session.click(await session.find(`[data-block-id="${todo.id}"] .todo-toggle`));
    await stored("checked stored", () => JSON.parse(blocksOf("待办")[0].properties).checked === true);
    await until("focus back on the toggle", async () =>
      (await session.run(`return document.activeElement?.classList.contains("todo-toggle") ?? false;`)) ? true : undefined,
    );
    passed.push("Alt+Shift+ArrowDown moves a block one down; the to-do toggle stores checked: true and has focus afterwards");
  }

  // --- the "[[" reference picker, the link card and opening the reference ---
  {
    const target = await session.call("import_markdown", { title: "RefTarget", markdown: "target body" });
    assert.equal(target.ok, true, JSON.stringify(target));
    await openDocument("引用", "see ");
    const [block] = blocksOf("引用");
    const targetId = documentIdOf("RefTarget");
    const commands = (await documentCommands()).length;
    await caretIn(block.id);
    await press("[[RefT");
    await session.find('[role="listbox"][aria-label="引用文档"]');
    assert.deepEqual(await session.texts('[role="listbox"] .reference-label'), ["RefTarget"]);
    await session.screenshot("editor-reference-picker.png");
    await session.chord([], Keys.Enter);
    const link = `see [RefTarget](orvo-doc:${targetId})`;
    await until("the reference inserted", async () => ((await textOf(block.id)) === link ? true : undefined));
    assert.deepEqual((await documentCommands()).slice(commands), [], "choosing a reference sent a command");
    await leaveBlock();
    await stored("the reference stored", () => blocksOf("引用")[0].source === link);
    await session.click(await session.find(`[data-block-id="${block.id}"] .markdown-reference.reference-status-active`));
    await session.find('.link-card[aria-label="编辑内部引用"]');
    assert.equal(await session.run(`return document.querySelector(".link-card-status")?.textContent ?? null;`), "可用");
    await session.screenshot("editor-link-card.png");
    await session.click(await session.find(".link-card button", { text: "打开" }));
    await until("the referenced document open", async () =>
      (await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`)) === "RefTarget" ? true : undefined,
    );
    passed.push('"[[" "RefT" Enter inserts [RefTarget](orvo-doc:…) locally and stores it on blur; its link card reads 可用 and 打开 opens RefTarget');
  }

  // --- a selection across three blocks replaced by a typed letter ---
  {
    await openDocument("选区", "aaa\n\nbbb\n\nccc");
    const [first] = blocksOf("选区");
    await caretIn(first.id, 1);
    await session.chord([Keys.Shift], kArrowRight);
    await session.chord([Keys.Shift], kArrowRight);
    await session.chord([Keys.Shift], Keys.ArrowDown);
    await session.chord([Keys.Shift], Keys.ArrowDown);
    await session.chord([Keys.Shift], kArrowLeft);
    await session.find(".selection-toolbar");
    await session.screenshot("editor-range-selection.png");
    await press("x");
    await stored("one block with the joined text", () => {
      const now = blocksOf("选区");
      return now.length === 1 && now[0].source === "axc";
    });
    assert.ok((await sent()).includes("cut_blocks"));
    passed.push("a Shift+arrow selection from block 1 into block 3, then x, leaves one block with the joined text (cut_blocks)");
  }

  // --- an input method's text over a selection across two blocks replaces it ---
  {
    await openDocument("输入法", "aaa\n\nbbb");
    const [first, second] = blocksOf("输入法");
    await caretIn(first.id, 1);
    await session.chord([Keys.Shift], kArrowRight);
    await session.chord([Keys.Shift], kArrowRight);
    await session.chord([Keys.Shift], Keys.ArrowDown);
    await session.find(".selection-toolbar");
    // No input method runs under Xvfb: its events, as WebKitGTK sends them for pinyin "nihao" picked
    // as 你好, go to the focused block, whose text the engine changes as composing does.
    const composed = await session.run(
      `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
       if (document.activeElement !== node) return "focus is not in the second block";
       const text = node.firstChild;
       const fire = (event) => node.dispatchEvent(event);
       const input = (type, inputType, data, isComposing) =>
         new InputEvent(type, { bubbles: true, cancelable: type === "beforeinput", inputType, data, isComposing });
       const show = (composed) => { text.data = "bbb" + composed; getSelection().collapse(text, text.data.length); };
       fire(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
       for (const step of ["n", "ni", "你好"]) {
         fire(input("beforeinput", "insertCompositionText", step, true));
         fire(new CompositionEvent("compositionupdate", { bubbles: true, data: step }));
         show(step);
         fire(input("input", "insertCompositionText", step, true));
       }
       fire(new CompositionEvent("compositionend", { bubbles: true, data: "你好" }));
       fire(input("beforeinput", "insertFromComposition", "你好", false));
       show("你好");
       fire(input("input", "insertFromComposition", "你好", false));
       return true;`,
      [second.id],
    );
    assert.equal(composed, true);
    await stored("one block with the composed text in place of the selection", () => {
      const now = blocksOf("输入法");
      return now.length === 1 && now[0].source === "a你好";
    });
    passed.push("a Shift+arrow selection from block 1 into block 2, then a composition committing 你好 there: one block “a你好” (cut_blocks)");
  }

  // --- a paste over a selection that starts in a code block goes in as the code's text ---
  {
    await openDocument("代码选区", "```\ncode one\n```\n\nplain two");
    const [code] = blocksOf("代码选区");
    assert.equal(JSON.parse(code.kind), "codeBlock");
    await caretIn(code.id, 4);
    await session.chord([Keys.Control], "a");
    await session.find(".selection-toolbar");
    await toClipboard("x = 1\n# y = 2");
    const commands = (await documentCommands()).length;
    await session.chord([Keys.Control], "v");
    await stored("one code block holding the pasted lines", () => {
      const now = blocksOf("代码选区");
      return now.length === 1 && JSON.parse(now[0].kind) === "codeBlock" && now[0].source === "x = 1\n# y = 2";
    });
    assert.deepEqual((await documentCommands()).slice(commands), ["cut_blocks"]);
    passed.push("Ctrl+A over a code block and a paragraph, then Ctrl+V of two lines (one a heading line): one code block holding the lines as code (cut_blocks, no paste_markdown)");
  }

  // --- a mouse drag across blocks, then Backspace ---
  {
    await openDocument("拖选", "left side\n\nright side");
    const [first, second] = blocksOf("拖选");
    const point = (blockId, offset) =>
      session.run(
        `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
         const text = node.firstChild; const range = document.createRange();
         range.setStart(text, arguments[1]); range.setEnd(text, arguments[1] + 1);
         const r = range.getBoundingClientRect();
         return { x: Math.round(r.left + 1), y: Math.round(r.top + r.height / 2) };`,
        [blockId, offset],
      );
    await session.drag(await point(first.id, 4), await point(second.id, 5));
    await session.find(".selection-toolbar");
    await session.chord([], kBackspace);
    await stored("one block left after the drag", () => {
      const now = blocksOf("拖选");
      return now.length === 1 && now[0].source === "left side";
    });
    passed.push("a mouse drag from block 1 into block 2, then Backspace, deletes the range (cut_blocks)");
  }

  // --- formatting keys, local undo ---
  {
    await openDocument("格式", "one word\n\nother text");
    const [first, second] = blocksOf("格式");
    await caretIn(first.id);
    await session.chord([Keys.Control, Keys.Shift], kArrowLeft);
    await session.chord([Keys.Control], "b");
    await until("the word formatted", async () => ((await textOf(first.id)) === "one **word**" ? true : undefined));
    await leaveBlock();
    await stored("**word** stored", () => blocksOf("格式")[0].source === "one **word**");
    await caretIn(second.id);
    await session.chord([Keys.Control, Keys.Shift], kArrowLeft);
    const commands = (await sent()).length;
    await session.chord([Keys.Control], "b");
    await until("formatted locally", async () => ((await textOf(second.id)) === "other **text**" ? true : undefined));
    await session.chord([Keys.Control], "z");
    await until("the plain word back", async () => ((await textOf(second.id)) === "other text" ? true : undefined));
    assert.deepEqual((await sent()).slice(commands), [], "Ctrl+B and Ctrl+Z sent a command");
    passed.push("Ctrl+B on a selected word stores **word** after blur; Ctrl+B then Ctrl+Z gives the plain word back locally, sending nothing");
  }

  // --- a draft over a block changed elsewhere: nothing merged, both texts kept ---
  {
    await openDocument("冲突", "base");
    const [block] = blocksOf("冲突");
    await caretIn(block.id);
    await press(" local");
    const changed = await session.call("update_block", {
      documentId: documentIdOf("冲突"),
      blockId: block.id,
      content: "elsewhere",
      expectedHash: block.hash,
    });
    assert.equal(changed.ok, true, JSON.stringify(changed));
    await leaveBlock();
    const kept = "目标段落已被其他操作更新，已显示新内容；本地草稿已另存为其下方的新段落";
    await until("the kept text told", async () => ((await banner()) === kept ? true : undefined));
    await stored("the other text, then the draft as a paragraph of its own", () =>
      blocksOf("冲突").map((entry) => entry.source).join("|") === "elsewhere|base local",
    );
    await until("both texts shown", async () =>
      (await session.texts(".block-editor [data-block-id] [role='textbox']")).join("|") === "elsewhere|base local" ? true : undefined,
    );
    await until("the save state", async () =>
      (await session.run(`return document.querySelector(".save-state")?.textContent ?? null;`)) === "已保存" ? true : undefined,
    );
    await session.screenshot("editor-refused-commit.png");
    passed.push(`a blur over a block changed through the bridge merges nothing: the block shows the other text, the draft is stored as a paragraph below it (“${kept}”), 已保存`);
  }

  // --- a Mermaid block draws its diagram under the served policy; the flowchart editor commits ---
  {
    await session.run(`window.__e2ePolicyViolations = [];
      document.addEventListener("securitypolicyviolation", (event) =>
        window.__e2ePolicyViolations.push(event.violatedDirective + " " + event.blockedURI));
      return true;`);
    const template = 'flowchart LR\n    A["主题"]\n    B["分支一"]\n    C["分支二"]\n\n    A --> B\n    A --> C\n';
    await openDocument("流程图", "说明\n\n```mermaid\n" + template + "```\n");
    const diagram = blocksOf("流程图").find((row) => row.kind === '"codeBlock"');
    const kDiagram = `[data-block-id="${diagram.id}"] svg[role="img"][aria-label="Mermaid 流程图"]`;
    await session.find(kDiagram);
    const fill = await session.run(
      `const node = document.querySelector(arguments[0] + ' [data-orvo-level="0"]');
       const shape = node?.querySelector("rect, circle, ellipse, polygon, path.label-container");
       return shape ? getComputedStyle(shape).fill : null;`,
      [kDiagram],
    );
    assert.equal(fill, "rgb(231, 242, 239)", "the level-0 node is not filled #e7f2ef");
    await session.screenshot("editor-mermaid.png");
    assert.deepEqual(await session.run("return window.__e2ePolicyViolations;"), []);

    const commands = (await documentCommands()).length;
    await session.click(await session.find(`[data-block-id="${diagram.id}"] [aria-label="流程图编辑模式"] button`, { text: "图形编辑" }));
    await session.click(await session.find(`[data-block-id="${diagram.id}"] [aria-label="图表布局方向"] button`, { text: "向下" }));
    await stored("the new direction stored", () => blocksOf("流程图").find((row) => row.id === diagram.id)?.source.startsWith("flowchart TB\n"));
    assert.deepEqual((await documentCommands()).slice(commands), ["update_block"]);
    assert.deepEqual(await session.run("return window.__e2ePolicyViolations;"), []);
    passed.push(
      "a Mermaid block shows svg[role=img] “Mermaid 流程图” with the level-0 node filled #e7f2ef and no policy violation (editor-mermaid.png); 图形编辑 “向下” stores flowchart TB with one update_block",
    );
  }

  // --- a document with every common kind, markers visible ---
  {
    await openDocument(
      "样例",
      "# 标题一\n\n## 第二节 Section\n\n正文里有 **粗体**、*斜体* 和 `代码`。\n\n- 列表一\n- 列表二\n\n1. 第一步\n\n- [ ] 待办事项\n\n> 引用的一段话\n\n```\nconst x = 1;\n```\n\n| 列 | 值 |\n| --- | --- |\n| a | 1 |\n",
    );
    await session.find(".markdown-marker");
    await session.screenshot("editor-document.png");
    passed.push("a screenshot of a document with headings, lists, a to-do, a quote, code and a table (editor-document.png)");
  }

  // --- an insert from the kind menu stores the text typed in the block first; the divider goes after it ---
  {
    await openDocument("草稿插入", "前文\n\n后文");
    const [first] = blocksOf("草稿插入");
    await caretIn(first.id);
    await session.chord([], Keys.Enter);
    await stored("an empty paragraph after the first", () => blocksOf("草稿插入").length === 3);
    const typedIn = blocksOf("草稿插入")[1];
    await until("focus in the new paragraph", async () =>
      (await session.run(`return document.activeElement?.closest("[data-block-id]")?.dataset.blockId ?? null;`)) === typedIn.id ? true : undefined,
    );
    await press("kept draft words");
    await until("the words shown", async () => ((await textOf(typedIn.id)) === "kept draft words" ? true : undefined));
    // Focus stays in the block: the menu is opened with the pointer, and nothing has saved the words yet.
    assert.equal(blocksOf("草稿插入")[1].source, "");
    await session.hover(await session.find(`[data-block-id="${typedIn.id}"] [role='textbox']`));
    await session.click(await session.find(`[data-block-id="${typedIn.id}"] .block-style-trigger`));
    await session.click(await session.find('[role="menu"][aria-label="段落样式"] button', { text: "分隔线" }));
    const shape = () => blocksOf("草稿插入").map((row) => `${JSON.parse(row.kind)}:${JSON.parse(row.kind) === "thematicBreak" ? "" : row.source}`);
    await stored("the words and the divider after them", () => shape().join("|") === "paragraph:前文|paragraph:kept draft words|thematicBreak:|paragraph:后文");
    assert.equal(blocksOf("草稿插入")[1].id, typedIn.id);
    assert.equal(await textOf(typedIn.id), "kept draft words");
    await until("the save state", async () =>
      (await session.run(`return document.querySelector(".save-state")?.textContent ?? null;`)) === "已保存" ? true : undefined,
    );
    await session.screenshot("editor-draft-divider.png");
    passed.push('"kept draft words" typed in a paragraph, focus kept, kind menu → 分隔线: the store holds the paragraph with the words and the divider right after it (已保存; editor-draft-divider.png)');
  }

  // --- pictures: "图片" inserts the picked PNG, shown from its stored attachment; layout, undo, a refused drop ---
  let imageBlock;
  {
    await openDocument("图片", "开头段落\n\n结尾段落");
    const [first] = blocksOf("图片");
    // Words typed in the block and not yet saved stay, stored before the picture that goes after them.
    await caretIn(first.id);
    await press(" kept draft words");
    await until("the words shown", async () => ((await textOf(first.id)) === "开头段落 kept draft words" ? true : undefined));
    // The gutter's buttons show once the pointer is over their block.
    await session.hover(await session.find(`[data-block-id="${first.id}"] [role='textbox']`));
    await session.click(await session.find(`[data-block-id="${first.id}"] .block-style-trigger`));
    await session.click(await session.find('[role="menu"][aria-label="段落样式"] button', { text: "图片" }));
    await stored("the image block stored", () => blocksOf("图片").some((row) => row.kind === '"image"'));
    imageBlock = blocksOf("图片").find((row) => row.kind === '"image"');
    assert.deepEqual(
      blocksOf("图片").map((row) => [row.id === imageBlock.id ? "image" : row.source]),
      [["开头段落 kept draft words"], ["image"], ["结尾段落"]],
    );
    assert.equal(await textOf(first.id), "开头段落 kept draft words");
    const attachmentId = JSON.parse(imageBlock.properties).attachmentId;
    const [attachment] = rows(`SELECT block_id, media_type, local_path FROM attachments WHERE id = ${sql(attachmentId)}`);
    assert.deepEqual([attachment.block_id, attachment.media_type], [imageBlock.id, "image/png"]);
    assert.equal(imageBlock.source, `![红色方块](orvo-attachment:${attachmentId})`);
    // The attachment file lies in the profile's source folder, under its bare stored name.
    const sources = dirname(execFileSync("find", [dataDir, "-name", attachment.local_path]).toString().trim());
    const shownPicture = () =>
      session.run(
        `const img = document.querySelector('[data-block-id="' + arguments[0] + '"] img');
         return img && img.complete ? { src: img.src.slice(0, 22), width: img.naturalWidth, height: img.naturalHeight, alt: img.alt } : null;`,
        [imageBlock.id],
      );
    const shown = await until("the picture shown", async () => (await shownPicture()) ?? undefined);
    assert.deepEqual(shown, { src: "data:image/png;base64,", width: 30, height: 20, alt: "红色方块" });
    assert.ok((await sent()).includes("read_document_image"));
    assert.equal(await textOf(imageBlock.id), null, "the picture's Markdown is shown as text");

    const layout = () => JSON.parse(blocksOf("图片").find((row) => row.id === imageBlock.id).properties);
    const choose = async (group, text) =>
      session.click(await session.find(`[data-block-id="${imageBlock.id}"] [aria-label="${group}"] button`, { text }));
    await choose("对齐", "右");
    await stored("right alignment stored", () => layout().imageAlign === "right");
    // The store may hold the change before the page has its answer; "撤销" is offered once it has.
    await until("撤销 offered for the alignment", async () =>
      (await session.run(`return [...document.querySelectorAll(".document-toolbar .toolbar-button")].some((b) => b.textContent === "撤销" && !b.disabled);`))
        ? true
        : undefined,
    );
    await session.click(await session.find(".document-toolbar .toolbar-button", { text: "撤销" }));
    await stored("the undo back to centre", () => layout().imageAlign === "center");
    await choose("对齐", "左");
    await choose("尺寸", "中");
    await stored("left and medium stored", () => layout().imageAlign === "left" && layout().imageSize === "medium");
    await until("the controls show the stored layout", async () =>
      (await session.run(
        `return [...document.querySelectorAll('[data-block-id="' + arguments[0] + '"] .document-image-controls button[aria-pressed="true"]')].map((b) => b.textContent).join(",");`,
        [imageBlock.id],
      )) === "中,左" ? true : undefined,
    );
    await session.screenshot("editor-picture.png");

    // A PNG dropped on a row, as the engine delivers its own files, is no Markdown: the window
    // refuses it, and nothing is stored.
    await session.run(`window.__e2ePageErrors = [];
      addEventListener("error", (event) => window.__e2ePageErrors.push(event.message));
      return true;`);
    const documents = rows("SELECT count(*) AS n FROM documents")[0].n;
    const files = rows("SELECT count(*) AS n FROM attachments")[0].n;
    const storedFiles = readdirSync(sources).sort();
    const blockCount = blocksOf("图片").length;
    await session.run(
      `const bytes = Uint8Array.from(atob(arguments[1]), (c) => c.charCodeAt(0));
       const transfer = new DataTransfer();
       transfer.items.add(new File([bytes], "蓝色.png", { type: "image/png" }));
       const target = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
       for (const type of ["dragenter", "dragover", "drop"])
         target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
       return true;`,
      [first.id, readFileSync(dropped).toString("base64")],
    );
    await until("the Markdown-only refusal in the banner", async () =>
      (await banner()) === "文档导入只支持 Markdown；其他格式请从 Agent 输入框添加为资料。" ? true : undefined,
    );
    assert.equal(rows("SELECT count(*) AS n FROM attachments")[0].n, files);
    assert.equal(blocksOf("图片").length, blockCount);
    assert.deepEqual(readdirSync(sources).sort(), storedFiles);
    assert.equal(rows("SELECT count(*) AS n FROM documents")[0].n, documents);
    assert.equal(await textOf(first.id), "开头段落 kept draft words");
    assert.deepEqual(await session.run("return window.__e2ePageErrors;"), []);
    await session.run(`document.querySelector('.error-banner button')?.click(); return true;`);

    // A quote whose text is an unmatched code-fence opener keeps it as its text: stored, found, exported.
    const last = blocksOf("图片").at(-1);
    await caretIn(last.id);
    await session.chord([], Keys.Enter);
    await stored("a paragraph after the last", () => blocksOf("图片").length === blockCount + 1);
    const fence = blocksOf("图片").at(-1);
    await until("focus in the new paragraph", async () =>
      (await session.run(`return document.activeElement?.closest("[data-block-id]")?.dataset.blockId ?? null;`)) === fence.id ? true : undefined,
    );
    await press("> ");
    await stored("> and Space made a quote", () => blocksOf("图片").at(-1).kind === '"quote"');
    await session.takesTyping("the quote takes typing again", fence.id);
    await press("```python");
    await until("the fence shown", async () => ((await textOf(fence.id)) === "```python" ? true : undefined));
    await leaveBlock();
    await stored("the quote's text stored", () => {
      const [row] = rows(`SELECT content, markdown_source FROM blocks WHERE id = ${sql(fence.id)}`);
      return row.content === "```python" && row.markdown_source === "```python";
    });
    await session.run(`document.querySelector('[data-block-id="' + arguments[0] + '"]').scrollIntoView({ block: "center" }); return true;`, [fence.id]);
    await session.screenshot("editor-fence-quote.png");
    const found = await session.call("search_workspace", { query: "python" });
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.ok(
      found.value.some((result) => result.blockId === fence.id),
      `search_workspace "python" did not find the quote: ${JSON.stringify(found.value)}`,
    );
    passed.push(
      '"图片" in the kind menu, with words typed in the block and focus kept, stores the words and then the picked PNG after them as an image block and its attachment, shown as a data: <img> of 30 × 20 (editor-picture.png); 对齐 右 stored, 撤销 takes it back, 左 and 中 stored; a PNG dropped on a row gets the Markdown-only refusal and nothing is stored; a quote typed as "```python" stores it as its text (content and source) and search_workspace "python" finds the block',
    );
  }

  // --- the selection toolbar over two blocks merges them into one code block ---
  {
    await openDocument("选区工具", "alpha line\n\nbeta line\n\ngamma");
    const [first, second] = blocksOf("选区工具");
    const point = (blockId, offset) =>
      session.run(
        `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
         const text = node.firstChild; const range = document.createRange();
         range.setStart(text, arguments[1]); range.setEnd(text, arguments[1] + 1);
         const r = range.getBoundingClientRect();
         return { x: Math.round(r.left + 1), y: Math.round(r.top + r.height / 2) };`,
        [blockId, offset],
      );
    await session.drag(await point(first.id, 0), await point(second.id, 8));
    const toolbar = '[role="toolbar"][aria-label="所选内容格式"]';
    await session.find(`${toolbar} .selection-count`, { text: "所选文字 · 2 段" });
    await session.click(await session.find(`${toolbar} .selection-kind-trigger`, { text: "T" }));
    await session.find('[role="menu"][aria-label="将所选段落转换为"]');
    await session.screenshot("editor-selection-toolbar.png");
    await session.click(await session.find('[role="menu"][aria-label="将所选段落转换为"] button', { text: "</> 代码块" }));
    await stored("one code block stored", () => {
      const now = blocksOf("选区工具");
      return now.length === 2 && now[0].kind === '"codeBlock"' && now[1].source === "gamma";
    });
    const [merged] = blocksOf("选区工具");
    assert.equal(merged.id, first.id);
    assert.match(merged.source, /alpha line\nbeta line/u);
    await until("the merged block's text selected", async () =>
      (await session.run("return getSelection().toString();")) === "alpha line\nbeta line" ? true : undefined,
    );
    passed.push('a drag over two blocks shows the toolbar “所选文字 · 2 段” (editor-selection-toolbar.png); its kind menu’s 代码块 stores one code block “alpha line\\nbeta line” and selects its text');
  }

  // --- files and pictures from other applications: dragged in as file: URIs, pasted from the clipboard ---
  {
    const green = join(root, "外部图片.png");
    execFileSync("convert", ["-size", "16x10", "xc:#3cc864", green]);
    const notes = join(root, "外部笔记.md");
    writeFileSync(notes, "# 外部标题\n\n拖入的段落\n");
    const text = join(root, "说明.txt");
    writeFileSync(text, "plain");
    const yellow = join(root, "剪贴板.png");
    execFileSync("convert", ["-size", "14x9", "xc:#e6c83c", yellow]);
    await openDocument("外部", "第一段\n\n第二段");
    const [first, second] = blocksOf("外部");
    const sentBefore = (await sent()).length;
    await session.run("window.__e2eStays = true; return true;");
    const attachments = () => rows("SELECT count(*) AS n FROM attachments")[0].n;
    const attachmentsBefore = attachments();
    const rect = (selector) =>
      session.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };`, [
        selector,
      ]);
    const kRefusal = "文档导入只支持 Markdown；其他格式请从 Agent 输入框添加为资料。";
    const kHint = "拖入 Markdown将按标题、段落、列表、待办、引用和代码块解析";
    const refused = async () => {
      await until("the Markdown-only refusal in the banner", async () => ((await banner()) === kRefusal ? true : undefined));
      await session.run(`document.querySelector('.error-banner button')?.click(); return true;`);
    };
    const unchanged = () => {
      assert.deepEqual(
        blocksOf("外部").map((row) => row.source),
        ["第一段", "第二段"],
      );
      assert.equal(attachments(), attachmentsBefore);
    };

    // A script's navigation to a file: the shell refuses it, the page stays.
    await session.run(`location.href = "file://" + arguments[0]; return true;`, [green]);
    await until("the page still the application", async () => ((await stillTheApplication()) ? true : undefined));

    // A PNG alone released below the last block: the hint speaks of Markdown, the drop is refused and nothing is stored.
    const row = await rect(`[data-block-id="${second.id}"]`);
    const pictureHint = await dragFromOutside([green], row.left + row.width / 2, row.top + row.height + 60, {
      shot: "editor-picture-drag-hint.png",
    });
    assert.equal(pictureHint, kHint);
    await refused();
    unchanged();
    assert.ok(await stillTheApplication(), "the drop took the window away from the application");

    // Released over the first paragraph's text: refused, and no path is typed.
    const text1 = await rect(`[data-block-id="${first.id}"] [role="textbox"]`);
    await dragFromOutside([green], text1.left + 10, text1.top + text1.height / 2);
    await refused();
    assert.equal(await textOf(first.id), "第一段");
    unchanged();
    // A file that is neither a picture nor Markdown, over the text: the refusal, and still no path.
    await dragFromOutside([text], text1.left + 10, text1.top + text1.height / 2);
    await refused();
    assert.equal(await textOf(first.id), "第一段");
    unchanged();

    // Ctrl+V of a PNG another process put on the X clipboard: a paste without text changes nothing.
    const owner = await startExternal(["clipboard", yellow]);
    try {
      await caretIn(first.id, 1);
      const commands = (await documentCommands()).length;
      await session.chord([Keys.Control], "v");
      await leaveBlock();
      assert.deepEqual((await documentCommands()).slice(commands), [], "a paste of a picture sent a command");
      assert.equal(await textOf(first.id), "第一段");
      unchanged();
    } finally {
      await endProcess(owner.pid);
    }

    // A web link dragged from another application carries no file: no drop hint, nothing stored.
    const linkOver = await rect(`[data-block-id="${first.id}"] [role="textbox"]`);
    const hinted = await dragLinkFromOutside("https://example.com/notes.md", linkOver.left + 10, linkOver.top + linkOver.height / 2);
    assert.equal(hinted, false, "a web link's drag showed the drop hint");
    assert.equal(await banner(), null);
    assert.equal(await textOf(first.id), "第一段");
    unchanged();

    // A Markdown file released on the document: imported and opened.
    await dragFromOutside([notes], row.left + row.width / 2, row.top + row.height + 60);
    await stored("the dropped Markdown imported", () => rows(`SELECT count(*) AS n FROM documents WHERE title = '外部笔记'`)[0].n === 1);
    await until("the imported document open", async () =>
      (await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`)) === "外部笔记" ? true : undefined,
    );
    const imported = blocksOf("外部笔记");
    assert.deepEqual([imported.length, JSON.parse(imported[0].kind), imported[1].source], [2, "heading1", "拖入的段落"]);
    assert.ok(await stillTheApplication(), "the Markdown drop took the window away from the application");

    // A PNG and a Markdown file dragged together onto the text: the Markdown is imported and opened,
    // and no picture is stored.
    const more = join(root, "更多笔记.md");
    writeFileSync(more, "更多的段落\n");
    await session.find(`[data-block-id="${imported[1].id}"] [role="textbox"]`);
    const over = await rect(`[data-block-id="${imported[1].id}"] [role="textbox"]`);
    const bothHint = await dragFromOutside([green, more], over.left + 10, over.top + over.height / 2, { shot: "editor-picture-and-markdown-hint.png" });
    assert.equal(bothHint, kHint);
    await stored("the Markdown dragged with the picture imported", () => rows(`SELECT count(*) AS n FROM documents WHERE title = '更多笔记'`)[0].n === 1);
    await until("the imported document open", async () =>
      (await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`)) === "更多笔记" ? true : undefined,
    );
    assert.deepEqual(
      blocksOf("更多笔记").map((row) => [JSON.parse(row.kind), row.source]),
      [["paragraph", "更多的段落"]],
    );
    assert.deepEqual(
      blocksOf("外部笔记").map((row) => JSON.parse(row.kind)),
      ["heading1", "paragraph"],
    );
    assert.equal(attachments(), attachmentsBefore);
    // No picture went to the native side; only the Markdown files were read.
    const pictureCalls = (await sent()).slice(sentBefore).filter((name) => /image|dropped_file/.test(name) && !["list_dropped_files", "read_document_image"].includes(name));
    assert.deepEqual(pictureCalls, ["read_dropped_file", "read_dropped_file"]);
    passed.push(
      "from other applications: a script's file: navigation leaves the page; a PNG dragged from a GTK window (text/uri-list) shows “拖入 Markdown” (editor-picture-drag-hint.png) and, released below the last block or over a paragraph's text, gets the Markdown-only refusal with nothing stored and no path typed, as a .txt does; Ctrl+V of a PNG put on the X clipboard by gtk_clipboard_set_image sends nothing and changes nothing; a web link's drag shows no hint and stores nothing; a dragged .md is imported and opened; a PNG and a .md dragged together import the .md and store no picture (editor-picture-and-markdown-hint.png)",
    );
  }

  // --- after a restart the picture and its layout are still there, and the DOCX export holds it ---
  {
    // Ending the session ends the application; the answer may be lost with its window.
    await session.close().catch(() => {});
    await waitForExit(dataDir);
    const docx = join(root, "图片导出.docx");
    writeFileSync(answers, `${docx}\n${marksDocx}\n${marksPdf}\n`);
    session = withElements(await launchSession(driver, executable), { env, artifacts });
    await session.find(".workspace-shell", { ms: 30000 });
    await session.run("window.dispatchEvent(new Event('focus')); return true;");
    await until("“图片” open", async () => {
      if ((await session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`)) === "图片") return true;
      await session.click(await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: "图片" }));
      await new Promise((resolve) => setTimeout(resolve, 300));
      return undefined;
    });
    await session.find(`[data-block-id="${imageBlock.id}"] img[src^="data:image/png;base64,"]`);
    await session.find(`[data-block-id="${imageBlock.id}"] [aria-label="对齐"] button[aria-pressed="true"]`, { text: "左" });
    assert.equal(JSON.parse(blocksOf("图片").find((row) => row.id === imageBlock.id).properties).imageAlign, "left");
    await session.click(await session.find(".document-toolbar .toolbar-button", { text: "导出" }));
    await session.click(await session.find('.toolbar-menu[aria-label="导出当前文档"] [role="menuitem"]', { text: "Word (.docx)" }));
    await session.find(".export-notice", { text: "已导出：图片导出.docx", ms: 30000 });
    const media = execFileSync("/usr/bin/python3", [
      "-c",
      `import io, sys, zipfile
from PIL import Image
with zipfile.ZipFile(sys.argv[1]) as package:
    for name in sorted(n for n in package.namelist() if n.startswith("word/media/")):
        with Image.open(io.BytesIO(package.read(name))) as picture:
            print(picture.format, picture.width, picture.height, picture.convert("RGB").getpixel((0, 0)))`,
      docx,
    ]).toString();
    assert.deepEqual(media.trim().split("\n").sort(), ["PNG 30 20 (200, 60, 60)"]);
    const words = execFileSync("/usr/bin/python3", [
      "-c",
      `import re, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as package:
    body = package.read("word/document.xml").decode("utf-8")
print("\\n".join("".join(re.findall(r"<w:t(?: [^>]*)?>([^<]*)</w:t>", p)) for p in re.findall(r"<w:p[ >].*?</w:p>", body, re.S)))`,
      docx,
    ]).toString();
    const paragraphs = words.split("\n");
    assert.ok(paragraphs.includes("开头段落 kept draft words"), words);
    assert.ok(paragraphs.includes("```python"), words);
    passed.push('after a restart the picture shows with 左 pressed and imageAlign left stored; the DOCX export holds the picture as a PNG, the words typed before the picture and the quote “```python”');
  }

  /** The stored document, as "get_document" answers it. */
  const storedDocumentOf = async (documentId) => {
    const answer = await session.call("get_document", { documentId });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
  };
  const plain = (nodes) => nodes.map((n) => n.node.text ?? n.node.code ?? n.node.source ?? plain(n.children ?? [])).join("");
  const strongTexts = (nodes) => nodes.flatMap((n) => (n.node.kind === "strong" ? [plain(n.children ?? [])] : strongTexts(n.children ?? [])));
  /** The text of each block's strong nodes, as the core read the stored document. */
  const storedBold = async (documentId) => (await storedDocumentOf(documentId)).blocks.map((block) => strongTexts(block.body?.inlines ?? []));
  /** What the window shows bold in each block's row: the strong elements' text without their markers. */
  const windowBold = () =>
    session.run(`return [...document.querySelectorAll(".block-editor .block-row[data-block-id]")].map((row) =>
      [...row.querySelectorAll('[role="textbox"] strong')].map((strong) =>
        [...strong.childNodes].filter((child) => !(child.nodeType === 1 && child.classList.contains("markdown-marker"))).map((child) => child.textContent).join("")));`);
  /** Selects `length` characters from `from` in a block with Shift and the right arrow, as a person does, and presses Ctrl+B. */
  const boldKeys = async (block, from, length) => {
    await caretIn(block.id, from);
    for (let i = 0; i < length; i += 1) await session.chord([Keys.Shift], kArrowRight);
    await session.chord([Keys.Control], "b");
  };

  // --- marks where the document holds them; Ctrl+B beside Chinese punctuation; a list counted 1, 2, 3 ---
  {
    const title = "标记与编号";
    const paragraphs = [
      "**注意：**这里要小心",
      "请看**《线性代数》**这本书",
      "这是**“特征值”**的定义",
      "会议：**张三**、**李四**出席。",
      "注意：这里",
      "请看《线性代数》这本书",
      "列表之前",
    ];
    await openDocument(title, paragraphs.join("\n\n"));
    const documentId = documentIdOf(title);
    const storedDocument = () => storedDocumentOf(documentId);
    const documentBold = () => storedBold(documentId);
    const expectedBefore = [[], [], [], ["张三", "李四"], [], [], []];
    assert.deepEqual(await documentBold(), expectedBefore);
    await until("the window's bold as the document's", async () =>
      JSON.stringify(await windowBold()) === JSON.stringify(expectedBefore) ? true : undefined,
    );

    // Ctrl+B over a selection made with Shift and the arrows, as a person does.
    const [, , , , colon, book] = blocksOf(title);
    await boldKeys(colon, 0, 3);
    await until("“注意：” made bold", async () => ((await textOf(colon.id)) === "**注意**：这里" ? true : undefined));
    await boldKeys(book, 2, 6);
    await until("“《线性代数》” made bold", async () => ((await textOf(book.id)) === "请看《**线性代数**》这本书" ? true : undefined));
    await leaveBlock();
    await stored("both stored", () => {
      const now = blocksOf(title);
      return now[4].source === "**注意**：这里" && now[5].source === "请看《**线性代数**》这本书";
    });

    // "1. " makes a numbered item; Enter makes the next one, which stores 1 again.
    const before = blocksOf(title).at(-1);
    await caretIn(before.id);
    await session.chord([], Keys.Enter);
    await stored("a new paragraph", () => blocksOf(title).length === paragraphs.length + 1);
    const item = blocksOf(title).at(-1);
    await session.takesTyping("the caret in the new paragraph", item.id);
    await press("1. ");
    await stored("a numbered item", () => JSON.parse(blocksOf(title).at(-1).kind) === "orderedListItem");
    await session.takesTyping("the caret in the item", item.id);
    for (const [index, word] of ["alpha", "beta", "gamma"].entries()) {
      if (index > 0) {
        const count = blocksOf(title).length;
        await session.chord([], Keys.Enter);
        await stored("the next item", () => blocksOf(title).length === count + 1);
        await session.takesTyping("the caret in the next item", blocksOf(title).at(-1).id);
      }
      await press(word);
    }
    await leaveBlock();
    await stored(
      "three items stored",
      () =>
        blocksOf(title)
          .slice(-3)
          .map((row) => row.source)
          .join(",") === "alpha,beta,gamma",
    );
    const items = blocksOf(title).slice(-3);
    // What is stored stays as it is: each item keeps the ordinal it was made with.
    assert.deepEqual(
      items.map((row) => [JSON.parse(row.kind), JSON.parse(row.properties).ordinal]),
      [
        ["orderedListItem", 1],
        ["orderedListItem", 1],
        ["orderedListItem", 1],
      ],
    );
    const shownNumbers = () =>
      session.run(
        `return arguments[0].map((id) => document.querySelector('[data-block-id="' + id + '"] .list-marker')?.textContent ?? null);`,
        [items.map((row) => row.id)],
      );
    await until("the items numbered 1, 2, 3", async () => ((await shownNumbers()).join(" ") === "1. 2. 3." ? true : undefined));

    const expectedAfter = [[], [], [], ["张三", "李四"], ["注意"], ["线性代数"], [], [], [], []];
    assert.deepEqual(await documentBold(), expectedAfter);
    await until("the window's bold as the document's", async () =>
      JSON.stringify(await windowBold()) === JSON.stringify(expectedAfter) ? true : undefined,
    );
    for (const [width, height] of [
      [1400, 900],
      [920, 640],
    ]) {
      await resizeMainWindow(session, width, height);
      await session.screenshot(`editor-marks-and-numbers-${width}.png`);
    }

    // The Word file and the PDF, from the export menu.
    const exportAs = async (item, file) => {
      await session.click(
        await session.find(".document-toolbar .toolbar-button", {
          text: "导出",
        }),
      );
      await session.click(await session.find('.toolbar-menu[aria-label="导出当前文档"] [role="menuitem"]', { text: item }));
      await session.find(".export-notice", {
        text: `已导出：${file.split("/").at(-1)}`,
        ms: 60000,
      });
    };
    await exportAs("Word (.docx)", marksDocx);
    await exportAs("PDF", marksPdf);
    // Each paragraph's text as the document reads it: literal asterisks where they mark nothing.
    const bodyText = (await storedDocument()).blocks.slice(0, 6).map((block) => block.content);
    assert.equal(bodyText[0], "**注意：**这里要小心");
    // Bold in the Word file: its runs' bold; numbers: each paragraph's list resolved as Word counts it
    // (a numbering instance's start override, then one up per paragraph of that instance and level).
    const word = JSON.parse(
      execFileSync("/usr/bin/python3", [
        "-c",
        `import json, sys, docx
from docx.oxml.ns import qn
document = docx.Document(sys.argv[1])
numbering = document.part.numbering_part.element
starts = {}
for abstract in numbering.findall(qn("w:abstractNum")):
    for level in abstract.findall(qn("w:lvl")):
        start = level.find(qn("w:start"))
        starts[(abstract.get(qn("w:abstractNumId")), level.get(qn("w:ilvl")))] = int(start.get(qn("w:val"))) if start is not None else 0
instances = {}
for num in numbering.findall(qn("w:num")):
    overrides = {o.get(qn("w:ilvl")): int(o.find(qn("w:startOverride")).get(qn("w:val")))
                 for o in num.findall(qn("w:lvlOverride")) if o.find(qn("w:startOverride")) is not None}
    instances[num.get(qn("w:numId"))] = (num.find(qn("w:abstractNumId")).get(qn("w:val")), overrides)
counters = {}
out = []
for paragraph in document.paragraphs:
    bold, run_text = [], ""
    for run in paragraph.runs:
        if run.bold:
            run_text += run.text
        elif run_text:
            bold.append(run_text)
            run_text = ""
    if run_text:
        bold.append(run_text)
    number = None
    properties = paragraph._p.pPr
    if properties is not None and properties.numPr is not None:
        num_id, level = str(properties.numPr.numId.val), str(properties.numPr.ilvl.val)
        abstract, overrides = instances[num_id]
        key = (num_id, level)
        counters[key] = counters[key] + 1 if key in counters else overrides.get(level, starts.get((abstract, level), 0))
        number = counters[key]
    out.append({"text": paragraph.text, "bold": bold, "number": number})
print(json.dumps(out, ensure_ascii=False))`,
        marksDocx,
      ]).toString(),
    );
    const wordOf = (text) => word.find((paragraph) => paragraph.text === text);
    assert.deepEqual(
      bodyText.map((text) => wordOf(text)?.bold),
      expectedAfter.slice(0, 6),
      JSON.stringify(word),
    );
    assert.deepEqual(
      ["alpha", "beta", "gamma"].map((text) => wordOf(text)?.number),
      [1, 2, 3],
      JSON.stringify(word),
    );
    // Bold in the PDF: the text pdftohtml finds in a face of the body's size other than the faces of
    // the plain text ("这里要小心" and the literal "**" beside it; a bold face may carry no name of its
    // own there); the numbers: pdftotext's lines.
    const pdfXml = execFileSync("pdftohtml", ["-xml", "-i", "-stdout", "-q", marksPdf]).toString();
    const sizes = new Map([...pdfXml.matchAll(/<fontspec id="(\d+)" size="(\d+)"/g)].map((match) => [match[1], match[2]]));
    const pdfTexts = [...pdfXml.matchAll(/<text [^>]*font="(\d+)"[^>]*>(.*?)<\/text>/g)].map((match) => ({
      face: match[1],
      text: match[2].replaceAll(/<[^>]*>/g, "").trim(),
    }));
    const plainFaces = new Set(pdfTexts.filter((item) => item.text === "这里要小心" || item.text === "**").map((item) => item.face));
    assert.equal(plainFaces.size, 2, pdfXml);
    const bodySize = sizes.get([...plainFaces][0]);
    const pdfBold = pdfTexts
      .filter((item) => item.text !== "" && !plainFaces.has(item.face) && sizes.get(item.face) === bodySize)
      .map((item) => item.text);
    assert.deepEqual(pdfBold, ["张三", "李四", "注意", "线性代数"], pdfXml);
    const pdfText = execFileSync("pdftotext", ["-layout", marksPdf, "-"]).toString();
    assert.match(pdfText, /1\.\s+alpha\s*\n\s*2\.\s+beta\s*\n\s*3\.\s+gamma/u, pdfText);
    for (const text of bodyText) assert.ok(pdfText.replaceAll(/\s+/gu, "").includes(text), `${text} in ${pdfText}`);
    // The Markdown export of the same document, read by another CommonMark reader.
    const markdown = execFileSync(devtool, ["md-export"], {
      input: JSON.stringify((await storedDocument()).blocks),
    }).toString();
    const xml = execFileSync("cmark", ["--to", "xml"], {
      input: markdown,
    }).toString();
    const markdownBold = [...xml.matchAll(/<strong>\s*<text[^>]*>([^<]*)<\/text>\s*<\/strong>/g)].map((match) => match[1]);
    assert.deepEqual(markdownBold, ["张三", "李四", "注意", "线性代数"], markdown);
    assert.match(markdown, /1\. alpha\s+1\. beta\s+1\. gamma/u, markdown);
    assert.match(xml, /<list type="ordered" start="1"/u, xml);
    passed.push(
      "Chinese paragraphs show bold exactly where the document holds it (none for “**注意：**这里” or “请看**《线性代数》**”); Ctrl+B on “注意：” and on “《线性代数》” stores “**注意**：这里” and “请看《**线性代数**》这本书”, bold there in the document, the Word file, the PDF and the Markdown export; “1. ” alpha Enter beta Enter gamma stores ordinal 1 three times and shows 1, 2, 3 in the window, the PDF and the Word file (editor-marks-and-numbers-1400.png, -920.png)",
    );
  }

  // --- Ctrl+B over bracket pairs at a text's edges, into a code span and over an autolink ---
  {
    const title = "括号与代码";
    const paragraphs = ["《三体》是一部小说", "答えは「はい」", "运行`make`即可", "访问<https://e.org>即可", "运行`make`就行"];
    await openDocument(title, paragraphs.join("\n\n"));
    const documentId = documentIdOf(title);
    const [start, end, clipped, autolink, whole] = blocksOf(title);
    // As between letters, both brackets of a pair go outside the delimiters when one must.
    await boldKeys(start, 0, 4);
    await until("“《三体》” made bold", async () => ((await textOf(start.id)) === "《**三体**》是一部小说" ? true : undefined));
    await boldKeys(end, 3, 4);
    await until("“「はい」” made bold", async () => ((await textOf(end.id)) === "答えは「**はい**」" ? true : undefined));
    // A selection into the code span takes it whole; between letters no delimiter can stand beside it, so only "行" is bold.
    await boldKeys(clipped, 1, 3);
    await until("“行`m” made bold", async () => ((await textOf(clipped.id)) === "运**行**`make`即可" ? true : undefined));
    // Into the autolink likewise; over a whole code span between letters nothing can hold the mark.
    await boldKeys(autolink, 1, 3);
    await until("“问<h” made bold", async () => ((await textOf(autolink.id)) === "访**问**<https://e.org>即可" ? true : undefined));
    await boldKeys(whole, 2, 6);
    await leaveBlock();
    const expected = ["《**三体**》是一部小说", "答えは「**はい**」", "运**行**`make`即可", "访**问**<https://e.org>即可", "运行`make`就行"];
    await stored("the five paragraphs stored", () => JSON.stringify(blocksOf(title).map((row) => row.source)) === JSON.stringify(expected));
    const expectedBold = [["三体"], ["はい"], ["行"], ["问"], []];
    assert.deepEqual(await storedBold(documentId), expectedBold);
    await until("the window's bold as the document's", async () =>
      JSON.stringify(await windowBold()) === JSON.stringify(expectedBold) ? true : undefined,
    );
    assert.equal(await banner(), null);
    await session.screenshot("editor-bold-brackets-and-code.png");
    passed.push(
      "Ctrl+B over “《三体》” at a paragraph's start and over “「はい」” at its end stores “《**三体**》是一部小说” and “答えは「**はい**」”, as between letters; over “行`m” it stores “运**行**`make`即可” and over “问<h” “访**问**<https://e.org>即可” (the code span and the autolink whole); over a whole code span between letters nothing changes (editor-bold-brackets-and-code.png)",
    );
  }

  for (const line of passed) console.log(`ok: ${line}`);
  console.log(`editor e2e: ok (${passed.length} scenarios; screenshots in ${artifacts})`);
} finally {
  if (session) {
    await session.close().catch(() => {});
    await waitForExit(dataDir).catch(() => {});
  }
  if (driver) driver.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
