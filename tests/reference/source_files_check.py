#!/usr/bin/env python3
"""Real files through the importer and the parser (`orvo-devtool invoke`
"create_source_file" with the raw envelope, then "parse_source_file"),
checked with tools nobody here wrote: DOCX and PPTX made by LibreOffice,
PDFs from ghostscript's ps2pdf and LibreOffice (Chinese text) compared page
by page with pdftotext, PDFs encrypted and multiplied by qpdf, packages
Info-ZIP wrote to a pipe (flag bit 3), sha256sum and stat for the stored
file. PDFs are read in drawing order, as `pdftotext -raw` reads them: a
LibreOffice table of numbers, Chinese and English text (written by
python-docx) and a row ghostscript draws out of order keep every token of
`pdftotext -raw`, in its order. Text boxes and shapes, which a DOCX holds
twice (a drawing and a legacy picture, as python-docx shows), are read once
in their place; pages turned by qpdf read in the lines of the page unturned,
as pdftotext reads them; non-breaking hyphens and carriage returns read as
LibreOffice and python-docx read them, and a search finds the hyphenated
number. The PDF worker is the devtool itself in its worker
mode, and orvo-plen's worker mode is checked on empty input.
LibreOffice takes seconds to start, so every document it converts is written
first and converted in one launch per target format.
Usage: source_files_check.py DEVTOOL"""

import hashlib
import io
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

import docx
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import OxmlElement

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
ORVO_PLEN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(DEVTOOL))), "desktop", "orvo-plen")


def run(*args, stdin=b"", cwd=None, check=True):
    result = subprocess.run(list(args), input=stdin, capture_output=True, cwd=cwd, timeout=scaled(120))
    if check and result.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {result.stderr.decode(errors='replace')}")
    return result


def envelope(name, data, media_type=""):
    metadata = json.dumps({"fileName": name, "mediaType": media_type}).encode()
    return struct.pack(">I", len(metadata)) + metadata + data


def squeeze(text):
    return re.sub(r"\s+", "", text)


def lines_of(text):
    return [line.strip() for line in text.splitlines() if line.strip()]


MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
NAMESPACES = {"mc": MC, "w": W}

ODF = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
       'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
       'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
       'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
       'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
       'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
       'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"')


def flat_text_document(body, styles=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {ODF} '
            'office:mimetype="application/vnd.oasis.opendocument.text">'
            f'{styles}<office:body><office:text>{body}</office:text></office:body></office:document>')


def flat_presentation(pages):
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {ODF} '
            'office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body>'
            f'<office:presentation>{pages}</office:presentation></office:body></office:document>')


def frame(text, anchor):
    return (f'<draw:frame text:anchor-type="{anchor}" svg:width="8cm" svg:height="2cm"><draw:text-box>'
            f'<text:p>{text}</text:p></draw:text-box></draw:frame>')


def shape(text, anchor):
    return (f'<draw:custom-shape text:anchor-type="{anchor}" svg:width="8cm" svg:height="2cm"><text:p>{text}</text:p>'
            '<draw:enhanced-geometry draw:type="rectangle"/></draw:custom-shape>')


# Paragraphs with a text box alone before the body text, one inside a
# paragraph after its text, a shape with text, and a box alone after it: each
# paragraph's text as it should read, once.
BOXES = [("Opening 开头。", "<text:p>Opening 开头。</text:p>"),
         ("First box 第一框。", f'<text:p>{frame("First box 第一框。", "paragraph")}</text:p>'),
         ("Body text 正文。Box text 框内文字。",
          f'<text:p>Body text 正文。{frame("Box text 框内文字。", "as-char")}</text:p>'),
         ("Shape next 形状旁。Shape text 形状文字。",
          f'<text:p>Shape next 形状旁。{shape("Shape text 形状文字。", "as-char")}</text:p>'),
         ("Last box 末框。", f'<text:p>{frame("Last box 末框。", "paragraph")}</text:p>'),
         ("Closing 结尾。", "<text:p>Closing 结尾。</text:p>")]

