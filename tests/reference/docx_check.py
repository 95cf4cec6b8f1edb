#!/usr/bin/env python3
"""A fixture document with every block kind, written by `orvo-devtool docx`,
read back by tools nobody here wrote: python-docx (docx_facts.py, compared
with golden/docx_facts.json), npm mammoth, a headless office converting it to
PDF (read back by pdftotext, pdfimages, pdfinfo and pdffonts: code in a
fixed-pitch font), fc-match on the fonts code runs name, xmllint on every XML
part, and a structure check (content types cover every part, every internal
relationship target exists). A title holding U+0001 still opens in all three.
Usage: docx_check.py DEVTOOL  (ORVO_UPDATE_GOLDEN=1 rewrites the golden file)"""

import base64
import copy
import hashlib
import io
import json
import os
import posixpath
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import docx  # noqa: E402
import docx_facts  # noqa: E402
from docx.oxml.ns import qn  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
GOLDEN = os.path.join(HERE, "golden", "docx_facts.json")
SOFFICE_SECONDS = 180

MARKDOWN = """# Heading one

## Heading two

### Heading three

#### Heading four

##### Heading five

###### Heading six

Plain **bold** *italic* ~~struck~~ `code` [site](https://example.org/a) [mail](mailto:a@example.org) \
[upper](HTTPS://example.org/u) [ftp](ftp://example.org) [frag](#top)

- bullet one

1. first

1. second

1. seventh

- [x] done task

- [ ] open task

> quoted *text*

```python
print("a")
```

```mermaid
flowchart TD
  A --> B
```

---
"""

MERMAID_SOURCE = "flowchart TD\n  A --> B"


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, check=True, timeout=scaled(SOFFICE_SECONDS), **kwargs).stdout


def png(width, height, color=(40, 120, 90)):
    buffer = io.BytesIO()
    Image.new("RGB", (width, height), color).save(buffer, "PNG")
    return buffer.getvalue()


def inline_nodes(text):
    return json.loads(run(DEVTOOL, "inline", input=text.encode()))


def image_block(block_id, alt, width, height, **layout):
    properties = {"attachmentId": "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5" + block_id[-1], "mediaType": "image/png",
                  "intrinsicWidth": width, "intrinsicHeight": height}
    properties.update(layout)
    return {"id": block_id, "kind": "image", "content": alt, "properties": properties, "version": 1,
            "contentHash": "0" * 64}


def fixture(directory, title):
    store = os.path.join(directory, "fixture.sqlite3")
    if not os.path.exists(store):
        run(DEVTOOL, "store", "open", store)
    inbox = run("sqlite3", store, "SELECT id FROM documents WHERE is_inbox = 1").decode().strip()
    document = json.loads(run(DEVTOOL, "store", "get-document", store, inbox))
    blocks = json.loads(run(DEVTOOL, "md-import", input=MARKDOWN.encode()))
    ordinals = iter([1, 2, 7])
    for block in blocks:
        if block["kind"] == "orderedListItem":
            block["properties"]["ordinal"] = next(ordinals)
        if block["kind"] == "unorderedListItem":
            nested = copy.deepcopy(block)
    nested["id"] = "nested-bullet"
    nested["properties"]["indent"] = 1
    blocks.insert(blocks.index(next(b for b in blocks if b["kind"] == "unorderedListItem")) + 1, nested)
    mermaid = next(b for b in blocks if b["kind"] == "codeBlock" and b["properties"]["language"] == "mermaid")
    table = {"id": "table", "kind": "table", "content": "", "properties": {}, "version": 1, "contentHash": "0" * 64,
             "body": {"kind": "tableContent", "alignments": ["none", "center"],
                      "rows": [[{"inlines": inline_nodes(text)} for text in ("Name", "Count", "Note")],
                               [{"inlines": inline_nodes(text)} for text in ("apples", "7", "**fresh**")],
                               []]}}
    blocks += [table, image_block("image-1", "wide picture", 1000, 500),
               image_block("image-2", "tall picture", 500, 3000, imageSize="full", imageAlign="right"),
               image_block("image-3", "missing picture", 10, 10),
               {"id": "file", "kind": "fileReference", "content": "report.pdf", "properties": {}, "version": 1,
                "contentHash": "0" * 64}]
    document["title"] = title
    document["blocks"] = blocks
    diagram = png(800, 600, (231, 242, 239))
    return {
        "document": document,
        "diagramAssets": [{"blockId": mermaid["id"],
                           "sourceHash": hashlib.sha256(mermaid["body"]["text"].encode()).hexdigest(),
                           "mediaType": "image/png", "dataBase64": base64.b64encode(diagram).decode(),
                           "width": 800, "height": 600}],
        "images": [{"blockId": "image-1", "mediaType": "image/png",
                    "dataBase64": base64.b64encode(png(1000, 500)).decode()},
                   {"blockId": "image-2", "mediaType": "image/png",
                    "dataBase64": base64.b64encode(png(500, 3000, (200, 60, 60))).decode()}],
    }


