// Drives the real orvo-plen through WebKitWebDriver: a picture inserted
// through the file dialog (answered, as in every driven run, from the file
// named by ORVO_PLEN_TEST_DIALOG_ANSWERS), read back, and a DOCX export of a
// document with a Mermaid diagram whose PNG the page sends: the snapshot
// event reaches the page, the file is written under the chosen name and
// holds the diagram at its pixel size; a cancelled dialog answers
// "cancelled". Then the same document is exported from the document view's
// export menu as a person would: the page renders the diagram itself and the
// DOCX holds it as a PNG within 2,400 × 1,800, which `identify` and
// `pngcheck` read. Last, a document three columns long (a Chinese heading, a
// picture, a flowchart and numbered paragraphs) is exported as PDF from the
// menu: three A4 pages, each paragraph on one page only, the footer's "2/3",
// the picture in `pdfimages -list`, `qpdf --check` clean; the pages are
// saved as PNGs in ARTIFACT_DIR; the next export is admitted at once. The
// pages' text and that of a Chinese paragraph and table exported last are
// compared with pdftotext's exactly: the ideographs, not their radicals; a
// paragraph of ASCII and Chinese quotes, a heading and inline code read back
// line for line as written. Last, an ordinary document two columns wide (a
// paragraph, a 60 × 40 JPEG, the flowchart, twenty paragraphs) exports as PDF:
// its two pages hold every paragraph after the picture and the diagram, and
// the picture. Then what is wider than a column: an eight-column table of
// long URLs and a twelve-column one (each column's words, read down the
// column, are its cells), a 284-character code token in a block and inline,
// flowcharts five nodes long (LR, "分支一" among the labels) and eight wide
// (TD), a picture three times: every label, header and code character is in
// the PDF's text, no radical stands in for an ideograph, pdfimages lists
// every drawing. Last, three paragraphs with a 300 × 3000 picture first,
// between and last: four pages, the picture on three of them. Every PDF of
// the scenario is clean for qpdf and has no page that holds only its footer.
// Usage: node document_export_e2e.mjs PATH_TO_ORVO_PLEN [ARTIFACT_DIR]
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until, waitForExit, withElements } from "./webdriver.mjs";

const executable = process.argv[2];
const artifacts = process.argv[3];
const { root, dataDir, env } = privateEnvironment("orvo-e2e-export-");

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
}
function png(width, height, rgb) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const picture = join(root, "a[b.png");
writeFileSync(picture, png(30, 20, [200, 60, 60]));
const destination = join(root, "Diagram");
const fromMenu = join(root, "FromMenu.docx");
const columns = join(root, "Columns.pdf");
const answers = join(root, "dialog-answers.txt");
const exact = join(root, "Exact.pdf");
const photo = join(root, "IMG_0001.JPG");
execFileSync("/usr/bin/python3", [
  "-c",
  `import sys
from PIL import Image
Image.new("RGB", (60, 40), (70, 120, 180)).save(sys.argv[1], "JPEG")`,
  photo,
]);
const ordinary = join(root, "Ordinary.pdf");
const wide = join(root, "Wide.pdf");
const tall = join(root, "tall.png");
execFileSync("/usr/bin/python3", [
  "-c",
  `import sys
from PIL import Image
Image.new("RGB", (300, 3000), (70, 120, 180)).save(sys.argv[1], "PNG")`,
  tall,
]);
const tallPdf = join(root, "Tall.pdf");
/** The rows of `pdfimages -list`: one per drawing of a picture (its page, number, type, width, height, …). */
const imageRows = (pdf) =>
  execFileSync("pdfimages", ["-list", pdf])
    .toString()
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .filter((row) => row[2] === "image");
/** The rows of `pdfimages -list` for the 3:2 pictures (30 × 20 and 60 × 40), at their pixel size or scaled whole. */
const pictureRows = (pdf) => imageRows(pdf).filter((row) => Number(row[3]) * 2 === Number(row[4]) * 3);
/** The pages of `pdf`, each with its text (pdftotext) and the pictures pdfimages lists on it. */
const pdfPages = (pdf) => {
  const count = Number(/^Pages:\s+(\d+)$/m.exec(execFileSync("pdfinfo", [pdf]).toString())[1]);
  const drawn = imageRows(pdf);
  return Array.from({ length: count }, (_, index) => ({
    text: execFileSync("pdftotext", ["-f", String(index + 1), "-l", String(index + 1), pdf, "-"]).toString(),
    pictures: drawn.filter((row) => Number(row[0]) === index + 1).map((row) => `${row[3]}×${row[4]}`),
  }));
};
/**
 * qpdf reads `pdf` without an error or a warning, each page's footer numbers
 * it among the pages the file has ("<n>/<count>"), and no page holds only its
 * footer ("<title>", "<n>/<count>").
 */
