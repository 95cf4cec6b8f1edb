// The editor's keys in the real orvo-plen as a person presses them, through
// WebKitWebDriver under the Xvfb display this process was started in, in one
// launch: code typed line by line stays code and is stored; Tab from a table's
// last cell adds one empty row and puts the caret in it, whatever that row
// holds, and the arrows keep the caret in its cell; keys typed 5 ms apart
// around Enter all reach the lines they were typed for, Tab ends a selection
// across blocks, Ctrl+B word Ctrl+B word stores no stray delimiter, Ctrl+Enter
// in a bullet adds a paragraph, a command on a selection gives it back with
// the caret and Shift+ArrowUp from a block's start extends it; the document's undo has one level
// and waits while an overlay or dialog covers the document, and inside a block
// goes back one input at a time; Enter saves the typed words first, so undoing
// the split keeps them; once a block's text is stored Ctrl+Z in it undoes the
// document's last change (a move) and erases no stored word; letters typed
// fast over a selection across blocks all reach the store; Enter on an empty
// list item adds an item and Backspace merges it away, shortcuts convert
// paragraphs only and Backspace turns an empty quote into a paragraph; in a
// long document the far rows are
// made as they are needed and the selection, Ctrl+A, the outline and typing
// reach the last ones. What the page shows is read from the
// page, what the store holds with the sqlite3 CLI. Documents are imported
// from Markdown through the bridge; every edit is made with keys and clicks.
// Then, at 1400×900 under openbox: Ctrl+K and Enter on a word found only in
// one block of a 2,000-block and of a 20,000-block document put the caret at
// that block's start with the block inside the stage; with the overlay outline
// open after a jump to a far section, typing there and Escape leave the stage
// on the hit and a letter typed afterwards goes nowhere; in a document of 2,000
// headings the outline's jumps leave the heading 24 px below the stage's top,
// docked and, narrower, as an overlay; a mouse drag down over
// three lines selects all three; and the editor's menus
// over the last paragraphs (the selection toolbar's kind menu, the "/" menu,
// the block tools and the kind menu) show every item and take the arrows; a
// flowchart's label typed with X keys moves nothing below the diagram while
// it is drawn again (measured at every frame), and a click at once on the
// next label types there.
// Last, "line N" Enter ×8 typed 5–60 and 80–150 ms apart, followed at once by a
// click on the title, a click at the end of the first block or the window
// manager's close (asked first; kept open, everything is stored; a relaunch
// shows it): every line stored in order, "已保存" never shown before that.
// Enter in a new document's title (from "新建文档") and in one with blocks
// puts the caret at the start of the first block: what is typed next is stored there.
// While the page is slow to take each key (or each pointer event), a sentence
// typed with X keys and at once a click on the title: the sentence stored in
// its paragraph, the title unchanged and focused; a click on the title and
// letters typed at once: the letters in the title.
// Then a table of 66 key sequences (graphemes, words in six scripts, wrapped
// lines, selections, formats, undo and redo, the window's undo, Tab, Escape,
// the "/" menu, the reference picker, pastes, Markdown shortcuts, Ctrl+Shift+V,
// a save by Alt+Shift+↑, PageUp/PageDown, a click on a to-do's check box, a
// drag over a word, word steps in right-to-left text, Shift+Delete from
// WebDriver and from the X keyboard, the zoom, Ctrl+K and Ctrl+Z among held
// keys, a wheel scroll while keys wait), and 22 more made through the X server
// (xdotool: double and triple clicks, Shift+click, a table's cell, a to-do's
// box, the Menu key and the right button with the keys for the context menu,
// an outline entry, another document's row in the sidebar then this one's,
// the middle button, a block's handle dragged below the next row with the
// line that shows where it lands (after letters too), dragged onto a nested
// item in one move and released after a rest, held at the stage's bottom edge
// until a row out of sight comes in and dropped there, Shift+ or Ctrl+clicked
// on two handles, Ctrl+B and Ctrl+Z on
// a Russian layout, the rows' height while keys wait, two quick presses on the
// selection toolbar), each typed
// once in an idle block and once behind an Enter whose answer the scenario
// holds back until every key and press of the sequence has reached the page
// (a toolbar press behind the toolbar's own command, held the same way), so
// the wait lasts as long on a fast machine as on a busy one: both store the
// same blocks and leave the caret in the same place; and three lines typed
// with Enter there, followed at once by a click on the title or Ctrl+K, are
// all stored while the focus stays put.
// Usage: node editor_keys_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  blockTextBox,
  Keys,
  launch as launchSession,
  privateEnvironment,
  requestWindowClose,
  sqlString,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";
import {
  activateTitled,
  contextMenuShown,
  putOnClipboard,
  resizeMainWindow,
  run,
  screenPoint,
  startWindowManager,
  visibleWindow,
} from "./x11.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
assert.ok(executable && artifacts, "usage: node editor_keys_e2e.mjs PATH_TO_ORVO_PLEN ARTIFACT_DIR");
mkdirSync(artifacts, { recursive: true });

const { root, dataDir, env } = privateEnvironment("orvo-e2e-editor-keys-");
const database = join(dataDir, "profiles", "guest", "workspace.sqlite3");
const kBackspace = "\uE003";
const kTab = "\uE004";
const kEscape = "\uE00C";
const kDelete = "\uE017";
const kPageUp = "\uE00E";
const kPageDown = "\uE00F";

let driver;
let session;
let windowManager;
const passed = [];

const sql = sqlString;
const blocksOf = (title) =>
  storeQuery(
    database,
    `SELECT b.id, json_extract(b.kind_json, '$') AS kind, coalesce(b.markdown_source, b.content) AS source, b.properties_json AS properties
       FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sql(title)} ORDER BY b.position`,
  );
const stored = (what, probe) => until(what, async () => ((await probe()) ? true : undefined));

/** Types text as real key events at the caret, in one batch, as fast as a quick typist. */
const press = (text) => session.press(text);

const openDocument = (title, markdown) => session.openDocument(title, { markdown });

/**
 * Real key events a few milliseconds apart, as a quick typist sends them: each entry a character,
 * a key value of `Keys`, or an array for a chord (modifiers first, held while the last key goes).
 */
async function pressTimed(entries, gap = 5) {
  // The keyboard and the mouse as two sources moving tick by tick: one idles while the other acts.
  const keys = [];
  const mouse = [];
  const tick = (key, pointer) => {
    keys.push(key ?? { type: "pause", duration: 0 });
    mouse.push(pointer ?? { type: "pause", duration: 0 });
  };
  // A point is on the page, or (with `element`) from the middle of that element wherever it is then.
  const move = (point, duration = 0) => ({
    type: "pointerMove",
    x: Math.round(point.x),
    y: Math.round(point.y),
    origin: point.element ? { "element-6066-11e4-a52e-4f735466cecf": point.element } : "viewport",
    duration,
  });
  for (const entry of entries) {
    if (entry && typeof entry === "object" && !Array.isArray(entry)) {
      // A click at a point of the page, or a drag from one point to another with the primary button.
      tick(null, move(entry.from ?? entry.at));
      tick(null, { type: "pointerDown", button: 0 });
      if (entry.to) tick(null, move(entry.to, 120));
      tick(null, { type: "pointerUp", button: 0 });
    } else {
      const chord = Array.isArray(entry) ? entry : [entry];
      for (const value of chord) tick({ type: "keyDown", value });
      for (const value of [...chord].reverse()) tick({ type: "keyUp", value });
    }
    tick({ type: "pause", duration: gap });
  }
  const actions = [{ type: "key", id: "keyboard", actions: keys }];
  if (mouse.some((action) => action.type !== "pause")) actions.push({ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: mouse });
  await session.request("POST", session.at("/actions"), { actions });
}


const caretAtEnd = (css) => session.caretAtEnd(css);
const textBox = blockTextBox;
/** Focuses a one-line block's text and selects [start, end) of it. */
const selectInBlock = (blockId, start, end) =>
  session.run(
    `const node = document.querySelector(arguments[0]);
     node.focus();
     getSelection().setBaseAndExtent(node.firstChild, arguments[1], node.firstChild, arguments[2]);
     return true;`,
    [textBox(blockId), start, end],
  );
const textOf = (blockId) => session.blockText(blockId);
const focusedBlock = () => session.run(`return document.activeElement?.closest("[data-block-id]")?.dataset.blockId ?? null;`);
const focusedCell = () => session.run(`return document.activeElement?.dataset?.cell ?? null;`);
const focusIn = (what, blockId) => until(what, async () => ((await focusedBlock()) === blockId ? true : undefined));
const kindShown = (blockId) => session.run(`return document.querySelector('[data-block-id="' + arguments[0] + '"]')?.dataset.kind ?? null;`, [blockId]);
const leaveBlock = () => session.leaveBlock();
const banner = () => session.bannerText();
const saveState = () => session.saveStateText();
const undoButton = () =>
  session.run(`const button = [...document.querySelectorAll("button.toolbar-button")].find((node) => node.textContent.trim() === "撤销");
    return button ? { disabled: button.disabled } : null;`);
const undoEnabled = (what, enabled) => until(what, async () => ((await undoButton())?.disabled === !enabled ? true : undefined));

/** Enter at the end of the document's last block; answers the empty block it adds once it has the caret. */
async function newBlockAfter(title) {
  const last = blocksOf(title).at(-1);
  await caretAtEnd(textBox(last.id));
  const count = blocksOf(title).length;
  await session.chord([], Keys.Enter);
  await stored("a new block stored", () => blocksOf(title).length === count + 1);
  const added = blocksOf(title).at(-1);
  await focusIn("the caret in the new block", added.id);
  return added;
}

/** The main window at a size, as a person drags it; answers once the page has it. */
const resizeWindow = (width, height) => resizeMainWindow(session, width, height);

/** Where the caret is: its block and its offset in that block's text, with whether it is collapsed. */
const caretPlace = () =>
  session.run(`const selection = getSelection();
    const box = document.activeElement?.closest("[data-block-id]");
    const text = box?.querySelector('[role="textbox"]');
    if (!box || !text || selection.rangeCount === 0 || !text.contains(selection.focusNode)) return null;
    const before = document.createRange();
    before.setStart(text, 0);
    before.setEnd(selection.focusNode, selection.focusOffset);
    return { blockId: box.dataset.blockId, offset: before.toString().length, collapsed: selection.isCollapsed };`);

/** How much of the block's row lies outside the document stage (0: all of it is inside). */
const outsideStage = (blockId) =>
  session.run(
    `const row = document.querySelector('[data-block-id="' + arguments[0] + '"]');
     const stage = document.querySelector(".document-stage");
     if (!row || !stage) return null;
     const r = row.getBoundingClientRect(), s = stage.getBoundingClientRect();
     return Math.max(0, s.top - r.top) + Math.max(0, r.bottom - s.bottom);`,
    [blockId],
  );

/**
 * The items of the menu `menu` (a CSS selector) a person cannot see: outside the window, or
 * covered at their centre by something else (a scrolling box clipping them shows what is behind).
 */
const unseenItems = (menu, items) =>
  session.run(
    `const box = document.querySelector(arguments[0]);
     if (!box) return ["(no menu)"];
     const all = [...box.querySelectorAll(arguments[1])];
     if (all.length === 0) return ["(no items)"];
     return all.filter((item) => {
       const r = item.getBoundingClientRect();
       if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return true;
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return !hit || !(item === hit || item.contains(hit));
     }).map((item) => item.textContent.trim());`,
    [menu, items],
  );
/** The position of the focused element among the menu's items (-1: focus is elsewhere). */
const focusedItem = (menu, items) =>
  session.run(`const box = document.querySelector(arguments[0]);
    return box ? [...box.querySelectorAll(arguments[1])].indexOf(document.activeElement) : -1;`, [menu, items]);

