// Drives the real orvo-plen through WebKitWebDriver: a picture inserted
// through the file dialog (answered, as in every driven run, from the file
// named by ORVO_PLEN_TEST_DIALOG_ANSWERS), read back, and a DOCX export of a
// document with a Mermaid diagram whose PNG the page sends: the snapshot
// event reaches the page, the file is written under the chosen name and
// holds the diagram at its pixel size; a cancelled dialog answers
// "cancelled". The page's editor and its export menu are not exercised here.
// Usage: node document_export_e2e.mjs PATH_TO_ORVO_PLEN
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, until, waitForExit } from "./webdriver.mjs";

const executable = process.argv[2];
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
const answers = join(root, "dialog-answers.txt");
writeFileSync(answers, `${picture}\n${destination}\n\n`);
env.ORVO_PLEN_TEST_DIALOG_ANSWERS = answers;

let driver;
let session;
try {
  driver = await startDriver(env);
  session = await launch(driver, executable);
  const { call, run } = session;
  await run(`window.__e2eSnapshots = [];
    window.__orvoIpc.listen("document-export-snapshot-ready", (event) => window.__e2eSnapshots.push(event.payload));
    return true;`);

  const imported = await call("import_markdown", {
    title: "图表文档",
    markdown: "# 图表\n\n```mermaid\nflowchart TD\n  A[开始] --> B[结束]\n```\n",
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

  // The answers are used up: the dialog is cancelled and nothing is written.
  const cancelled = await call("export_document", { documentId: document.id, expectedRevision: document.revision, format: "docx" });
  assert.deepEqual(cancelled, { ok: true, value: { status: "cancelled" } });
  const stale = await call("export_document", { documentId: document.id, expectedRevision: document.revision + 1, format: "pdf" });
  assert.equal(stale.error.code, "REVISION_CONFLICT");
  assert.ok(!existsSync(`${destination}.pdf`));
  console.log("document export e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  // The application may still be writing its data directory as it ends.
  await waitForExit(dataDir).catch(() => {});
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