const checkWhole = (pdf, title) => {
  execFileSync("qpdf", ["--check", pdf]);
  const pages = pdfPages(pdf);
  pages.forEach((page, index) => {
    const footer = `${index + 1}/${pages.length}`;
    const words = page.text.split(/\s+/).filter((word) => word !== "");
    assert.ok(words.includes(footer), `${pdf}: page ${index + 1}'s footer in ${page.text}`);
    words.splice(words.indexOf(footer), 1);
    // The footer's title goes; the first page's heading holds the title too.
    if (words.includes(title)) words.splice(words.lastIndexOf(title), 1);
    assert.ok(words.length > 0 || page.pictures.length > 0, `${pdf}: page ${index + 1} holds only its footer`);
  });
  return pages;
};
/**
 * The words of a page in the columns of a table of `columns` equal columns
 * from x = 45 across the 505 of the page's column, read down each column:
 * one text per column, without spaces (a table's cells follow one another in
 * it when nothing runs over from a neighbour).
 */
const columnTexts = (pdf, page, columns) => {
  const html = execFileSync("pdftotext", ["-bbox", "-f", String(page), "-l", String(page), pdf, "-"]).toString();
  const words = [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)<\/word>/g)].map((match) => ({
    x: Number(match[1]),
    y: Number(match[2]),
    text: match[3].replaceAll("&amp;", "&").replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&quot;", '"'),
  }));
  const width = 505 / columns;
  return Array.from({ length: columns }, (_, column) =>
    words
      .filter((word) => word.x >= 45 + column * width && word.x < 45 + (column + 1) * width)
      .sort((a, b) => a.y - b.y || a.x - b.x)
      .map((word) => word.text)
      .join(""),
  );
};
writeFileSync(
  answers,
  `${picture}\n${destination}\n\n${fromMenu}\n${picture}\n${columns}\n\n${exact}\n${photo}\n${ordinary}\n` +
    `${picture}\n${picture}\n${picture}\n${wide}\n${tall}\n${tall}\n${tall}\n${tallPdf}\n`,
);
env.ORVO_PLEN_TEST_DIALOG_ANSWERS = answers;