TWO_LINES = ["The river carries silt to the sea 河流把泥沙带入大海。", "Low tides expose the mud flats 低潮时露出滩涂。"]
COLUMNS = [["Left column first 左栏第一句。", "Left column second 左栏第二句。", "Left column third 左栏第三句。"],
           ["Right column first 右栏第一句。", "Right column second 右栏第二句。"]]
TWO_COLUMN_STYLES = (
    '<office:automatic-styles><style:page-layout style:name="pm1"><style:page-layout-properties '
    'fo:page-width="21cm" fo:page-height="29.7cm" fo:margin="2cm"><style:columns fo:column-count="2" '
    'fo:column-gap="1cm"/></style:page-layout-properties></style:page-layout><style:style style:name="next" '
    'style:family="paragraph"><style:paragraph-properties fo:break-before="column"/></style:style>'
    '</office:automatic-styles><office:master-styles><style:master-page style:name="Standard" '
    'style:page-layout-name="pm1"/></office:master-styles>')


def eleven_slides():
    return flat_presentation("".join(
        f'<draw:page draw:name="p{i}"><draw:frame presentation:class="title" svg:x="1cm" svg:y="1cm" '
        f'svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide {i}</text:p></draw:text-box>'
        f'</draw:frame><draw:frame presentation:class="outline" svg:x="1cm" svg:y="5cm" svg:width="20cm" '
        f'svg:height="9cm"><draw:text-box><text:p>Point {i}a</text:p><text:p>Point {i}b</text:p>'
        f'</draw:text-box></draw:frame></draw:page>' for i in range(1, 12)))


def slide_with_box_and_shape():
    return flat_presentation(
        '<draw:page draw:name="p1"><draw:frame presentation:class="title" svg:x="1cm" svg:y="1cm" '
        'svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide title 标题。</text:p></draw:text-box>'
        '</draw:frame><draw:frame svg:x="1cm" svg:y="5cm" svg:width="10cm" svg:height="3cm"><draw:text-box>'
        '<text:p>Box text 框内文字。</text:p></draw:text-box></draw:frame><draw:custom-shape svg:x="1cm" '
        'svg:y="9cm" svg:width="10cm" svg:height="3cm"><text:p>Shape text 形状文字。</text:p>'
        '<draw:enhanced-geometry draw:type="ellipse"/></draw:custom-shape></draw:page>')


STATION_ROWS = [["Station", "Site", "地点", "Depth", "Salinity", "Temp"],
                ["S10", "Harbour", "港口", "12.5", "31", "2.8"],
                ["S11", "Estuary", "河口", "4.9", "35", "3.4"],
                ["S12", "Reef edge", "礁缘", "18.0", "36", "10.25"]]


def save_stations(path):
    document = docx.Document()
    document.add_heading("Station readings 站点读数", 1)
    document.add_paragraph("Salinity and depth at each station, 各站盐度与深度。")
    table = document.add_table(rows=len(STATION_ROWS), cols=len(STATION_ROWS[0]))
    table.style = "Table Grid"
    for i, row in enumerate(STATION_ROWS):
        for j, value in enumerate(row):
            table.cell(i, j).text = value
            if j >= 3:
                table.cell(i, j).paragraphs[0].alignment = WD_ALIGN_PARAGRAPH.RIGHT
    document.add_paragraph("End of table 表格结束.")
    document.save(path)


# A paragraph with non-breaking hyphens and one with a carriage return, as
# python-docx writes runs, the two elements added by hand.
CHARACTERS = [["co", "noBreakHyphen", "operate, call 555", "noBreakHyphen", "0100."],
              ["Line one", "cr", "line two"]]