try {
  windowManager = await startWindowManager(env);
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });
  await activateTitled(await until("the main window", async () => visibleWindow("Orvo Plen")), "Orvo Plen");

  // --- 1. code typed line by line stays code: Enter adds a line under the caret; Ctrl+Enter stores it ---
  {
    const title = "代码块";
    await openDocument(title, "说明");
    const code = await newBlockAfter(title);
    await press("```");
    await session.chord([], Keys.Enter);
    await stored("``` Enter made a code block", () => blocksOf(title).find((row) => row.id === code.id)?.kind === "codeBlock");
    await session.takesTyping("the caret in the code block", code.id);
    const text = "def mean(xs):\n    return sum(xs) / len(xs)";
    await press("def mean(xs):");
    await session.chord([], Keys.Enter);
    await press("    return sum(xs) / len(xs)");
    await until("both lines shown in order", async () => ((await textOf(code.id)) === text ? true : undefined));
    await session.screenshot("editor-keys-code.png");
    await session.chord([Keys.Control], Keys.Enter);
    await stored("the code stored as typed, a paragraph after it", () => {
      const rows = blocksOf(title);
      return rows.length === 3 && rows[1].kind === "codeBlock" && rows[1].source === text && rows[2].kind === "paragraph" && rows[2].source === "";
    });
    const paragraph = blocksOf(title)[2];
    await focusIn("the caret in the paragraph below", paragraph.id);
    assert.equal(await banner(), null, "a banner after saving the code");
    assert.notEqual(await saveState(), "保存失败");
    // Backspace in the empty paragraph merges it into the code, which stays as it was.
    await session.chord([], kBackspace);
    await stored("the paragraph merged away, the code unchanged", () => {
      const rows = blocksOf(title);
      return rows.length === 2 && rows[1].kind === "codeBlock" && rows[1].source === text;
    });
    assert.equal(await textOf(code.id), text);
    assert.equal(await banner(), null, "a banner after merging into the code");
    passed.push("```, Enter, two lines with Enter between them show the lines in order; Ctrl+Enter stores the code as typed and a paragraph; Backspace there merges into the unchanged code");
  }

  // --- 2. Tab from a table's last cell adds one empty row, whatever it holds; the arrows stay in the table ---
  {
    const title = "表格";
    await openDocument(title, "before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nafter");
    const [, table] = blocksOf(title);
    assert.equal(table.kind, "table");
    const cell = (key) => `[data-block-id="${table.id}"] [data-cell="${key}"]`;
    const storedRows = () => blocksOf(title)[1].source.split("\n");
    const emptyRow = (line) => /^\|(\s*\|){2}$/.test(line);
    const shownRows = () => session.run(`return document.querySelectorAll(arguments[0]).length;`, [`[data-block-id="${table.id}"] tr`]);
    const start = storedRows().length;
    await caretAtEnd(cell("1:1"));
    // Past the last cell of a filled row: one empty row, stored, the caret in its first cell.
    await session.chord([], kTab);
    await until("the caret in the new row's first cell", async () => ((await focusedCell()) === "2:0" ? true : undefined));
    await stored("one empty row stored", () => storedRows().length === start + 1 && emptyRow(storedRows().at(-1)));
    assert.equal(await shownRows(), 3, "rows shown after one Tab");
    assert.equal(blocksOf(title).length, 3);
    await session.screenshot("editor-keys-table.png");
    // Past the last cell of that empty row: one more empty row, the caret in it again.
    await session.chord([], kTab);
    await until("the caret in the empty row's last cell", async () => ((await focusedCell()) === "2:1" ? true : undefined));
    await session.chord([], kTab);
    await until("the caret in the next new row", async () => ((await focusedCell()) === "3:0" ? true : undefined));
    await stored("a second empty row stored", () => storedRows().length === start + 2 && emptyRow(storedRows().at(-1)));
    assert.equal(await shownRows(), 4, "rows shown after the second Tab");
    // The arrows keep the caret in its cell, as in any text; they never leave the table.
    for (const [key, from, to] of [
      [Keys.ArrowUp, "0:0", "0:0"],
      [Keys.ArrowDown, "3:1", "3:1"],
      [Keys.ArrowUp, "3:1", "3:1"],
      [Keys.ArrowDown, "1:0", "1:0"],
    ]) {
      await caretAtEnd(cell(from));
      await session.chord([], key);
      assert.equal(await focusedCell(), to, `an arrow from ${from}`);
    }
    await session.chord([], kEscape);
    await until("Escape leaves the table", async () =>
      (await session.run(`return document.activeElement?.closest(".table-editor") ? "in" : "out";`)) === "out" ? true : undefined,
    );
    assert.equal(storedRows().length, start + 2, "leaving the table dropped its empty rows");
    assert.deepEqual(
      storedRows().slice(start).map(emptyRow),
      [true, true],
    );
    passed.push("Tab past a filled last row adds one empty row, stored, the caret in its first cell; Tab past that empty row adds one more; the arrows keep the caret in its cell; leaving keeps the empty rows");
  }

  // --- 3. undo has one level: 撤销 and Ctrl+Z outside a block, kept from the document under an overlay; inside a block one input at a time ---
  {
    const title = "撤销";
    await openDocument(title, "one\n\nalpha\n\nbeta\n\nfirst");
    const blocks = blocksOf(title);
    const [block] = blocks;
    const sources = () => blocksOf(title).map((row) => row.source);
    const undoRows = () => storeQuery(database, `SELECT count(*) AS n FROM changesets c JOIN documents d ON d.id = c.document_id WHERE d.title = ${sql(title)} AND c.undoes_change_id IS NOT NULL`)[0].n;
    // Opening a document makes nothing undoable: no change was made in this window.
    await undoEnabled("撤销 disabled on a document only opened", false);
    // Three edits, one in each block, each stored by leaving its block.
    for (const [index, word] of [[1, " two"], [2, " three"], [3, " four"]]) {
      await caretAtEnd(textBox(blocks[index].id));
      await press(word);
      await leaveBlock();
      await stored(`“${word.trim()}” stored`, () => sources()[index].endsWith(word));
    }
    await undoEnabled("撤销 enabled", true);
    await session.click(await session.find("button.toolbar-button", { text: "撤销" }));
    await stored("the last change undone", () => sources()[3] === "first");
    assert.deepEqual(sources(), ["one", "alpha two", "beta three", "first"]);
    assert.equal(undoRows(), 1);
    // One level: the change before is not offered, and Ctrl+Z outside a block takes nothing back.
    await undoEnabled("撤销 disabled after the undo", false);
    await session.chord([Keys.Control], "z");
    await until("the page shows the undone text", async () => ((await textOf(blocks[3].id)) === "first" ? true : undefined));

    // Ctrl+Z while the library or the settings cover the document leaves it alone (撤销 stays
    // enabled); once they are closed it undoes the last change.
    await caretAtEnd(textBox(blocks[3].id));
    await press(" again");
    await leaveBlock();
    await stored("“again” stored", () => sources()[3] === "first again");
    await undoEnabled("撤销 enabled for the new change", true);
    await session.click(await session.find("#workspace-knowledge-trigger"));
    await session.find(".workspace-knowledge-layer");
    // Not from a field of the library: the key reaches the window.
    await session.run(`document.activeElement?.blur(); return true;`);
    await session.chord([Keys.Control], "z");
    await session.chord([], kEscape);
    await until("the library closed", async () =>
      (await session.run(`return document.querySelector(".workspace-knowledge-layer") === null;`)) ? true : undefined,
    );
    await session.click(await session.find("button.account-entry"));
    await session.click(await session.find("#account-menu button", { text: "设置" }));
    await session.find('[role="dialog"][aria-labelledby="settings-title"]');
    await session.run(`document.activeElement?.blur(); return true;`);
    await session.chord([Keys.Control], "z");
    await session.click(await session.find('button[aria-label="关闭设置"]'));
    await until("the settings closed", async () =>
      (await session.run(`return document.querySelector('[aria-labelledby="settings-title"]') === null;`)) ? true : undefined,
    );
    await undoEnabled("撤销 still enabled", true);
    await session.run(`document.activeElement?.blur(); return true;`);
    await session.chord([Keys.Control], "z");
    await stored("Ctrl+Z on the document undid the last change", () => sources()[3] === "first");
    assert.deepEqual(sources(), ["one", "alpha two", "beta three", "first"]);
    assert.equal(undoRows(), 2);
    await undoEnabled("撤销 disabled again", false);

    // Inside a block: local typing goes back one input at a time, then the stored change.
    await caretAtEnd(textBox(block.id));
    await press(" more");
    await leaveBlock();
    await stored("“more” stored", () => blocksOf(title)[0].source === "one more");
    await caretAtEnd(textBox(block.id));
    await press(" ab");
    await until("typed", async () => ((await textOf(block.id)) === "one more ab" ? true : undefined));
    for (const back of ["one more a", "one more ", "one more"]) {
      await session.chord([Keys.Control], "z");
      await until(`one input back: “${back}”`, async () => ((await textOf(block.id)) === back ? true : undefined));
    }
    assert.equal(blocksOf(title)[0].source, "one more");
    await caretAtEnd(textBox(block.id));
    await session.chord([Keys.Control], "z");
    await stored("then the stored change undone", () => blocksOf(title)[0].source === "one");
    await until("and shown", async () => ((await textOf(block.id)) === "one" ? true : undefined));
    passed.push("撤销 after edits in three blocks undoes the last one only (one undo row in the store) and is disabled after it, Ctrl+Z then takes nothing back; Ctrl+Z under the library or the settings leaves the document, and once they are closed undoes the last change only; Ctrl+Z in a block takes back one typed character at a time, then the stored change");

    // Enter in a block with unsaved words saves them first: undoing the split keeps them.
    const split = "撤销拆分";
    await openDocument(split, "");
    const [only] = blocksOf(split);
    await caretAtEnd(textBox(only.id));
    await press("kept words");
    await session.chord([], Keys.Enter);
    await stored("Enter split the block", () => blocksOf(split).length === 2 && blocksOf(split)[0].source === "kept words");
    await session.takesTyping("the caret in the new block", blocksOf(split)[1].id);
    await undoEnabled("the split undoable", true);
    await session.chord([Keys.Control], "z");
    await stored("the split undone, the typed words kept", () => {
      const rows = blocksOf(split);
      return rows.length === 1 && rows[0].source === "kept words";
    });
    await until("the page shows them", async () => ((await textOf(only.id)) === "kept words" ? true : undefined));
    passed.push("Enter after typing “kept words” in an empty block, then Ctrl+Z: the split is undone and the words stay stored");

    // Text stored by Enter is the document's to undo: Ctrl+Z after a move undoes the move, no word is erased.
    const fresh = "撤销移动";
    await openDocument(fresh, "");
    const [alpha] = blocksOf(fresh);
    await caretAtEnd(textBox(alpha.id));
    await press("alpha beta gamma");
    await session.chord([], Keys.Enter);
    await stored("Enter stored the first line and added a block", () => blocksOf(fresh).length === 2 && blocksOf(fresh)[0].source === "alpha beta gamma");
    await focusIn("the caret in the new block", blocksOf(fresh)[1].id);
    await press("second line");
    await session.chord([], kEscape);
    await stored("Escape stored the second line", () => blocksOf(fresh)[1]?.source === "second line");
    await caretAtEnd(textBox(alpha.id));
    await session.chord([Keys.Alt, Keys.Shift], Keys.ArrowDown);
    await stored("Alt+Shift+ArrowDown moved the first line down", () => blocksOf(fresh)[1].id === alpha.id);
    await focusIn("the caret in the moved block", alpha.id);
    await undoEnabled("the move undoable", true);
    await session.chord([Keys.Control], "z");
    await stored("Ctrl+Z in the block undid the move", () => blocksOf(fresh)[0].id === alpha.id);
    assert.deepEqual(
      blocksOf(fresh).map((row) => row.source),
      ["alpha beta gamma", "second line"],
    );
    await until("the page shows the stored text", async () => ((await textOf(alpha.id)) === "alpha beta gamma" ? true : undefined));
    assert.notEqual(await saveState(), "尚未保存");

    // Letters typed fast over a selection across three blocks (from "one" after its "o", Shift+ArrowDown twice):
    // the first replaces it, the rest follow while it is stored.
    const over = "覆盖输入";
    await openDocument(over, "one\n\ntwo\n\nthree");
    const [one, two] = blocksOf(over);
    await selectInBlock(one.id, 1, 3);
    await session.chord([Keys.Shift], Keys.ArrowDown);
    await focusIn("the selection's focus in the second block", two.id);
    await session.chord([Keys.Shift], Keys.ArrowDown);
    await session.find(".selection-toolbar");
    await press("xyz");
    await until("the letters shown in the kept block", async () => ((await textOf(one.id)) === "oxyzee" ? true : undefined));
    await session.screenshot("editor-keys-range-replaced.png");
    await leaveBlock();
    await stored("every letter stored", () => {
      const rows = blocksOf(over);
      return rows.length === 1 && rows[0].source === "oxyzee";
    });
    passed.push(
      "text stored by Enter: Alt+Shift+ArrowDown, then Ctrl+Z in the block undoes the move and leaves “alpha beta gamma” stored; “xyz” typed at once over a selection across three blocks is stored whole",
    );
  }

  // --- 3b. every key kept: Enter and what follows at once, Tab out of a selection, the format toggle, Ctrl+Enter, a command on a selection ---
  // At 1400×900 and at the smallest window, 920×640; then back to the size the scenario started at.
  const startSize = await session.run("return [window.innerWidth, window.innerHeight];");
  for (const [width, height] of [[1400, 900], [920, 640]]) {
    await resizeWindow(width, height);
    {
      const title = `按键不丢 ${width}`;
      await openDocument(title, "first\n\n- bullet\n\nlast");
      const [first, bullet] = blocksOf(title);
      // "line", Enter, "Next" 5 ms apart: the next line holds "Next" whole; a second Enter at once is a blank line.
      await caretAtEnd(textBox(first.id));
      await pressTimed([..." line", Keys.Enter, ..."Next", Keys.Enter, Keys.Enter, ..."  code"]);
      await stored("“Next” and a blank line stored whole, in order", () => {
        const sources = blocksOf(title).map((row) => row.source);
        return sources.slice(0, 4).join("|") === "first line|Next||";
      });
      await focusIn("the caret in the last line typed", blocksOf(title)[3].id);
      await until("“  code” shown in it", async () => ((await textOf(blocksOf(title)[3].id)) === "  code" ? true : undefined));
      await leaveBlock();
      await stored("“  code” stored with its spaces", () => blocksOf(title)[3].source === "  code");
      passed.push(`${width}×${height}: “ line” Enter “Next” Enter Enter “  code” typed 5 ms apart: every letter stored, in the lines they were typed in`);

      // Ctrl+B, a word, Ctrl+B, a word: the second Ctrl+B steps out of the run.
      const [, , , codeLine] = blocksOf(title);
      await caretAtEnd(textBox(codeLine.id));
      await pressTimed([" ", [Keys.Control, "b"], ..."word", [Keys.Control, "b"], ..." word"], 8);
      await leaveBlock();
      await stored("`**word** word` stored", () => blocksOf(title)[3].source === "  code **word** word");
      passed.push(`${width}×${height}: Ctrl+B “word” Ctrl+B “ word” stores \`**word** word\`, no stray delimiters`);

      // Ctrl+Enter in a bullet with unsaved text: the text stored, a paragraph below.
      const bulletNow = blocksOf(title).find((row) => row.id === bullet.id);
      await caretAtEnd(textBox(bulletNow.id));
      await press(" item");
      await session.chord([Keys.Control], Keys.Enter);
      await stored("the bullet stored, a paragraph after it", () => {
        const rows = blocksOf(title);
        const at = rows.findIndex((row) => row.id === bullet.id);
        return rows[at].source === "bullet item" && rows[at + 1]?.kind === "paragraph" && rows[at + 1].source === "";
      });
      passed.push(`${width}×${height}: Ctrl+Enter in a bullet with unsaved text stores it and adds a paragraph, not another bullet`);

      // 插入 → 表格 from the kind menu: the caret lands in the new table, and what is typed goes into its cell.
      const lastRow = blocksOf(title).at(-1);
      await caretAtEnd(textBox(lastRow.id));
      await session.hover(await session.find(textBox(lastRow.id)));
      await session.click(await session.find(`[data-block-id="${lastRow.id}"] .block-style-trigger`));
      await session.click(await session.find(`[data-block-id="${lastRow.id}"] [role="menu"][aria-label="段落样式"] button`, { text: "表格" }));
      const tableId = await until("the caret in the new table's cell", async () =>
        (await session.run(`const cell = document.activeElement?.closest("[data-cell]") ? document.activeElement : null;
          return cell ? cell.closest("[data-block-id]").dataset.blockId : null;`)) ?? undefined,
      );
      await press("x");
      await leaveBlock();
      await stored("the letter stored in the table", () => {
        const table = blocksOf(title).find((row) => row.id === tableId);
        return table?.kind === "table" && table.source.includes("x");
      });
      await session.screenshot(`editor-keys-every-key-${width}.png`);
      passed.push(`${width}×${height}: 插入 → 表格 puts the caret in the new table; a letter typed goes into its cell`);
    }
    {
      // Tab out of a selection across blocks, then typing: the selection's blocks stay as they were.
      const title = `Tab 结束选择 ${width}`;
      await openDocument(title, "one\n\ntwo\n\nthree\n\nfour");
      const [one, two, three] = blocksOf(title);
      await selectInBlock(one.id, 1, 3);
      await session.chord([Keys.Shift], Keys.ArrowDown);
      await session.chord([Keys.Shift], Keys.ArrowDown);
      await session.find(".selection-toolbar");
      await pressTimed([kTab, ..."zz"], 20);
      await until("the selection ended", async () =>
        (await session.run(`return document.querySelector(".selection-toolbar") ? "shown" : "gone";`)) === "gone" ? true : undefined,
      );
      await leaveBlock();
      await session.screenshot(`editor-keys-tab-out-of-selection-${width}.png`);
      const rows = blocksOf(title);
      assert.deepEqual(
        [one, two, three].map((block) => rows.find((row) => row.id === block.id)?.source),
        ["one", "two", "three"],
        "the selection's blocks as they were",
      );
      passed.push(`${width}×${height}: Tab from a selection across blocks ends it: “zz” typed next leaves its blocks as they were`);

      // Ctrl+B on a selection: the selection comes back with the caret, Shift+ArrowRight extends it and a letter replaces it.
      await selectInBlock(one.id, 1, 3);
      await session.chord([Keys.Shift], Keys.ArrowDown);
      await session.find(".selection-toolbar");
      await session.chord([Keys.Control], "b");
      await stored("the selection formatted", () => blocksOf(title)[0].source === "o**ne**" && blocksOf(title)[1].source.startsWith("**"));
      await until("the selection back, the caret in its focus block", async () => {
        const place = await caretPlace();
        const toolbar = await session.run(`return document.querySelector(".selection-toolbar") !== null;`);
        return toolbar && place?.blockId === two.id ? place : undefined;
      });
      await session.screenshot(`editor-keys-selection-formatted-${width}.png`);
      const before = await caretPlace();
      await session.chord([Keys.Shift], Keys.ArrowRight);
      await until("Shift+ArrowRight extended the selection", async () => {
        const place = await caretPlace();
        return place?.blockId === two.id && place.offset === before.offset + 1 ? true : undefined;
      });
      await press("q");
      await leaveBlock();
      await stored("the letter replaced the selection", () => blocksOf(title).length === 3 && blocksOf(title)[0].source.includes("q"));
      passed.push(`${width}×${height}: after Ctrl+B on a selection the caret is back in it: Shift+ArrowRight extends it and a letter replaces it`);

      // Shift+ArrowUp from a selection that reaches the start of a one-line block: its focus moves up, the anchor stays.
      const upTitle = `向上扩展 ${width}`;
      await openDocument(upTitle, "alpha\n\nbeta\n\ngamma");
      const [p, q] = blocksOf(upTitle);
      await selectInBlock(p.id, 2, 5);
      await session.chord([Keys.Shift], Keys.ArrowDown);
      await session.chord([Keys.Shift], Keys.ArrowDown);
      await session.chord([Keys.Shift], Keys.Home);
      await session.chord([Keys.Shift], Keys.ArrowUp);
      const place = await until("the focus at the start of the block above", async () => {
        const now = await caretPlace();
        return now?.blockId === q.id ? now : undefined;
      });
      assert.equal(place.offset, 0);
      assert.equal(await session.run(`return document.querySelector(".selection-toolbar") !== null;`), true, "the selection kept");
      await press("x");
      await leaveBlock();
      await stored("the letter replaced the end of the first block only", () => blocksOf(upTitle)[0].source === "alx");
      assert.deepEqual(
        blocksOf(upTitle).map((row) => row.source),
        ["alx", "beta", "gamma"],
      );
      passed.push(`${width}×${height}: Shift+ArrowUp from a selection at the start of a one-line block keeps the anchor and moves the focus up; a letter replaces just that`);
    }
  }
  await resizeWindow(...startSize);

  // --- 4. lists: Enter on an empty item adds an item, Backspace merges it away; shortcuts convert paragraphs only ---
  {
    const title = "列表";
    await openDocument(title, "start");
    const kinds = () => blocksOf(title).map((row) => `${row.kind}:${row.source}`);
    const kindOf = (blockId) => blocksOf(title).find((row) => row.id === blockId)?.kind;
    /** Enter at the end of "start": answers the empty paragraph it adds once it takes typing. */
    const paragraphAfterStart = async () => {
      await caretAtEnd(textBox(blocksOf(title)[0].id));
      const count = blocksOf(title).length;
      await session.chord([], Keys.Enter);
      await stored("a paragraph after “start”", () => blocksOf(title).length === count + 1 && blocksOf(title)[1].kind === "paragraph");
      const added = blocksOf(title)[1];
      await session.takesTyping("the caret in it", added.id);
      return added;
    };

    const first = await newBlockAfter(title);
    await press("- ");
    await stored("“- ” made a bullet", () => kindOf(first.id) === "unorderedListItem");
    await session.takesTyping("the caret back in the bullet", first.id);
    await press("first");
    await until("the bullet shows its text", async () => ((await textOf(first.id)) === "first" ? true : undefined));
    await session.chord([], Keys.Enter);
    await stored("Enter after an item adds an item", () => kinds().join("|") === "paragraph:start|unorderedListItem:first|unorderedListItem:");
    const second = blocksOf(title)[2];
    await session.takesTyping("the caret in the new item", second.id);
    // Enter on the empty item splits it like any block: one more empty item.
    await session.chord([], Keys.Enter);
    await stored("Enter on the empty item adds another", () =>
      kinds().join("|") === "paragraph:start|unorderedListItem:first|unorderedListItem:|unorderedListItem:",
    );
    const third = blocksOf(title)[3];
    await session.takesTyping("the caret in the added item", third.id);
    await session.screenshot("editor-keys-lists.png");
    // Backspace on an empty item merges it into the block before it, twice.
    await session.chord([], kBackspace);
    await stored("Backspace merged the last empty item away", () => blocksOf(title).length === 3);
    await session.takesTyping("the caret in the item before", second.id);
    await session.chord([], kBackspace);
    await stored("and the next one", () => kinds().join("|") === "paragraph:start|unorderedListItem:first");
    await session.takesTyping("the caret at the end of “first”", first.id);

    // "[ ]" and Space in a bullet are text: the item stays a bullet.
    await session.chord([], Keys.Enter);
    await stored("another item", () => blocksOf(title).length === 3);
    const item = blocksOf(title)[2];
    await session.takesTyping("the caret in it", item.id);
    await press("[ ] task");
    await until("the bullet shows the typed text", async () => ((await textOf(item.id)) === "[ ] task" ? true : undefined));
    assert.equal(await kindShown(item.id), "unorderedListItem");
    await leaveBlock();
    await stored("the text stored in the bullet", () => kinds().at(-1) === "unorderedListItem:[ ] task");

    // In a paragraph "[ ] " makes a to-do; Enter on the empty to-do adds one, Backspace merges it away.
    const todo = await paragraphAfterStart();
    await press("[ ] ");
    await stored("“[ ] ” in a paragraph made a to-do", () => kindOf(todo.id) === "todo");
    await session.takesTyping("the caret back in the to-do", todo.id);
    await press("task");
    await until("the to-do shows its text", async () => ((await textOf(todo.id)) === "task" ? true : undefined));
    await session.chord([], Keys.Enter);
    await stored("Enter after the task adds a to-do", () => blocksOf(title)[2]?.kind === "todo" && blocksOf(title)[1].source === "task");
    const emptyTodo = blocksOf(title)[2];
    await session.takesTyping("the caret in the new to-do", emptyTodo.id);
    await session.chord([], Keys.Enter);
    await stored("Enter on the empty to-do adds another", () => blocksOf(title)[3]?.kind === "todo" && blocksOf(title)[3].source === "");
    await session.takesTyping("the caret in it", blocksOf(title)[3].id);
    await session.chord([], kBackspace);
    await stored("Backspace merged one empty to-do away", () => blocksOf(title)[3]?.kind !== "todo");
    await session.takesTyping("the caret in the empty to-do before", emptyTodo.id);
    await session.chord([], kBackspace);
    await stored("and the other", () => !blocksOf(title).some((row) => row.id === emptyTodo.id));

    // An empty quote turns into a paragraph on Backspace.
    const quote = await paragraphAfterStart();
    await press("> ");
    await stored("“> ” made a quote", () => kindOf(quote.id) === "quote");
    await session.takesTyping("the caret back in the quote", quote.id);
    await session.chord([], kBackspace);
    await stored("Backspace made the empty quote a paragraph", () => kindOf(quote.id) === "paragraph");
    assert.deepEqual(kinds(), [
      "paragraph:start",
      "paragraph:",
      "todo:task",
      "unorderedListItem:first",
      "unorderedListItem:[ ] task",
    ]);
    passed.push(
      '"- " makes a bullet; Enter on an empty bullet adds another and Backspace on empty items merges them away; "[ ] task" in a bullet stays a bullet; "[ ] " in a paragraph makes a to-do, Enter on an empty to-do adds one and Backspace merges it away; Backspace on an empty quote makes it a paragraph',
    );
  }

  // --- 5. a long document: its rows are made where they are seen or needed, and every way across rows reaches them ---
  {
    const title = "长文档";
    const kCount = 3000;
    const lines = Array.from({ length: kCount }, (_, index) => (index === 2900 ? "## 末节" : `第 ${index + 1} 段`));
    await openDocument(title, lines.join("\n\n"));
    const rows = () => session.run(`return document.querySelectorAll(".block-editor > [data-block-id]").length;`);
    const all = blocksOf(title);
    const [first, last] = [all[0], all.at(-1)];
    // The stage scrolled at once to its middle, as a drag of the scrollbar does: the paragraphs there
    // show without the rows before them being made. Scrolled up from there into what is not made
    // yet, the rows come in above and the paragraph seen before stays where the scroll put it.
    const rowInView = () =>
      session.run(
        `const stage = document.querySelector(".document-stage"), box = stage.getBoundingClientRect();
         const editor = stage.querySelector(".block-editor").getBoundingClientRect();
         const row = document.elementFromPoint(editor.left + 120, box.top + box.height / 2)?.closest("[data-block-id]");
         const text = row?.querySelector(".block-content")?.textContent ?? "";
         return row && text ? { id: row.dataset.blockId, text, top: Math.round(row.getBoundingClientRect().top - box.top) } : null;`,
      );
    const topOf = (blockId) =>
      session.run(
        `const row = document.querySelector('[data-block-id="' + arguments[0] + '"]');
         return row ? Math.round(row.getBoundingClientRect().top - document.querySelector(".document-stage").getBoundingClientRect().top) : null;`,
        [blockId],
      );
    await session.run(
      `const stage = document.querySelector(".document-stage"); stage.scrollTop = (stage.scrollHeight - stage.clientHeight) / 2; return true;`,
    );
    const landed = await until("a paragraph shown in the middle of the stage", async () => (await rowInView()) ?? undefined);
    const index = all.findIndex((block) => block.id === landed.id);
    assert.ok(index > kCount * 0.3 && index < kCount * 0.7, `the stage at its middle shows block ${index + 1}`);
    assert.equal(landed.text, all[index].source, "the row shows its block's text");
    assert.ok((await rows()) < kCount / 2, "the rows between the first screen and the middle are not made");
    await session.run(`document.querySelector(".document-stage").scrollTop -= 3000; return true;`);
    const above = await until("a paragraph shown above it", async () => {
      const row = await rowInView();
      return row && row.id !== landed.id ? row : undefined;
    });
    const aboveIndex = all.findIndex((block) => block.id === above.id);
    assert.ok(aboveIndex < index && above.text === all[aboveIndex].source, `block ${aboveIndex + 1} shown above block ${index + 1}`);
    const moved = (await topOf(landed.id)) - (landed.top + 3000);
    assert.ok(Math.abs(moved) <= 2, `the paragraph seen before moved by ${moved} px from where the scroll put it`);
    assert.equal(
      await session.run(`return document.querySelector(arguments[0]) === null;`, [textBox(last.id)]),
      true,
      "the last row is not made",
    );
    // Shift+Ctrl+End from the first block: the selection reaches the last block, whose row is made and takes the caret.
    await caretAtEnd(textBox(first.id));
    await session.chord([Keys.Control, Keys.Shift], "\uE010");
    await focusIn("the caret in the last block", last.id);
    await session.find(".selection-toolbar");
    await session.chord([], kEscape);
    await until("the selection gone", async () =>
      (await session.run(`return document.querySelector(".selection-toolbar") === null;`)) ? true : undefined,
    );
    // Ctrl+A there selects every block, the toolbar over it.
    await session.chord([Keys.Control], "a");
    await session.find(".selection-toolbar");
    await session.chord([], kEscape);
    // The outline jumps to a heading far away; its row shows whole inside the stage.
    await session.run(`document.querySelector(".document-stage").scrollTop = 0; return true;`);
    const toggle = await session.find(".outline-toggle");
    if ((await session.run(`return document.querySelector(".outline-toggle").getAttribute("aria-expanded");`)) === "false")
      await session.click(toggle);
    await session.click(await session.find(".outline-entry", { text: "末节" }));
    const heading = all[2900];
    await until(
      "the heading whole inside the stage",
      async () =>
        (await session.run(
          `const field = document.querySelector(arguments[0]);
         if (!field) return null;
         const stage = document.querySelector(".document-stage").getBoundingClientRect(), box = field.getBoundingClientRect();
         return box.top >= stage.top && box.bottom <= stage.bottom ? true : null;`,
          [textBox(heading.id)],
        )) ?? undefined,
    );
    // Typing at the end of the last block is stored.
    await caretAtEnd(textBox(last.id));
    await press("尾");
    await leaveBlock();
    await stored("the last block stored", () => blocksOf(title).at(-1).source === `第 ${kCount} 段尾`);
    await session.screenshot("editor-keys-long-document.png");
    passed.push(
      "a 3,000-block document: scrolled at once to its middle, the paragraphs there show with the rows before them unmade, and scrolled up, the rows come in above without moving what was seen; the last row is made only when needed; Shift+Ctrl+End reaches the last block, Ctrl+A shows the toolbar, the outline jumps to a far heading, typing in the last block is stored",
    );
  }

  // --- 6. a search hit lands on its block, also far down a long document that has to be opened first ---
  await resizeWindow(1400, 900);
  for (const [title, count, target, word] of [
    ["两千段", 2000, 1500, "qorvathlanding"],
    ["两万段", 20000, 15000, "zelmirquasar"],
  ]) {
    // A heading in place of every hundredth paragraph (its fiftieth): the outline has far sections.
    const markdown = Array.from({ length: count }, (_, index) =>
      index + 1 === target
        ? `第 ${index + 1} 段，只有这里写着 ${word} 这个词。`
        : (index + 1) % 100 === 50
          ? `## 第 ${index + 1} 段的小节`
          : `第 ${index + 1} 段，普通的正文。`,
    ).join("\n\n");
    const created = await session.call("import_markdown", { title, markdown });
    assert.ok(created.ok, `import of “${title}”: ${JSON.stringify(created)}`);
    const block = storeQuery(
      database,
      `SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sql(title)} ORDER BY b.position LIMIT 1 OFFSET ${target - 1}`,
    )[0];
    // Another document is open: the hit's document is opened by the search itself.
    await openDocument("代码块");
    await session.chord([Keys.Control], "k");
    await session.find('input[aria-label="搜索文档和工作区资料"]');
    await until("the search field focused", async () =>
      (await session.run(`return document.activeElement?.getAttribute("aria-label");`)) === "搜索文档和工作区资料" ? true : undefined,
    );
    // The field keeps the last query: the word is typed over it.
    await session.chord([Keys.Control], "a");
    await press(word);
    await until("the one hit listed", async () => {
      const titles = await session.texts(".search-result .search-title");
      return titles.length === 1 && titles[0] === title ? true : undefined;
    });
    await session.chord([], Keys.Enter);
    const place = await until(
      `the caret at the start of block ${target} of ${count}`,
      async () => {
        const at = await caretPlace();
        return at?.blockId === block.id ? at : undefined;
      },
      120000,
    );
    assert.deepEqual(place, { blockId: block.id, offset: 0, collapsed: true });
    assert.equal(await outsideStage(block.id), 0, `block ${target} lies outside the stage`);
    // The person types where the hit is: the letters go into that block.
    await press("x");
    await until("the letter typed into the hit's block", async () => ((await textOf(block.id))?.startsWith("x第") ? true : undefined));
    await session.chord([], kBackspace);
    await session.screenshot(`editor-keys-search-${count}.png`);
    // Scrolled at once to the end: the last paragraph shows inside the stage.
    const last = storeQuery(
      database,
      `SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sql(title)} ORDER BY b.position DESC LIMIT 1`,
    )[0];
    await until(`the last of ${count} paragraphs inside the stage`, async () => {
      const outside = await session.run(
        `const stage = document.querySelector(".document-stage");
         stage.scrollTop = stage.scrollHeight;
         return document.querySelector(arguments[0])?.textContent === arguments[1] ? true : null;`,
        [textBox(last.id), `第 ${count} 段，普通的正文。`],
      );
      return outside && (await outsideStage(last.id)) === 0 ? true : undefined;
    });
  }
  passed.push(
    "Ctrl+K, a word found only in block 1,500 of 2,000 (and 15,000 of 20,000), Enter: the document opens with the caret at that block's start and the block inside the stage; scrolled to the end, the last paragraph shows",
  );

  // --- 6b. the overlay outline open on a far section, a search hit there, typing and Escape: the stage stays on the hit ---
  {
    const title = "两千段";
    const word = "qorvathlanding";
    const hit = storeQuery(
      database,
      `SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.title = ${sql(title)} ORDER BY b.position LIMIT 1 OFFSET 1499`,
    )[0];
    await openDocument(title);
    // Narrower than the outline's dock needs: it is an overlay, opened and left open after the jump.
    await resizeWindow(1000, 760);
    await until("the outline is an overlay", async () =>
      (await session.run(`return document.querySelector(".document-outline")?.dataset.outlineMode ?? null;`)) === "overlay" ? true : undefined,
    );
    await session.run(`document.querySelector(".document-stage").scrollTop = 0; return true;`);
    await session.click(await session.find(".outline-toggle"));
    await session.click(await session.find(".outline-entry", { text: "第 1850 段的小节" }));
    await until("the stage at the far section", async () =>
      (await session.run(`return document.querySelector(".document-stage").scrollTop;`)) > 40000 ? true : undefined,
    );
    await session.chord([Keys.Control], "k");
    await session.find('input[aria-label="搜索文档和工作区资料"]');
    await session.chord([Keys.Control], "a");
    await press(word);
    // The results of the last query stay listed until the new one answers: the hit must be this document's.
    await until("the one hit listed", async () => {
      const titles = await session.texts(".search-result .search-title");
      return titles.length === 1 && titles[0] === title ? true : undefined;
    });
    await session.chord([], Keys.Enter);
    await until("the caret at the hit's start", async () => ((await caretPlace())?.blockId === hit.id ? true : undefined));
    await press("x");
    await until("the letter typed into the hit", async () => ((await textOf(hit.id))?.startsWith("x第 1500 段") ? true : undefined));
    await session.chord([], kEscape);
    await stored("Escape stored the letter", () =>
      storeQuery(database, `SELECT content FROM blocks WHERE id = ${sql(hit.id)}`)[0].content.startsWith("x第 1500 段"),
    );
    await until("the focus out of the block", async () => ((await focusedBlock()) === null ? true : undefined));
    assert.equal(await outsideStage(hit.id), 0, "after Escape the hit's block lies outside the stage");
    // A letter typed now goes nowhere: not into the hit's block, and the stage stays where it is.
    const before = await session.run(`return document.querySelector(".document-stage").scrollTop;`);
    await press("q");
    assert.equal((await textOf(hit.id))?.startsWith("x第 1500 段"), true, "the hit's block changed after Escape");
    assert.equal(await session.run(`return document.querySelector(".document-stage").scrollTop;`), before);
    assert.equal(await outsideStage(hit.id), 0, "a letter typed after Escape moved the stage");
    assert.notEqual(await saveState(), "尚未保存");
    await session.screenshot("editor-keys-search-escape.png");
    await resizeWindow(1400, 900);
    passed.push(
      "with the overlay outline left open on a far section, Ctrl+K, Enter on a hit, a letter and Escape: the letter is stored, the stage stays on the hit, the block lets go and a letter typed afterwards goes nowhere",
    );
  }

  // --- 6c. the outline of 2,000 headings: a jump puts the heading's row 24 px below the stage's top, also after a resize ---
  {
    const title = "两千标题";
    const markdown = Array.from({ length: 2000 }, (_, index) => `## 第 ${index + 1} 节\n\n第 ${index + 1} 节的正文。`).join("\n\n");
    await openDocument(title, markdown);
    const headings = blocksOf(title).filter((row) => row.kind === "heading2");
    assert.equal(headings.length, 2000);
    const heading = (n) => headings[n - 1];
    const stageTop = `document.querySelector(".document-stage").getBoundingClientRect().top`;
    /** Where the heading's row stands below the stage's top, and the outline's entry marked as where the stage is. */
    const place = (blockId) =>
      session.run(
        `const row = document.querySelector('[data-block-id="' + arguments[0] + '"]');
         return row ? { below: row.getBoundingClientRect().top - ${stageTop}, current: document.querySelector('.outline-entry[aria-current="location"]')?.textContent ?? null } : null;`,
        [blockId],
      );
    /** The last heading near section `n` whose row stands at most 96 px below the stage's top. */
    const expectedCurrent = async (n) => {
      const near = Array.from({ length: 11 }, (_, k) => n - 5 + k).filter((k) => k >= 1 && k <= 2000);
      const tops = await session.run(
        `const top = ${stageTop};
         return arguments[0].map((id) => document.querySelector('[data-block-id="' + id + '"]')?.getBoundingClientRect().top - top);`,
        [near.map((k) => heading(k).id)],
      );
      const last = near.filter((_, index) => tops[index] <= 96).at(-1);
      return last === undefined ? null : `第 ${last} 节`;
    };
    /** Clicks the outline's entry of section `n`, scrolling the outline's list to it first (it makes only the entries in sight). */
    const jump = async (n) => {
      await session.run(
        `const list = document.querySelector(".outline-entries");
         list.scrollTop = (arguments[0] - 1) * 22 - 100;
         list.dispatchEvent(new Event("scroll"));
         return true;`,
        [n],
      );
      await session.click(await session.find(".outline-entry", { text: `第 ${n} 节` }));
    };
    const landed = async (n) => {
      const { id } = heading(n);
      // At rest: the same place twice, a little apart, within the pixel the stage's scrolling can reach.
      let last = null;
      return until(`section ${n} at rest 24 px below the stage's top`, async () => {
        const now = await place(id);
        const settled = now && last && Math.abs(now.below - last.below) < 0.5 && Math.abs(now.below - 24) < 1;
        last = now;
        if (!settled) throw new Error(`the row stands at ${JSON.stringify(now)}`);
        return now;
      });
    };
    /** The outline marks the entry of where the stage stands (its list follows a frame after the stage). */
    const marked = (n) =>
      until(`the outline marks where section ${n} stands`, async () => {
        const [now, expected] = [(await place(heading(n).id))?.current, await expectedCurrent(n)];
        if (now !== expected) throw new Error(`“${now}” marked, “${expected}” expected`);
        return true;
      });
    await resizeWindow(1400, 900);
    await until("a docked outline", async () =>
      (await session.run(`return document.querySelector(".document-outline")?.dataset.outlineMode ?? null;`)) === "docked" ? true : undefined,
    );
    if ((await session.run(`return document.querySelector(".outline-toggle").getAttribute("aria-expanded");`)) === "false")
      await session.click(await session.find(".outline-toggle"));
    await jump(1500);
    await landed(1500);
    await marked(1500);
    await session.screenshot("editor-keys-outline-jump.png");
    // Narrower: the rows are measured anew, and the overlay outline's jump lands where it should too.
    await resizeWindow(920, 760);
    await until("the outline is an overlay", async () =>
      (await session.run(`return document.querySelector(".document-outline")?.dataset.outlineMode ?? null;`)) === "overlay" ? true : undefined,
    );
    await session.click(await session.find(".outline-toggle"));
    await jump(700);
    await landed(700);
    await marked(700);
    await session.screenshot("editor-keys-outline-jump-narrow.png");
    await resizeWindow(1400, 900);
    passed.push(
      "in a document of 2,000 headings the outline's jump to section 1,500 leaves the heading's row at rest 24 px below the stage's top (editor-keys-outline-jump.png), and at 920 px wide the overlay outline's jump back to section 700 too (editor-keys-outline-jump-narrow.png); the entry marked is the last heading at most 96 px below the top",
    );
  }

  // --- 7. at 1400×900 the menus over the last paragraphs show every item and take the arrows ---
  {
    const title = "菜单";
    const markdown = Array.from({ length: 40 }, (_, index) => `第 ${index + 1} 段正文，菜单要完整地显示在窗口里。`).join("\n\n");
    await openDocument(title, markdown);
    const blocks = blocksOf(title);
    const last = blocks.at(-1);

    // A mouse drag down over three lines selects all three: the toolbar waits for the button's release.
    const textBoxOf = (blockId) =>
      session.run(
        `const range = document.createRange();
         range.selectNodeContents(document.querySelector(arguments[0]));
         const box = range.getBoundingClientRect();
         return { x: Math.round(box.left), y: Math.round(box.top + box.height / 2), width: Math.round(box.width) };`,
        [textBox(blockId)],
      );
    const [from, over, to] = [await textBoxOf(blocks[0].id), await textBoxOf(blocks[1].id), await textBoxOf(blocks[2].id)];
    // The person holds the button on the second line a moment before going on to the third.
    const move = (point, duration) => ({ type: "pointerMove", duration, x: point.x, y: point.y, origin: "viewport" });
    await session.request("POST", session.at("/actions"), {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            move({ x: from.x + 2, y: from.y }, 0),
            { type: "pointerDown", button: 0 },
            move({ x: over.x + Math.round(over.width / 2), y: over.y }, 150),
            { type: "pause", duration: 400 },
            move({ x: to.x + Math.round(to.width / 2), y: to.y }, 150),
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
    await session.request("DELETE", session.at("/actions"));
    await until("three paragraphs selected by the drag", async () =>
      (await session.texts(".selection-toolbar .selection-count"))[0] === "所选文字 · 3 段" ? true : undefined,
    );
    await leaveBlock();
    await until("the dragged selection gone", async () =>
      (await session.run(`return document.querySelector(".selection-toolbar") === null;`)) ? true : undefined,
    );

    await caretAtEnd(textBox(last.id));
    await session.run(`document.querySelector(".document-stage").scrollTop = 1e9; return true;`);
    await until("the last paragraph in the window's lower half", async () =>
      (await session.run(`return document.querySelector(arguments[0]).getBoundingClientRect().top > innerHeight / 2;`, [textBox(last.id)]))
        ? true
        : undefined,
    );

    // The selection toolbar's kind menu over the last three paragraphs.
    const third = blocks.at(-3);
    await session.run(
      `const node = document.querySelector(arguments[0]);
       node.focus({ preventScroll: true });
       getSelection().setBaseAndExtent(node.firstChild ?? node, 0, node.firstChild ?? node, 0);
       return true;`,
      [textBox(third.id)],
    );
    await session.chord([Keys.Control, Keys.Shift], "\uE010");
    await session.click(await session.find(".selection-toolbar .selection-kind-trigger"));
    const kindMenu = '[role="menu"][aria-label="将所选段落转换为"]';
    await session.find(kindMenu);
    assert.deepEqual(await unseenItems(kindMenu, "button"), [], "items of the selection's kind menu out of sight");
    const opened = await until("the kind menu has the keyboard", async () => {
      const index = await focusedItem(kindMenu, "button");
      return index >= 0 ? index : undefined;
    });
    await session.chord([], Keys.ArrowDown);
    await until("ArrowDown on the next kind", async () => ((await focusedItem(kindMenu, "button")) === opened + 1 ? true : undefined));
    await session.screenshot("editor-keys-selection-kind-menu.png");
    await session.chord([], Keys.Escape);
    await until("Escape back on the trigger", async () =>
      (await session.run(`return document.activeElement?.classList.contains("selection-kind-trigger") && !document.querySelector(arguments[0]);`, [kindMenu]))
        ? true
        : undefined,
    );

    // Leaving the editor ends the selection; the "/" menu on the last block.
    await leaveBlock();
    await until("the selection gone", async () => ((await session.run(`return document.querySelector(".selection-toolbar") === null;`)) ? true : undefined));
    await caretAtEnd(textBox(last.id));
    const empty = await newBlockAfter(title);
    await press("/");
    await session.find(".slash-menu .slash-option");
    assert.deepEqual(await unseenItems(".slash-menu", ".slash-option"), [], "options of the / menu out of sight");
    const active = () => session.run(`return [...document.querySelectorAll(".slash-menu .slash-option")].findIndex((node) => node.getAttribute("aria-selected") === "true");`);
    assert.equal(await active(), 0);
    await session.chord([], Keys.ArrowDown);
    await until("ArrowDown on the second option", async () => ((await active()) === 1 ? true : undefined));
    await session.screenshot("editor-keys-slash-menu.png");
    await session.chord([], Keys.Escape);
    await until("the / menu closed", async () => ((await session.run(`return document.querySelector(".slash-menu") === null;`)) ? true : undefined));
    await caretAtEnd(textBox(empty.id));
    await session.chord([], kBackspace);

    // The last block's tools, from its handle.
    const lastRow = `[data-block-id="${empty.id}"]`;
    await session.hover(await session.find(textBox(empty.id)));
    await session.click(await session.find(`${lastRow} .block-handle`));
    await session.find(`${lastRow} .block-tools`);
    assert.deepEqual(await unseenItems(`${lastRow} .block-tools`, "button"), [], "the last block's tools out of sight");
    const tool = await until("the tools have the keyboard", async () => {
      const index = await focusedItem(`${lastRow} .block-tools`, "button:not(:disabled)");
      return index >= 0 ? index : undefined;
    });
    await session.chord([], Keys.ArrowDown);
    await until("ArrowDown on the next tool", async () =>
      (await focusedItem(`${lastRow} .block-tools`, "button:not(:disabled)")) === tool + 1 ? true : undefined,
    );
    await session.screenshot("editor-keys-block-tools.png");
    await session.chord([], Keys.Escape);
    await until("Escape on the handle", async () =>
      (await session.run(`return document.activeElement?.classList.contains("block-handle") && !document.querySelector(".block-tools");`)) ? true : undefined,
    );

    // The last block's kind menu, from its style trigger.
    await session.hover(await session.find(textBox(empty.id)));
    await session.click(await session.find(`${lastRow} .block-style-trigger`));
    const rowMenu = `${lastRow} [role="menu"][aria-label="段落样式"]`;
    await session.find(rowMenu);
    assert.deepEqual(await unseenItems(rowMenu, "button"), [], "items of the last block's kind menu out of sight");
    const kind = await until("the kind menu has the keyboard", async () => {
      const index = await focusedItem(rowMenu, "button:not(:disabled)");
      return index >= 0 ? index : undefined;
    });
    await session.chord([], Keys.ArrowDown);
    await until("ArrowDown on the next item", async () =>
      (await focusedItem(rowMenu, "button:not(:disabled)")) === kind + 1 ? true : undefined,
    );
    await session.screenshot("editor-keys-kind-menu.png");
    await session.chord([], Keys.Escape);
    await until("Escape on the handle", async () =>
      (await session.run(`return document.activeElement?.classList.contains("block-handle") && !document.querySelector(arguments[0]);`, [rowMenu]))
        ? true
        : undefined,
    );
    passed.push("at 1400×900 a mouse drag down over three lines selects all three; the selection's kind menu over the last three paragraphs, the / menu, the tools and the kind menu of the last block show every item and move with ArrowDown; Escape returns to the trigger or handle");
  }

  // --- 7b. a flowchart's label typed with X keys: nothing below it moves while the diagram is drawn again, and a click on the next label types there ---
  {
    const title = "流程图标签";
    await openDocument(title, 'before\n\n```mermaid\nflowchart TB\n    A["主题"]\n    B["分支一"]\n    C["分支二"]\n\n    A --> B\n    A --> C\n```\n\nafter');
    const [, diagram, below] = blocksOf(title);
    await session.click(await session.find(`[data-block-id="${diagram.id}"] [aria-label="流程图编辑模式"] button`, { text: "图形编辑" }));
    const drawing = `[data-block-id="${diagram.id}"] .mermaid-visual .mermaid-diagram svg`;
    await session.find(drawing);
    const field = (node) => `[data-block-id="${diagram.id}"] input[aria-label="${node} 节点文字"]`;
    const value = (node) => session.run(`return document.querySelector(arguments[0])?.value ?? null;`, [field(node)]);
    await session.run(`document.querySelector(arguments[0]).scrollIntoView({ block: "center" }); return true;`, [field("A")]);
    // Where B's field and the row after the diagram stand at every frame, and how many drawings were shown.
    await session.run(
      `const drawings = new Set();
       window.__places = new Set();
       const look = () => {
         const field = document.querySelector(arguments[0]), row = document.querySelector(arguments[1]), drawn = document.querySelector(arguments[2]);
         if (field && row) window.__places.add(Math.round(field.getBoundingClientRect().top) + "/" + Math.round(row.getBoundingClientRect().top));
         if (drawn) drawings.add(drawn);
         window.__drawings = drawings.size;
         window.__looking = requestAnimationFrame(look);
       };
       look();
       return true;`,
      [field("B"), `[data-block-id="${below.id}"]`, drawing],
    );
    // Near the end of each field's text, where a person clicks to go on typing.
    const fieldPoint = async (node) => {
      const box = await session.run(`const box = document.querySelector(arguments[0]).getBoundingClientRect(); return [box.right - 8, box.top + box.height / 2];`, [field(node)]);
      return screenPoint("Orvo Plen", box[0], box[1]).map(String);
    };
    const [a, b] = [await fieldPoint("A"), await fieldPoint("B")];
    run("xdotool", ["mousemove", ...a, "click", "1"]);
    await until("the caret in A's label", async () => ((await session.run(`return document.activeElement === document.querySelector(arguments[0]);`, [field("A")])) ? true : undefined));
    // Typed as a person types, then at once a click where B's field stood and three more letters.
    run("xdotool", ["type", "--delay", "80", "abcdef"]);
    run("xdotool", ["mousemove", ...b, "click", "1", "type", "--delay", "60", "XYZ"]);
    await until("A's label typed", async () => ((await value("A")) === "主题abcdef" ? true : undefined));
    await until("the diagram drawn for the whole label", async () =>
      (await session.run(`return document.querySelector(arguments[0])?.closest(".mermaid-diagram")?.getAttribute("aria-busy") === null && document.querySelector(arguments[0]).textContent.includes("主题abcdef");`, [drawing]))
        ? true
        : undefined,
    );
    const [places, drawings] = await session.run(`cancelAnimationFrame(window.__looking); return [[...window.__places], window.__drawings];`);
    assert.equal(places.length, 1, `B's field and the row below stood at ${places.join(", ")} (field/row top, px) while the label was typed`);
    // The one before the typing and at least one drawn anew since.
    assert.ok(drawings >= 2, `the diagram not drawn again while its label was typed (${drawings} drawings)`);
    await until("the letters typed after the click in B's label", async () => ((await value("B")) === "分支一XYZ" ? true : undefined));
    await leaveBlock();
    await stored("both labels stored", () => {
      const source = blocksOf(title)[1].source;
      return source.includes('A["主题abcdef"]') && source.includes('B["分支一XYZ"]');
    });
    await session.screenshot("editor-keys-flowchart-labels.png");
    passed.push(`a flowchart label typed with X keys: ${drawings} drawings, B's field and the row below the diagram never moved; a click on B's field at once types there; both labels stored`);
  }

  // --- 8. keys typed while the editor waits are the person's text: "line N" Enter ×8, then at once a click or the close ---
  // Typed 5 to 60 ms apart (a quick typist) and 80 to 150 ms apart (a steady one), each line's
  // Enter waiting for its split; right after the last key the person clicks the title, or the end
  // of the first block, or closes the window. Whatever they do, the store ends up with "start",
  // "line 1" … "line 8" in order, and the save state never reads "已保存" while it lacks a line.
  {
    // A small deterministic generator, so that a failure can be run again with the same gaps.
    let seed = 20261217;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const eightLines = () => {
      const entries = [];
      for (let n = 1; n <= 8; n += 1) entries.push(Keys.Enter, ...`line ${n}`);
      return entries;
    };
    const expected = ["start", ...Array.from({ length: 8 }, (_, n) => `line ${n + 1}`)];
    /** Real key events with gaps drawn from [low, high] ms; an array is a chord. */
    const typeWithGaps = async (entries, low, high) => {
      const actions = [];
      for (const entry of entries) {
        const chord = Array.isArray(entry) ? entry : [entry];
        for (const value of chord) actions.push({ type: "keyDown", value });
        for (const value of [...chord].reverse()) actions.push({ type: "keyUp", value });
        actions.push({ type: "pause", duration: Math.round(low + random() * (high - low)) });
      }
      await session.request("POST", session.at("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
    };
    const sources = (title) => blocksOf(title).map((row) => row.source);
    const complete = (title) => JSON.stringify(sources(title)) === JSON.stringify(expected);
    /** Until everything is stored: "已保存" read while a line was missing from the store is a lie. */
    const storedWithoutFalseSaved = (title) =>
      until("every line stored, in order", async () => {
        const label = await saveState();
        if (complete(title)) return true;
        assert.notEqual(label, "已保存", `“已保存” shown while the store held ${JSON.stringify(sources(title))}`);
        return undefined;
      });
    const variants = [
      ["a click on the title", "标题", async () => session.click(await session.find('textarea[aria-label="文档标题"]'))],
      ["a click at the end of the first block", "首段", async (first) => session.click(await session.find(textBox(first)))],
    ];
    // At 1400×900 and at the smallest window, 920×640; then back to the size the scenario started at.
    const heldStartSize = await session.run("return [window.innerWidth, window.innerHeight];");
    for (const [width, height] of [
      [1400, 900],
      [920, 640],
    ]) {
      await resizeWindow(width, height);
      for (const [low, high] of [
        [5, 60],
        [80, 150],
      ]) {
        for (const [name, short, next] of variants) {
          const title = `等待 ${width} ${low} ${short}`;
          await openDocument(title, "start");
          const [first] = blocksOf(title);
          await caretAtEnd(textBox(first.id));
          await typeWithGaps(eightLines(), low, high);
          // What the person sees the moment the last key is down, before anything is stored.
          if (low === 5 && short === "标题") await session.screenshot(`editor-keys-held-waiting-${width}.png`);
          await next(first.id);
          await storedWithoutFalseSaved(title);
          if (name === "a click on the title") {
            assert.equal(await session.run(`return document.activeElement?.getAttribute("aria-label");`), "文档标题", "the caret left the title");
          } else {
            await until("the caret at the end of the first block", async () => {
              const place = await caretPlace();
              return place?.blockId === first.id && place.offset === "start".length ? true : undefined;
            });
          }
          await until("“已保存”", async () => ((await saveState()) === "已保存" ? true : undefined));
          passed.push(
            `${width}×${height}: “line N” Enter ×8 typed ${low}–${high} ms apart, then ${name} at once: start, line 1 … line 8 stored in order, the caret where the click put it`,
          );
        }
      }
      await session.screenshot(`editor-keys-held-lines-${width}.png`);
    }
    await resizeWindow(...heldStartSize);

    // Behind a split, a paste from another application's X clipboard and a character outside the
    // Basic Multilingual Plane are kept like letters.
    {
      const title = "等待 粘贴";
      await openDocument(title, "start");
      const [first] = blocksOf(title);
      await putOnClipboard(env, "粘贴");
      await caretAtEnd(textBox(first.id));
      await typeWithGaps([Keys.Enter, [Keys.Control, "v"], "a", "😀", "b"], 5, 10);
      await until("the new line shows what was typed", async () => ((await textOf(blocksOf(title)[1]?.id ?? "")) === "粘贴a😀b" ? true : undefined));
      await leaveBlock();
      await stored("the pasted text and the letters stored in the new line", () => JSON.stringify(sources(title)) === JSON.stringify(["start", "粘贴a😀b"]));
      passed.push("Enter, Ctrl+V of text another process put on the X clipboard, “a😀b”, 5–10 ms apart: the new line stores “粘贴a😀b”");
    }

    // The window manager's close right after the last key: the question is asked while anything is
    // held; kept open, everything lands and is stored; then the close goes through and a relaunch
    // shows the lines.
    const title = "等待 关闭";
    await openDocument(title, "start");
    const [first] = blocksOf(title);
    await caretAtEnd(textBox(first.id));
    await typeWithGaps(eightLines(), 5, 60);
    requestWindowClose(env);
    const question = await until("the close question", async () => {
      const text = await session.request("GET", session.at("/alert/text")).catch(() => undefined);
      return typeof text === "string" ? text : undefined;
    });
    assert.equal(question, "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？");
    await session.request("POST", session.at("/alert/dismiss"), {});
    await until("the last line shown", async () => ((await textOf(blocksOf(title).at(-1)?.id ?? "")) === "line 8" ? true : undefined));
    await leaveBlock();
    await storedWithoutFalseSaved(title);
    await until("“已保存”", async () => ((await saveState()) === "已保存" ? true : undefined));
    requestWindowClose(env);
    await waitForExit(dataDir);
    await session.close().catch(() => {});
    session = withElements(await launchSession(driver, executable), { env, artifacts });
    await session.find(".workspace-shell", { ms: 30000 });
    await session.openDocument(title);
    await until("the relaunched window shows every line", async () =>
      JSON.stringify(
        await session.run(`return [...document.querySelectorAll('.block-editor [data-block-id] [role="textbox"]')].map((node) => node.textContent);`),
      ) === JSON.stringify(expected)
        ? true
        : undefined,
    );
    assert.deepEqual(sources(title), expected);
    passed.push("“line N” Enter ×8 typed 5–60 ms apart, then the window manager's close at once: the close asks first; kept open, every line is stored, the close then goes through and a relaunch shows them all");
  }

  // --- 8b. Enter in the title goes on in the document: the caret at the start of its first block ---
  {
    const titleField = 'textarea[aria-label="文档标题"]';
    const shownTitle = () => session.run(`return document.querySelector(arguments[0])?.value ?? null;`, [titleField]);
    const titleFocused = () => session.run(`return document.activeElement === document.querySelector(arguments[0]);`, [titleField]);
    // A new document from the sidebar's "新建文档" (X pointer), its title typed over, Enter and text
    // at once (X keyboard): the title is stored and the text in the document's empty paragraph.
    const button = await session.run(
      `const button = [...document.querySelectorAll("#workspace-navigation button")].find((node) => node.textContent.trim() === "新建文档");
       const box = button.getBoundingClientRect();
       return [box.left + box.width / 2, box.top + box.height / 2];`,
    );
    run("xdotool", ["mousemove", ...screenPoint("Orvo Plen", button[0], button[1]).map(String), "click", "1"]);
    await until("the new document's title focused", async () => ((await shownTitle()) === "未命名文档" && (await titleFocused()) ? true : undefined));
    const title = "Enter goes on";
    run("xdotool", ["type", "--delay", "20", title]);
    run("xdotool", ["key", "Return"]);
    run("xdotool", ["type", "--delay", "20", "agenda"]);
    const [made] = await until("the text typed after Enter in the new document's paragraph", async () => {
      const place = await caretPlace();
      const rows = blocksOf(title);
      return rows.length === 1 && place?.blockId === rows[0].id && place.offset === 6 && (await textOf(rows[0].id)) === "agenda" ? rows : undefined;
    });
    await session.screenshot("editor-keys-title-enter.png");
    await leaveBlock();
    await stored("the new document's title and text", () => JSON.stringify(blocksOf(title).map((row) => row.source)) === JSON.stringify(["agenda"]));
    assert.equal(made.kind, "paragraph");
    passed.push(`a new document from “新建文档”: its title typed, Enter and “agenda” at once (X keyboard): the title “${title}” and the paragraph “agenda” stored, the caret in it`);

    // A document with blocks: the caret goes to the start of its first one, as a letter typed there shows.
    const withBlocks = "标题回车 有段落";
    await openDocument(withBlocks, "first\n\nsecond");
    const [first] = blocksOf(withBlocks);
    await session.click(await session.find(titleField));
    await until("the title focused", async () => ((await titleFocused()) ? true : undefined));
    run("xdotool", ["key", "End"]);
    run("xdotool", ["type", " 2"]);
    run("xdotool", ["key", "Return", "X"]);
    await until("the letter typed after Enter at the start of the first block", async () => {
      const place = await caretPlace();
      return place?.blockId === first.id && place.offset === 1 && place.collapsed && (await textOf(first.id)) === "Xfirst" ? true : undefined;
    });
    await leaveBlock();
    await stored("the title and the first block", () => JSON.stringify(blocksOf(`${withBlocks} 2`).map((row) => row.source)) === JSON.stringify(["Xfirst", "second"]));
    passed.push("Enter in the title of a document with blocks (X keyboard): the title stored, the caret at the start of the first block, a letter typed there");
  }

  // --- 8c. keys and presses land in the order they were made, however slowly the page takes them ---
  // The page is slow by construction: a listener of the test's own spends 60 ms on every trusted
  // key, or 150 ms on every trusted pointer move and press, so that real X input made faster
  // piles up in the web view on a fast machine and a busy one alike. A sentence typed 30 ms a key
  // into a paragraph, then at once a click on the title: the whole sentence is in the paragraph,
  // the title keeps its text and has the focus. The pointer moved onto the title, a click and
  // letters typed at once: the letters are in the title, none in the paragraph.
  {
    const title = "次序 键与点击";
    await openDocument(title, "start");
    const [first] = blocksOf(title);
    const [{ id: documentId }] = storeQuery(database, `SELECT id FROM documents WHERE title = ${sql(title)}`);
    const storedTitle = () => storeQuery(database, `SELECT title FROM documents WHERE id = ${sql(documentId)}`)[0].title;
    const storedText = () => storeQuery(database, `SELECT coalesce(markdown_source, content) AS source FROM blocks WHERE id = ${sql(first.id)}`)[0].source;
    const titleField = 'textarea[aria-label="文档标题"]';
    await session.run(
      `window.__slowInput = { key: 0, pointer: 0, keydowns: 0, presses: 0 };
       const spend = (ms) => { const end = performance.now() + ms; while (performance.now() < end); };
       addEventListener("keydown", (event) => {
         if (!event.isTrusted) return;
         window.__slowInput.keydowns += 1;
         spend(window.__slowInput.key);
       }, true);
       for (const type of ["mousemove", "mousedown"])
         addEventListener(type, (event) => {
           if (!event.isTrusted) return;
           if (type === "mousedown") window.__slowInput.presses += 1;
           spend(window.__slowInput.pointer);
         }, true);
       return true;`,
    );
    const slow = (key, pointer) =>
      session.run("Object.assign(window.__slowInput, { key: arguments[0], pointer: arguments[1], keydowns: 0, presses: 0 }); return true;", [key, pointer]);
    const dispatched = (keys, presses) =>
      until(`${keys} keys and ${presses} press dispatched`, async () => {
        const now = await session.run("return [window.__slowInput.keydowns, window.__slowInput.presses];");
        return now[0] >= keys && now[1] >= presses ? true : undefined;
      });
    /** A point of `css` on the screen, `across` of its width from its left edge. */
    const pointOf = async (css, across) => {
      const [x, y] = await session.run(
        `const box = document.querySelector(arguments[0]).getBoundingClientRect();
         return [box.left + box.width * arguments[1], box.top + box.height / 2];`,
        [css, across],
      );
      return screenPoint("Orvo Plen", x, y).map(String);
    };
    /** Where the focus is, what the title field holds and what the paragraph shows, once they read `expected`. */
    const landed = async (what, expected) => {
      const now = () =>
        session.run(
          `return [document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName ?? null,
                   document.querySelector(arguments[0]).value, document.querySelector(arguments[1]).textContent];`,
          [titleField, textBox(first.id)],
        );
      let last;
      await until(what, async () => {
        last = await now();
        return JSON.stringify(last) === JSON.stringify(expected) ? true : undefined;
      }, 10000).catch(() => assert.deepEqual(last, expected, what));
    };

    const sentence = " the quick brown fox";
    await caretAtEnd(textBox(first.id));
    await slow(60, 0);
    const onTitle = await pointOf(titleField, 0.75);
    run("xdotool", ["type", "--delay", "30", sentence]);
    run("xdotool", ["mousemove", ...onTitle, "click", "1"]);
    await dispatched(sentence.length, 1);
    await landed("the sentence in the paragraph, the title as it was and focused", ["文档标题", title, `start${sentence}`]);
    await stored("the sentence stored in the paragraph", () => storedText() === `start${sentence}`);
    assert.equal(storedTitle(), title);
    await until("“已保存”", async () => ((await saveState()) === "已保存" ? true : undefined));
    passed.push(`“${sentence.trim()}” typed 30 ms a key into a paragraph while the page takes 60 ms a key, then at once a click on the title: the whole sentence stored in the paragraph, the title unchanged and focused`);

    // The pointer rests on the paragraph first; its move onto the title then keeps the page busy.
    await slow(0, 0);
    run("xdotool", ["mousemove", ...(await pointOf(textBox(first.id), 0.5))]);
    await caretAtEnd(textBox(first.id));
    await slow(0, 150);
    run("xdotool", ["mousemove", ...onTitle, "click", "1", "type", "--delay", "30", "xyz"]);
    await dispatched(3, 1);
    await landed("the letters in the title, the paragraph as it was", ["文档标题", `${title}xyz`, `start${sentence}`]);
    await slow(0, 0);
    // The title is stored once it is left.
    await session.run("document.activeElement.blur(); return true;");
    await stored("the title with the letters stored", () => storedTitle() === `${title}xyz`);
    assert.equal(storedText(), `start${sentence}`);
    await until("“已保存”", async () => ((await saveState()) === "已保存" ? true : undefined));
    passed.push("while the page takes 150 ms a pointer event, the pointer moved onto the title, a click and “xyz” typed at once: “xyz” stored in the title, none in the paragraph");
  }

  // --- 9. every key does the same typed in an idle block and typed while the editor waits ---
  // Each sequence is typed once right after Enter has made an empty block and given it the caret
  // (idle), and once right behind that Enter while the page hears nothing of the split: its answer
  // is held back (`holdAnswers`) until every key and press of the sequence has reached the element
  // the caret waits in (counted, per sequence), then let through. The wait is the scenario's, not
  // the machine's: it holds on a fast machine and on a busy one alike. Both must store the same
  // blocks and leave the caret (or the focus) in the same place. Input in `then` is made once the
  // wait has ended (idle: right after the rest). Then three lines typed with Enter behind a held
  // split, followed at once by a click on the title or by Ctrl+K: every line is stored and the
  // focus stays where it went.
  {
    const cjk = "一二三四五六七八九十".repeat(7);
    // [name, keys, what the X clipboard holds first (a paste's text), a list item instead of a paragraph]
    const sequences = [
      ["a skin tone, Backspace", [..."x👍🏽", kBackspace, "y"]],
      ["a flag, Backspace", [..."x🇫🇷", kBackspace, "y"]],
      ["a family, Backspace", [..."x👨‍👩‍👧", kBackspace, "y"]],
      ["a combining accent, Backspace", [..."cafe\u0301", kBackspace, "!"]],
      ["a skin tone, ArrowLeft", [..."👍🏽", Keys.ArrowLeft, "x"]],
      ["a skin tone, Home, Delete", [..."👍🏽", Keys.Home, kDelete, "x"]],
      ["Shift+ArrowLeft over a skin tone", [..."a👍🏽", [Keys.Shift, Keys.ArrowLeft], "x"]],
      ["Chinese, Ctrl+Backspace", [..."你好世界", [Keys.Control, kBackspace]]],
      ["Chinese, Ctrl+Backspace twice", [..."我们今天去北京", [Keys.Control, kBackspace], [Keys.Control, kBackspace]]],
      ["an apostrophe, Ctrl+Backspace", [..."say don't", [Keys.Control, kBackspace]]],
      ["a dotted name, Ctrl+Backspace", [..."see foo.bar", [Keys.Control, kBackspace]]],
      ["a decimal, Ctrl+Backspace", [..."pi 3.14", [Keys.Control, kBackspace]]],
      ["punctuation, Ctrl+Backspace", [..."hi there!!", [Keys.Control, kBackspace]]],
      ["Chinese, Ctrl+ArrowLeft", [..."你好世界", [Keys.Control, Keys.ArrowLeft], "X"]],
      ["Chinese, Home, Ctrl+Delete", [..."你好世界", Keys.Home, [Keys.Control, kDelete]]],
      ["Japanese, Ctrl+Backspace", [..."日本語を勉強しています", [Keys.Control, kBackspace]]],
      ["Korean, Ctrl+Backspace", [..."안녕하세요 세계", [Keys.Control, kBackspace]]],
      ["Thai, Ctrl+Backspace", [..."สวัสดีครับ", [Keys.Control, kBackspace]]],
      ["Russian, Ctrl+ArrowLeft", [..."привет мир", [Keys.Control, Keys.ArrowLeft], "X"]],
      ["Alt+Backspace", [..."hello world", [Keys.Alt, kBackspace]]],
      ["Backspace at a block's start", [..."ab", Keys.Home, kBackspace, "x"]],
      ["a wrapped line, Home", [[Keys.Control, "v"], Keys.Home, "X"], cjk],
      ["a wrapped line, ArrowUp", [[Keys.Control, "v"], Keys.ArrowUp, "X"], cjk],
      ["Shift+Enter, ArrowUp", [..."ab", [Keys.Shift, Keys.Enter], ..."cd", Keys.ArrowUp, "X"]],
      ["ArrowUp at the start into the block above", ["x", Keys.Home, Keys.ArrowUp, "!"]],
      ["Shift+Home, a letter", [..."abc", [Keys.Shift, Keys.Home], "x"]],
      ["Shift+ArrowUp across blocks, a letter", [..."ab", [Keys.Shift, Keys.ArrowUp], "x"]],
      ["Shift+ArrowLeft twice, Ctrl+B", [..."abc", [Keys.Shift, Keys.ArrowLeft], [Keys.Shift, Keys.ArrowLeft], [Keys.Control, "b"]]],
      ["Ctrl+B, a word, Ctrl+B, a word", [[Keys.Control, "b"], "w", [Keys.Control, "b"], ..." v"]],
      ["Ctrl+I and Ctrl+backquote", [[Keys.Control, "i"], "e", [Keys.Control, "i"], " ", [Keys.Control, "`"], "c"]],
      ["undo, undo, redo", [..."abc", [Keys.Control, "z"], [Keys.Control, "z"], [Keys.Control, Keys.Shift, "z"]]],
      ["undo, Ctrl+Y", [..."abc", [Keys.Control, "z"], [Keys.Control, "y"]]],
      ["the window's undo of the split, then a letter", [[Keys.Control, "z"], "c"]],
      ["Enter, Backspace merging the block it made, letters", [..."abc", Keys.Enter, kBackspace, ..."+X"]],
      ["Enter in the middle", [..."abcd", Keys.ArrowLeft, Keys.ArrowLeft, Keys.Enter, "x"]],
      ["Enter twice", ["a", Keys.Enter, Keys.Enter, "b"]],
      ["Ctrl+Enter", ["a", [Keys.Control, Keys.Enter], "b"]],
      ["Escape, a letter", [..."ab", Keys.Escape, "c"]],
      ["Tab in a list item", ["a", kTab, "b"], undefined, true],
      ["Tab, Shift+Tab", ["a", kTab, [Keys.Shift, kTab], "b"], undefined, true],
      ["the slash menu", [..."/h", Keys.ArrowDown, Keys.Enter, "x"]],
      ["Escape closes the slash menu", [..."/h", Keys.Escape, "x"]],
      ["the reference picker", [..."[[引用目", Keys.Enter, "!"]],
      ["a heading shortcut", [..."## x"]],
      ["a list shortcut, Enter twice", [..."- i", Keys.Enter, Keys.Enter, "j"]],
      ["a quote shortcut, Backspace", [..."> ", kBackspace, "p"]],
      ["a code fence", [..."```", Keys.Enter, "a", Keys.Enter, "b"]],
      ["a code block, Ctrl+Enter", [..."```", Keys.Enter, "x", [Keys.Control, Keys.Enter], "y"]],
      ["Alt+Shift+ArrowUp moves the block", ["m", [Keys.Alt, Keys.Shift, Keys.ArrowUp], "n"]],
      ["a one-line paste", [[Keys.Control, "v"], "a"], "粘贴"],
      ["a two-line paste", [[Keys.Control, "v"], "x"], "p1\np2"],
      ["a cut, then a paste", [..."abc", [Keys.Shift, Keys.Home], [Keys.Control, "x"], "1", [Keys.Control, "v"]], "old"],
    ].map(([name, keys, clipboard, list]) => ({ name, keys, clipboard, anchor: list ? "- start" : "start" }));
    // The search field as the person left it, and a way to empty it first (it keeps the last query).
    const searchField = 'input[aria-label="搜索文档和工作区资料"]';
    const searchQuery = () => session.run(`return document.querySelector(arguments[0])?.value ?? null;`, [searchField]);
    const emptySearch = async () => {
      await session.chord([Keys.Control], "k");
      await session.find(searchField);
      await session.chord([Keys.Control], "a");
      await session.chord([], kBackspace);
      await until("the search field empty", async () => ((await searchQuery()) === "" ? true : undefined));
      await session.chord([], kEscape);
      await until("the search closed", async () => ((await searchQuery()) === null ? true : undefined));
    };
    const closeSearch = async () => {
      if ((await searchQuery()) === null) return;
      await session.chord([], kEscape);
      await until("the search closed", async () => ((await searchQuery()) === null ? true : undefined));
    };
    const zoom = () => session.run(`return document.querySelector("[data-zoom]")?.dataset.zoom ?? null;`);
    /**
     * A point of the characters [start, end) of a block's text, from the middle of that text: their
     * middle, or just inside one edge (`side` "left" or "right").
     */
    const charactersAt = async (blockId, start, end, side) => ({
      element: await session.find(textBox(blockId)),
      ...(await session.run(
        `const text = document.querySelector(arguments[0]);
         const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
         const range = document.createRange();
         let seen = 0, started = false;
         for (let node = walker.nextNode(); node; node = walker.nextNode()) {
           const length = node.data.length;
           if (!started && seen + length > arguments[1]) { range.setStart(node, arguments[1] - seen); started = true; }
           if (started && seen + length >= arguments[2]) { range.setEnd(node, arguments[2] - seen); break; }
           seen += length;
         }
         const box = range.getBoundingClientRect(), whole = text.getBoundingClientRect();
         const x = arguments[3] === "left" ? box.left + 1 : arguments[3] === "right" ? box.right - 1 : box.left + box.width / 2;
         return { x: x - (whole.left + whole.width / 2), y: box.top + box.height / 2 - (whole.top + whole.height / 2) };`,
        [textBox(blockId), start, end, side ?? "middle"],
      )),
    });
    /** The middle of the element `css`, wherever it is when the pointer goes there. */
    const middleOf = async (css) => ({ element: await session.find(css), x: 0, y: 0 });
    const middleNow = (css) =>
      session.run(
        `const box = document.querySelector(arguments[0]).getBoundingClientRect();
         return { x: box.left + box.width / 2, y: box.top + box.height / 2 };`,
        [css],
      );
    const stageTop = () => session.run(`return Math.round(document.querySelector(".document-stage").scrollTop);`);
    // Input that once landed otherwise while the editor waited, each a row like the others. A step
    // may be a click `{ at }` or a drag `{ from, to }`, placed from the sequence's block; `before`
    // prepares the window, `after` acts once the steps are sent (held, while the wait lasts),
    // `probe` reads more of the window than the blocks and the caret, `cleanup` puts it back (each
    // of the three is told the sequence's block); `shot` names a screenshot of the result.
    sequences.push(
      { name: "Ctrl+Shift+V", keys: [[Keys.Control, Keys.Shift, "v"], "a"], clipboard: "纯文本" },
      { name: "text, Alt+Shift+ArrowUp twice", keys: [..."text", [Keys.Alt, Keys.Shift, Keys.ArrowUp], [Keys.Alt, Keys.Shift, Keys.ArrowUp], "n"] },
      { name: "Home, PageDown", keys: [..."abc", Keys.Home, kPageDown, "x"] },
      { name: "End, PageUp", keys: [..."abc", Keys.End, kPageUp, "x"] },
      {
        name: "a click on a to-do's check box",
        anchor: "- [ ] start",
        shot: "todo",
        keys: ["x", { at: (anchor) => middleOf(`[data-block-id="${anchor}"] .todo-toggle`) }, "y"],
      },
      {
        name: "a drag over a word, a letter",
        anchor: "pick this word",
        keys: [{ from: (anchor) => charactersAt(anchor, 5, 6, "left"), to: (anchor) => charactersAt(anchor, 8, 9, "right") }, "X"],
      },
      { name: "Ctrl+ArrowLeft in right-to-left text", keys: [..."שלום עולם", [Keys.Control, Keys.ArrowLeft], "x", kBackspace, kBackspace] },
      { name: "Ctrl+ArrowRight in right-to-left text", keys: [..."שלום עולם", Keys.Home, [Keys.Control, Keys.ArrowRight], "x"] },
      { name: "Shift+Delete", keys: [..."abc", Keys.ArrowLeft, [Keys.Shift, kDelete], "x"] },
      {
        // The X server's own keys (WebDriver's Shift+Delete reaches the page as another key): the toolkit's cut.
        name: "Shift+ArrowLeft, Shift+Delete from the X keyboard, a letter",
        keys: [..."abc", [Keys.Shift, Keys.ArrowLeft]],
        after: async () => run("xdotool", ["key", "--delay", "20", "shift+Delete", "x"]),
        held: { keys: 8, presses: 0 },
      },
      {
        name: "a wrapped line, ArrowUp, Home, Ctrl+=",
        keys: [[Keys.Control, "v"], Keys.ArrowUp, Keys.Home, "X", [Keys.Control, "="]],
        clipboard: cjk,
        probe: async () => `zoom ${await until("the zoom shown", async () => ((await zoom()) !== "1" ? await zoom() : undefined))}`,
        cleanup: async () => {
          await session.chord([Keys.Control], "0");
          await until("the zoom back at 1", async () => ((await zoom()) === "1" ? true : undefined));
        },
      },
      {
        name: "Tab, Escape, Ctrl+K, a query",
        shot: "search",
        keys: ["a", kTab, kEscape, [Keys.Control, "k"], ..."qx"],
        before: emptySearch,
        probe: async () => `search “${await until("the query typed", async () => ((await searchQuery()) === "qx" ? "qx" : undefined))}”`,
        cleanup: closeSearch,
      },
      {
        name: "Ctrl+Z, Ctrl+K, a query",
        keys: [[Keys.Control, "z"], [Keys.Control, "k"], "q"],
        before: emptySearch,
        probe: async () => `search “${await until("the query typed", async () => ((await searchQuery()) === "q" ? "q" : undefined))}”`,
        cleanup: closeSearch,
      },
      {
        name: "letters, then the wheel",
        keys: [..."abc"],
        // Three clicks of the wheel up over the stage while the keys wait: where they leave the view.
        after: async () => {
          const stage = await middleNow(".document-stage");
          run("xdotool", ["mousemove", ...screenPoint("Orvo Plen", stage.x, stage.y).map(String), "click", "--repeat", "3", "--delay", "30", "4"]);
          let last = null;
          return until("the stage at rest after the wheel", async () => {
            const now = await stageTop();
            const rest = now === last;
            last = now;
            if (!rest) throw new Error(`the stage at ${now}`);
            return now;
          });
        },
        probe: async (_anchor, wheeled) => {
          const now = await stageTop();
          return now === wheeled ? "the view where the wheel left it" : `the view moved by ${now - wheeled} px after the wheel`;
        },
      },
    );
    // Pointer input and keys through the X server (xdotool), as a mouse and a keyboard send them:
    // `xdo` answers the xdotool commands of the steps, aimed where the person aims (idle once the
    // new block shows, held before Enter, so they land where the page showed them then), `held`
    // how many of those keys and presses reach the editor while it waits (the held answer is let
    // through once they all have; idle, what is read waits for them too, or for `idle`, those that
    // reach the page when a menu takes the rest), `then` makes the input that comes once the wait has ended (idle
    // right after the rest; it is told the variant and the row's block). A row with `tools`
    // selects its two blocks and presses those buttons of the selection toolbar instead of Enter:
    // idle each where the toolbar is, held the second where the first one stood, the toolbar gone
    // meanwhile. Each press lands on a character of its own, so no two rows' clicks count as one
    // double click.
    /** The middle of `css` on the screen, once it stays there (a toolbar follows its selection as rows settle). */
    const point = async (css) => {
      let last = null;
      const box = await until(`${css} at rest`, async () => {
        const now = await middleNow(css);
        const rest = last !== null && now.x === last.x && now.y === last.y;
        last = now;
        return rest ? now : undefined;
      });
      return screenPoint("Orvo Plen", box.x, box.y).map(String);
    };
    /** A point of the character `at` of the text `css` on the screen: its middle, or just inside its left or right edge. */
    const characterPoint = async (css, at, side) => {
      const [x, y] = await session.run(
        `const text = document.querySelector(arguments[0]);
         const range = document.createRange();
         range.setStart(text.firstChild, arguments[1]);
         range.setEnd(text.firstChild, arguments[1] + 1);
         const box = range.getBoundingClientRect();
         const x = arguments[2] === "left" ? box.left + 1 : arguments[2] === "right" ? box.right - 1 : box.left + box.width / 2;
         return [x, box.top + box.height / 2];`,
        [css, at, side ?? "middle"],
      );
      return screenPoint("Orvo Plen", x, y).map(String);
    };
    const character = (anchor, at) => characterPoint(textBox(anchor), at);
    /** A point of a table cell's character. */
    const cellCharacter = (table, cell, at, side) => characterPoint(`[data-block-id="${table}"] [data-cell="${cell}"]`, at, side);
    /** The middle of a block's handle on the screen; the pointer rests on the block's row first, which shows the handle. */
    const handlePoint = async (blockId) => {
      const row = `[data-block-id="${blockId}"]`;
      run("xdotool", ["mousemove", ...(await point(textBox(blockId)))]);
      await until("the handle shown on its row", async () =>
        (await session.run(`return document.querySelector(arguments[0])?.getBoundingClientRect().width > 0;`, [`${row} .block-handle`])) ? true : undefined,
      );
      return point(`${row} .block-handle`);
    };
    /** The block of this row's group (from `anchor`, up to its guard) whose text is `text`. */
    const groupBlock = (anchor, text) => {
      const rows = blocksOf(titleOf(anchor));
      return rows.slice(rows.findIndex((row) => row.id === anchor)).find((row) => row.source === text).id;
    };
    /** The page's point in the middle of the row of `blockId`, `fraction` of its height down. */
    const rowPagePoint = (blockId, fraction) =>
      session.run(
        `const box = document.querySelector(arguments[0]).getBoundingClientRect(); return [box.left + box.width / 2, box.top + box.height * arguments[1]];`,
        [`[data-block-id="${blockId}"]`, fraction],
      );
    /** The same point on the screen. */
    const rowPoint = async (blockId, fraction) => screenPoint("Orvo Plen", ...(await rowPagePoint(blockId, fraction)));
    const variantOf = (anchor) => (titleOf(anchor) === heldTitle ? "held" : "idle");
    /**
     * Until the line that shows where a dragged block lands is in sight below the row of `ontoId`:
     * marked for that row, across its text, its middle at the row's bottom edge (within 3 px),
     * inside the stage; then a screenshot of it named `shot`.
     */
    const dropLineBelow = async (ontoId, shot) => {
      await until("the drop line below the row", async () =>
        (await session.run(
          `const line = document.querySelector(".block-drop-line"), row = document.querySelector(arguments[0]);
           if (!line || line.hidden || !row) return false;
           const l = line.getBoundingClientRect(), r = row.getBoundingClientRect(), text = row.querySelector(".block-content").getBoundingClientRect();
           const stage = document.querySelector(".document-stage").getBoundingClientRect();
           return line.dataset.blockId === arguments[1] && line.dataset.below === "true" && Math.abs((l.top + l.bottom) / 2 - r.bottom) <= 3 &&
             l.height >= 1 && l.left <= text.left + 1 && l.right >= text.right - 1 && l.top >= stage.top && l.bottom <= stage.bottom;`,
          [`[data-block-id="${ontoId}"]`, ontoId],
        ))
          ? true
          : undefined,
      );
      await session.screenshot(shot);
    };
    const dropLineLeft = async () => ((await session.run(`return document.querySelector(".block-drop-line") !== null;`)) ? "a drop line left" : "no drop line left");
    /**
     * A drag with the X pointer from the handle of `blockId` onto the lower half of the row of
     * `ontoId`, the button held down all the way, in steps as a hand moves: each step once the page
     * has heard the one before (the pointer's move, or the drag's over the page), and the button
     * released once the page has seen the pointer over that row (and, with `shot`, once the line
     * where the block lands shows below it). Whether the drop hint for files showed meanwhile is kept.
     */
    const dragHandle = async (blockId, ontoId, shot) => {
      await session.run(
        `if (window.__pointerMoves === undefined) {
           const heard = (event) => {
             window.__pointerMoves += 1;
             // The engine's first event of its drag tells no place.
             if (event.clientX !== 0 || event.clientY !== 0) window.__pointerSeen = [event.clientX, event.clientY];
             if (event.type.startsWith("drag") && document.querySelector(".drop-overlay")) window.__fileHint = true;
           };
           for (const type of ["pointermove", "mousemove", "drag", "dragenter", "dragover"]) document.addEventListener(type, heard, true);
         }
         window.__pointerMoves = 0;
         window.__pointerSeen = null;
         window.__fileHint = false;
         return true;`,
      );
      const [fromX, fromY] = (await handlePoint(blockId)).map(Number);
      const onto = await rowPagePoint(ontoId, 0.75);
      const [toX, toY] = screenPoint("Orvo Plen", ...onto);
      run("xdotool", ["mousemove", String(fromX), String(fromY), "mousedown", "1"]);
      const steps = 10;
      for (let step = 1; step <= steps; step += 1) {
        const before = await session.run("return window.__pointerMoves;");
        run("xdotool", ["mousemove", String(Math.round(fromX + ((toX - fromX) * step) / steps)), String(Math.round(fromY + ((toY - fromY) * step) / steps))]);
        await until(`the page hears step ${step} of the drag`, async () => ((await session.run("return window.__pointerMoves;")) > before ? true : undefined));
      }
      const [pageX, pageY] = onto.map(Math.round);
      await until("the page sees the pointer over the row", async () => {
        const at = await session.run("return window.__pointerSeen;");
        return at && Math.abs(at[0] - pageX) <= 1 && Math.abs(at[1] - pageY) <= 1 ? true : undefined;
      });
      if (shot) await dropLineBelow(ontoId, shot);
      run("xdotool", ["mouseup", "1"]);
    };
    /**
     * A drag with the X pointer from the handle of `blockId` to near the stage's bottom edge, held
     * there while the stage scrolls until the row of `farId`, out of sight when the drag began, is
     * in sight; then onto that row's lower half, released once the line where the block lands
     * shows below it (the screenshot `shot`).
     */
    const dragPastEdge = async (blockId, farId, shot) => {
      const [top, bottom, middle] = await session.run(
        `const box = document.querySelector(".document-stage").getBoundingClientRect(); return [box.top, box.bottom, box.left + box.width / 2];`,
      );
      const farTop = () => session.run(`return document.querySelector(arguments[0])?.getBoundingClientRect().top ?? null;`, [`[data-block-id="${farId}"]`]);
      const before = await farTop();
      assert.ok(before === null || before > bottom, `the far row in sight before the drag (its top at ${before}, the stage's bottom at ${bottom})`);
      const [fromX, fromY] = (await handlePoint(blockId)).map(Number);
      // 32 px inside the edge, where the stage scrolls at a third of its top speed: the row stays
      // in sight long enough for a look to find it there, on a busy machine too.
      const [x, edge] = screenPoint("Orvo Plen", middle, bottom - 32).map(String);
      run("xdotool", ["mousemove", String(fromX), String(fromY), "mousedown", "1", "mousemove", String(fromX + 40), String(fromY + 20), "mousemove", x, edge]);
      const seen = await until("the far row scrolled into sight", async () => {
        const now = await farTop();
        return now !== null && now < bottom - 60 ? now : undefined;
      });
      assert.ok(seen > top, `the stage scrolled past the far row (its top at ${seen}, the stage's top at ${top})`);
      // Away from the edge the stage stops; once it rests, onto the row's lower half.
      run("xdotool", ["mousemove", ...screenPoint("Orvo Plen", middle, (top + bottom) / 2).map(String)]);
      let last = null;
      await until("the stage at rest", async () => {
        const now = await session.run(`return document.querySelector(".document-stage").scrollTop;`);
        const rest = now === last;
        last = now;
        return rest ? true : undefined;
      });
      run("xdotool", ["mousemove", ...(await rowPoint(farId, 0.75)).map(String)]);
      await dropLineBelow(farId, shot);
      run("xdotool", ["mouseup", "1"]);
    };
    /** Which rows of the editor are marked as a selection of several blocks, counted from `anchor`'s. */
    const selectedRows = (anchor) =>
      session.run(
        `const rows = [...document.querySelectorAll(".block-editor > [data-block-id]")];
         const from = rows.findIndex((row) => row.dataset.blockId === arguments[0]);
         const marked = rows.flatMap((row, at) => (row.classList.contains("is-block-selected") ? ["+" + (at - from)] : []));
         return marked.length > 0 ? "blocks selected " + marked.join(" ") : "no blocks selected";`,
        [anchor],
      );
    /** The rows from `anchor` to the block two after it are the selection of several blocks, and only they. */
    const threeSelected = async (anchor) => {
      const marked = await selectedRows(anchor);
      assert.equal(marked, "blocks selected +0 +1 +2", "the handles' presses selected other blocks");
      return marked;
    };
    /** No selection of several blocks is left for the next row: Escape in a block's text clears it. */
    const clearBlockSelection = async (anchor) => {
      await caretAtEnd(textBox(anchor));
      await session.chord([], kEscape);
      await until("no block selected", async () => ((await session.run(`return document.querySelector(".is-block-selected") === null;`)) ? true : undefined));
    };
    /** Two presses on the handles of the group's blocks `first` and `second` with `modifier` held. */
    const handleClicks = (modifier, first, second) => async (anchor) => {
      const presses = [];
      for (const text of [first, second])
        presses.push("mousemove", ...(await handlePoint(groupBlock(anchor, text))), "keydown", modifier, "click", "1", "keyup", modifier);
      return presses;
    };
    const layout = () => /layout:\s*(\S+)/u.exec(run("setxkbmap", ["-query"]))?.[1] ?? "us";
    const usual = layout();
    // The rows between a dragged block and the one it goes to past the stage's edge.
    const farLines = Array.from({ length: 40 }, (_, index) => `line ${index + 1}`);
    /** The screen point of the middle of the element `css` whose text is `text`, brought into its list's sight first. */
    const pointOf = async (css, text) => {
      const [x, y] = await session.run(
        `const node = [...document.querySelectorAll(arguments[0])].find((candidate) => candidate.textContent.trim() === arguments[1]);
         node.scrollIntoView({ block: "nearest" });
         const box = node.getBoundingClientRect();
         return [box.left + box.width / 2, box.top + box.height / 2];`,
        [css, text],
      );
      return screenPoint("Orvo Plen", x, y).map(String);
    };
    /** A click of the X pointer on the element `css` reading `text`, once the page has the pointer over it. */
    const clickOn = async (css, text) => {
      run("xdotool", ["mousemove", ...(await pointOf(css, text))]);
      await until(`the pointer over “${text}”`, async () =>
        (await session.run(
          `return [...document.querySelectorAll(arguments[0])].some((node) => node.textContent.trim() === arguments[1] && node.matches(":hover"));`,
          [css, text],
        ))
          ? true
          : undefined,
      );
      run("xdotool", ["click", "1"]);
    };
    /** Until the letters `text` typed after Enter have reached the page: the element the caret waits in, or the new block. */
    const typedAtPage = (text) =>
      until(`“${text}” at the page`, async () =>
        (await session.run(`return window.__waitingKeys >= arguments[0].length || document.activeElement?.textContent === arguments[0];`, [text]))
          ? true
          : undefined,
      );
    /** Presses keys on the X keyboard and waits until the page has had them (each a key without a modifier). */
    const keysToPage = async (...keys) => {
      const before = await session.run("return window.__keys;");
      run("xdotool", ["key", ...keys]);
      await until(`${keys.join(", ")} at the page`, async () => ((await session.run("return window.__keys;")) >= before + keys.length ? true : undefined));
    };
    /** Until the focused element reads `text` and matches `css`. */
    const focusedOn = (css, text) =>
      until(`the focus on “${text}”`, async () =>
        (await session.run(
          `const active = document.activeElement;
           return active !== null && active.matches(arguments[0]) && active.textContent.trim().endsWith(arguments[1]);`,
          [css, text],
        ))
          ? true
          : undefined,
      );
    /** Where the outline row's heading stands below the stage's top, in px (24 when within 2 px of it). */
    const headingPlace = () =>
      session.run(
        `const heading = [...document.querySelectorAll(".block-editor > [data-block-id]")]
           .find((row) => row.querySelector('[role="textbox"]')?.textContent.trim().endsWith("目录跳转"));
         if (!heading) return null;
         const at = heading.getBoundingClientRect().top - document.querySelector(".document-stage").getBoundingClientRect().top;
         return Math.abs(at - 24) < 2 ? 24 : Math.round(at);`,
      );
    /** Until the outline's jump has ended: the stage at rest with the heading 24 px below its top, or at the document's end. */
    const jumpEnded = () => {
      let last = null;
      return until("the heading 24 px below the stage's top", async () => {
        const now = await headingPlace();
        const end = await session.run(`const stage = document.querySelector(".document-stage"); return stage.scrollTop + stage.clientHeight >= stage.scrollHeight - 1;`);
        const rest = now !== null && now === last;
        last = now;
        return rest && (now === 24 || end) ? now : undefined;
      });
    };
    const outlineEntry = ".outline-entry";
    const sidebarLabel = "#workspace-navigation .sidebar-row-main .overflowing-label-text";
    /** The title of the document the window shows. */
    const shownTitle = () => session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
    /** The document whose rows the sidebar row clicks, and its block: the window goes back to it should it show another. */
    let sidebarHome = null;
    let sidebarBlock = null;
    /**
     * The block's row made and in the middle of the stage, in a document shown anew (whose far rows
     * stand in gaps until the stage shows them): the stage goes to where its gap puts it until it is.
     */
    const bringToStage = (title, blockId) => {
      const index = blocksOf(title).findIndex((row) => row.id === blockId);
      return until(`the row of ${blockId} made`, async () =>
        (await session.run(
          `const text = document.querySelector(arguments[0]);
           if (text) { text.scrollIntoView({ block: "center" }); return true; }
           const stage = document.querySelector(".document-stage");
           const gap = [...document.querySelectorAll(".block-editor > .row-gap")]
             .find((candidate) => arguments[1] >= Number(candidate.dataset.gapFrom) && arguments[1] < Number(candidate.dataset.gapTo));
           if (gap) {
             const box = gap.getBoundingClientRect(), from = Number(gap.dataset.gapFrom), to = Number(gap.dataset.gapTo);
             stage.scrollTop += box.top + ((arguments[1] - from) * box.height) / (to - from) - stage.getBoundingClientRect().top - stage.clientHeight / 2;
           }
           return false;`,
          [textBox(blockId), index],
        ))
          ? true
          : undefined,
      );
    };
    sequences.push(
      {
        name: "a double click on a word, a letter (X pointer)",
        anchor: "pick this word",
        xdo: async (anchor) => ["mousemove", ...(await character(anchor, 6)), "click", "--repeat", "2", "--delay", "60", "1", "key", "X"],
        held: { keys: 1, presses: 2 },
      },
      ...[
        // The wait ends between the presses of a double or a triple click (their later presses
        // come once it has ended): still one double or triple click.
        ["a double click whose second press comes after the wait, a letter (X pointer)", 2],
        ["a triple click whose last presses come after the wait, a letter (X pointer)", 3],
      ].map(([name, clicks]) => ({
        name,
        anchor: "pick this word",
        xdo: async (anchor) => ["mousemove", ...(await character(anchor, clicks === 2 ? 7 : 10)), "click", "1"],
        held: { keys: 0, presses: 1 },
        then: async () => {
          run("xdotool", ["click", "--repeat", String(clicks - 1), "--delay", "60", "1"]);
          await until("the selection made", async () => ((await caretPlace())?.collapsed === false ? true : undefined));
          await keysToPage("X");
        },
      })),
      {
        name: "a triple click on a line, a letter (X pointer)",
        anchor: "pick this word",
        xdo: async (anchor) => ["mousemove", ...(await character(anchor, 11)), "click", "--repeat", "3", "--delay", "60", "1", "key", "X"],
        held: { keys: 1, presses: 3 },
      },
      {
        name: "Shift+click into the line above, a letter (X pointer)",
        anchor: "pick this word",
        xdo: async (anchor) => ["mousemove", ...(await character(anchor, 7)), "keydown", "shift", "click", "1", "keyup", "shift", "key", "X"],
        held: { keys: 2, presses: 1 },
      },
      {
        name: "a click, Shift+click further along the line, a letter (X pointer)",
        anchor: "pick this word",
        xdo: async (anchor) => [
          "mousemove",
          ...(await character(anchor, 2)),
          "click",
          "1",
          "mousemove",
          ...(await character(anchor, 12)),
          "keydown",
          "shift",
          "click",
          "1",
          "keyup",
          "shift",
          "key",
          "X",
        ],
        held: { keys: 2, presses: 2 },
      },
      {
        // Leaving the letters typed saves them; the letter after the press comes once that save
        // has answered: the selection the press made still stands and the letter replaces it.
        name: "letters, Shift+click into the line above, their save answers, a letter (X pointer)",
        anchor: "pick this word",
        xdo: async () => ["key", "a", "b"],
        held: { keys: 2, presses: 0 },
        then: async (_variant, anchor) => {
          const title = titleOf(anchor);
          const next = () => {
            const rows = blocksOf(title);
            return rows[rows.findIndex((row) => row.id === anchor) + 1];
          };
          await until("the letters shown", async () => ((await textOf(next().id)) === "ab" ? true : undefined));
          run("xdotool", ["mousemove", ...(await character(anchor, 6)), "keydown", "shift", "click", "1", "keyup", "shift"]);
          await until("the letters stored", async () => (next().source === "ab" ? true : undefined));
          await editorSettled("the letters' save answered");
          await keysToPage("X");
        },
        probe: async (anchor) => `the line above reads “${await textOf(anchor)}”`,
      },
      {
        name: "a click into a table's cell, a letter (X pointer)",
        anchor: "start\n\n| a | b |\n| --- | --- |\n| c | d |",
        xdo: async (anchor) => {
          const rows = blocksOf(titleOf(anchor));
          const table = rows.slice(rows.findIndex((row) => row.id === anchor)).find((row) => row.kind === "table").id;
          return ["mousemove", ...(await point(`[data-block-id="${table}"] [data-cell="1:0"]`)), "click", "1", "key", "X"];
        },
        held: { keys: 1, presses: 1 },
      },
      ...[
        // A drag inside a cell selects there; from a cell into the next it stays in the cell it began in.
        ["a drag inside a table's cell, a letter (X pointer)", ["1:1", 0, "left"], ["1:1", 0, "right"]],
        ["a drag from a table's cell into the next, a letter (X pointer)", ["1:0", 2, "left"], ["1:1", 1, "middle"]],
      ].map(([name, from, to]) => ({
        name,
        anchor: "start\n\n| a | b |\n| --- | --- |\n| ghi | jkl |",
        xdo: async (anchor) => {
          const rows = blocksOf(titleOf(anchor));
          const table = rows.slice(rows.findIndex((row) => row.id === anchor)).find((row) => row.kind === "table").id;
          return [
            "mousemove",
            ...(await cellCharacter(table, ...from)),
            "mousedown",
            "1",
            "mousemove",
            ...(await cellCharacter(table, ...to)),
            "mouseup",
            "1",
          ];
        },
        held: { keys: 0, presses: 1 },
        // The letter once the cell has the caret (a key sent with the drag may reach the page before it).
        then: async () => {
          await until("the caret in the cell", async () => ((await focusedCell()) !== null ? true : undefined));
          await keysToPage("X");
        },
      })),
      {
        name: "a click on a to-do's box, a letter (X pointer)",
        anchor: "- [ ] start",
        xdo: async (anchor) => ["mousemove", ...(await point(`[data-block-id="${anchor}"] .todo-toggle`)), "click", "1", "key", "y"],
        held: { keys: 1, presses: 1 },
      },
      {
        name: "the Menu key, Escape, a letter (X keyboard)",
        xdo: async () => ["key", "a", "b", "Menu", "sleep", "0.4", "key", "Escape", "c"],
        held: { keys: 5, presses: 0 },
        // Idle the menu's keys go to the menu, not to the page.
        idle: { keys: 4, presses: 0 },
      },
      {
        name: "the Menu key, ArrowDown ×3, Enter, a letter (X keyboard)",
        xdo: async () => ["key", "a", "b", "Menu", "sleep", "0.4", "key", "Down", "Down", "Down", "Return", "z"],
        held: { keys: 8, presses: 0 },
        idle: { keys: 4, presses: 0 },
      },
      {
        // An outline entry takes the focus it is pressed with, and the stage goes to its heading;
        // a letter typed then is typed where the caret was (the engine types it there and gives
        // that text the focus back), and so is one typed once the wait has ended.
        name: "a click on an outline entry, a letter, once the wait has ended a letter (X pointer)",
        anchor: "start\n\n## 目录跳转",
        shot: "outline",
        xdo: async () => ["key", "a", "b"],
        held: { keys: 2, presses: 1 },
        after: async () => {
          await typedAtPage("ab");
          await clickOn(outlineEntry, "目录跳转");
          await focusedOn(outlineEntry, "目录跳转");
          await jumpEnded();
          await keysToPage("x");
        },
        then: async () => {
          await editorSettled("the landing before the letter after the wait");
          await keysToPage("y");
        },
        probe: async () => {
          const [focus, seen] = await session.run(
            `const active = document.activeElement;
             const row = active?.closest(".block-editor > [data-block-id]");
             const box = (row ?? active).getBoundingClientRect(), stage = document.querySelector(".document-stage").getBoundingClientRect();
             return [active?.classList.contains("outline-entry") ? "the outline's entry “" + active.textContent + "”" : row ? "a block's text" : (active?.getAttribute("aria-label") ?? active?.tagName),
                     box.bottom > stage.top && box.top < stage.bottom];`,
          );
          return `the focus on ${focus}, ${seen ? "in" : "out of"} the stage's sight`;
        },
      },
      {
        // Another document's row, then this one's, then a letter: the window ends on this document,
        // the focus on its row; the letters typed before are stored, the one typed after types
        // nothing. Idle the other document shows before the second click, as the person sees it;
        // held it waits for those letters to land.
        name: "a click on another document's row in the sidebar, then on this one's, a letter (X pointer)",
        shot: "sidebar",
        xdo: async (anchor) => {
          sidebarBlock = anchor;
          return ["key", "a", "b"];
        },
        held: { keys: 2, presses: 1 },
        after: async () => {
          sidebarHome = await shownTitle();
          await typedAtPage("ab");
          const waiting = await session.run(`return document.activeElement === document.querySelector(".held-input");`);
          await clickOn(sidebarLabel, "引用目标");
          await focusedOn(".sidebar-row-main", "引用目标");
          if (!waiting) await until("the other document shown", async () => ((await shownTitle()) === "引用目标" ? true : undefined));
          await clickOn(sidebarLabel, sidebarHome);
          await focusedOn(".sidebar-row-main", sidebarHome);
          await keysToPage("x");
        },
        probe: async () => {
          // The other document, asked for first, may still be on its way: once a read asked for now
          // has answered (the window's calls are answered in the order made) and two frames have
          // been drawn, its answer has been taken too.
          const [other] = storeQuery(database, `SELECT id FROM documents WHERE title = ${sql("引用目标")}`);
          await session.call("get_document", { documentId: other.id });
          await session.runAsync("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
          const [shown, row] = await session.run(
            `const active = document.activeElement;
             return [document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null,
                     active?.closest(".sidebar-row-main")?.querySelector(".overflowing-label-text")?.textContent ?? active?.getAttribute("aria-label") ?? active?.tagName];`,
          );
          const name = (title) => (title === sidebarHome ? "this document" : `“${title}”`);
          return `the window shows ${name(shown)}, the focus on the row of ${name(row)}`;
        },
        // The rows after it are found where they were, in the document shown again.
        cleanup: async () => {
          if ((await shownTitle()) !== sidebarHome) await session.openDocument(sidebarHome);
          await bringToStage(sidebarHome, sidebarBlock);
        },
      },
      {
        // The wait ends after the Menu key and before the keys for its menu, which come while the
        // menu the landing asks for is on its way (its request held back until they have reached
        // the page); idle, once the menu shows.
        name: "the Menu key, the wait ends, ArrowDown, Escape, a letter (X keyboard)",
        xdo: async () => ["key", "a", "b", "Menu"],
        held: { keys: 3, presses: 0 },
        holdCalls: ["plugin:webview|popup_context_menu", "plugin:webview|give_context_menu_keys"],
        then: async (variant) => {
          if (variant === "idle") {
            await until("the context menu shown", async () => (contextMenuShown() ? true : undefined));
            run("xdotool", ["key", "Down", "Escape", "c"]);
            return;
          }
          await until("the menu asked for", async () => ((await session.heldAnswers()) === 1 ? true : undefined));
          const before = await session.run("return window.__keys;");
          run("xdotool", ["key", "Down", "Escape", "c"]);
          await until("the keys at the page", async () => ((await session.run("return window.__keys;")) >= before + 3 ? true : undefined));
          await session.releaseAnswers();
        },
        probe: async () => (contextMenuShown() ? "a context menu still shows" : "no context menu"),
      },
      {
        name: "a right click on a word, Escape, a letter (X pointer)",
        anchor: "pick this word",
        xdo: async (anchor) => ["mousemove", ...(await character(anchor, 8)), "click", "3", "sleep", "0.4", "key", "Escape", "X"],
        held: { keys: 2, presses: 1 },
        idle: { keys: 1, presses: 1 },
      },
      {
        name: "a middle click on a word, a letter (X pointer)",
        anchor: "pick this word",
        clipboard: "M",
        xdo: async (anchor) => ["mousemove", ...(await character(anchor, 3)), "click", "2", "key", "X"],
        held: { keys: 1, presses: 1 },
      },
      {
        // The block goes below the row it is released over (the empty block Enter made stays where
        // it is); nothing is taken for files dropped from another application.
        name: "a drag of a block's handle onto the lower half of the block after it (X pointer)",
        anchor: "start\n\nmove me\n\nover here",
        shot: "handle-drag",
        xdo: async (anchor) => ["mousemove", ...(await point(textBox(anchor)))],
        after: async (anchor) =>
          dragHandle(groupBlock(anchor, "move me"), groupBlock(anchor, "over here"), `editor-keys-drop-line-${variantOf(anchor)}.png`),
        held: { keys: 0, presses: 1 },
        stores: ["paragraph: ", "paragraph: over here", "paragraph: move me"],
        probe: async () =>
          `${(await session.run("return window.__fileHint;")) ? "the files' drop hint shown" : "no drop hint"}, ${await dropLineLeft()}, banner ${await banner()}`,
      },
      {
        // One move from the handle onto the row, a rest there, then the release with no move before it.
        name: "a drag of a block's handle onto a nested item, released after the pointer rested (X pointer)",
        anchor: "start\n\nmove me\n\n- a\n\n  - nested\n\nafter",
        xdo: async (anchor) => [
          "mousemove",
          ...(await handlePoint(groupBlock(anchor, "move me"))),
          "mousedown",
          "1",
          "mousemove",
          ...(await rowPoint(groupBlock(anchor, "nested"), 0.75)).map(String),
          "sleep",
          "1",
          "mouseup",
          "1",
        ],
        held: { keys: 0, presses: 1 },
        stores: ["paragraph: ", "unorderedListItem: a", 'unorderedListItem: nested {"indent":1}', "paragraph: move me", "paragraph: after"],
        probe: dropLineLeft,
      },
      {
        name: "a drag of a block's handle held at the stage's bottom edge, onto a row out of sight (X pointer)",
        anchor: ["start", "move me", ...farLines, "far below"].join("\n\n"),
        shot: "handle-drag-scrolled",
        xdo: async (anchor) => ["mousemove", ...(await point(textBox(anchor)))],
        after: async (anchor) =>
          dragPastEdge(groupBlock(anchor, "move me"), groupBlock(anchor, "far below"), `editor-keys-drop-line-scrolled-${variantOf(anchor)}.png`),
        held: { keys: 0, presses: 1 },
        stores: ["paragraph: ", ...farLines.map((line) => `paragraph: ${line}`), "paragraph: far below", "paragraph: move me"],
        probe: dropLineLeft,
      },
      {
        // Typed before the drag, the letters are text not yet saved when it lands: the drag saves
        // them instead of moving the block.
        name: "letters, then a drag of a block's handle (X keyboard and pointer)",
        anchor: "start\n\nmove me\n\nover here",
        xdo: async () => ["key", "a", "b"],
        after: async (anchor) => dragHandle(groupBlock(anchor, "move me"), groupBlock(anchor, "over here")),
        held: { keys: 2, presses: 1 },
        stores: ["paragraph: ab", "paragraph: move me", "paragraph: over here"],
      },
      {
        name: "Shift+click on two blocks' handles (X pointer)",
        anchor: "start\n\nsecond",
        xdo: handleClicks("shift", "start", "second"),
        held: { keys: 2, presses: 2 },
        probe: threeSelected,
        cleanup: clearBlockSelection,
      },
      {
        name: "Ctrl+click on two blocks' handles (X pointer)",
        anchor: "start\n\nsecond",
        xdo: handleClicks("ctrl", "second", "start"),
        held: { keys: 2, presses: 2 },
        probe: threeSelected,
        cleanup: clearBlockSelection,
      },
      {
        name: "Ctrl+B and Ctrl+Z with a Russian layout (X keyboard)",
        before: async () => run("setxkbmap", ["ru"]),
        xdo: async () => ["key", "Cyrillic_ef", "Cyrillic_i", "shift+Home", "ctrl+Cyrillic_i", "End", "Cyrillic_a", "Cyrillic_o", "ctrl+Cyrillic_ya"],
        held: { keys: 11, presses: 0 },
        // The same idle and held, and what Ctrl+B and Ctrl+Z do: bold, then the last letter undone.
        stores: ["paragraph: **фи**а"],
        cleanup: async () => run("setxkbmap", [usual]),
      },
      {
        // Nothing on screen moves while the keys wait: the rows above the one waiting keep their
        // height and place, empty ones too (a screenshot of the waiting frame shows them).
        name: "rows keep their height and place while keys wait (X keyboard)",
        xdo: async () => ["key", "x"],
        held: { keys: 1, presses: 0 },
        measure: true,
      },
      { name: "增加列表层级 twice on the selection toolbar (X pointer)", anchor: "- one\n\n- two", tools: ["增加列表层级", "增加列表层级"] },
      { name: "粗体 then 斜体 on the selection toolbar (X pointer)", anchor: "one\n\ntwo", tools: ["粗体", "斜体"] },
    );
    const afterwards = [
      ["a click on the title", "文档标题", async () => session.click(await session.find('textarea[aria-label="文档标题"]'))],
      ["Ctrl+K", "搜索文档和工作区资料", async () => session.chord([Keys.Control], "k")],
    ];
    await session.call("import_markdown", { title: "引用目标", markdown: "x" });
    const idleTitle = "同键 空闲";
    const heldTitle = "同键 等待";
    // Each sequence (and each check afterwards) has its own block and a guard after it.
    const anchorsMarkdown = [...sequences.map(({ anchor }) => anchor ?? "start"), ...afterwards.map(() => "start")]
      .flatMap((anchor) => [anchor, "guard"])
      .join("\n\n");
    await openDocument(idleTitle, anchorsMarkdown);
    const created = await session.call("import_markdown", { title: heldTitle, markdown: anchorsMarkdown });
    assert.ok(created.ok, JSON.stringify(created));
    await session.run("window.dispatchEvent(new Event('focus')); return true;");
    await session.run(
      `window.__waitingKeys = 0;
       window.__keys = 0;
       document.addEventListener("keydown", (event) => {
         if (!event.isTrusted) return;
         window.__keys += 1;
         if (event.target?.classList?.contains("held-input")) window.__waitingKeys += 1;
       }, true);
       // A press is a pointer's, a mouse's or both (the engine sends a disabled control the pointer's only, and now and then a button but the primary one the mouse's only).
       window.__waitingPresses = 0;
       let pointerPressed = false;
       const waiting = (event) => event.isTrusted && document.activeElement?.classList?.contains("held-input");
       window.__presses = 0;
       const pressed = (event) => {
         if (!event.isTrusted) return;
         window.__presses += 1;
         if (waiting(event)) window.__waitingPresses += 1;
       };
       document.addEventListener("pointerdown", (event) => { pointerPressed = true; pressed(event); }, true);
       document.addEventListener("mousedown", (event) => { if (!pointerPressed) pressed(event); pointerPressed = false; }, true);
       document.addEventListener("pointerup", () => { pointerPressed = false; }, true);
       return true;`,
    );
    // Each anchor is as many blocks as its Markdown has paragraphs (a table is one), then its guard.
    const anchorSizes = [...sequences.map(({ anchor }) => (anchor ?? "start").split("\n\n").length), ...afterwards.map(() => 1)];
    const anchorsOf = (title) => {
      const rows = blocksOf(title);
      let at = 0;
      return anchorSizes.map((size) => {
        const id = rows[at].id;
        at += size + 1;
        return id;
      });
    };
    const titleOf = (anchor) => (heldAnchors.includes(anchor) ? heldTitle : idleTitle);
    /** Nothing of the editor is on its way: no text waits disabled, the caret is not in the element it waits in, nothing is being saved. */
    const editorSettled = (what) =>
      until(what, async () =>
        (await session.run(`
          if (document.activeElement === document.querySelector(".held-input")) return false;
          if (document.querySelector('.block-editor[aria-busy="true"], .block-editor [role="textbox"][contenteditable="false"]')) return false;
          return document.querySelector(".save-state")?.textContent !== "正在保存";`))
          ? true
          : undefined,
      );
    /** Where the focus is, relative to the sequence's block: a block's text and its selection, else the element's label. */
    const focusPlace = (anchor) =>
      session.run(
        `const active = document.activeElement;
         if (!active || active === document.body) return "the page";
         const rows = [...document.querySelectorAll(".block-editor [data-block-id]")];
         const row = active.closest("[data-block-id]");
         if (!row) return active.getAttribute("aria-label") ?? active.tagName;
         const at = rows.indexOf(row) - rows.findIndex((candidate) => candidate.dataset.blockId === arguments[0]);
         const text = row.querySelector('[role="textbox"]');
         if (active !== text) return "block +" + at + " " + (active.dataset.cell ?? active.className);
         const selection = getSelection();
         const offset = (node, offset) => { const range = document.createRange(); range.setStart(text, 0); range.setEnd(node, offset); return range.toString().length; };
         return "block +" + at + " at " + offset(selection.anchorNode, selection.anchorOffset) + ":" + offset(selection.focusNode, selection.focusOffset);`,
        [anchor],
      );
    const pointer = (step) => step && typeof step === "object" && !Array.isArray(step);
    /** Where the rows the stage shows stand, and which of them are empty. */
    const rowBoxes = () =>
      session.run(
        `const stage = document.querySelector(".document-stage").getBoundingClientRect();
         return [...document.querySelectorAll(".block-editor > [data-block-id]")]
           .map((row) => ({ box: row.getBoundingClientRect(), empty: row.querySelector(".block-content")?.textContent === "" }))
           .filter(({ box }) => box.bottom > stage.top && box.top < stage.bottom)
           .map(({ box, empty }) => ({ top: box.top, height: box.height, empty }));`,
      );
    /**
     * The two blocks from `anchor` selected with the X keyboard, then the toolbar's buttons `tools`
     * pressed with the X pointer, quickly: idle each where the toolbar shows it once the one before
     * has acted, held (the first press's command answered only once the rest reached the page) the next where the first stood.
     */
    const pressTools = async (name, variant, anchor, tools) => {
      // The text left before is stored first: a selection made while a save is on its way is of
      // the revision before it, and a command on it refused.
      await editorSettled(`“${name}”: the text before stored`);
      await session.run(`const text = document.querySelector(arguments[0]); getSelection().collapse(text, 0); return true;`, [textBox(anchor)]);
      run("xdotool", ["key", "shift+Down", "shift+Down", "shift+End"]);
      // The toolbar shows, its buttons enabled (the editor takes input: nothing else holds it).
      const shown = async () =>
        (await session.run(`return document.querySelector(arguments[0]) !== null;`, [`.selection-toolbar button[aria-label="${tools[0]}"]:enabled`])) ? true : undefined;
      await until(`“${name}”: the selection toolbar`, shown);
      if (variant === "idle") {
        for (const [step, tool] of tools.entries()) {
          if (step > 0) {
            await editorSettled(`“${name}”: ${tools[step - 1]} acted`);
            await until(`“${name}”: the selection toolbar back`, shown);
          }
          run("xdotool", ["mousemove", ...(await point(`.selection-toolbar button[aria-label="${tool}"]`)), "click", "1"]);
        }
        return;
      }
      // The first press's command is held unanswered until the presses after it have reached the page.
      const presses = [];
      for (const tool of tools) presses.push("mousemove", ...(await point(`.selection-toolbar button[aria-label="${tool}"]`)), "click", "1", "sleep", "0.1");
      await session.holdAnswers("apply_editor_command");
      run("xdotool", presses);
      await until(`“${name}”: the presses after the first waiting`, async () =>
        (await session.run("return window.__waitingPresses;")) >= tools.length - 1 ? true : undefined,
      );
      await session.releaseAnswers();
    };
    /** Until the page has counted `expected` keys and presses at the element the caret waits in. */
    const allWaiting = (name, expected) =>
      until(`“${name}”: every key and press waiting for the split`, async () => {
        const [keys, presses] = await session.run("return [window.__waitingKeys, window.__waitingPresses];");
        return keys >= expected.keys && presses >= expected.presses ? true : undefined;
      });
    const results = sequences.map(() => ({}));
    const heldAnchors = anchorsOf(heldTitle);
    for (const [variant, title] of [
      ["idle", idleTitle],
      ["held", heldTitle],
    ]) {
      await session.openDocument(title);
      const anchors = variant === "held" ? heldAnchors : anchorsOf(title);
      for (const [index, { name, keys = [], xdo, then, holdCalls, held, idle, tools, measure, clipboard, before, after, probe, cleanup, shot }] of sequences.entries()) {
        if (before) await before();
        if (clipboard !== undefined) await putOnClipboard(env, clipboard);
        // A click or a drag is aimed before the keys go: the block is in the middle of the stage,
        // so that no caret the keys move scrolls it from under the pointer.
        if (keys.some(pointer) || xdo || tools)
          await session.run(`document.querySelector(arguments[0]).scrollIntoView({ block: "center" }); return true;`, [textBox(anchors[index])]);
        await caretAtEnd(textBox(anchors[index]));
        await session.run("window.__waitingKeys = 0; window.__waitingPresses = 0; window.__keys = 0; window.__presses = 0; return true;");
        if (tools) {
          await pressTools(name, variant, anchors[index], tools);
          await editorSettled(`“${name}” landed (${variant})`);
          results[index][variant] = { focus: await focusPlace(anchors[index]), more: null };
          continue;
        }
        // A click or a drag is made where the sequence's block is on the page (it does not move as the keys land).
        const place = async (point) => (typeof point === "function" ? point(anchors[index]) : point);
        const steps = async () => {
          const placed = [];
          for (const step of keys)
            placed.push(pointer(step) ? { at: step.at && (await place(step.at)), from: step.from && (await place(step.from)), to: step.to && (await place(step.to)) } : step);
          return placed;
        };
        if (variant === "idle") {
          await session.chord([], Keys.Enter);
          await until(`“${name}”: the new block takes typing`, async () =>
            (await session.run(
              `const active = document.activeElement;
               const row = active?.closest("[data-block-id]");
               return row !== null && row !== undefined && row.dataset.blockId !== arguments[0] && active.getAttribute("contenteditable") === "true";`,
              [anchors[index]],
            ))
              ? true
              : undefined,
          );
          await session.run("window.__keys = 0; window.__presses = 0; return true;");
          if (xdo) run("xdotool", await xdo(anchors[index]));
          else await pressTimed(await steps());
        } else {
          // The split's answer waits until the whole sequence has reached the page.
          const rows = measure ? await rowBoxes() : null;
          const placed = xdo ? await xdo(anchors[index]) : await steps();
          await session.holdAnswers("split_block");
          if (xdo) run("xdotool", ["key", "Return", ...placed]);
          else await pressTimed([Keys.Enter, ...placed]);
          if (rows) {
            await allWaiting(name, held);
            assert.deepEqual(await rowBoxes(), rows, `“${name}”: rows moved while the keys waited`);
            assert.ok(rows.some((row) => row.empty), `“${name}”: no empty row on screen`);
            await session.screenshot("editor-keys-held-rows.png");
          }
        }
        const afterSteps = after ? await after(anchors[index]) : undefined;
        // The X server's input reaches the page in its own time: what it did is read once it has.
        if (variant === "idle" && held)
          await until(`“${name}”: every key and press at the page`, async () => {
            const [keys, presses] = await session.run("return [window.__keys, window.__presses];");
            const expected = idle ?? held;
            return keys >= expected.keys && presses >= expected.presses ? true : undefined;
          });
        if (variant === "held") {
          // WebDriver's actions answer once the page has taken them; the X server's input reaches
          // it in its own time, and is waited for.
          if (held) await allWaiting(name, held);
          else {
            const waited = await session.run("return window.__waitingKeys;");
            const typed = keys.filter((step) => !pointer(step)).length;
            assert.ok(waited >= typed, `“${name}”: only ${waited} of ${typed} keys waited for the split`);
          }
          // The split goes out once the mutations before it have (a press can reach the page first).
          await until(`“${name}”: the split's answer held`, async () => ((await session.heldAnswers()) === 1 ? true : undefined));
          // Calls the landing makes (a menu it asks for) may be held back in their turn.
          if (holdCalls) await session.holdCalls(holdCalls);
          await session.releaseAnswers();
        }
        if (then) await then(variant, anchors[index]);
        await editorSettled(`“${name}” landed (${variant})`);
        results[index][variant] = { focus: await focusPlace(anchors[index]), more: probe ? await probe(anchors[index], afterSteps) : null };
        if (shot) await session.screenshot(`editor-keys-same-${shot}-${variant}.png`);
        if (cleanup) await cleanup(anchors[index]);
      }
      await leaveBlock();
      await until(`everything in “${title}” stored`, async () => ((await saveState()) === "已保存" ? true : undefined), 120000);
      const rows = blocksOf(title);
      const at = anchors.map((id) => rows.findIndex((row) => row.id === id));
      for (const index of sequences.keys()) {
        assert.ok(at[index] >= 0 && at[index + 1] > at[index], `“${sequences[index].name}” (${variant}): its block is gone`);
        // A to-do's row says whether it is checked, a list item its level.
        results[index][variant].stored = rows
          .slice(at[index], at[index + 1])
          .map((row) => `${row.kind}: ${row.source}${row.properties !== "{}" ? ` ${row.properties}` : ""}`);
      }
    }
    for (const [index, { name, keys = [], xdo, tools, stores }] of sequences.entries()) {
      const { idle, held } = results[index];
      if (stores) assert.deepEqual(idle.stored.slice(1, -1), stores, `“${name}”: the keys did not do what they do`);
      assert.deepEqual(held.stored, idle.stored, `“${name}”: typed while the editor waited it stored something else`);
      assert.equal(held.focus, idle.focus, `“${name}”: typed while the editor waited it left the caret elsewhere`);
      assert.equal(held.more, idle.more, `“${name}”: typed while the editor waited it left the window otherwise`);
      const more = idle.more === null ? "" : `, ${idle.more}`;
      // A row pressed on its own block says what that block became too.
      const shown = xdo || tools ? idle.stored.slice(0, -1) : idle.stored.slice(1, -1);
      passed.push(`${keys.length > 0 ? `${keys.length} steps, ` : ""}${name}: idle and held store ${JSON.stringify(shown)}, the caret at ${idle.focus}${more}`);
    }

    // Three lines typed with Enter behind a held split, then at once a click on the title or Ctrl+K; then the split answers.
    const anchors = heldAnchors.slice(sequences.length);
    for (const [index, [name, label, next]] of afterwards.entries()) {
      await caretAtEnd(textBox(anchors[index]));
      await session.holdAnswers("split_block");
      await pressTimed([Keys.Enter, ..."line 1", Keys.Enter, ..."line 2", Keys.Enter, ..."line 3"]);
      await next();
      assert.equal(await session.releaseAnswers(), 1, `${name}: the split's answer not held`);
      const lines = () => {
        const rows = blocksOf(heldTitle);
        const from = rows.findIndex((row) => row.id === anchors[index]);
        return rows.slice(from, from + 5).map((row) => row.source);
      };
      await until(`the three lines stored after ${name}`, async () => {
        const state = await saveState();
        if (JSON.stringify(lines()) === JSON.stringify(["start", "line 1", "line 2", "line 3", "guard"])) return true;
        assert.notEqual(state, "已保存", `“已保存” shown while the store held ${JSON.stringify(lines())}`);
        return undefined;
      }, 120000);
      assert.equal(await session.run(`return document.activeElement?.getAttribute("aria-label");`), label, `the focus left where ${name} put it`);
      await until(`“已保存” after ${name}`, async () => ((await saveState()) === "已保存" ? true : undefined));
      if (name === "Ctrl+K") await session.chord([], Keys.Escape);
      passed.push(`“line 1” Enter “line 2” Enter “line 3” behind a held split, then at once ${name}: every line stored, the focus stays in “${label}”`);
    }
  }

  for (const line of passed) console.log(`ok: ${line}`);
  console.log(`editor keys e2e: ok (${passed.length} scenarios; screenshots in ${artifacts})`);
} finally {
  if (session) {
    await session.close().catch(() => {});
    await waitForExit(dataDir).catch(() => {});
  }
  if (driver) driver.stop();
  if (windowManager) windowManager.kill();
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