def write_docx(directory, name, title):
    path = os.path.join(directory, name)
    answer = json.loads(run(DEVTOOL, "docx", path, input=json.dumps(fixture(directory, title)).encode()))
    return path, answer


def soffice_pdf(directory, path):
    home = os.path.join(directory, "office-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home)
    run("soffice", f"-env:UserInstallation=file://{home}", "--headless", "--norestore", "--convert-to", "pdf",
        "--outdir", directory, path, env=env)
    return os.path.splitext(path)[0] + ".pdf"


class DocxCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path, cls.answer = write_docx(cls.dir.name, "fixture.docx", "Fixture ☒ title")
        cls.control, _ = write_docx(cls.dir.name, "control.docx", "Plan\u0001 A")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_pictures_were_accepted(self):
        self.assertEqual(self.answer, {"diagrams": 1, "images": 2})

    def test_python_docx_facts_match_the_golden_file(self):
        facts = docx_facts.facts(self.path)
        if os.environ.get("ORVO_UPDATE_GOLDEN") == "1":
            with open(GOLDEN, "w", encoding="utf-8") as file:
                file.write(json.dumps(facts, ensure_ascii=False, indent=1, sort_keys=True) + "\n")
        with open(GOLDEN, encoding="utf-8") as file:
            golden = json.load(file)
        self.assertEqual(json.loads(json.dumps(facts)), golden)
        # The figures the golden file must hold, spelled out.
        self.assertEqual(facts["pictures"], [[6120130, 4590097], [5018506, 2509253], [1541991, 9251946]])
        # The items stored as 1, 2 and 7 are one run: one instance, starting at the first one's 1.
        self.assertEqual(facts["numberingInstances"][2:], [["3", "2", [["0", "1"]]]])
        items = [p["numbering"] for p in facts["paragraphs"] if p["text"] in ("first", "second", "seventh")]
        self.assertEqual(items, [[3, 0], [3, 0], [3, 0]])
        order = facts["numberingOrder"]
        self.assertEqual(order, sorted(order, key=lambda tag: tag != "abstractNum"))
        self.assertEqual(facts["page"]["page_width"], 11906)

    def test_the_control_character_title_opens_in_python_docx(self):
        facts = docx_facts.facts(self.control)
        self.assertEqual(facts["paragraphs"][0]["text"], "Plan A")

    def test_mammoth_reads_headings_lists_a_table_and_images(self):
        for path in (self.path, self.control):
            html = run("node", os.path.join(HERE, "js", "docx_mammoth.mjs"), path).decode()
            with self.subTest(path=os.path.basename(path)):
                self.assertIn("<table>", html)
                self.assertIn("<ul>", html)
                self.assertIn("<ol>", html)
                self.assertEqual(html.count("<img "), 3)
                for level in range(1, 7):
                    self.assertIn(f"<h{level}>", html)

    def test_every_part_is_well_formed_and_linked(self):
        for path in (self.path, self.control):
            with zipfile.ZipFile(path) as package:
                names = package.namelist()
                self.assertEqual(names[0], "[Content_Types].xml")
                types = ET.fromstring(package.read("[Content_Types].xml"))
                ns = "{http://schemas.openxmlformats.org/package/2006/content-types}"
                defaults = {d.get("Extension") for d in types.findall(ns + "Default")}
                overrides = {o.get("PartName") for o in types.findall(ns + "Override")}
                for name in names:
                    covered = "/" + name in overrides or name.rsplit(".", 1)[-1] in defaults
                    self.assertTrue(covered, name)
                    if name.endswith(".xml") or name.endswith(".rels"):
                        part = os.path.join(self.dir.name, "part.xml")
                        with open(part, "wb") as file:
                            file.write(package.read(name))
                        subprocess.run(["xmllint", "--noout", part], check=True, capture_output=True)
                for name in names:
                    if not name.endswith(".rels"):
                        continue
                    base = posixpath.dirname(posixpath.dirname(name))
                    rels = ET.fromstring(package.read(name))
                    for rel in rels:
                        if rel.get("TargetMode") == "External":
                            continue
                        target = posixpath.normpath(posixpath.join(base, rel.get("Target"))).lstrip("/")
                        self.assertIn(target, names, f"{name}: {rel.get('Target')}")

    def test_code_runs_name_a_monospace_font_linux_has(self):
        document = docx.Document(self.path)
        code_runs = [piece for paragraph in document.paragraphs for piece in paragraph.runs
                     if piece._r.rPr is not None and piece._r.rPr.find(qn("w:shd")) is not None]
        self.assertEqual(sorted(code.text for code in code_runs), ["code", 'print("a")'])
        with zipfile.ZipFile(self.path) as package:
            table = ET.fromstring(package.read("word/fontTable.xml"))
        w = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
        entries = {font.get(w + "name"): {child.tag.replace(w, ""): child.get(w + "val") for child in font}
                   for font in table.findall(w + "font")}
        for code in code_runs:
            fonts = code._r.rPr.rFonts
            name = code.font.name
            self.assertEqual(fonts.get(qn("w:hAnsi")), name)
            self.assertEqual(fonts.get(qn("w:eastAsia")), "PingFang SC")
            # fontconfig finds the family itself, and it is fixed-pitch (spacing 100).
            matched = run("fc-match", "-f", "%{family[0]}|%{spacing}", name).decode()
            self.assertEqual(matched, f"{name}|100")
            # The macOS name and fixed pitch stand behind it for readers without it.
            self.assertEqual(entries[name], {"altName": "SFMono-Regular", "family": "modern", "pitch": "fixed"})
        self.assertEqual(entries["Aptos"]["altName"], "DejaVu Sans")
        self.assertEqual(entries["PingFang SC"]["altName"], "Noto Sans CJK SC")
        for linux_name in ("DejaVu Sans", "Noto Sans CJK SC"):
            self.assertEqual(run("fc-match", "-f", "%{family[0]}", linux_name).decode(), linux_name)

    def test_a_headless_office_renders_it_as_a_4_page(self):
        if shutil.which("soffice") is None:
            self.skipTest("soffice is not installed")
        pdf = soffice_pdf(self.dir.name, self.path)
        info = run("pdfinfo", pdf).decode()
        self.assertRegex(info, r"Page size:\s+595\.\d+ x 841\.\d+ pts \(A4\)")
        text = run("pdftotext", "-layout", pdf, "-").decode()
        for expected in ("Fixture ☒ title", "•", "☒", "Heading six", "apples"):
            self.assertIn(expected, text)
        # The office numbers the run as a Markdown reader does: 1, 2, 3.
        self.assertRegex(text, r"1\.\s+first\s*\n(.*\n)*?\s*2\.\s+second\s*\n(.*\n)*?\s*3\.\s+seventh")
        listing = run("pdfimages", "-list", pdf).decode().splitlines()[2:]
        sizes = sorted((int(row.split()[3]), int(row.split()[4])) for row in listing)
        self.assertEqual(sizes, [(500, 3000), (800, 600), (1000, 500)])
        # Code is set in a fixed-pitch font: the only one in the file, as
        # the body's text is not.
        fixed = set(run("fc-list", "-f", "%{postscriptname}\n", ":spacing=100").decode().split())
        fonts = [line.split()[0].split("+")[-1] for line in run("pdffonts", pdf).decode().splitlines()[2:]]
        self.assertEqual([font for font in fonts if font in fixed], ["DejaVuSansMono"], fonts)
        control_pdf = soffice_pdf(self.dir.name, self.control)
        self.assertIn("Plan A", run("pdftotext", "-layout", control_pdf, "-").decode())


if __name__ == "__main__":
    unittest.main()