let driver;
let session;
try {
  driver = await startDriver(env);
  session = withElements(await launch(driver, executable), { env });
  const { call, run } = session;
  const kFlowchart = "```mermaid\nflowchart TD\n  A[开始] --> B[结束]\n```";
  /** Imports a document and inserts the dialog's next picture after its first block; answers the document then. */
  /** Inserts the dialog's next picture after `after` (a block of `document`); answers the document then. */
  const insertPicture = async (document, after) => {
    const inserted = await call("insert_document_image", {
      documentId: document.id,
      afterBlockId: after.id,
      expectedAfterHash: after.contentHash,
      expectedRevision: document.revision,
    });
    assert.equal(inserted.ok, true, JSON.stringify(inserted));
    return inserted.value.document;
  };
  const importWithPicture = async (title, markdown) => {
    const imported = await call("import_markdown", { title, markdown });
    assert.equal(imported.ok, true, JSON.stringify(imported));
    return insertPicture(imported.value, imported.value.blocks[0]);
  };
  await run(`window.__e2eSnapshots = [];
    window.__orvoIpc.listen("document-export-snapshot-ready", (event) => window.__e2eSnapshots.push(event.payload));
    return true;`);

  const imported = await call("import_markdown", {
    title: "图表文档",
    markdown: "# 1. 图表\n\n1) 甲\n2) 乙\n\n```mermaid\nflowchart TD\n  A[开始] --> B[结束]\n```\n",
  });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  let document = imported.value;
  const heading = document.blocks[0];
  const mermaid = document.blocks.find((block) => block.kind === "codeBlock");

  const inserted = await call("insert_document_image", {
    documentId: document.id,
    afterBlockId: heading.id,
    expectedAfterHash: heading.contentHash,
    expectedRevision: document.revision,
  });
  assert.equal(inserted.ok, true, JSON.stringify(inserted));
  document = inserted.value.document;
  const image = document.blocks.find((block) => block.id === inserted.value.focusBlockId);
  assert.equal(image.kind, "image");
  assert.equal(image.markdownSource, `![a\\[b](orvo-attachment:${image.properties.attachmentId})`);
  const read = await call("read_document_image", { documentId: document.id, attachmentId: image.properties.attachmentId });
  assert.equal(read.ok, true, JSON.stringify(read));
  assert.equal(read.value.mediaType, "image/png");

  const diagram = png(1600, 1200, [231, 242, 239]);
  const exported = await call("export_document", {
    documentId: document.id,
    expectedRevision: document.revision,
    format: "docx",
    diagramAssets: [
      {
        blockId: mermaid.id,
        sourceHash: createHash("sha256").update(mermaid.body.text, "utf8").digest("hex"),
        mediaType: "image/png",
        dataBase64: diagram.toString("base64"),
        width: 1600,
        height: 1200,
      },
    ],
  });
  assert.deepEqual(exported, { ok: true, value: { status: "saved", fileName: "Diagram.docx" } });
  await until("the snapshot event", async () => ((await run("return window.__e2eSnapshots.length;")) > 0 ? true : undefined));
  assert.deepEqual(await run("return window.__e2eSnapshots[0];"), { documentId: document.id, revision: document.revision });

  const media = execFileSync("/usr/bin/python3", [
    "-c",
    `import io, sys, zipfile
from PIL import Image
with zipfile.ZipFile(sys.argv[1]) as package:
    for name in sorted(n for n in package.namelist() if n.startswith("word/media/")):
        with Image.open(io.BytesIO(package.read(name))) as picture:
            print(picture.format, picture.width, picture.height)`,
    `${destination}.docx`,
  ]).toString();
  const sizes = media.trim().split("\n").sort();
  assert.deepEqual(sizes, ["PNG 1600 1200", "PNG 30 20"]);
  // The heading's number and a paragraph's lines opening "1)" and "2)" are
  // the person's text in the Word file, each line its own.
  const words = execFileSync("/usr/bin/python3", [
    "-c",
    `import re, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as package:
    xml = package.read("word/document.xml").decode()
print("".join(m.group(1) if m.group(1) is not None else ("|" if m.group(0) == "<w:br/>" else "/")
              for m in re.finditer(r"<w:t[^>]*>([^<]*)</w:t>|<w:br/>|</w:p>", xml)))`,
    `${destination}.docx`,
  ]).toString();
  assert.ok(words.includes("/1. 图表/") && words.includes("/1) 甲|2) 乙/"), words);

  // The answers are used up: the dialog is cancelled and nothing is written.
  const cancelled = await call("export_document", { documentId: document.id, expectedRevision: document.revision, format: "docx" });
  assert.deepEqual(cancelled, { ok: true, value: { status: "cancelled" } });
  const stale = await call("export_document", { documentId: document.id, expectedRevision: document.revision + 1, format: "pdf" });
  assert.equal(stale.error.code, "REVISION_CONFLICT");
  assert.ok(!existsSync(`${destination}.pdf`));

  // From the export menu: the page builds the diagram's PNG and sends it.
  await session.find(".workspace-shell", { ms: 30000 });
  await run("window.dispatchEvent(new Event('focus')); return true;");
  await session.openDocument("图表文档", { ready: null });
  await session.click(await session.find(".document-toolbar .toolbar-button", { text: "导出" }));
  await session.click(await session.find('.toolbar-menu[aria-label="导出当前文档"] [role="menuitem"]', { text: "Word (.docx)" }));
  await session.find(".export-notice", { text: "已导出：FromMenu.docx", ms: 30000 });
  // An export is made to be handed on: it takes the mode the person's own mask
  // gives, while the application's data folder stays private.
  const handedOn = 0o666 & ~process.umask();
  assert.equal((statSync(fromMenu).mode & 0o777).toString(8), handedOn.toString(8));
  assert.equal((statSync(dataDir).mode & 0o777).toString(8), "700");
  const unpacked = join(root, "from-menu");
  execFileSync("/usr/bin/python3", [
    "-c",
    `import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as package:
    package.extractall(sys.argv[2], [n for n in package.namelist() if n.startswith("word/media/")])`,
    fromMenu,
    unpacked,
  ]);
  const pictures = execFileSync("identify", ["-format", "%m %w %h %f\n", join(unpacked, "word", "media", "*")])
    .toString()
    .trim()
    .split("\n")
    .map((line) => line.split(" "));
  const drawn = pictures.filter(([, width, height]) => !(width === "30" && height === "20"));
  assert.equal(drawn.length, 1, JSON.stringify(pictures));
  const [format, width, height, name] = drawn[0];
  assert.equal(format, "PNG");
  assert.ok(Number(width) > 0 && Number(width) <= 2400 && Number(height) > 0 && Number(height) <= 1800, `${width} × ${height}`);
  execFileSync("pngcheck", ["-q", join(unpacked, "word", "media", name)]);

  // PDF from the menu: the hidden export window lays out three columns.
  const paragraphs = Array.from({ length: 60 }, (_, n) => `段落${String(n + 1).padStart(2, "0")} 这是导出测试的正文内容。`);
  const longer = await importWithPicture("分栏文档", `# 中文标题\n\n${kFlowchart}\n\n${paragraphs.join("\n\n")}\n`);
  await run("window.dispatchEvent(new Event('focus')); return true;");
  await session.openDocument("分栏文档", { ready: null });
  await session.click(await session.find(".document-toolbar .toolbar-button", { text: "导出" }));
  await session.click(await session.find('.toolbar-menu[aria-label="导出当前文档"] [role="menuitem"]', { text: "PDF" }));
  await session.find(".export-notice", { text: "已导出：Columns.pdf", ms: 60000 });
  assert.equal((statSync(columns).mode & 0o777).toString(8), handedOn.toString(8));
  const info = execFileSync("pdfinfo", [columns]).toString();
  assert.match(info, /^Pages:\s+3$/m, info);
  assert.match(info, /^Page size:\s+595 x 842 pts/m, info);
  const pageText = (page) =>
    execFileSync("pdftotext", ["-f", String(page), "-l", String(page), "-layout", columns, "-"]).toString();
  const texts = [1, 2, 3].map(pageText);
  assert.match(texts[0], /中文标题/);
  assert.match(texts[1], /2\/3/, texts[1]);
  const labels = (text) => new Set(text.match(/段落\d\d/g) ?? []);
  const second = labels(texts[1]);
  assert.ok(second.size > 0, texts[1]);
  for (const label of second) assert.ok(!labels(texts[0]).has(label) && !labels(texts[2]).has(label), label);
  for (const paragraph of paragraphs) {
    const label = paragraph.slice(0, 4);
    assert.equal(texts.filter((text) => labels(text).has(label)).length, 1, label);
  }
  assert.ok(pictureRows(columns).length > 0, execFileSync("pdfimages", ["-list", columns]).toString());
  execFileSync("qpdf", ["--check", columns]);
  if (artifacts) {
    mkdirSync(artifacts, { recursive: true });
    execFileSync("pdftoppm", ["-png", "-r", "50", columns, join(artifacts, "document-export-page")]);
  }
  // The guard is free again: the next export reaches its dialog at once (cancelled).
  const current = await call("get_document", { documentId: longer.id });
  const again = await call("export_document", { documentId: longer.id, expectedRevision: current.value.revision, format: "pdf" });
  assert.deepEqual(again, { ok: true, value: { status: "cancelled" } });

  // The text layer gives back the document's characters exactly: no Kangxi
  // radical (U+2F00 …) or radical supplement stands in for 一, 二, 雨 or 见;
  // straight quotes (which Noto CJK draws, for a Chinese page, with glyphs no
  // code point maps to) and curly ones stay, in place; no ligature stands for
  // "ff" or "fi".
  const quoted = `He said "hello" and 'bye'. 中文“引号”和‘单引号’。`;
  const rain = await call("import_markdown", {
    title: "雨量记录",
    markdown:
      "第一站 暴雨 读数见下表 一二三\n\n| 站点 | 雨量 | 备注 |\n| --- | --- | --- |\n| 第一站 | 暴雨 | 见下表 |\n| 二号站 | 12.5 | 一二三 |\n\n" +
      `## Heading "quoted" it's\n\n${quoted}\n\nAn official affix, \`code "x" 'y'\` and “curly” ‘quotes’ — fine…\n`,
  });
  assert.equal(rain.ok, true, JSON.stringify(rain));
  const savedExact = await call("export_document", { documentId: rain.value.id, expectedRevision: rain.value.revision, format: "pdf" });
  assert.deepEqual(savedExact, { ok: true, value: { status: "saved", fileName: "Exact.pdf" } });
  const layer = execFileSync("pdftotext", [exact, "-"]).toString();
  for (const text of ["雨量记录", "第一站 暴雨 读数见下表 一二三", "第一站", "暴雨", "见下表", "二号站", "一二三"])
    assert.ok(layer.includes(text), `${text} in ${layer}`);
  const lines = layer.split("\n");
  for (const line of [quoted, `Heading "quoted" it's`, `An official affix, code "x" 'y' and “curly” ‘quotes’ — fine…`])
    assert.ok(lines.includes(line), `the line ${line} in ${layer}`);
  assert.doesNotMatch(layer, /[\u2e80-\u2fdf]/u, layer);

  // Two columns: the engine once printed this page with an empty second
  // page, and the export refused it ("PDF_EXPORT_FAILED"). (With ten
  // paragraphs it was counted two columns wide while it printed in one, its
  // second page holding only its footer; laid out as it prints, it takes one.)
  const ordinaryParagraphs = Array.from({ length: 20 }, (_, n) => `普通段落 ${n + 1}。`);
  const plain = await importWithPicture("普通文档", `前置段落。\n\n${kFlowchart}\n\n${ordinaryParagraphs.join("\n\n")}\n`);
  assert.deepEqual(
    plain.blocks.map((block) => block.kind),
    ["paragraph", "image", "codeBlock", ...ordinaryParagraphs.map(() => "paragraph")],
  );
  const savedOrdinary = await call("export_document", { documentId: plain.id, expectedRevision: plain.revision, format: "pdf" });
  assert.deepEqual(savedOrdinary, { ok: true, value: { status: "saved", fileName: "Ordinary.pdf" } });
  assert.match(execFileSync("pdfinfo", [ordinary]).toString(), /^Pages:\s+2$/m);
  // Pages are split by a form feed.
  const ordinaryLines = execFileSync("pdftotext", [ordinary, "-"]).toString().split(/[\n\f]/);
  for (const line of ["前置段落。", "开始", "结束", ...ordinaryParagraphs])
    assert.ok(ordinaryLines.includes(line), `the line ${line} in ${ordinaryLines.join("\n")}`);
  assert.ok(pictureRows(ordinary).length > 0, "the photo in the PDF");
  checkWhole(ordinary, "普通文档");
  checkWhole(columns, "分栏文档");
  checkWhole(exact, "雨量记录");

  // Wider than a column: two tables, code, a picture three times, two flowcharts.
  const url = (n) => `https://example.org/a/very/long/path/segment/number/${n}/with-more-words-${n}?query=value${n}&other=thing${n}`;
  const urls = Array.from({ length: 8 }, (_, n) => url(n + 1));
  const shortHeads = Array.from({ length: 12 }, (_, n) => `列${n + 1}`);
  const shortCells = Array.from({ length: 12 }, (_, n) => `v${(n + 1) * 111}`);
  const row = (cells) => `| ${cells.join(" | ")} |`;
  const token = Array.from({ length: 284 }, (_, n) => "abcdefghijklmnopqrstuvwxyz0123456789"[n % 36]).join("");
  const lrLabels = ["分支一", "第二节点", "第三节点", "第四节点", "第五节点尾"];
  const tdLabels = ["根节点", "子一", "子二", "子三", "子四", "子五", "子六", "子七", "子八"];
  const wideMarkdown = [
    row(urls),
    row(urls.map(() => "---")),
    row(urls.map((_, n) => `cell${n + 1}`)),
    "",
    row(shortHeads),
    row(shortHeads.map(() => "---")),
    row(shortCells),
    "",
    "```",
    token,
    "```",
    "",
    `行内 \`${token}\` 结束。`,
    "",
    "```mermaid",
    `flowchart LR\n  A[${lrLabels[0]}] --> B[${lrLabels[1]}] --> C[${lrLabels[2]}] --> D[${lrLabels[3]}] --> E[${lrLabels[4]}]`,
    "```",
    "",
    "```mermaid",
    `flowchart TD\n  R[${tdLabels[0]}] --> ${tdLabels.slice(1).map((label, n) => `A${n + 1}[${label}]`).join(" & ")}`,
    "```",
    "",
    "图后段落。",
    "",
  ].join("\n");
  let wideDocument = (await call("import_markdown", { title: "宽内容", markdown: wideMarkdown })).value;
  const code = wideDocument.blocks.find((block) => block.kind === "codeBlock");
  for (let copy = 0; copy < 3; copy += 1) wideDocument = await insertPicture(wideDocument, code);
  const savedWide = await call("export_document", { documentId: wideDocument.id, expectedRevision: wideDocument.revision, format: "pdf" });
  assert.deepEqual(savedWide, { ok: true, value: { status: "saved", fileName: "Wide.pdf" } });
  const widePages = checkWhole(wide, "宽内容");
  const wideText = widePages.map((page) => page.text).join("\n");
  // The twelve-column table lies below the eight-column one: each column of
  // the first reads on into the second.
  const eight = columnTexts(wide, 1, 8);
  urls.forEach((text, n) => assert.ok(eight[n].includes(`${text}cell${n + 1}`), `column ${n + 1}: ${eight[n]}`));
  const twelve = columnTexts(wide, 1, 12);
  shortHeads.forEach((head, n) => assert.ok(twelve[n].includes(`${head}${shortCells[n]}`), `column ${n + 1}: ${twelve[n]}`));
  // The code token twice (the block, the inline code), whole across its lines.
  assert.equal(wideText.replace(/\s+/g, "").split(token).length - 1, 2, wideText);
  const wideWords = new Set(wideText.split(/\s+/));
  for (const label of [...lrLabels, ...tdLabels]) assert.ok(wideWords.has(label), `the label ${label} in ${wideText}`);
  assert.doesNotMatch(wideText, /[\u2e80-\u2fdf]/u, wideText);
  assert.deepEqual(widePages.flatMap((page) => page.pictures), ["30×20", "30×20", "30×20"]);

  // Three paragraphs and a tall picture first, between and last.
  let tallDocument = (await call("import_markdown", { title: "高图", markdown: "第一段。\n\n第二段。\n\n第三段。\n" })).value;
  for (const anchor of ["第一段。", "第一段。", "第三段。"])
    tallDocument = await insertPicture(tallDocument, tallDocument.blocks.find((block) => block.content === anchor));
  const leading = tallDocument.blocks[1];
  const moved = await call("move_block", {
    documentId: tallDocument.id,
    blockId: leading.id,
    expectedHash: leading.contentHash,
    targetIndex: 0,
    expectedRevision: tallDocument.revision,
  });
  assert.equal(moved.ok, true, JSON.stringify(moved));
  tallDocument = moved.value.document;
  assert.deepEqual(
    tallDocument.blocks.map((block) => (block.kind === "image" ? "图" : block.content)),
    ["图", "第一段。", "图", "第二段。", "第三段。", "图"],
  );
  const savedTall = await call("export_document", { documentId: tallDocument.id, expectedRevision: tallDocument.revision, format: "pdf" });
  assert.deepEqual(savedTall, { ok: true, value: { status: "saved", fileName: "Tall.pdf" } });
  const tallPages = checkWhole(tallPdf, "高图");
  assert.equal(tallPages.length, 4);
  // The title alone on the first page (the picture does not fit below it), then one picture a page.
  assert.deepEqual(
    tallPages.map((page) => page.pictures.length),
    [0, 1, 1, 1],
  );
  if (artifacts) {
    execFileSync("pdftoppm", ["-png", "-r", "50", wide, join(artifacts, "document-export-wide")]);
    execFileSync("pdftoppm", ["-png", "-r", "50", tallPdf, join(artifacts, "document-export-tall")]);
  }
  console.log("document export e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  // The application may still be writing its data directory as it ends.
  await waitForExit(dataDir).catch(() => {});
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