def save_characters(path):
    document = docx.Document()
    for pieces in CHARACTERS:
        run_ = document.add_paragraph().add_run()
        for piece in pieces:
            if piece in ("noBreakHyphen", "cr"):
                run_._r.append(OxmlElement(f"w:{piece}"))
            else:
                text = OxmlElement("w:t")
                text.text = piece
                run_._r.append(text)
    document.save(path)


# What LibreOffice converts, by target: file name and its text, or the
# function that writes it with python-docx.
LIBREOFFICE = {
    "docx:MS Word 2007 XML": {
        "doc.html": "<html><body><p>Intro &amp; more</p><h1>First Heading</h1><p>Body one.</p>"
                    "<p>Body two.</p><h2>Second Heading</h2><p>尾声 text</p></body></html>",
        "boxes.fodt": flat_text_document("".join(xml for _, xml in BOXES)),
    },
    "pptx": {"deck.fodp": eleven_slides(), "shapes.fodp": slide_with_box_and_shape()},
    "txt:Text (encoded):UTF8": {"characters.docx": save_characters},
    "pdf:writer_pdf_Export": {
        "zh.html": "<html><head><meta charset='utf-8'></head><body><h1>中文标题</h1>"
                   "<p>这是一个用于测试的段落，包含中文标点。</p><p>第二段：资料解析。</p></body></html>",
        "stations.docx": save_stations,
        "lines.fodt": flat_text_document("".join(f"<text:p>{line}</text:p>" for line in TWO_LINES)),
        "columns.fodt": flat_text_document(
            "".join(f"<text:p>{line}</text:p>" for line in COLUMNS[0]) +
            f'<text:p text:style-name="next">{COLUMNS[1][0]}</text:p>' +
            "".join(f"<text:p>{line}</text:p>" for line in COLUMNS[1][1:]), TWO_COLUMN_STYLES),
    },
}


class SourceFilesCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.dir = cls.work.name
        sources = os.path.join(cls.dir, "libreoffice")
        os.makedirs(sources)
        profile = "file://" + os.path.join(cls.dir, "lo-profile")
        for target, documents in LIBREOFFICE.items():
            paths = []
            for name, text in documents.items():
                paths.append(os.path.join(sources, name))
                if callable(text):
                    text(paths[-1])
                else:
                    with open(paths[-1], "w", encoding="utf-8") as out:
                        out.write(text)
            run("soffice", f"-env:UserInstallation={profile}", "--headless", "--convert-to", target,
                "--outdir", cls.dir, *paths)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        self.profile = tempfile.mkdtemp(dir=self.dir)
        self.store = os.path.join(self.profile, "workspace.sqlite3")
        run(DEVTOOL, "store", "open", self.store)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as out:
            out.write(text)
        return self.path(name)

    def invoke(self, command, body, raw=False):
        args = [DEVTOOL, "invoke", self.store, command] + ([] if raw else [json.dumps(body)])
        result = run(*args, stdin=body if raw else b"", check=False)
        if result.returncode != 0:
            return None, json.loads(result.stderr.decode().splitlines()[-1])
        return json.loads(result.stdout), None

    def imported(self, name, data):
        source, error = self.invoke("create_source_file", envelope(name, data), raw=True)
        self.assertIsNone(error)
        return source

    def parse(self, name, data):
        source = self.imported(name, data)
        parsed, error = self.invoke("parse_source_file", {"sourceFileId": source["id"]})
        self.assertIsNone(error)
        return parsed

    def chunks(self, source_id):
        with sqlite3.connect(self.store) as db:
            return db.execute("SELECT heading, page_number, text FROM source_chunks WHERE source_file_id = ? "
                              "ORDER BY ordinal", (source_id,)).fetchall()

    def test_docx_from_libreoffice_gives_headings_and_texts(self):
        with open(self.path("doc.docx"), "rb") as f:
            parsed = self.parse("doc.docx", f.read())
        self.assertEqual(parsed["parseStatus"], "ready")
        self.assertEqual(self.chunks(parsed["id"]), [(None, None, "Intro & more"),
                                                     ("First Heading", None, "Body one.\nBody two."),
                                                     ("Second Heading", None, "尾声 text")])

    def test_pptx_from_libreoffice_gives_slide_numbers_and_titles(self):
        with open(self.path("deck.pptx"), "rb") as f:
            parsed = self.parse("deck.pptx", f.read())
        self.assertEqual(parsed["parseStatus"], "ready")
        self.assertEqual(self.chunks(parsed["id"]),
                         [(f"Slide {i}", i, f"Point {i}a\nPoint {i}b") for i in range(1, 12)])

    def pages_match_pdftotext(self, pdf_path, pages):
        with open(pdf_path, "rb") as f:
            parsed = self.parse(os.path.basename(pdf_path), f.read())
        self.assertEqual(parsed["parseStatus"], "ready", parsed.get("parseError"))
        by_page = {}
        for _, page, text in self.chunks(parsed["id"]):
            by_page[page] = by_page.get(page, "") + text
        for k in range(1, pages + 1):
            expected = run("pdftotext", "-raw", "-f", str(k), "-l", str(k), pdf_path, "-").stdout.decode()
            self.assertEqual(squeeze(by_page.get(k, "")), squeeze(expected), f"page {k}")
        return parsed

    def keeps_raw_tokens_in_order(self, pdf_path):
        """Every whitespace-separated token of `pdftotext -raw` is a token of the
        stored chunks, in the same order: nothing glued, nothing moved."""
        with open(pdf_path, "rb") as f:
            parsed = self.parse(os.path.basename(pdf_path), f.read())
        self.assertEqual(parsed["parseStatus"], "ready", parsed.get("parseError"))
        stored = " ".join(text for _, _, text in self.chunks(parsed["id"])).split()
        expected = run("pdftotext", "-raw", pdf_path, "-").stdout.decode().split()
        self.assertTrue(expected)
        position = 0
        for token in expected:
            self.assertIn(token, stored[position:], f"{token!r} after {stored[:position][-3:]} in {stored}")
            position = stored.index(token, position) + 1
        return stored

    def test_libreoffice_table_keeps_every_token_of_pdftotext_raw(self):
        stored = self.keeps_raw_tokens_in_order(self.path("stations.pdf"))
        self.assertIn("S11 Estuary 河口 4.9 35 3.4 S12", " ".join(stored))

    def test_a_word_drawn_left_of_the_last_on_its_line_is_a_word_of_its_own(self):
        # The cells of one row drawn right to left after the first two, as
        # some writers do: "4.9" starts left of where "3.4" ended.
        ps = self.write("backwards.ps", "%!PS\n/Helvetica findfont 12 scalefont setfont\n"
                        "72 700 moveto (S11) show 110 700 moveto (Estuary) show\n"
                        "400 700 moveto (3.4) show 330 700 moveto (35) show 250 700 moveto (4.9) show\n"
                        "72 680 moveto (next line) show showpage\n")
        run("ps2pdf", ps, self.path("backwards.pdf"))
        stored = self.keeps_raw_tokens_in_order(self.path("backwards.pdf"))
        self.assertEqual(stored, ["S11", "Estuary", "3.4", "35", "4.9", "next", "line"])

    def ps_pdf(self, name, pages):
        lines = ["%!PS", "/Helvetica findfont 12 scalefont setfont"]
        for page in range(1, pages + 1):
            for line in range(8):
                lines.append(f"72 {720 - 16 * line} moveto (Page {page} line {line} with some words.) show")
            lines.append("72 400 moveto (A paragraph further down the page.) show")
            lines.append("showpage")
        ps = self.write(name + ".ps", "\n".join(lines) + "\n")
        run("ps2pdf", ps, self.path(name + ".pdf"))
        return self.path(name + ".pdf")

    def test_pdf_from_ps2pdf_matches_pdftotext_per_page(self):
        self.pages_match_pdftotext(self.ps_pdf("plain", 3), 3)

    def test_chinese_pdf_from_libreoffice_matches_pdftotext(self):
        self.pages_match_pdftotext(self.path("zh.pdf"), 1)

    def test_text_boxes_and_shapes_are_read_once_in_their_place(self):
        path = self.path("boxes.docx")
        # python-docx reads each paragraph's runs; a run holding a box or a
        # shape holds its text twice, in the drawing (mc:Choice) and in the
        # legacy picture (mc:Fallback). Read as its runs plus each drawing's text.
        document = docx.Document(path)
        readings = []
        for paragraph in document.paragraphs:
            reading = ""
            for run_ in paragraph.runs:
                reading += run_.text
                for alternatives in run_._r.iterfind(".//mc:AlternateContent", NAMESPACES):
                    branches = [branch for branch in alternatives if branch.tag in (f"{{{MC}}}Choice", f"{{{MC}}}Fallback")]
                    texts = ["".join(t.text or "" for t in branch.iterfind(".//w:t", NAMESPACES)) for branch in branches]
                    self.assertEqual(len(texts), 2)
                    self.assertEqual(texts[0], texts[1])
                    reading += texts[0]
            if reading:
                readings.append(reading)
        self.assertEqual(readings, [text for text, _ in BOXES])
        with open(path, "rb") as f:
            parsed = self.parse("boxes.docx", f.read())
        self.assertEqual(parsed["parseStatus"], "ready", parsed.get("parseError"))
        self.assertEqual(self.chunks(parsed["id"]), [(None, None, "\n".join(readings))])

        # The slide's text box and shape are shapes of their own, read once.
        with open(self.path("shapes.pptx"), "rb") as f:
            deck = f.read()
        with zipfile.ZipFile(io.BytesIO(deck)) as package:
            slide = package.read("ppt/slides/slide1.xml").decode()
        for text in ("Slide title ", "Box text ", "Shape text "):
            self.assertEqual(slide.count(f">{text}<"), 1, text)
        parsed = self.parse("shapes.pptx", deck)
        self.assertEqual(self.chunks(parsed["id"]),
                         [("Slide title 标题。", 1, "Box text 框内文字。\nShape text 形状文字。")])

    def test_non_breaking_hyphens_and_carriage_returns_read_as_written(self):
        # python-docx reads a carriage return as a line break (and leaves a
        # non-breaking hyphen out); LibreOffice reads both, the hyphen as
        # U+2011. Stored as "-", the hyphen a search types.
        path = os.path.join(self.dir, "libreoffice", "characters.docx")
        readings = [paragraph.text for paragraph in docx.Document(path).paragraphs]
        self.assertEqual(readings[1], "Line one\nline two")
        with open(self.path("characters.txt"), encoding="utf-8-sig") as f:
            office = f.read().strip()
        self.assertIn("\u2011", office)
        with open(path, "rb") as f:
            parsed = self.parse("characters.docx", f.read())
        self.assertEqual(parsed["parseStatus"], "ready", parsed.get("parseError"))
        self.assertEqual(self.chunks(parsed["id"]), [(None, None, office.replace("\u2011", "-"))])
        self.assertIn(readings[1], self.chunks(parsed["id"])[0][2])
        _, error = self.invoke("promote_source_file", {"sourceFileId": parsed["id"]})
        self.assertIsNone(error)
        found, error = self.invoke("search_workspace", {"query": "555-0100"})
        self.assertIsNone(error)
        self.assertIn(parsed["id"], [hit.get("sourceFileId") for hit in found if hit.get("sourceChunkId")])

    def turned(self, name, degrees):
        path = self.path(f"{name}-{degrees}.pdf")
        run("qpdf", f"--rotate=+{degrees}", self.path(name + ".pdf"), path)
        return path

    def page_chunks(self, path):
        with open(path, "rb") as f:
            parsed = self.parse(os.path.basename(path), f.read())
        self.assertEqual(parsed["parseStatus"], "ready", parsed.get("parseError"))
        return self.chunks(parsed["id"])

    def test_turned_pages_read_in_the_lines_of_the_page_unturned(self):
        unturned = self.page_chunks(self.path("lines.pdf"))
        self.assertEqual(unturned, [(None, 1, "\n".join(TWO_LINES))])
        for degrees in (90, 180, 270):
            path = self.turned("lines", degrees)
            rotation = re.search(r"Page rot:\s+(\d+)", run("pdfinfo", path).stdout.decode())
            self.assertEqual(int(rotation.group(1)), degrees)
            with self.subTest(degrees=degrees):
                self.assertEqual(lines_of(run("pdftotext", path, "-").stdout.decode()), TWO_LINES)
                self.assertEqual(self.page_chunks(path), unturned)
        # Two columns turned a quarter: each sentence once, column by column,
        # as pdftotext reads them, and the lines of the page unturned.
        sentences = COLUMNS[0] + COLUMNS[1]
        path = self.turned("columns", 90)
        self.assertEqual(lines_of(run("pdftotext", path, "-").stdout.decode()), sentences)
        chunks = self.page_chunks(path)
        self.assertEqual(chunks, self.page_chunks(self.path("columns.pdf")))
        self.assertEqual(lines_of("\n".join(chunk_text for _, _, chunk_text in chunks)), sentences)

    def test_empty_and_foreign_packages_fail_as_invalid_archives(self):
        for name, data in (("empty.docx", b""), ("empty.pptx", b""), ("notes.docx", b"plain text"),
                           ("paper.pptx", b"%PDF-1.4\n%%EOF\n")):
            with self.subTest(name=name):
                parsed = self.parse(name, data)
                self.assertEqual(parsed["parseStatus"], "failed")
                self.assertEqual(parsed["parseError"], "压缩文档结构无效：不是 ZIP 压缩文档")

    def test_qpdf_encryption_and_page_limit(self):
        plain = self.ps_pdf("one", 1)
        run("qpdf", "--encrypt", "", "owner", "256", "--", plain, self.path("owner.pdf"))
        self.pages_match_pdftotext(self.path("owner.pdf"), 1)
        run("qpdf", "--encrypt", "user", "owner", "256", "--", plain, self.path("user.pdf"))
        with open(self.path("user.pdf"), "rb") as f:
            locked = self.parse("user.pdf", f.read())
        self.assertEqual(locked["parseStatus"], "failed")
        self.assertTrue(locked["parseError"].startswith("PDF 文本提取失败："), locked["parseError"])
        run("qpdf", "--empty", "--pages", *([plain] * 10_001), "--", self.path("many.pdf"))
        with open(self.path("many.pdf"), "rb") as f:
            many = self.parse("many.pdf", f.read())
        self.assertEqual(many["parseError"], "PDF 页数超过 10000 页限制")

    def test_stored_file_hash_name_modes_and_strategy(self):
        source = self.imported("a.txt", b"x" + b" " * 65_535)
        stored = os.path.join(self.profile, "sources", source["localPath"])
        digest = run("sha256sum", stored).stdout.decode().split()[0]
        self.assertEqual(digest, source["contentHash"])
        self.assertEqual(len(source["localPath"]), 43)
        self.assertNotEqual(source["localPath"][:36], source["id"])
        self.assertEqual(run("stat", "-c", "%a", stored).stdout.decode().strip(), "600")
        self.assertEqual(run("stat", "-c", "%a", os.path.dirname(stored)).stdout.decode().strip(), "700")
        parsed, _ = self.invoke("parse_source_file", {"sourceFileId": source["id"]})
        self.assertEqual(parsed["extractionStrategy"], "direct-context")
        self.assertEqual(self.parse("b.txt", b"x" + b" " * 65_536)["extractionStrategy"], "chunked-retrieval")
        with open(stored, "ab") as f:
            f.write(b"!")
        # A failed source parses again; the file changed behind the application's back.
        with sqlite3.connect(self.store) as db:
            db.execute("UPDATE source_files SET parse_status = 'failed', parse_error = 'x', extraction_strategy = "
                       "NULL, chunk_count = 0, chunk_set_hash = NULL WHERE source_file_id = ?", (source["id"],))
            db.execute("DELETE FROM source_chunks WHERE source_file_id = ?", (source["id"],))
        again, _ = self.invoke("parse_source_file", {"sourceFileId": source["id"]})
        self.assertEqual(again["parseError"], "资料原文件已变化，请移除后重新添加")

    def test_packages_written_to_a_pipe_skip_the_declared_total(self):
        root = tempfile.mkdtemp(dir=self.dir)
        os.makedirs(os.path.join(root, "word"))
        with open(os.path.join(root, "word", "document.xml"), "w") as f:
            f.write('<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>piped</w:t></w:r></w:p></w:body></w:document>')
        with open(os.path.join(root, "zeros.bin"), "wb") as f:
            f.truncate(110 << 20)
        piped = run("sh", "-c", "zip -q - word/document.xml zeros.bin | cat", cwd=root).stdout
        flags = struct.unpack_from("<H", piped, 6)[0]
        self.assertTrue(flags & 0x8)
        out = run(DEVTOOL, "source-extract", "p.docx", "", stdin=piped)
        self.assertEqual(json.loads(out.stdout)["chunks"], [{"ordinal": 0, "text": "piped"}])
        run("zip", "-q", os.path.join(root, "seekable.docx"), "word/document.xml", "zeros.bin", cwd=root)
        with open(os.path.join(root, "seekable.docx"), "rb") as f:
            refused = run(DEVTOOL, "source-extract", "s.docx", "", stdin=f.read(), check=False)
        self.assertEqual(refused.stderr.decode().strip(), "压缩文档展开后超过安全限制")
        # Three slides of 40 MiB each, sizes trailing: the bytes read are capped.
        os.makedirs(os.path.join(root, "ppt", "slides"))
        for i in (1, 2, 3):
            with open(os.path.join(root, "ppt", "slides", f"slide{i}.xml"), "w") as f:
                f.write("<p:sld xmlns:p='p'>" + " " * (40 << 20) + "</p:sld>")
        deck = run("sh", "-c", "zip -q - ppt/slides/*.xml | cat", cwd=root).stdout
        refused = run(DEVTOOL, "source-extract", "d.pptx", "", stdin=deck, check=False)
        self.assertEqual(refused.stderr.decode().strip(), "压缩文档展开后超过安全限制")

    def test_worker_mode_answers_an_error_reply_on_empty_input(self):
        for program in (ORVO_PLEN, DEVTOOL):
            if not os.path.exists(program):
                continue
            result = run(program, "--orvo-plen-internal-pdf-worker-v1", "ignored", check=False)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout[:9], b"ORVPDF01\x03")
            length = struct.unpack_from(">I", result.stdout, 9)[0]
            self.assertEqual(len(result.stdout), 13 + length)
        # 50 MiB are read in full and handed to the reader; one byte more is refused unread.
        for size, expected in ((52_428_800, None), (52_428_801, "PDF 文件超过 50 MiB 限制")):
            result = run(ORVO_PLEN, "--orvo-plen-internal-pdf-worker-v1", stdin=b"%" * size)
            self.assertEqual(result.stdout[:9], b"ORVPDF01\x03")
            message = result.stdout[13:].decode()
            if expected:
                self.assertEqual(message, expected)
            else:
                self.assertNotEqual(message, "PDF 文件超过 50 MiB 限制")


if __name__ == "__main__":
    unittest.main()
